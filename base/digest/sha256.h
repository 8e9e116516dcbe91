#pragma once
// SHA-256 of bytes as 64 lower-case hexadecimal digits.

#include <string>
#include <string_view>

namespace digest {

std::string sha256_hex(std::string_view bytes);

}  // namespace digest
