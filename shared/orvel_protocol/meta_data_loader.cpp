/*
 * Serves the built-in metadata record for each model size from embedded JSON. It gives the raw
 * text by size, decodes each size's record once on first use, and hands out copies that carry a
 * caller's hash.
 */
#include "shared/orvel_protocol/meta_data_loader.h"

#include <mutex>

#include "base/panic/panic.h"
#include "embedded/metadata_medium_json.h"
#include "embedded/metadata_small_json.h"
#include "embedded/metadata_xsmall_json.h"

namespace orvel_protocol::meta_data_loader {
namespace {

int index_of(ModelSize size) {
  switch (size) {
    case ModelSize::XSmall: return 0;
    case ModelSize::Small: return 1;
    // Every size other than XSmall and Small maps to slot 2, which holds the medium text.
    default: return 2;
  }
}

struct Slot {
  std::once_flag once;
  const ModelMetadata* record = nullptr;
};

Slot& slot(int index) {
  // The three slots are allocated once and never freed, so the records and once-flags they hold
  // stay valid for the life of the process.
  static auto* slots = new Slot[3];
  return slots[index];
}

std::string_view text_of(int index) {
  std::span<const unsigned char> bytes;
  switch (index) {
    case 0: bytes = embedded::metadata_xsmall_json(); break;
    case 1: bytes = embedded::metadata_small_json(); break;
    default: bytes = embedded::metadata_medium_json(); break;
  }
  // The bytes are viewed as characters without copying, so the view lives as long as the embedded
  // data.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view builtin_metadata_text(ModelSize size) {
  return text_of(index_of(size));
}

const ModelMetadata& builtin_record(ModelSize size) {
  int index = index_of(size);
  Slot& s = slot(index);
  // A failed decoding panics inside call_once, which leaves the flag unset
  // and no record stored.
  std::call_once(s.once, [&] {
    auto decoded = decode_model_metadata(text_of(index));
    if (!decoded) {
      panic_support::panic("built-in model metadata does not decode: " + decoded.error());
    }
    // The record is stored only after a successful decoding, and every later call returns this
    // same object.
    s.record = new ModelMetadata(std::move(*decoded));
  });
  return *s.record;
}

ModelMetadata builtin_model_metadata(ModelSize size, std::string model_hash) {
  // The shared record is copied before the hash is set, so the built-in record itself never
  // changes.
  ModelMetadata copy = builtin_record(size);
  copy.model_hash = std::move(model_hash);
  return copy;
}

}  // namespace orvel_protocol::meta_data_loader
