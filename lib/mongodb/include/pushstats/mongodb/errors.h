// The store layer's failures: whose they are, and which of them a later attempt may not
// meet. Every failing call of the library reports a common::Status:
//
//   domain kLibrary  refused or failed by the library itself (common::LibraryCode);
//                    nothing was sent, except for kFault
//   domain kDriver   the MongoDB C driver's own code (bson_error_t.code, MONGOC_ERROR_*):
//                    4 a socket error or timeout, 5 a connection that could not be made,
//                    11 an authentication that failed, 13053 no server within the server
//                    selection timeout, ...
//   domain kServer   the code the server sent: 11000 a duplicate key, 9 a malformed
//                    update, 26 a namespace that does not exist, 43 a cursor the server
//                    no longer has, ...
#pragma once

#include <cstdint>

#include "pushstats/common/status.h"

namespace pushstats::mongodb {

// The driver's codes (domain kDriver) that the library tells apart.
namespace driver_code {
inline constexpr std::int32_t kNameResolution = 3;        // MONGOC_ERROR_STREAM_NAME_RESOLUTION
inline constexpr std::int32_t kSocket = 4;                // MONGOC_ERROR_STREAM_SOCKET: an error or a timeout
inline constexpr std::int32_t kConnect = 5;               // MONGOC_ERROR_STREAM_CONNECT
inline constexpr std::int32_t kNotEstablished = 6;        // MONGOC_ERROR_STREAM_NOT_ESTABLISHED
inline constexpr std::int32_t kAuthenticate = 11;         // MONGOC_ERROR_CLIENT_AUTHENTICATE
inline constexpr std::int32_t kServerSelection = 13053;   // MONGOC_ERROR_SERVER_SELECTION_FAILURE
}  // namespace driver_code

// Server codes (domain kServer) that the library tells apart.
namespace server_code {
inline constexpr std::int32_t kNamespaceNotFound = 26;
inline constexpr std::int32_t kCursorNotFound = 43;
inline constexpr std::int32_t kDuplicateKey = 11000;
}  // namespace server_code

// True when the same call, made again, may succeed: the network failed or timed out
// (a socket error or timeout, a connection that could not be made, a name that did not
// resolve), no server was found within the server selection timeout, the server was not
// the primary, stepped down or shut down (6, 7, 89, 91, 189, 262, 9001, 10058, 10107,
// 11600, 11602, 13435, 13436), or it lost the cursor (43). Every other failure is
// permanent: the library's own refusals (a slot that did not come free, a deadline that
// has passed included), an authentication that failed, everything else the server
// refused. A write that failed transiently may still have been applied
// (Status::writeMayHaveApplied): retry only what may be applied twice.
bool IsTransient(const common::Status& status);

}  // namespace pushstats::mongodb
