#pragma once
// The models service's upload time is the program's one date-time type.

#include "base/date_time/date_time.h"

namespace models_api {

using UploadTime = date_time::DateTime;

}  // namespace models_api
