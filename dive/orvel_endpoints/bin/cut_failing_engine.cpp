// The program for its tests, with the first cut of the attention caches
// failing: a real engine's caches are always long enough, so only this way
// does a test see the error event of a failed cut leave the program.
#include "dive/cpu_model/slot_context.h"
#include "dive/orvel_endpoints/startup.h"

int main() {
  cpu_model::fail_next_cache_cuts(1);
  orvel_endpoints::run_program();
}
