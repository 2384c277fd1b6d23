// The one error type of the libraries and of the programs built on them: whose failure it
// is (the domain), a code within that domain, whether a write may have been applied, and
// the text a log line shows. Callers branch on domain and code, never on the text.
//
// StatusOr<T> carries a value or the Status that says why there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pushstats::common {

enum class ErrorDomain : std::uint8_t {
  kNone,     // no failure
  kLibrary,  // refused or failed by this library itself (LibraryCode)
  kDriver,   // reported by the MongoDB C driver: bson_error_t's code (MONGOC_ERROR_*)
  kServer,   // reported by the server: its error code (18 AuthenticationFailed, 11000 DuplicateKey, ...)
  kProgram,  // a program's own codes, above the libraries (the statistics job's, say)
};

// The library's own codes (domain kLibrary).
enum class LibraryCode : std::int32_t {
  kInvalidArgument = 1,  // a document, name, layout or option the call cannot take; nothing was sent
  kNotConnected,         // the handle has no client (InitPool failed or did not run)
  kSessionDetached,      // the session was released, or its handle is gone
  kSlotTimeout,          // no operation slot came free in time
  kDeadlineExceeded,     // the handle's deadline had passed
  kFault,                // a fault inside the call, trapped and logged with its call stack
  kIo,                   // a file or stream could not be read or written
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(ErrorDomain domain, std::int32_t code, std::string message, bool writeMayHaveApplied = false)
      : domain_(domain), code_(code), message_(std::move(message)), writeMayHaveApplied_(writeMayHaveApplied) {}

  static Status Ok() { return Status(); }
  static Status Library(LibraryCode code, std::string message) {
    return Status(ErrorDomain::kLibrary, static_cast<std::int32_t>(code), std::move(message));
  }

  bool ok() const { return domain_ == ErrorDomain::kNone; }
  explicit operator bool() const { return ok(); }
  ErrorDomain domain() const { return domain_; }
  std::int32_t code() const { return code_; }
  // The text of the log line about it; empty on success.
  const std::string& message() const { return message_; }
  // A write that failed after it was sent (a connection that broke before the answer): the
  // store may have applied it. Reads, and writes refused before anything was sent, never.
  bool writeMayHaveApplied() const { return writeMayHaveApplied_; }

  bool Is(ErrorDomain domain, std::int32_t code) const { return domain_ == domain && code_ == code; }
  bool Is(LibraryCode code) const { return Is(ErrorDomain::kLibrary, static_cast<std::int32_t>(code)); }

  // "server error 18: Authentication failed." — for logs and tests; the message alone is
  // what the documented log lines carry.
  std::string ToString() const;

 private:
  ErrorDomain domain_ = ErrorDomain::kNone;
  std::int32_t code_ = 0;
  std::string message_;
  bool writeMayHaveApplied_ = false;
};

// "library", "driver", "server", "program" ("ok" for kNone).
std::string_view DomainName(ErrorDomain domain);

// A value, or the Status saying why there is none. Constructed from a failed Status only.
template <class T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : state_(std::in_place_index<1>, std::move(value)) {}  // NOLINT: implicit by design
  // A success without a value is a fault of the caller's: it becomes a failure that says so.
  StatusOr(Status status)  // NOLINT
      : state_(std::in_place_index<0>,
               status.ok() ? Status::Library(LibraryCode::kFault, "no value and no failure") : std::move(status)) {}

  bool ok() const { return state_.index() == 1; }
  explicit operator bool() const { return ok(); }
  // The failure; an ok Status when there is a value.
  Status status() const { return ok() ? Status() : std::get<0>(state_); }

  // The value; only when ok().
  T& value() & { return std::get<1>(state_); }
  const T& value() const& { return std::get<1>(state_); }
  T&& value() && { return std::get<1>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<Status, T> state_;
};

}  // namespace pushstats::common
