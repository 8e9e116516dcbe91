# Sanitizer and fuzzing flags for the whole build (scripts/test --sanitize,
# scripts/fuzz). Each choice lives in a build folder of its own.

if(CORVANE_SANITIZE STREQUAL "address")
  # Undefined behaviour is checked alongside; the first report ends the test.
  # Without the vptr check: it reads objects through a pipe, so it reports
  # sound objects in a process out of descriptors, which a test of the local
  # server brings about on purpose (scripts/sanitizers/vptr_without_descriptors.cpp).
  set(corvane_san_flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
elseif(CORVANE_SANITIZE STREQUAL "thread")
  set(corvane_san_flags -fsanitize=thread)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANE_SANITIZE: '${CORVANE_SANITIZE}' is none of address, thread")
endif()

if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (libFuzzer); scripts/fuzz configures it")
  endif()
  # Everything is instrumented for coverage; only the fuzz programs link
  # libFuzzer's main.
  set(corvane_san_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
endif()

if(corvane_san_flags)
  add_compile_options(${corvane_san_flags} -fno-omit-frame-pointer)
  add_link_options(${corvane_san_flags})
endif()
