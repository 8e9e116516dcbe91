#pragma once
// From the downloaded encrypted file to a checked plain model file:
// AES-256-CBC decryption in 4096-byte pieces, the CRC-32 of the tensor
// section against the model hash, and the atomic move into the final name.

#include <expected>
#include <filesystem>
#include <string>

#include "dive/orvel_local/error.h"
#include "shared/models_api/download_information.h"
#include "shared/orvel_protocol/model_metadata.h"

namespace orvel_local {

inline constexpr const char* kDownloaderV2Target = "orvel_local::downloader_v2";

// The key material of the model's download information (secrets: kept in
// memory only, never logged).
using models_api::Aes256EncryptionDetails;

// Standard Base64 (RFC 4648 alphabet, "=" padding required).
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The encrypted file's path followed by ".descrypted".
std::filesystem::path decrypted_path(const std::filesystem::path& encrypted);

// Writes the decrypted file, flushed to disk, and returns its path; it reads
// no more than the encrypted file's size when opened, so the output never
// outgrows it. On failure the decrypted file is removed and the encrypted
// one left alone.
std::expected<std::filesystem::path, Error> decrypt_model_file(
    const std::filesystem::path& encrypted, const Aes256EncryptionDetails& details);

// Reads the header as the model reader does, then the tensor section in
// pieces, and compares its CRC-32 with the model hash; the file must end
// with the last tensor. Memory stays small whatever the model's size.
std::expected<void, Error> verify_model_file(const std::filesystem::path& decrypted,
                                             const orvel_protocol::ModelMetadata& metadata);

// Flushes the checked decrypted file and moves it over the final model file
// in one step; the final file is either the old one or the whole new one.
std::expected<void, Error> install_model_file(const std::filesystem::path& decrypted,
                                              const std::filesystem::path& final_path);

// True when the error shows the downloaded bytes themselves are wrong (they
// do not decrypt, or the checksum differs), so the download must start over.
// Any other failure (disk, key format) keeps the downloaded file.
bool proves_content_wrong(const Error& error);

}  // namespace orvel_local
