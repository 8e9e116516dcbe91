/*
 * Reads and decodes the scrambled header in front of a model file's tensors. read_model_header
 * drives the FileGuard through one or two attempts. Each attempt runs read_header_record or
 * read_languages_record, which read the magic and length fields through
 * read_scrambled_header_field, then read the text and decode it as JSON. A failed attempt leaves
 * the file at offset 0, and a successful one leaves it just behind the text, where tensor reading
 * continues.
 */
#include "dive/model_file_protocol/header.h"

#include <array>

#include "base/json/decode.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "dive/model_file_protocol/scrambler.h"
#include "dive/model_file_protocol/text_parse.h"

namespace model_file_protocol {
namespace {

// entries is required and unknown fields are allowed; a JSON array instead of an object is
// rejected.
std::expected<Languages, json::Error> decode_languages(json::Node node) {
  Languages languages;
  auto read = json::read_record(node, "Languages", {json::required("entries", languages.entries)},
                                json::kObjectForm);
  if (!read) return std::unexpected(std::move(read.error()));
  return languages;
}

// Reads the two numeric fields and the N bytes of header text, unscrambled.
std::expected<std::string, Error> read_header_text(ByteReader& reader) {
  auto magic = read_scrambled_header_field(reader);
  // Any failure while reading the magic field, not only a wrong value, is reported as
  // MagicVersionMismatch.
  if (!magic || *magic != kMagicVersion) {
    return std::unexpected(Error::of(Error::Kind::MagicVersionMismatch));
  }
  auto length = read_scrambled_header_field(reader);
  if (!length) return std::unexpected(length.error());
  // The length comes from the file: check it against what the file still
  // holds, and against a sane cap, before allocating anything.
  if (auto left = reader.remaining(); left && *length > *left) {
    return std::unexpected(Error::from_io(cpu_model::IoError::unexpected_eof()));
  }
  if (*length > kMaxHeaderLength) {
    return std::unexpected(
        Error::from_io({cpu_model::IoError::Kind::InvalidData,
                        "header length " + std::to_string(*length) + " exceeds the limit of " +
                            std::to_string(kMaxHeaderLength) + " bytes"}));
  }
  std::vector<std::uint8_t> bytes(*length);
  if (auto read = read_exact(reader, bytes); !read) {
    return std::unexpected(Error::from_io(read.error()));
  }
  // The decoded text, not the raw bytes, is unscrambled, so multi-byte characters keep their UTF-8
  // form. On a UTF-8 error the raw bytes travel with the error.
  auto text = decode_utf8(bytes);
  if (!text) return std::unexpected(Error{Error::Kind::StringUtf8Error, {}, text.error(), bytes});
  return xor_scramble_text(*text);
}

}  // namespace

std::vector<std::string> default_language_mapping() {
  return {"JavaScript", "Python", "Java",  "Go",         "Ruby", "C#",    "C/C++",       "Rust",
          "PHP",        "R",      "Swift", "TypeScript", "D",    "Scala", "Kotlin",      "Perl",
          "Haskell",    "SQL",    "Shell", "TOML",       "JSON", "YAML",  "Objective-C", "OCaml",
          "HTML",       "CSS",    "Julia", "Markdown",   "Lua"};
}

std::expected<ModelHeader, std::string> parse_model_header(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().report());
  ModelHeader header;
  // Both fields are optional and a JSON null reads as absent; duplicate fields and text after the
  // object fail.
  auto read = json::read_record(*parsed, "ModelHeader",
                                {json::optional("languages", header.languages, decode_languages),
                                 json::optional("display_name", header.display_name)},
                                json::kObjectForm);
  if (!read) return std::unexpected(read.error().report());
  return header;
}

std::expected<Languages, std::string> parse_languages_header(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().report());
  auto languages = decode_languages(*parsed);
  if (!languages) return std::unexpected(languages.error().report());
  return std::move(*languages);
}

std::expected<std::uint64_t, Error> read_scrambled_header_field(ByteReader& reader) {
  std::array<std::uint8_t, kHeaderFieldBytes> raw{};
  if (auto read = read_exact(reader, raw); !read) {
    return std::unexpected(Error::from_io(read.error()));
  }
  // An invalid byte sequence fails here, before unscrambling, and the error keeps the ten raw
  // bytes.
  auto text = decode_utf8(raw);
  if (!text) {
    return std::unexpected(
        Error{Error::Kind::StringUtf8Error, {}, text.error(), {raw.begin(), raw.end()}});
  }
  std::string plain = xor_scramble_text(*text);
  std::string_view digits = plain;
  // Leading zeros are dropped before parsing. "0000000+42" becomes "+42" and parses as 42, while
  // "0000000000" becomes empty and fails to parse.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  auto value = parse_u64(digits, 10);
  if (!value) return std::unexpected(Error::parse_int(value.error()));
  return *value;
}

std::string encode_header_field(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Shorter values are padded to ten characters, so 42 becomes "0000000042", which is then
  // scrambled like the text.
  if (digits.size() < kHeaderFieldBytes) digits.insert(0, kHeaderFieldBytes - digits.size(), '0');
  return xor_scramble_text(digits);
}

std::unique_ptr<RewindableReader> FileGuard::into_file() {
  // After this the guard holds no file, so attempt must not be called on it again.
  if (poisoned_) panic_support::panic("model file guard is poisoned - can not use the file again");
  return std::move(file_);
}

void FileGuard::log_failed_attempt(const Error& error) {
  CV_ERROR("model_file_protocol::read", "Failed to read header: {}", error.display());
}

std::expected<ModelHeader, Error> read_header_record(ByteReader& reader) {
  auto text = read_header_text(reader);
  if (!text) return std::unexpected(text.error());
  auto header = parse_model_header(*text);
  if (!header) return std::unexpected(Error::serde(header.error()));
  return *header;
}

std::expected<Languages, Error> read_languages_record(ByteReader& reader) {
  auto text = read_header_text(reader);
  if (!text) return std::unexpected(text.error());
  auto languages = parse_languages_header(*text);
  if (!languages) return std::unexpected(Error::serde(languages.error()));
  return *languages;
}

std::expected<ModelHeader, Error> read_model_header(FileGuard& guard) {
  // An error here is returned as is, after the guard has already rewound or been poisoned.
  auto header = guard.attempt<ModelHeader>(read_header_record);
  if (!header) return header;
  // The older-form attempt rewinds to offset 0 first and rereads both numeric fields.
  if (!header->languages && !header->display_name) {
    // An older file holds a bare Languages record; when that fails too the
    // position is back at offset 0 and the header stays empty.
    if (auto older = guard.attempt<Languages>(read_languages_record)) {
      header->languages = std::move(*older);
    }
  }
  return header;
}

}  // namespace model_file_protocol
