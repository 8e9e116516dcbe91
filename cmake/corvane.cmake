# Helpers that keep each component's CMakeLists.txt to a line or two.

# corvane_component(<target> [THREADED] [DEPS ...] [TEST_DEPS ...] [TEST_PROGRAMS ...]
#                   [FUZZ_DEPS ...] [COMPILE_OPTIONS ...] [EXCLUDE ...])
# Sources: every *.cpp / *.S below the component folder, except *_test.cpp,
# files under bin/, fuzz/ or testdata/, files of a subfolder that is a
# component of its own (it has a CMakeLists.txt, which the parent adds), and
# EXCLUDE patterns. Tests: every *_test.cpp, linked into one binary
# <target>_test registered with CTest (label <target>; a THREADED component,
# one that runs threads of its own, is also named in build/threaded_labels,
# and its tests form the ThreadSanitizer suite).
# TEST_PROGRAMS names executables that the tests run as subprocesses; they are
# built first and their paths reach the tests as CORVANE_BIN_DIR.
# Fuzzing: every fuzz/<name>.cpp is a libFuzzer program fuzz_<name> (built
# with CORVANE_FUZZ=ON, linked with the component and FUZZ_DEPS); its seed
# corpus is fuzz/corpus/<name>/. scripts/fuzz runs one.
function(corvane_component target)
  cmake_parse_arguments(C "THREADED" "" "DEPS;TEST_DEPS;TEST_PROGRAMS;FUZZ_DEPS;COMPILE_OPTIONS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.S)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  set(nested_dirs)
  foreach(n ${nested})
    get_filename_component(n_dir ${n} DIRECTORY)
    file(RELATIVE_PATH n_rel ${dir} ${n_dir})
    list(APPEND nested_dirs ${n_rel})
  endforeach()
  set(srcs)
  set(tests)
  foreach(f ${all})
    file(RELATIVE_PATH rel ${dir} ${f})
    if(rel MATCHES "^(bin|fuzz|testdata)/")
      continue()
    endif()
    set(skip FALSE)
    foreach(n_rel ${nested_dirs})
      string(FIND "${rel}" "${n_rel}/" at)
      if(at EQUAL 0)
        set(skip TRUE)
      endif()
    endforeach()
    foreach(pattern ${C_EXCLUDE})
      if(rel MATCHES "${pattern}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(rel MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${target} PUBLIC ${C_DEPS})
    target_compile_options(${target} PRIVATE ${C_COMPILE_OPTIONS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${target} INTERFACE ${C_DEPS})
  endif()

  if(tests)
    add_executable(${target}_test ${tests})
    set_target_properties(${target}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${target}_test PRIVATE ${target} ${C_TEST_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    # The tests' own level last, so it wins over the component's (CMakeLists.txt).
    target_compile_options(${target}_test PRIVATE ${C_COMPILE_OPTIONS} ${corvane_test_options})
    target_compile_definitions(${target}_test PRIVATE
      CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      CORVANE_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      CORVANE_TESTDATA_DIR="${dir}/testdata")
    if(C_TEST_PROGRAMS)
      add_dependencies(${target}_test ${C_TEST_PROGRAMS})
    endif()
    if(C_THREADED)
      # A second label would not survive test discovery (its list separator
      # splits the property), so the TSan suite selects these by name.
      set_property(GLOBAL APPEND PROPERTY CORVANE_THREADED_COMPONENTS ${target})
      add_dependencies(threaded_tests ${target}_test)
    endif()
    add_dependencies(all_tests ${target}_test)
    # A hang guard, not a measure: the heaviest test (a hundred 8 MiB lines
    # to a program under ThreadSanitizer) took 640 s on a busy machine.
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 1200 ENVIRONMENT "CORVANE_IN_TEST=1" LABELS ${target})
  endif()

  if(CORVANE_FUZZ)
    file(GLOB fuzz_sources CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
    foreach(f ${fuzz_sources})
      get_filename_component(name ${f} NAME_WE)
      add_executable(fuzz_${name} ${f})
      set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      target_link_libraries(fuzz_${name} PRIVATE ${target} ${C_FUZZ_DEPS})
      target_compile_options(fuzz_${name} PRIVATE ${C_COMPILE_OPTIONS})
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzzers fuzz_${name})
    endforeach()
  endif()
endfunction()

# corvane_program(<name> SOURCES ... DEPS ...): an executable in build/bin.
function(corvane_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;COMPILE_OPTIONS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${P_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${P_COMPILE_OPTIONS})
endfunction()

# corvane_embed(<target> <symbol> <file>): links the bytes of <file> into
# <target> and generates "embedded/<symbol>.h" declaring
#   std::span<const unsigned char> embedded::<symbol>();
# The assembler's .incbin keeps large files out of the compiler.
function(corvane_embed target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(gen ${CMAKE_BINARY_DIR}/gen/embedded)
  file(MAKE_DIRECTORY ${gen})
  file(WRITE ${gen}/${symbol}.S.in
    "    .section .rodata\n"
    "    .balign 16\n"
    "    .globl corvane_embedded_${symbol}_begin\n"
    "corvane_embedded_${symbol}_begin:\n"
    "    .incbin \"${abs}\"\n"
    "    .globl corvane_embedded_${symbol}_end\n"
    "corvane_embedded_${symbol}_end:\n"
    "    .byte 0\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${gen}/${symbol}.S.in ${gen}/${symbol}.S COPYONLY)
  file(WRITE ${gen}/${symbol}.cpp.in
    "#include \"embedded/${symbol}.h\"\n"
    "extern \"C\" const unsigned char corvane_embedded_${symbol}_begin[];\n"
    "extern \"C\" const unsigned char corvane_embedded_${symbol}_end[];\n"
    "namespace embedded {\n"
    "std::span<const unsigned char> ${symbol}() {\n"
    "  return {corvane_embedded_${symbol}_begin, corvane_embedded_${symbol}_end};\n"
    "}\n"
    "}  // namespace embedded\n")
  configure_file(${gen}/${symbol}.cpp.in ${gen}/${symbol}.cpp COPYONLY)
  file(WRITE ${gen}/${symbol}.h.in
    "#pragma once\n"
    "#include <span>\n"
    "namespace embedded {\n"
    "std::span<const unsigned char> ${symbol}();\n"
    "}  // namespace embedded\n")
  configure_file(${gen}/${symbol}.h.in ${gen}/${symbol}.h COPYONLY)
  set_source_files_properties(${gen}/${symbol}.S PROPERTIES OBJECT_DEPENDS ${abs})
  target_sources(${target} PRIVATE ${gen}/${symbol}.S ${gen}/${symbol}.cpp)
endfunction()

# corvane_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark program in
# build/bench, run by bench/run.
function(corvane_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;COMPILE_OPTIONS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_options(${name} PRIVATE ${B_COMPILE_OPTIONS})
  add_dependencies(benchmarks ${name})
endfunction()
