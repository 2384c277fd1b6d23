// The driver's bson_error_t as the library's Status.
#pragma once

#include <bson/bson.h>

#include "pushstats/common/status.h"

namespace pushstats::mongodb {

// Domain kServer with the server's code when the server sent the error (the driver's
// domains SERVER and WRITE_CONCERN), kDriver with the driver's code otherwise; the message
// is the driver's. writeMayHaveApplied as given.
common::Status StatusOf(const bson_error_t& error, bool writeMayHaveApplied = false);

}  // namespace pushstats::mongodb
