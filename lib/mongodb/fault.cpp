#include "pushstats/mongodb/fault.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "pushstats/common/log.h"

namespace pushstats::mongodb {

void Catch(const std::exception_ptr& fault) {
  if (!fault) return;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    common::Log(e.what());
  } catch (...) {
    common::Log("unknown fault");
  }
  for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace()) {
    const std::string file = frame.source_file();
    if (file.empty()) continue;
    common::Log(fmt::format("{},{}", file, frame.source_line()));
  }
}

}  // namespace pushstats::mongodb
