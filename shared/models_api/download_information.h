#pragma once
// DownloadInformation: where a model's encrypted file lies and the key
// material that decrypts it, as the models service and the built-in table
// give it. Only read, never written; the key material stays Base64 text until
// the model download decodes it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/decode.h"
#include "base/msgpack_read/reader.h"

namespace models_api {

struct Aes256EncryptionDetails {
  // 32 bytes in standard Base64 (44 characters).
  std::string key_base64;
  // 16 bytes in standard Base64 (24 characters).
  std::string iv_base64;

  bool operator==(const Aes256EncryptionDetails&) const = default;
};

struct DownloadInformation {
  std::string model_file_download_url;
  // "aes-256-cbc"; carried, never tested.
  std::string encryption_algorithm;
  Aes256EncryptionDetails encryption_details;

  bool operator==(const DownloadInformation&) const = default;
};

// JSON readers, found by json::decode<T>: a map by key or an array in field
// order, at every level.
std::expected<DownloadInformation, json::Error> json_decode(
    json::Node node, std::type_identity<DownloadInformation>);
std::expected<Aes256EncryptionDetails, json::Error> json_decode(
    json::Node node, std::type_identity<Aes256EncryptionDetails>);

// A reply body or a text; only whitespace may follow the value.
std::expected<DownloadInformation, json::Error> deserialize_download_information_json(
    std::string_view text);
std::expected<Aes256EncryptionDetails, json::Error> deserialize_aes256_encryption_details_from_str(
    std::string_view text);
std::expected<Aes256EncryptionDetails, json::Error> deserialize_aes256_encryption_details_json_body(
    std::span<const std::uint8_t> body);

// MessagePack: a whole reply body, and the nested record's reader.
std::expected<DownloadInformation, msgpack_read::Error> deserialize_download_information_msgpack(
    std::span<const std::uint8_t> bytes);
std::expected<Aes256EncryptionDetails, msgpack_read::Error>
deserialize_aes256_encryption_details_msgpack(msgpack_read::Node node);

}  // namespace models_api
