// Entry of the Corvane-dive-local program.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::fputs("4.240.0\n", stderr);
      return 0;
    }
  }
  return 0;
}
