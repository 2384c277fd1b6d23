// The job's settings: where the two stores are and the push store's credentials, read
// from the environment and checked before any store is contacted.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "stats_job/core/status.h"

namespace stats {

// One store: either a member list or a connection string, never both.
struct StoreSettings {
  std::string members;  // "host:port,host:port", blanks around entries trimmed
  std::string uri;      // "mongodb://...": options (tls, replicaSet, authSource, ...) reach the driver
  std::string user;
  std::string password;
};

struct Settings {
  StoreSettings push;
  StoreSettings main;
};

using Getenv = std::function<const char*(const char*)>;

// Reads PUSH_STORE_ADDR or PUSH_STORE_URI, PUSH_STORE_USER, PUSH_STORE_PASSWORD or
// PUSH_STORE_PASSWORD_FILE, and MAIN_STORE_ADDR or MAIN_STORE_URI. The error names the
// variable and never shows a password.
Status LoadSettings(const Getenv& getenv, Settings& out);

// A member list checked entry by entry (host or [IPv6], and an optional port 1-65535),
// blanks around entries trimmed, into `normalised`. The error names the variable.
Status CheckMemberList(std::string_view variable, std::string_view list, std::string& normalised);

// The settings' table for --help.
std::string_view SettingsHelp();

}  // namespace stats
