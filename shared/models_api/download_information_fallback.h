#pragma once
// The built-in download table: for each of the twelve public models, its
// file's address and key material, for when the service cannot answer.
//
// The table is a setting: the environment variable named below may name a
// JSON file in the same form that replaces the built-in table whole, so that
// addresses and keys can change without a new build. The built-in rows have
// the right form (an HTTPS address whose path names the model and an
// encryption id, a 32-byte key and a 16-byte IV in Base64) but name a host
// that does not resolve.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "shared/models_api/download_information.h"

namespace models_api {

inline constexpr std::string_view kDownloadTableVariable =
    "CORVANE_DOWNLOAD_INFORMATION_FALLBACK_FILE";

// Keyed by model id; a lookup matches the whole id byte for byte.
using DownloadTable = std::map<std::string, DownloadInformation, std::less<>>;

// A JSON object of model id to DownloadInformation; a name given twice keeps
// its later row; only whitespace may follow it.
std::expected<DownloadTable, json::Error> decode_download_information_fallback(
    std::string_view text);

// The file that the variable names, else the embedded text. A table that
// cannot be read or decoded panics with the file's path and the error.
DownloadTable load_download_information_fallback();

// Loaded on first use, from whichever thread comes first; read-only after.
const DownloadTable& download_information_fallback();

// A copy of the row of `model_id`, or none.
std::optional<DownloadInformation> find_download_information_fallback(std::string_view model_id);

}  // namespace models_api
