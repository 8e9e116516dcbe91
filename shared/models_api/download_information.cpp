/*
 * Decodes DownloadInformation and its nested Aes256EncryptionDetails from JSON text or bytes, and
 * from MessagePack, through the field-list readers of json and msgpack_read. Each decoder binds
 * its fields by reference to a default-constructed record. read_record fills them as it matches
 * keys or positions, and the record is returned only when the read succeeded. The JSON entry
 * points go through json::decode_text, which reaches the json_decode overloads by type. The
 * MessagePack path names its nested reader explicitly.
 */
#include "shared/models_api/download_information.h"

#include "shared/models_api/model_metadata.h"

namespace models_api {
namespace {

// These wrappers give the library string readers the signature that a field list expects.
std::expected<std::string, json::Error> text(json::Node node) {
  return json::read_string(node);
}
std::expected<std::string, msgpack_read::Error> mp_text(msgpack_read::Node node) {
  return msgpack_read::read_text(node);
}

}  // namespace

std::expected<Aes256EncryptionDetails, json::Error> json_decode(
    json::Node node, std::type_identity<Aes256EncryptionDetails>) {
  Aes256EncryptionDetails d;
  // The number passed to web_record_options equals the count of fields listed, 2 here and 3 below.
  auto read = json::read_record(node, "Aes256EncryptionDetails",
                                {json::required("keyBase64", d.key_base64, text),
                                 json::required("ivBase64", d.iv_base64, text)},
                                web_record_options(2));
  if (!read) return std::unexpected(std::move(read.error()));
  return d;
}

std::expected<DownloadInformation, json::Error> json_decode(
    json::Node node, std::type_identity<DownloadInformation>) {
  DownloadInformation info;
  // encryptionDetails names no reader, so the nested record is decoded by its type and reaches the
  // Aes256EncryptionDetails overload above.
  auto read =
      json::read_record(node, "DownloadInformation",
                        {json::required("modelFileDownloadUrl", info.model_file_download_url, text),
                         json::required("encryptionAlgorithm", info.encryption_algorithm, text),
                         json::required("encryptionDetails", info.encryption_details)},
                        web_record_options(3));
  if (!read) return std::unexpected(std::move(read.error()));
  return info;
}

std::expected<DownloadInformation, json::Error> deserialize_download_information_json(
    std::string_view body) {
  return json::decode_text<DownloadInformation>(body);
}

std::expected<Aes256EncryptionDetails, json::Error> deserialize_aes256_encryption_details_from_str(
    std::string_view body) {
  return json::decode_text<Aes256EncryptionDetails>(body);
}

std::expected<Aes256EncryptionDetails, json::Error> deserialize_aes256_encryption_details_json_body(
    std::span<const std::uint8_t> body) {
  // The bytes are viewed as characters without a copy, so the view lives only for this call; no
  // UTF-8 check is made here.
  return deserialize_aes256_encryption_details_from_str(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::expected<Aes256EncryptionDetails, msgpack_read::Error>
deserialize_aes256_encryption_details_msgpack(msgpack_read::Node node) {
  Aes256EncryptionDetails d;
  auto read = msgpack_read::read_record(node, "Aes256EncryptionDetails",
                                        {msgpack_read::required("keyBase64", d.key_base64, mp_text),
                                         msgpack_read::required("ivBase64", d.iv_base64, mp_text)});
  if (!read) return std::unexpected(std::move(read.error()));
  return d;
}

std::expected<DownloadInformation, msgpack_read::Error> deserialize_download_information_msgpack(
    std::span<const std::uint8_t> bytes) {
  // read_bytes hands the root node to the lambda, which reads the three fields in the same way as
  // the JSON reader.
  return msgpack_read::read_bytes(
      bytes,
      [](msgpack_read::Node node) -> std::expected<DownloadInformation, msgpack_read::Error> {
        DownloadInformation info;
        auto read = msgpack_read::read_record(
            node, "DownloadInformation",
            {msgpack_read::required("modelFileDownloadUrl", info.model_file_download_url, mp_text),
             msgpack_read::required("encryptionAlgorithm", info.encryption_algorithm, mp_text),
             msgpack_read::required("encryptionDetails", info.encryption_details,
                                    deserialize_aes256_encryption_details_msgpack)});
        if (!read) return std::unexpected(std::move(read.error()));
        return info;
      });
}

}  // namespace models_api
