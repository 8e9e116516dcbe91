#pragma once
// The moment the product was first set up on this computer: the object
// "install_time" of the install-time storage, a JSON string holding a UTC
// date-time (2025-02-04T10:11:12.123456700Z).

#include <expected>
#include <optional>
#include <string>

#include "base/date_time/date_time.h"
#include "base/json/decode.h"

namespace defaults {

// A moment in UTC: the program's one date-time type, held at offset zero;
// values read with an offset are moved to UTC.
using UtcDateTime = date_time::DateTime;

// The same instant with a zero offset.
UtcDateTime to_utc(const UtcDateTime& moment);

// 2025-02-04T09:00:00Z, with a fraction of 3, 6 or 9 digits when it is not zero.
std::string utc_text(const UtcDateTime& moment);

// A JSON string holding an RFC 3339 date-time ("T" or a blank, "Z" or an
// offset), moved to UTC.
std::expected<UtcDateTime, json::Error> read_utc_date_time(json::Node node);

// The stored install time in UTC; absent when it is missing or unreadable
// (the latter with a warning).
std::optional<UtcDateTime> read_install_time();

// Stores the moment (in UTC); a failure is dropped without a log line.
void write_install_time(const UtcDateTime& moment);

}  // namespace defaults
