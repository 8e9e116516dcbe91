/*
 * Builds analytics events: it maps each enum kind to its kind text, makes random version-4 UUID
 * ids, checks that path property values are UTF-8, and renders an event's debug text. from_kind
 * passes kind_name's text to the constructor, which takes a fresh id from new_event_id. The path
 * form of to_property_value runs is_valid_utf8 and panics on failure. debug quotes id and kind
 * itself and leaves the three maps to PropertyMap::debug.
 */
#include "base/analytics-event/analytics_event.h"

#include <array>
#include <random>

#include "base/panic/panic.h"

namespace analytics_event {

std::string_view kind_name(AnalyticsEventKind kind) {
  switch (kind) {
    case AnalyticsEventKind::LocalModelDownloadStart: return "local-model-download-start";
    case AnalyticsEventKind::LocalModelDownloadFinished: return "local-model-download-finished";
    case AnalyticsEventKind::LocalModelDownloadFailed: return "local-model-download-failed";
    case AnalyticsEventKind::LocalModelMetadataDownloadStart:
      return "local-model-metadata-download-start";
    case AnalyticsEventKind::LocalModelMetadataDownloadFinished:
      return "local-model-metadata-download-finished";
    case AnalyticsEventKind::LocalModelMetadataDownloadFailed:
      return "local-model-metadata-download-failed";
    case AnalyticsEventKind::LocalProcessAlreadyRunning: return "local-process-already-running";
    case AnalyticsEventKind::LocalProcessFailedToStart: return "local-process-failed-to-start";
    case AnalyticsEventKind::LocalProcessStarted: return "local-process-started";
    case AnalyticsEventKind::FailedToGetDownloadInformation:
      return "failed-to-get-download-information";
  }
  // Reached only for a value outside the listed enumerators, such as
  // static_cast<AnalyticsEventKind>(10), which gets an empty kind text.
  return "";
}

std::string new_event_id() {
  // Seeded once per thread from the system's random source.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // Two 64-bit draws fill the 16 bytes, lowest byte first: i=0 writes bytes 0 to 7 and i=8 writes
  // bytes 8 to 15.
  std::array<unsigned char, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  // Keeps the low nibble and forces the high nibble to 4, so text position 14 (0-based) always
  // reads '4'.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Forces the top two bits to 10, so text position 19 is one of 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits: 32 digits plus 4
    // hyphens is 36, matching the reservation.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0f];
  }
  return id;
}

// Decodes each lead byte's length and payload bits, then folds in six bits per continuation byte,
// rejecting anything malformed.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t extra;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs indexes i through i+extra, so the last one must be below size. For
    // example, a two-byte lead as the only byte gives 0+1 >= 1 and fails.
    if (i + extra >= bytes.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Indexed by extra, this is the smallest code point each length may carry, so an overlong form
    // (a two-byte sequence decoding below 0x80) is rejected. Surrogates and values above 0x10FFFF
    // are rejected too.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

Json to_property_value(const std::filesystem::path& path) {
  // native() is bound to a std::string, so this builds only where paths hold narrow strings.
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) {
    // The replace handler lets the bad bytes be shown in the message instead of making dump throw
    // while the panic text is built.
    panic_support::panic("analytics property path is not valid Unicode: " +
                         Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return text;
}

// flush_blocking and the three maps take their defaults: false and empty.
AnalyticsEvent::AnalyticsEvent(std::string kind_text)
    : id(new_event_id()), kind(std::move(kind_text)) {}

AnalyticsEvent AnalyticsEvent::from_kind(AnalyticsEventKind kind) {
  return AnalyticsEvent(std::string(kind_name(kind)));
}

std::string AnalyticsEvent::debug() const {
  // The replace handler keeps debug from throwing when id or kind holds bytes that are not UTF-8.
  auto quoted = [](const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return "AnalyticsEvent { id: " + quoted(id) +
         ", flush_blocking: " + (flush_blocking ? "true" : "false") + ", kind: " + quoted(kind) +
         ", properties: " + properties.debug() +
         ", obfuscated_properties: " + obfuscated_properties.debug() +
         ", context: " + context.debug() + " }";
}

}  // namespace analytics_event
