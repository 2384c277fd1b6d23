// Connection strings as the driver reads them: parsed without letting the driver's words
// repeat any part of them, and described for log lines from what the driver parsed, with
// every secret masked.
#pragma once

#include <string>
#include <string_view>

#include "pushstats/common/status.h"
#include "pushstats/mongodb/client.h"

namespace pushstats::mongodb {

// The driver's parse of a connection string, or why it refused it (kDriver, its code): its
// message, with the reasons it logs while it parses ("Invalid host string in URI (Port
// could not be parsed)"), which are then not logged. Its other lines (warnings) are logged
// as ever.
common::StatusOr<UniqueUri> ParseUri(const std::string& text);

// The parsed connection string, as ParseUri, but every word of the driver's reason that
// repeats a word of the string (an option's value, a password), and is no option name, is
// masked ("***"): its messages quote what they could not read. The words of the string
// that may hide a secret are remembered for MaskSecretWords.
common::StatusOr<UniqueUri> ParseConnectionString(const std::string& text);

// The connection string as the driver parsed it, for log lines: scheme, user name (its
// password as ***), hosts, database and every option the driver knows, each in its
// documented spelling. The value of every option that can carry a secret is ***: a key
// passphrase (tlsCertificateKeyFilePassword), every value of authMechanismProperties, and
// any option whose name holds "password", "secret" or "token"; and any value holding
// ";" or "=", which the driver takes whole and which may hide a secret. Options the driver does not
// know, and so ignores, are left out. A string the driver cannot read is described as such,
// without any of its text.
std::string DescribeConnectionString(const std::string& text);

// A line of the driver's with every word masked that may hide a secret in a connection
// string read so far: a word of a value holding ";" or "=" (which the driver does not split
// on), of a secret option's value or an unknown option's, or an option without "=".
std::string MaskSecretWords(std::string_view line);

}  // namespace pushstats::mongodb
