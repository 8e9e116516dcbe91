// A model file as the engine reads it from disk. The first byte picks what
// the rest is: an even byte, a whole file (header and tensors) read with a
// two-tensor list; an odd byte, the header texts and the model hash alone.
// The file's hash is the CRC-32 of its last 20 bytes, so that a file whose
// header ends exactly there loads.
#include "dive/model_file_protocol/model_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "dive/model_file_protocol/byte_reader.h"
#include "dive/model_file_protocol/header.h"

namespace {

// The file in memory, with the reader's contract: partial reads allowed, the
// length known, rewinds always succeed.
class MemoryFile final : public model_file_protocol::RewindableReader {
 public:
  explicit MemoryFile(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, cpu_model::IoError> read(std::span<std::uint8_t> out) override {
    // Odd-sized pieces, as a buffered file may hand them out.
    const std::size_t n = std::min({out.size(), bytes_.size() - at_, std::size_t{4099}});
    if (n > 0) std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::optional<std::uint64_t> remaining() const override { return bytes_.size() - at_; }
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

const std::vector<orvel_protocol::ModelParam>& params() {
  static const std::vector<orvel_protocol::ModelParam> list = {{"wte", {2, 3}}, {"ln_f.g", {4}}};
  return list;
}

std::string hash_of_tail(std::span<const std::uint8_t> file) {
  const std::size_t tail = std::min<std::size_t>(file.size(), 20);
  const auto crc = crc32(0, file.data() + file.size() - tail, static_cast<uInt>(tail));
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_max_level(logging::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    (void)model_file_protocol::parse_model_header(text);
    (void)model_file_protocol::parse_languages_header(text);
    (void)model_file_protocol::parse_model_hash(text);
    return 0;
  }
  auto loaded = model_file_protocol::load_model(std::make_unique<MemoryFile>(rest), params(),
                                                hash_of_tail(rest));
  if (!loaded) {
    (void)loaded.error().display();
    return 0;
  }
  // A loaded file holds every listed tensor, in full, and a language list.
  for (const auto& param : params()) {
    auto tensor = loaded->get(param.name);
    if (!tensor || (*tensor)->data().size() != param.element_count()) std::abort();
  }
  if (!loaded->languages() || loaded->languages()->empty()) std::abort();
  return 0;
}
