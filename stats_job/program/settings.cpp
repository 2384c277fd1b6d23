/*
 * Reads the environment into a Settings value and stops at the first problem, with a message that
 * names the variable. LoadSettings checks the encoding of the variables first, then the push
 * store's address, the main store's, and last the push credentials. LoadAddress picks the form of
 * an address: CheckUri looks at a connection string, while CheckMemberList splits a list and has
 * EntryProblem judge each entry. Everything is gathered in a local value, so a failed load leaves
 * the caller's settings as they were.
 */
#include "stats_job/program/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "stats_job/core/utf8.h"

namespace stats {

namespace {


// Line breaks are not blanks here, so one left at the end of an entry stays and is refused by its
// byte code.
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The ranges are spelled out so that the result depends neither on the locale nor on the sign of
// char.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Characters of "host:port" and "[v6]:port". A refused entry is never repeated in a
// message, since "user:password" looks like one.
bool IsEntryChar(char c) { return IsHostChar(c) || c == ':' || c == '[' || c == ']'; }

// A character for a message: printable ASCII as itself, any other byte by its code.
std::string CharText(char c) {
  // Where char is signed, a byte such as 0xC3 would be negative and fail the comparison and the
  // hex output without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x7F ? fmt::format("'{}'", c) : fmt::format("the byte 0x{:02x}", byte);
}

// One entry: "host", "host:port", "[v6]" or "[v6]:port". Empty when fine, else why not.
std::string EntryProblem(std::string_view entry) {
  // Tested before the characters, or the slash would be reported instead of the real mistake.
  if (entry.find("://") != std::string_view::npos) return "is a connection string, not host:port";
  for (const char c : entry) {
    if (!IsEntryChar(c)) return fmt::format("holds {}, which no host:port holds", CharText(c));
  }
  std::string_view host = entry, port;
  // The entry must not be empty here; CheckMemberList refuses empty ones first. For "[::1]:27017"
  // the bracket closes at index 4, so host is "::1", rest is ":27017" and port is "27017".
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return "has no closing ]";
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "has text after ]";
      port = rest.substr(1);
      if (port.empty()) return "has an empty port";
    }
    // The dot admits addresses that end in an IPv4 part, such as ::ffff:10.0.0.1.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return "is not an IPv6 address in brackets";
    }
  } else {
    // The first colon splits the entry, so an IPv6 address without brackets is refused: "::1" has
    // no host, and "fe80::1" yields the port ":1".
    if (const auto colon = entry.find(':'); colon != std::string_view::npos) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
      if (port.empty()) return "has an empty port";
    }
    if (host.empty()) return "has no host";
    // The entry's characters have passed IsEntryChar and the colon is cut off, so only a stray
    // bracket can fail here, as in "a]b".
    for (const char c : host) {
      if (!IsHostChar(c)) return fmt::format("holds {}, which no host name holds", CharText(c));
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Each test catches something else: ec an overflow or a text without leading digits, end a
    // tail as in "27017x", and the range a port 0 or 70000.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return "has a port that is not a number from 1 to 65535";
    }
  }
  return {};
}

// A connection string: its scheme, and no credentials (they come from their own settings).
Status CheckUri(std::string_view variable, std::string_view uri) {
  std::string_view rest;
  for (const std::string_view scheme : {"mongodb://", "mongodb+srv://"}) {
    if (uri.substr(0, scheme.size()) == scheme) rest = uri.substr(scheme.size());
  }
  if (rest.empty()) {
    return Error(Code::kSettings, fmt::format("settings: {} must start with mongodb:// or mongodb+srv://", variable));
  }
  // The user information ends at the last "@" before the path: a password may hold "?" or
  // "#", so anything up to the first "/" may be part of it.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // An "@" after the first "/" passes, so an option value may hold one. Without a "/" the whole
  // rest is searched.
  if (authority.find('@') != std::string_view::npos) {
    // The text is not repeated: it holds a password.
    return Error(Code::kSettings, fmt::format(
        "settings: {} holds credentials; give the user in PUSH_STORE_USER and the password in "
        "PUSH_STORE_PASSWORD or PUSH_STORE_PASSWORD_FILE",
        variable));
  }
  return Status::Ok();
}

// A store's address: exactly one of NAME_ADDR and NAME_URI.
Status LoadAddress(const Getenv& getenv, std::string_view prefix, StoreSettings& store) {
  const std::string addrVar = fmt::format("{}_ADDR", prefix);
  const std::string uriVar = fmt::format("{}_URI", prefix);
  const char* addr = getenv(addrVar.c_str());
  const char* uri = getenv(uriVar.c_str());
  // A variable set to an empty string counts as not set, so an empty NAME_ADDR does not clash with
  // a NAME_URI.
  const bool hasAddr = addr && *addr, hasUri = uri && *uri;
  if (hasAddr && hasUri) {
    return Error(Code::kSettings, fmt::format("settings: {} and {} are both set; set one", addrVar, uriVar));
  }
  if (hasUri) {
    store.uri = uri;
    return CheckUri(uriVar, store.uri);
  }
  if (!hasAddr) {
    return Error(Code::kSettings, fmt::format("settings: {} is not set (the store's host:port members, or a "
                                     "connection string in {})", addrVar, uriVar));
  }
  return CheckMemberList(addrVar, addr, store.members);
}

