#pragma once
// Score lists for the CPU worker's outputs. A list of the vocabulary's size
// is 200 KB, and fresh memory costs a page fault per 4 KB page on first touch
// (tens of microseconds each on some virtual machines). So lists that their
// last holder lets go are kept and handed out again instead of being given
// back to the system, and the lists a call will need but nobody lets go (the
// search keeps its results) are made ready on a pool thread while the forward
// pass runs.

#include <cstddef>
#include <memory>
#include <vector>

#include "dive/cpu_model/user_thread/work_request.h"

namespace cpu_model::user_thread {

// Most bytes of unused lists kept for reuse.
inline constexpr std::size_t kKeptScoreBytes = std::size_t{32} << 20;

// A list of n values: a let-go one of that size when there is one (its old
// values still in it), else a fresh one of zeros.
std::vector<float> take_score_list(std::size_t n);

// Makes sure that `count` lists of n values are kept or on their way, making
// the missing ones on pool threads aside (with their pages in memory); returns
// at once. Without a pool thread to spare it does nothing.
void prepare_score_lists(std::size_t n, std::size_t count);

// The list shared as scores; when its last holder lets it go it is kept for
// take_score_list (while fewer than kKeptScoreBytes are kept).
Logits share_score_list(std::vector<float> list);

// Lists of n values kept for reuse now, and letting all lists go (for tests).
std::size_t kept_score_lists(std::size_t n);
void drop_kept_score_lists();

}  // namespace cpu_model::user_thread
