#pragma once
// Kept only for the user thread's prefix index until it includes
// base/text/utf8.h itself; new code uses base/text.

#include <cstddef>

#include "base/text/utf8.h"

namespace orvel::utf8 {

inline std::size_t sequence_length(unsigned char lead) {
  return text::utf8_length_from_lead(lead);
}

}  // namespace orvel::utf8
