#pragma once
// Moving context pieces in and out of attention slots. Before a work item is
// evaluated, write_context gives it a slot whose caches hold exactly the keys
// and values of the item's pieces, reusing whatever prefix the slot already
// holds; after the evaluation, export_new_positions copies the keys and
// values of the item's new tokens out into a new piece.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "dive/cpu_model/context_piece.h"
#include "dive/cpu_model/model.h"
#include "dive/cpu_model_error/error.h"

namespace cpu_model {

// One list of pieces per attention slot: the pieces whose keys and values the
// slot is taken to hold, in order.
using SlotContexts = std::vector<std::vector<ContextPiece>>;

// Cuts every head of slot `slot`, block by block, back to its first `n`
// positions. A head holding fewer fails with OutOfRange after reporting the
// sizes to the error-event sender; the heads handled before it stay cut.
std::expected<void, Error> truncate_slot_caches(CpuModel& model, std::size_t slot, std::size_t n);

// For tests of the whole program, whose caches are always long enough: the
// next `count` cuts fail as a cut of one position more than the first head
// holds, reported the same way.
void fail_next_cache_cuts(std::size_t count);

// Places one item's pieces among the `n_items` candidate slots of this call
// not yet in `taken`: the free slot whose recorded pieces share the longest
// leading run with the item's (the higher slot on a tie) is cut back to that
// run and the item's remaining pieces are appended. Records the pieces for
// the slot, adds it to `taken` and returns it; fails with the error of the cut.
std::expected<std::size_t, Error> write_context(std::span<const ContextPiece> pieces,
                                                SlotContexts& slot_contexts, CpuModel& model,
                                                std::vector<std::size_t>& taken,
                                                std::size_t n_items);

// After write_context for every item of a call (item i in slots[i]): the
// first item's slot and the other slots of the call whose recorded pieces
// begin with some of the same pieces (none that empties the cache among
// them), up to matmul::kMaxQueries slots, and the fewest positions those
// pieces hold in any of them. Their caches then begin alike, to the bit;
// with fewer than two such slots, none.
SharedCache shared_cache_start(const SlotContexts& slot_contexts,
                               std::span<const std::size_t> slots);

// The keys and values of the last `t` positions of slot `slot`, as a tensor
// [1, layers, 2, heads, t, head_dim].
std::shared_ptr<const KvTensor> export_new_positions(const CpuModel& model, std::size_t slot,
                                                     std::size_t t);

}  // namespace cpu_model
