// Faults: failures inside an operation that must not leave it. They are thrown as Fault
// (or any exception), trapped at the operation's boundary and logged by Catch.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace pushstats::mongodb {

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Logs a trapped fault: its text on one line, then one line "file,line" per frame of the
// call stack, the handler first, in order and from the calling thread. Frames without
// source information (a build without debug information) are left out. `catch` is a
// reserved word here, hence the capital. Returns the fault's text (empty for no fault).
std::string Catch(const std::exception_ptr& fault);

}  // namespace pushstats::mongodb