Status ReadPasswordFile(const std::string& path, std::string& password) {
  struct stat info {};
  // Opening a directory can succeed and fail only at the first read, which would hide the cause. A
  // failed stat is passed over, because the open below then reports the error.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Error(Code::kSettings, fmt::format("settings: PUSH_STORE_PASSWORD_FILE {} is a directory, not a file", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(Code::kSettings, fmt::format("settings: PUSH_STORE_PASSWORD_FILE {} cannot be read: {}", path,
                                     std::strerror(errno)));
  }
  std::ostringstream content;
  // Inserting an empty file sets the fail bit on content, but str() still gives an empty string,
  // which is refused below.
  content << in.rdbuf();
  password = content.str();
  // One line ending, Unix or Windows, is the editor's, not the password's.
  if (password.ends_with("\r\n")) {
    // Windows endings are tested first, since dropping only "\n" would leave "\r" in the password.
    // Just one ending goes: "pw\n\n" keeps its first "\n".
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  // Comes after the trimming, so a file that holds a single line ending is refused as well.
  if (password.empty()) {
    return Error(Code::kSettings, fmt::format("settings: PUSH_STORE_PASSWORD_FILE {} is empty", path));
  }
  // The check in LoadSettings covers only the file's path, not what the file holds.
  if (!IsUtf8(password)) {
    return Error(Code::kSettings, fmt::format("settings: PUSH_STORE_PASSWORD_FILE {} does not hold UTF-8 text", path));
  }
  return Status::Ok();
}

}  // namespace

Status CheckMemberList(std::string_view variable, std::string_view list, std::string& normalised) {
  // After an error normalised may hold the entries before the bad one, so use it only when the
  // status is ok. On success " a:1 , b" becomes "a:1,b".
  normalised.clear();
  std::size_t number = 0;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view entry =
        Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    ++number;
    // Entries count from 1. An empty list fails at entry 1, and a trailing comma as in "a:1,"
    // fails at entry 2.
    if (entry.empty()) return Error(Code::kSettings, fmt::format("settings: {}: entry {} is empty", variable, number));
    if (const std::string problem = EntryProblem(entry); !problem.empty()) {
      return Error(Code::kSettings, fmt::format("settings: {}: entry {} {}", variable, number, problem));
    }
    if (!normalised.empty()) normalised += ',';
    normalised += entry;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Status::Ok();
}

Status LoadSettings(const Getenv& getenv, Settings& out) {
  // Unset and empty both come back as an empty string, which the checks below treat as not given.
  const auto get = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v ? v : "");
  };
  // Settings go into log lines, the report and the driver, which all take UTF-8 text; a
  // value that is not is refused without being repeated.
  for (const char* name : {"PUSH_STORE_ADDR", "PUSH_STORE_URI", "PUSH_STORE_USER", "PUSH_STORE_PASSWORD",
                           "PUSH_STORE_PASSWORD_FILE", "MAIN_STORE_ADDR", "MAIN_STORE_URI"}) {
    // A variable added to the settings has to join this list too, or its text goes on unchecked.
    if (!IsUtf8(get(name))) return Error(Code::kSettings, fmt::format("settings: {} is not UTF-8 text", name));
  }
  Settings s;
  if (Status st = LoadAddress(getenv, "PUSH_STORE", s.push); !st.ok()) return st;
  if (Status st = LoadAddress(getenv, "MAIN_STORE", s.main); !st.ok()) return st;
  s.push.user = get("PUSH_STORE_USER");
  const std::string password = get("PUSH_STORE_PASSWORD");
  const std::string passwordFile = get("PUSH_STORE_PASSWORD_FILE");
  if (!password.empty() && !passwordFile.empty()) {
    return Error(Code::kSettings, "settings: PUSH_STORE_PASSWORD and PUSH_STORE_PASSWORD_FILE are both set; set one");
  }
  if (!passwordFile.empty()) {
    if (Status st = ReadPasswordFile(passwordFile, s.push.password); !st.ok()) return st;
  } else {
    // Taken exactly as given: unlike the file's content, it loses no trailing line ending.
    s.push.password = password;
  }
  // User and password come together or not at all; with both empty the push store simply has no
  // credentials.
  if (s.push.user.empty() != s.push.password.empty()) {
    return Error(Code::kSettings, s.push.user.empty()
                             ? "settings: a push store password is set but PUSH_STORE_USER is not"
                             : "settings: PUSH_STORE_USER is set but neither PUSH_STORE_PASSWORD nor "
                               "PUSH_STORE_PASSWORD_FILE gives a password");
  }
  // Reached only when every check has passed.
  out = std::move(s);
  return Status::Ok();
}

// The view refers to a string literal, so it stays valid for the whole program. The names are
// written out here again and must follow those that LoadSettings reads.
std::string_view SettingsHelp() {
  return R"(Settings (environment):
  PUSH_STORE_ADDR           push store members, host:port pairs joined by commas, or
  PUSH_STORE_URI            a connection string instead (mongodb://host:port/?tls=true&tlsCAFile=...;
                            options such as tls, replicaSet, authSource, readPreference apply;
                            no credentials in it)
  PUSH_STORE_USER           push store user name (SCRAM; authentication database admin unless
                            the connection string names authSource)
  PUSH_STORE_PASSWORD       its password, or
  PUSH_STORE_PASSWORD_FILE  a file holding it (one trailing line ending is dropped)
  MAIN_STORE_ADDR           main store members, host:port pairs joined by commas, or
  MAIN_STORE_URI            a connection string instead (no authentication)
  TZ                        must be a zone at UTC+8 throughout the window (Asia/Shanghai)
)";
}

}  // namespace stats
