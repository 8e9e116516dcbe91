/*
 * Reads a zip archive held in memory through libzip. open() builds a read-only archive over the
 * caller's bytes, members() lists each entry's metadata, and read() extracts one entry by name.
 * Errors return as text, with the entry name in front where one applies. The Close deleter
 * releases the archive with zip_discard.
 */
#include "dive/orvel/zip_reader.h"

#include <fmt/format.h>
#include <zip.h>

namespace orvel {
namespace {

std::string error_text(zip_error_t* error) {
  // The message belongs to the error, so it is copied out here before zip_error_fini.
  return zip_error_strerror(error);
}

}  // namespace

void ZipReader::Close::operator()(zip* archive) const {
  // zip_discard closes the archive without writing anything back.
  zip_discard(archive);
}

std::expected<ZipReader, std::string> ZipReader::open(std::span<const unsigned char> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0, libzip neither copies nor frees the bytes, so they must outlive the reader.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // When the open fails, the source still belongs to the caller and is freed here. On success
    // the archive owns it.
    zip_source_free(source);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  // The error is only needed for failures, so it is released here before returning.
  zip_error_fini(&error);
  return ZipReader(archive);
}

std::vector<ZipMember> ZipReader::members() const {
  std::vector<ZipMember> out;
  zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Entries whose stat fails are skipped, so the list can be shorter than the entry count.
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    ZipMember member;
    // An entry with no name is listed with an empty name rather than a null one.
    member.name = st.name != nullptr ? st.name : "";
    member.method = st.comp_method;
    member.compressed_size = st.comp_size;
    member.size = st.size;
    member.crc = st.crc;
    member.encrypted = st.encryption_method != ZIP_EM_NONE;
    out.push_back(std::move(member));
  }
  return out;
}

std::expected<std::string, std::string> ZipReader::read(std::string_view name) const {
  std::string wanted(name);
  // Flags 0 select libzip's default name matching.
  zip_int64_t index = zip_name_locate(archive_.get(), wanted.c_str(), 0);
  if (index < 0) return std::unexpected(fmt::format("{}: {}", name, zip_strerror(archive_.get())));
  zip_stat_t st;
  zip_stat_init(&st);
  std::string data;
  // The reservation is only a hint, taken when the size is known and below 2^31. A bogus header
  // size then cannot force a huge allocation, and reading still appends whatever arrives.
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE) != 0 && st.size < (uint64_t{1} << 31)) {
    data.reserve(st.size);
  }
  zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr)
    return std::unexpected(fmt::format("{}: {}", name, zip_strerror(archive_.get())));
  // This is a 64 KiB stack buffer. zip_fread returns the bytes read, 0 at the end or a negative
  // value on error.
  char buffer[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      // The message is formatted before zip_fclose, which frees the file whose error it reads.
      std::string text = fmt::format("{}: {}", name, zip_file_strerror(file));
      zip_fclose(file);
      return std::unexpected(text);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  // zip_fclose reports failure only as a code, so it is wrapped in a temporary zip_error_t to get
  // text.
  if (int rc = zip_fclose(file); rc != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, rc);
    std::string text = fmt::format("{}: {}", name, error_text(&error));
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  return data;
}

}  // namespace orvel
