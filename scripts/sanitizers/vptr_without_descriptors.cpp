// Why the AddressSanitizer build leaves out UBSan's vptr check
// (-fno-sanitize=vptr in cmake/sanitizers.cmake): the check reads the object
// through a pipe the first time it meets a type, so in a process that has used
// up its descriptors it reports a sound object as having an invalid vptr, with
// "<memory cannot be printed>". The local server's test of a lasting accept
// failure uses up every descriptor on purpose. The check cannot be suppressed
// either: the build stops at the first report, and suppressions need
// recoverable checks.
//   g++ -std=c++20 -fsanitize=undefined -O1 -g vptr_without_descriptors.cpp && ./a.out
// reports "member call on address ... which does not point to an object of
// type 'Base'" at the second call; with -fno-sanitize=vptr it prints 5.
#include <unistd.h>

#include <cstdio>
#include <vector>

struct Base {
  virtual ~Base() = default;
  virtual int grow(int n) { return n; }
  int call(int n) { return grow(n) + 1; }
};
struct Derived : Base {
  int grow(int n) override { return n * 2; }
};

int main(int argc, char**) {
  Derived derived;
  Base* object = argc > 5 ? new Base : &derived;
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  const int result = object->call(2);
  for (int fd : fillers) ::close(fd);
  std::printf("%d\n", result);
}
