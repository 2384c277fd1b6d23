#include "uri.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "driver_log.h"

namespace pushstats::mongodb {

namespace {

// The driver keeps option names in lower case; these are their documented spellings.
constexpr std::string_view kOptionNames[] = {
    "appName", "authMechanism", "authMechanismProperties", "authSource", "canonicalizeHostname",
    "compressors", "connectTimeoutMS", "directConnection", "gssapiServiceName", "heartbeatFrequencyMS",
    "journal", "loadBalanced", "localThresholdMS", "maxIdleTimeMS", "maxPoolSize", "maxStalenessSeconds",
    "minPoolSize", "readConcernLevel", "readPreference", "readPreferenceTags", "replicaSet", "retryReads",
    "retryWrites", "safe", "serverSelectionTimeoutMS", "serverSelectionTryOnce", "slaveOk",
    "socketCheckIntervalMS", "socketTimeoutMS", "srvMaxHosts", "srvServiceName", "ssl",
    "sslAllowInvalidCertificates", "sslAllowInvalidHostnames", "sslCertificateAuthorityFile",
    "sslClientCertificateKeyFile", "sslClientCertificateKeyPassword", "tls", "tlsAllowInvalidCertificates",
    "tlsAllowInvalidHostnames", "tlsCAFile", "tlsCertificateKeyFile", "tlsCertificateKeyFilePassword",
    "tlsDisableCertificateRevocationCheck", "tlsDisableOCSPEndpointCheck", "tlsInsecure", "w",
    "waitQueueMultiple", "waitQueueTimeoutMS", "wtimeoutMS", "zlibCompressionLevel"};

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The documented spelling of an option the driver knows, or nothing.
std::optional<std::string_view> KnownOption(std::string_view name) {
  const std::string lower = Lower(name);
  for (const std::string_view known : kOptionNames) {
    if (Lower(known) == lower) return known;
  }
  return std::nullopt;
}

// Whether an option carries a secret: a key passphrase, a token, a client secret, or
// anything else its name says is one.
bool SecretOption(std::string_view name) {
  const std::string lower = Lower(name);
  return std::ranges::any_of(std::initializer_list<std::string_view>{"password", "secret", "token"},
                             [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Text with its %XX escapes decoded; a "%" that starts no escape stays as it is.
std::string PercentDecoded(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A word of a connection string or of a message: a run of letters, digits and "-_.~".
// Every other character separates words, as every separator of a connection string does.
bool WordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

template <class Each>
void ForEachWord(std::string_view text, Each each) {
  for (std::size_t i = 0; i < text.size();) {
    if (!WordChar(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && WordChar(text[end])) ++end;
    each(text.substr(i, end - i), i);
    i = end;
  }
}

// Whether a word is one the driver's messages may show: the scheme, an option's name.
bool ShowableWord(std::string_view word) {
  return word == "mongodb" || word == "mongodb+srv" || KnownOption(word).has_value();
}

// text with every word that is in words (compared in lower case: the driver lowers option
// names) replaced by ***.
std::string MaskWords(std::string_view text, const std::unordered_set<std::string>& words) {
  std::string out;
  std::size_t copied = 0;
  ForEachWord(text, [&](std::string_view word, std::size_t at) {
    if (!words.contains(Lower(word))) return;
    out.append(text.substr(copied, at - copied));
    out += "***";
    copied = at + word.size();
  });
  out.append(text.substr(copied));
  return out;
}

// The words of a connection string's query that may hide a secret: every word of a value
// that holds ";" or "=" (a separator the driver does not split on, so that
// "appName=x;secretKey=..." is one value), of a value of an option that carries a secret or
// that the driver does not know, and every option without "=". Option names the driver
// knows are left out.
std::unordered_set<std::string> HidingWords(std::string_view text) {
  std::unordered_set<std::string> words;
  const std::size_t query = text.find('?');
  if (query == std::string_view::npos) return words;
  std::string_view rest = text.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
    const bool hides = eq == std::string_view::npos || value.find_first_of(";=") != std::string_view::npos ||
                       SecretOption(name) || !KnownOption(name);
    if (!hides) continue;
    for (const std::string& form : {std::string(value), PercentDecoded(value)}) {
      ForEachWord(form, [&](std::string_view word, std::size_t) {
        if (!ShowableWord(word)) words.insert(Lower(word));
      });
    }
  }
  return words;
}

// The words of every connection string read so far that may hide a secret, for the
// driver's log lines, which quote what they could not use ("Unsupported compressor:
// 'zlib;myToken=...'").
struct SecretWords {
  std::mutex mutex;
  std::unordered_set<std::string> words;
};

SecretWords& Secrets() {
  static SecretWords* const secrets = new SecretWords;  // used until the process ends
  return *secrets;
}

// An option value to show: *** where it holds ";" or "=", which may hide a secret.
std::string ShownValue(std::string value) {
  return value.find_first_of(";=") == std::string::npos ? value : "***";
}

// A scalar option value as text; documents and lists (which the options document does not
// hold) as nothing.
std::optional<std::string> ScalarText(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8:
      return std::string(bson_iter_utf8(&it, nullptr));
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return std::to_string(bson_iter_as_int64(&it));
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it) ? "true" : "false";
    default:
      return std::nullopt;
  }
}

// "name:value,name:value" of a document of text values (tags, mechanism properties), each
// value masked when mask is set.
std::string Pairs(const bson_t& doc, bool mask) {
  std::vector<std::string> pairs;
  bson_iter_t it;
  if (bson_iter_init(&it, &doc)) {
    while (bson_iter_next(&it)) {
      pairs.push_back(fmt::format("{}:{}", ShownValue(bson_iter_key(&it)),
                                  mask ? "***" : ShownValue(ScalarText(it).value_or(""))));
    }
  }
  return fmt::format("{}", fmt::join(pairs, ","));
}

std::string HostText(const mongoc_host_list_t& host) {
  std::string text = host.host_and_port;
  if (host.family == AF_UNIX) {
    std::string encoded;
    for (const char c : text) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return encoded;
  }
  // A user name or password that held an unescaped "@" may have been read as part of a host.
  if (const std::size_t at = text.rfind('@'); at != std::string::npos) return "***" + text.substr(at);
  return text;
}

}  // namespace

common::StatusOr<UniqueUri> ParseUri(const std::string& text) {
  EnsureDriverInitialised();
  DriverLogCapture capture;
  bson_error_t uri_error{};
  UniqueUri uri(mongoc_uri_new_with_error(text.c_str(), &uri_error));
  if (uri) {
    capture.Release();
    return uri;
  }
  // Its message alone is generic ("Invalid host string in URI"); the reason is in what it
  // logged meanwhile. One failure, one line.
  std::string message = uri_error.message;
  if (!capture.errors().empty()) message += fmt::format(" ({})", fmt::join(capture.errors(), "; "));
  return common::Status(common::ErrorDomain::kDriver, static_cast<std::int32_t>(uri_error.code), std::move(message));
}

common::StatusOr<UniqueUri> ParseConnectionString(const std::string& text) {
  // Remembered before the driver reads it: its warnings come while it does.
  {
    std::unordered_set<std::string> words = HidingWords(text);
    SecretWords& secrets = Secrets();
    const std::lock_guard lock(secrets.mutex);
    secrets.words.merge(words);
  }
  common::StatusOr<UniqueUri> uri = ParseUri(text);
  if (uri.ok()) return uri;
  // The driver repeats what it could not read, quoted or in brackets ("Unsupported
  // readPreference value [primary;myToken=...]"): every word of its message that is a word
  // of the string, and no option name, is masked.
  std::unordered_set<std::string> words;
  for (const std::string& form : {text, PercentDecoded(text)}) {
    ForEachWord(form, [&](std::string_view word, std::size_t) {
      if (!ShowableWord(word)) words.insert(Lower(word));
    });
  }
  const common::Status refused = uri.status();
  return common::Status(refused.domain(), refused.code(),
                        fmt::format("the connection string cannot be read: {}", MaskWords(refused.message(), words)));
}

std::string MaskSecretWords(std::string_view line) {
  SecretWords& secrets = Secrets();
  const std::lock_guard lock(secrets.mutex);
  if (secrets.words.empty()) return std::string(line);
  return MaskWords(line, secrets.words);
}

std::string DescribeConnectionString(const std::string& text) {
  const common::StatusOr<UniqueUri> uri = ParseConnectionString(text);
  if (!uri.ok()) return "(a connection string the driver cannot read)";
  const mongoc_uri_t* u = uri->get();
  std::string out = mongoc_uri_get_srv_hostname(u) ? "mongodb+srv://" : "mongodb://";
  if (const char* user = mongoc_uri_get_username(u)) {
    out += user;
    if (mongoc_uri_get_password(u)) out += ":***";
    out += "@";
  }
  if (const char* srv = mongoc_uri_get_srv_hostname(u)) {
    out += srv;
  } else {
    std::vector<std::string> hosts;
    for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(u); host; host = host->next) {
      hosts.push_back(HostText(*host));
    }
    out += fmt::format("{}", fmt::join(hosts, ","));
  }
  out += "/";
  if (const char* db = mongoc_uri_get_database(u)) out += db;

  std::vector<std::string> options;
  const auto add = [&](std::string_view name, const std::string& value) {
    options.push_back(fmt::format("{}={}", KnownOption(name).value_or(name), value));
  };
  bson_iter_t it;
  if (bson_iter_init(&it, mongoc_uri_get_options(u))) {
    while (bson_iter_next(&it)) {
      if (const auto value = ScalarText(it)) {
        add(bson_iter_key(&it), SecretOption(bson_iter_key(&it)) ? "***" : ShownValue(*value));
      }
    }
  }
  if (bson_iter_init(&it, mongoc_uri_get_credentials(u))) {
    while (bson_iter_next(&it)) {
      const std::string_view key = bson_iter_key(&it);
      if (key == "authmechanismproperties" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_t properties;
        std::uint32_t length = 0;
        const std::uint8_t* bytes = nullptr;
        bson_iter_document(&it, &length, &bytes);
        if (bson_init_static(&properties, bytes, length)) add(key, Pairs(properties, true));
      } else if (const auto value = ScalarText(it)) {
        add(key, SecretOption(key) ? "***" : ShownValue(*value));
      }
    }
  }
  if (const mongoc_read_prefs_t* prefs = mongoc_uri_get_read_prefs_t(u)) {
    if (bson_iter_init(&it, mongoc_read_prefs_get_tags(prefs))) {
      while (bson_iter_next(&it)) {
        bson_t tags;
        std::uint32_t length = 0;
        const std::uint8_t* bytes = nullptr;
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
        bson_iter_document(&it, &length, &bytes);
        if (bson_init_static(&tags, bytes, length)) add("readpreferencetags", Pairs(tags, false));
      }
    }
  }
  if (const mongoc_read_concern_t* concern = mongoc_uri_get_read_concern(u)) {
    if (const char* level = mongoc_read_concern_get_level(concern)) add("readconcernlevel", level);
  }
  std::vector<std::string> compressors;
  if (bson_iter_init(&it, mongoc_uri_get_compressors(u))) {
    while (bson_iter_next(&it)) compressors.emplace_back(bson_iter_key(&it));
  }
  if (!compressors.empty()) add("compressors", fmt::format("{}", fmt::join(compressors, ",")));
  if (!options.empty()) out += "?" + fmt::format("{}", fmt::join(options, "&"));
  return out;
}

}  // namespace pushstats::mongodb
