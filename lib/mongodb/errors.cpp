/*
 * Turns a failure the driver reports into the library's Status, and judges from a Status whether
 * the failure may pass by itself. StatusOf picks the domain that IsTransient switches on, so a
 * wrong choice there would look the code up in the wrong list. Nothing here retries or keeps
 * state.
 */
#include "pushstats/mongodb/errors.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>

#include "driver_error.h"

namespace pushstats::mongodb {

// Ties the library's own numbers to the driver's: a driver that renumbers its codes stops the
// build instead of making IsTransient silently miss them.
static_assert(driver_code::kNameResolution == MONGOC_ERROR_STREAM_NAME_RESOLUTION);
static_assert(driver_code::kSocket == MONGOC_ERROR_STREAM_SOCKET);
static_assert(driver_code::kConnect == MONGOC_ERROR_STREAM_CONNECT);
static_assert(driver_code::kNotEstablished == MONGOC_ERROR_STREAM_NOT_ESTABLISHED);
static_assert(driver_code::kAuthenticate == MONGOC_ERROR_CLIENT_AUTHENTICATE);
static_assert(driver_code::kServerSelection == MONGOC_ERROR_SERVER_SELECTION_FAILURE);

common::Status StatusOf(const bson_error_t& error, bool writeMayHaveApplied) {
  const bool fromServer = error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN;
  return common::Status(fromServer ? common::ErrorDomain::kServer : common::ErrorDomain::kDriver,
                        static_cast<std::int32_t>(error.code), error.message, writeMayHaveApplied);
}

// The domain picks the list because the two number their codes independently: 91 from the server
// is ShutdownInProgress and gives true, while 91 under kDriver is sought among the driver's codes
// alone.
bool IsTransient(const common::Status& status) {
  // kAuthenticate is left out, so a failed login gives false.
  constexpr std::array kDriver = {driver_code::kNameResolution, driver_code::kSocket, driver_code::kConnect,
                                  driver_code::kNotEstablished, driver_code::kServerSelection};
  // Network failures and timeouts the server reports, not-primary, step-down and shutdown,
  // and a lost cursor.
  constexpr std::array<std::int32_t, 14> kServer = {
      6 /* HostUnreachable */,         7 /* HostNotFound */,
      89 /* NetworkTimeout */,         91 /* ShutdownInProgress */,
      189 /* PrimarySteppedDown */,    262 /* ExceededTimeLimit */,
      9001 /* SocketException */,      10058 /* LegacyNotPrimary */,
      10107 /* NotWritablePrimary */,  11600 /* InterruptedAtShutdown */,
      11602 /* InterruptedDueToReplStateChange */, 13435 /* NotPrimaryNoSecondaryOk */,
      13436 /* NotPrimaryOrSecondary */, server_code::kCursorNotFound};
  switch (status.domain()) {
    case common::ErrorDomain::kDriver:
      return std::ranges::find(kDriver, status.code()) != kDriver.end();
    case common::ErrorDomain::kServer:
      return std::ranges::find(kServer, status.code()) != kServer.end();
    case common::ErrorDomain::kNone:
    case common::ErrorDomain::kLibrary:
    case common::ErrorDomain::kProgram:
      return false;
  }
  // Reached only when the domain holds none of the values above.
  return false;
}

}  // namespace pushstats::mongodb
