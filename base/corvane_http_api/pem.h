#pragma once
// The PEM reader for root certificate files (RFC 7468): the CERTIFICATE blocks
// of a text, in file order, as DER bytes. Text outside blocks is ignored and
// blocks with other labels (keys, revocation lists) are skipped; a malformed
// block fails the whole read, so a half-read roots file is never trusted.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/mock_fs/fs_error.h"

namespace corvane_http_api::config {

// Names the offending line or the missing END line.
struct PemError {
  std::string message;
};

std::expected<std::vector<std::string>, PemError> read_pem_certificates(std::string_view text);

// The same from a file, read with plain file access: an open or read failure
// is that I/O error, malformed PEM one with the reader's message as its text.
std::expected<std::vector<std::string>, mock_fs::IoError> read_pem_certificate_file(
    const std::string& path);

}  // namespace corvane_http_api::config
