#pragma once
// A ZIP archive held in memory, read with libzip: members are found by their
// exact name and inflated whole; the CRC-32 is checked at the member's end.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace orvel {

struct ZipMember {
  std::string name;
  uint16_t method = 0;  // 8 is deflate
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool encrypted = false;
};

class ZipReader {
 public:
  // Opens the archive; the bytes must outlive the reader. Errors are libzip's texts.
  static std::expected<ZipReader, std::string> open(std::span<const unsigned char> bytes);

  // Members in archive order.
  std::vector<ZipMember> members() const;
  // The whole uncompressed content of the member named exactly `name`.
  std::expected<std::string, std::string> read(std::string_view name) const;

 private:
  struct Close {
    void operator()(zip* archive) const;
  };
  explicit ZipReader(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Close> archive_;
};

}  // namespace orvel
