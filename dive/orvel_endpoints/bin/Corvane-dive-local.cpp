// Entry of the Corvane-dive-local program.
#include <cstdio>

#include "dive/orvel_endpoints/cli.h"

namespace {
constexpr const char* kProductVersion = "4.240.0";
}  // namespace

int main() {
  orvel_endpoints::CommandLine command_line = orvel_endpoints::define_cli();
  if (command_line.show_version) {
    std::fprintf(stderr, "%s\n", kProductVersion);
    return 0;
  }
  return 0;
}
