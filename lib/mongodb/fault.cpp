/*
 * Turns a caught exception into a kFault Status, logging its text and the stack of the handling
 * code on the way.
 */
#include "pushstats/mongodb/fault.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "pushstats/common/log.h"

namespace pushstats::mongodb {

common::Status Catch(const std::exception_ptr& fault) {
  // Rethrowing a null pointer is undefined behaviour.
  if (!fault) return common::Status();
  std::string text;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown fault";
  }
  common::Log(text);
  for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace()) {
    const std::string file = frame.source_file();
    // Frames without debug information have no file name and are left out.
    if (file.empty()) continue;
    common::Log(fmt::format("{},{}", file, frame.source_line()));
  }
  return common::Status::Library(common::LibraryCode::kFault, std::move(text));
}

}  // namespace pushstats::mongodb
