// Entry of the Corvane-dive-local program.
#include "dive/orvel_endpoints/startup.h"

int main() {
  orvel_endpoints::run_program();
}
