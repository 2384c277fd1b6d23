// Faults: exceptions inside an operation (out of memory, a caller's callback that
// throws) that must not leave it. They are trapped at the operation's boundary and logged
// by Catch.
#pragma once

#include <exception>

#include "pushstats/common/status.h"

namespace pushstats::mongodb {

// Logs a trapped fault: its text on one line, then one line "file,line" per frame of the
// call stack, the handler first, in order and from the calling thread. Frames without
// source information (a build without debug information) are left out. `catch` is a
// reserved word here, hence the capital. Returns the fault as a failure (kFault, the
// fault's text), ok for no fault.
common::Status Catch(const std::exception_ptr& fault);

}  // namespace pushstats::mongodb
