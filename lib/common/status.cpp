/*
 * Turns a status into one line of text: "ok", or the domain's word, the code and the message.
 */
#include "pushstats/common/status.h"

#include <string>

namespace pushstats::common {

std::string_view DomainName(ErrorDomain domain) {
  switch (domain) {
    case ErrorDomain::kNone:
      return "ok";
    case ErrorDomain::kLibrary:
      return "library";
    case ErrorDomain::kDriver:
      return "driver";
    case ErrorDomain::kServer:
      return "server";
    case ErrorDomain::kProgram:
      return "program";
  }
  // A value that matches no case still gets a word, so ToString has one to print.
  return "unknown";
}

std::string Status::ToString() const {
  if (ok()) return "ok";
  std::string text(DomainName(domain_));
  text += " error " + std::to_string(code_) + ": " + message_;
  if (writeMayHaveApplied_) text += " (the write may have been applied)";
  return text;
}

}  // namespace pushstats::common
