/*
 * dir_ is declared before env_, so the folder exists before HOME points at it, and env_ restores
 * the variables before the folder is removed.
 */
#include "base/test_support/temp_home.h"

namespace test_support {

TempHome::TempHome(std::string_view tag) : dir_(tag) {
  env_.set("HOME", dir_.path().string());
  for (const char* name :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "CORVANE_CONFIG_LOCATION", "CORVANE_DATA_LOCATION"}) {
    env_.set(name, std::nullopt);
  }
}

}  // namespace test_support
