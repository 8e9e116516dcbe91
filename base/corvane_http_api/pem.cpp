#include "base/corvane_http_api/pem.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/platform/files.h"
#include "base/text/base64.h"

namespace corvane_http_api::config {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  return line;
}

// The label of a "-----BEGIN label-----" line: exactly five hyphens must close it.
std::optional<std::string_view> begin_label(std::string_view line) {
  if (!line.ends_with(kDashes)) return std::nullopt;
  std::string_view label = line.substr(kBegin.size());
  label.remove_suffix(kDashes.size());
  if (label.ends_with('-')) return std::nullopt;
  return label;
}

}  // namespace

std::expected<std::vector<std::string>, PemError> read_pem_certificates(std::string_view text) {
  std::vector<std::string> certificates;
  std::optional<std::string> label;  // inside a block when set
  std::string data;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    const std::string_view line = trim_line_end(raw);
    if (!label) {
      if (!line.starts_with(kBegin)) continue;
      const auto found = begin_label(line);
      if (!found) return std::unexpected(PemError{"illegal section start: " + std::string(line)});
      label = std::string(*found);
      data.clear();
      continue;
    }
    if (line.starts_with(kEnd)) {
      const std::string expected_end = std::string(kEnd) + *label + std::string(kDashes);
      if (line != expected_end) {
        return std::unexpected(PemError{"section end mismatch: " + std::string(line) +
                                        " (expected " + expected_end + ")"});
      }
      auto der = text::decode_base64(data);
      if (!der) {
        return std::unexpected(PemError{"invalid base64 in section \"" + *label + "\""});
      }
      if (*label == "CERTIFICATE") certificates.push_back(std::move(*der));
      label.reset();
      continue;
    }
    for (char c : line) {
      if (c != ' ' && c != '\t') data.push_back(c);
    }
  }
  if (label) {
    return std::unexpected(PemError{"section end \"" + std::string(kEnd) + *label +
                                    std::string(kDashes) + "\" missing"});
  }
  return certificates;
}

std::expected<std::vector<std::string>, mock_fs::IoError> read_pem_certificate_file(
    const std::string& path) {
  // The user names the file (ca_certs, SSL_CERT_FILE) or the system keeps it:
  // a pipe such as <(cat bundle.pem) is read as the user meant.
  auto file = platform::File::open_user_path(path, platform::OpenMode::Read);
  if (!file) return std::unexpected(mock_fs::IoError{file.error(), {}});
  auto text = file->read_all();
  if (!text) return std::unexpected(mock_fs::IoError{text.error(), {}});
  auto certificates = read_pem_certificates(*text);
  if (!certificates) {
    return std::unexpected(mock_fs::IoError{std::make_error_code(std::errc::invalid_argument),
                                            certificates.error().message});
  }
  return std::move(*certificates);
}

}  // namespace corvane_http_api::config
