#pragma once
// The product version: names the folder of the lock and port files and the
// preference object of the version's properties.

#include <string_view>

namespace application {

inline constexpr std::string_view kProductVersion = "4.240.0";

}  // namespace application
