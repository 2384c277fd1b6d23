// Whose a failure is (the driver's error as a Status) and which failures a retry may cure.
#include <mongoc/mongoc.h>

#include <gtest/gtest.h>

#include <cstring>

#include "driver_error.h"
#include "pushstats/mongodb/errors.h"

namespace pushstats::mongodb {
namespace {

using common::ErrorDomain;
using common::LibraryCode;
using common::Status;

// Builds an error the way the driver fills one, so the cases below need neither a server nor a
// broken connection to get it.
bson_error_t DriverError(std::uint32_t domain, std::uint32_t code, const char* message) {
  // The braces zero the struct before it is filled, so no byte of the returned copy is
  // indeterminate.
  bson_error_t error{};
  // The message goes in as an argument of "%s": a percent sign in it stays text instead of being
  // read as a format directive.
  bson_set_error(&error, domain, code, "%s", message);
  return error;
}

// The server's codes only when the server sent them; everything the driver decides itself
// (a failed authentication included, whose reason the server's words may be) is the
// driver's.
TEST(StatusOf, TellsTheServersFailuresFromTheDrivers) {
  // Inputs use the driver's enumerators, expected codes are plain numbers:
  // MONGOC_ERROR_CLIENT_AUTHENTICATE has to come out as 11, MONGOC_ERROR_STREAM_SOCKET as 4. A
  // changed enumerator value therefore fails the case too.
  const struct {
    const char* name;
    bson_error_t error;
    ErrorDomain domain;
    std::int32_t code;
  } cases[] = {
      {"duplicate key", DriverError(MONGOC_ERROR_SERVER, 11000, "E11000 duplicate key"), ErrorDomain::kServer, 11000},
      {"write concern", DriverError(MONGOC_ERROR_WRITE_CONCERN, 64, "waiting for replication timed out"),
       ErrorDomain::kServer, 64},
      {"authentication", DriverError(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "Authentication failed."),
       ErrorDomain::kDriver, 11},
      {"socket timeout", DriverError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "socket error or timeout"),
       ErrorDomain::kDriver, 4},
      {"server selection",
       DriverError(MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "No suitable servers found"),
       ErrorDomain::kDriver, 13053},
      {"invalid URI", DriverError(MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "Invalid host string in URI"),
       ErrorDomain::kDriver, 22},
  };
  // SCOPED_TRACE adds the case's name to a failure inside the loop, which would otherwise show one
  // line number for all six cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The true passed here has to come back from writeMayHaveApplied() below, even for an
    // authentication or server selection error: StatusOf takes the caller's word for it and does
    // not work it out from the error.
    const Status status = StatusOf(c.error, true);
    EXPECT_EQ(status.domain(), c.domain);
    EXPECT_EQ(status.code(), c.code);
    // A std::string is compared with a char array here, so the text up to its NUL counts and not
    // the address.
    EXPECT_EQ(status.message(), c.error.message);
    EXPECT_TRUE(status.writeMayHaveApplied());
  }
}

// The decision rests on domain and code together. Code 4 shows it: in the driver's domain it is
// the socket failure of the test above and worth a retry, while the server's, the library's and a
// program's own 4 are not.
TEST(IsTransient, NetworkStepDownShutdownAndLostCursorsOnly) {
  const struct {
    const char* name;
    Status status;
    // What IsTransient must answer. A successful status has to give false as well, so a caller may
    // ask without checking ok() first.
    bool transient;
  } cases[] = {
      {"socket error or timeout", Status(ErrorDomain::kDriver, driver_code::kSocket, ""), true},
      {"connection refused", Status(ErrorDomain::kDriver, driver_code::kConnect, ""), true},
      {"name not resolved", Status(ErrorDomain::kDriver, driver_code::kNameResolution, ""), true},
      {"connection not established", Status(ErrorDomain::kDriver, driver_code::kNotEstablished, ""), true},
      {"no server within the selection timeout", Status(ErrorDomain::kDriver, driver_code::kServerSelection, ""), true},
      {"authentication failed", Status(ErrorDomain::kDriver, driver_code::kAuthenticate, ""), false},
      {"invalid argument to the driver", Status(ErrorDomain::kDriver, MONGOC_ERROR_COMMAND_INVALID_ARG, ""), false},
      {"invalid reply", Status(ErrorDomain::kDriver, MONGOC_ERROR_PROTOCOL_INVALID_REPLY, ""), false},
      {"HostUnreachable", Status(ErrorDomain::kServer, 6, ""), true},
      {"HostNotFound", Status(ErrorDomain::kServer, 7, ""), true},
      {"NetworkTimeout", Status(ErrorDomain::kServer, 89, ""), true},
      {"ShutdownInProgress", Status(ErrorDomain::kServer, 91, ""), true},
      {"PrimarySteppedDown", Status(ErrorDomain::kServer, 189, ""), true},
      {"ExceededTimeLimit", Status(ErrorDomain::kServer, 262, ""), true},
      {"SocketException", Status(ErrorDomain::kServer, 9001, ""), true},
      {"LegacyNotPrimary", Status(ErrorDomain::kServer, 10058, ""), true},
      {"NotWritablePrimary", Status(ErrorDomain::kServer, 10107, ""), true},
      {"InterruptedAtShutdown", Status(ErrorDomain::kServer, 11600, ""), true},
      {"InterruptedDueToReplStateChange", Status(ErrorDomain::kServer, 11602, ""), true},
      {"NotPrimaryNoSecondaryOk", Status(ErrorDomain::kServer, 13435, ""), true},
      {"NotPrimaryOrSecondary", Status(ErrorDomain::kServer, 13436, ""), true},
      {"CursorNotFound", Status(ErrorDomain::kServer, server_code::kCursorNotFound, ""), true},
      {"DuplicateKey", Status(ErrorDomain::kServer, server_code::kDuplicateKey, ""), false},
      {"AuthenticationFailed", Status(ErrorDomain::kServer, 18, ""), false},
      {"FailedToParse", Status(ErrorDomain::kServer, 9, ""), false},
      {"Unauthorized", Status(ErrorDomain::kServer, 13, ""), false},
      {"NamespaceNotFound", Status(ErrorDomain::kServer, server_code::kNamespaceNotFound, ""), false},
      {"MaxTimeMSExpired", Status(ErrorDomain::kServer, 50, ""), false},
      // The same numbers in another domain mean other things.
      {"library code 4", Status(ErrorDomain::kLibrary, 4, ""), false},
      {"server code 4", Status(ErrorDomain::kServer, 4, ""), false},
      {"driver code 43", Status(ErrorDomain::kDriver, 43, ""), false},
      {"slot timeout", Status::Library(LibraryCode::kSlotTimeout, ""), false},
      {"deadline passed", Status::Library(LibraryCode::kDeadlineExceeded, ""), false},
      {"refused argument", Status::Library(LibraryCode::kInvalidArgument, ""), false},
      {"not connected", Status::Library(LibraryCode::kNotConnected, ""), false},
      {"a program's own", Status(ErrorDomain::kProgram, 4, ""), false},
      {"ok", Status(), false},
  };
  // Both directions matter: a failure wrongly called transient is retried in vain, one wrongly
  // called lasting is given up although a second try could succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTransient(c.status), c.transient);
  }
}

}  // namespace
}  // namespace pushstats::mongodb
