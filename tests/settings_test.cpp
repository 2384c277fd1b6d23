// The job's settings: what is accepted, and that every refusal names its variable.
#include "stats_job/program/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace stats {
namespace {

using Env = std::map<std::string, std::string>;

// Runs LoadSettings on a map in place of the process environment. A name that is absent gives
// nullptr and one set to "" gives an empty string, so the cases can try both. The pointers lead
// into env, which outlives the call.
Status Load(const Env& env, Settings& out) {
  return LoadSettings(
      [&](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      out);
}

// Binary mode keeps "\r\n" and bytes that are not text exactly as given. The stream is a
// temporary, closed at the end of its statement, so the content is written out before the path is
// returned.
std::string WriteFile(const std::string& name, const std::string& content) {
  const std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(LoadSettings, RefusesWhatIsMissingAmbiguousOrMalformed) {
  // Holds ':', '@' and '/', which have a meaning of their own in addresses and connection strings;
  // as a password they must pass untouched.
  const std::string password = "s3cr:et@/";
  const std::string file = WriteFile("push-password", password + "\n");
  const std::string emptyFile = WriteFile("push-password-empty", "");
  // Once its line ending is dropped nothing is left, so this file has to be refused just like the
  // one of zero bytes.
  const std::string lineEndingOnly = WriteFile("push-password-newline", "\r\n");
  // In UTF-8 the byte e9 opens a sequence of three bytes; the newline after it cannot continue
  // that sequence, so the text is malformed.
  const std::string notUtf8File = WriteFile("push-password-latin1", "Hidden9\xe9\n");
  const Env base{{"PUSH_STORE_ADDR", "a:1,b:2"}, {"MAIN_STORE_ADDR", "c:3"}};
  // insert skips keys that are already there, so a variable in extra wins over the same one in
  // base.
  const auto with = [&](Env extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // Varies the push address alone. The main address stays valid, so a refusal can only come from
  // the list under test.
  const auto push = [&](std::string addr) { return Env{{"PUSH_STORE_ADDR", addr}, {"MAIN_STORE_ADDR", "c:3"}}; };
  struct Case {
    const char* name;
    Env env;
    const char* wantError;  // nullptr: the settings load
  };
  // wantError is a part of the message, not the whole of it. Entries are counted from 1 in
  // messages: "a:1,,b:2" is refused for entry 2. The cases that expect nullptr keep the checks
  // from growing too strict, for instance by refusing a host without a port or an IPv6 address in
  // brackets.
  const Case cases[] = {
      {"no push address", {{"MAIN_STORE_ADDR", "c:3"}}, "PUSH_STORE_ADDR is not set"},
      {"empty main address", {{"PUSH_STORE_ADDR", "a:1"}, {"MAIN_STORE_ADDR", ""}}, "MAIN_STORE_ADDR is not set"},
      {"no credentials", base, nullptr},
      {"user without password", with({{"PUSH_STORE_USER", "u"}}), "PUSH_STORE_PASSWORD"},
      {"password without user", with({{"PUSH_STORE_PASSWORD", "p"}}), "PUSH_STORE_USER"},
      {"both password forms", with({{"PUSH_STORE_USER", "u"}, {"PUSH_STORE_PASSWORD", "p"},
                                    {"PUSH_STORE_PASSWORD_FILE", file}}), "both set"},
      {"unreadable file", with({{"PUSH_STORE_USER", "u"}, {"PUSH_STORE_PASSWORD_FILE", file + ".none"}}),
       "PUSH_STORE_PASSWORD_FILE"},
      {"empty password file", with({{"PUSH_STORE_USER", "u"}, {"PUSH_STORE_PASSWORD_FILE", emptyFile}}), "is empty"},
      {"password file of a line ending", with({{"PUSH_STORE_USER", "u"}, {"PUSH_STORE_PASSWORD_FILE", lineEndingOnly}}),
       "is empty"},
      {"password file is a folder", with({{"PUSH_STORE_USER", "u"}, {"PUSH_STORE_PASSWORD_FILE", testing::TempDir()}}),
       "is a directory"},
      // Member lists.
      {"port out of range", push("a:70000"), "PUSH_STORE_ADDR: entry 1 has a port"},
      {"port zero", push("a:0"), "has a port"},
      {"port not a number", push("a:27o17"), "has a port"},
      {"empty port", push("a:"), "has an empty port"},
      {"empty entry", push("a:1,,b:2"), "PUSH_STORE_ADDR: entry 2 is empty"},
      {"trailing comma", push("a:1,"), "entry 2 is empty"},
      {"blank entry", push("a:1, "), "entry 2 is empty"},
      {"connection string prefix", push("mongodb://a:1"), "is a connection string"},
      {"query smuggled in", push("a:1/?ssl=true"), "holds '/'"},
      {"credentials smuggled in", push("u:Hidden9@a:1"), "PUSH_STORE_ADDR: entry 1 holds '@'"},
      {"blank inside", push("a b:1"), "holds ' '"},
      {"no host", push(":27017"), "has no host"},
      {"IPv6 without bracket end", push("[::1:27017"), "no closing ]"},
      {"blanks around entries are trimmed", push(" 127.0.0.1:27017 ,\tb:2 "), nullptr},
      {"IPv6 in brackets", push("[::1]:27017,[fe80::1]"), nullptr},
      {"host without port", push("localhost"), nullptr},
      // Connection strings.
      {"both address forms", with({{"PUSH_STORE_URI", "mongodb://a:1"}}), "PUSH_STORE_ADDR and PUSH_STORE_URI"},
      {"URI instead of members", {{"PUSH_STORE_URI", "mongodb://a:1,b:2/?tls=true&replicaSet=rs"},
                                  {"MAIN_STORE_URI", "mongodb+srv://cluster.example"}}, nullptr},
      {"URI without scheme", {{"PUSH_STORE_URI", "a:1"}, {"MAIN_STORE_ADDR", "c:3"}}, "must start with mongodb://"},
      {"URI with credentials", {{"PUSH_STORE_URI", "mongodb://u:Hidden9@a:1/"}, {"MAIN_STORE_ADDR", "c:3"}},
       "PUSH_STORE_URI holds credentials"},
      {"credentials whose password holds '?'", {{"PUSH_STORE_URI", "mongodb://u:ab?Hidden9@a:1/"},
                                                 {"MAIN_STORE_ADDR", "c:3"}}, "PUSH_STORE_URI holds credentials"},
      {"credentials whose password holds '#'", {{"PUSH_STORE_URI", "mongodb://u:a#Hidden9@a:1"},
                                                 {"MAIN_STORE_ADDR", "c:3"}}, "PUSH_STORE_URI holds credentials"},
      // An entry that is refused is never repeated: "user:password" looks like host:port.
      {"user and password as an entry", push("a:1,u:Hidden9"), "PUSH_STORE_ADDR: entry 2 has a port"},
      // Bytes that are not UTF-8 are refused without being repeated.
      {"member list not UTF-8", push("a:1,b\xff:2"), "settings: PUSH_STORE_ADDR is not UTF-8 text"},
      {"password not UTF-8", with({{"PUSH_STORE_USER", "u"}, {"PUSH_STORE_PASSWORD", "Hidden9\xc3"}}),
       "settings: PUSH_STORE_PASSWORD is not UTF-8 text"},
      {"password file not UTF-8", with({{"PUSH_STORE_USER", "u"}, {"PUSH_STORE_PASSWORD_FILE", notUtf8File}}),
       "does not hold UTF-8 text"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure below, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    Settings settings;
    const Status s = Load(c.env, settings);
    if (c.wantError) {
      EXPECT_FALSE(s.ok());
      // The message is printed on failure, because a failed find alone would not show what was
      // said instead.
      EXPECT_NE(s.message().find(c.wantError), std::string::npos) << s.message();
      // "Hidden9" is planted wherever a case puts a secret in a variable or file that gets
      // refused: in an address, a URI, a password or a password file. One search therefore covers
      // them all.
      EXPECT_EQ(s.message().find("Hidden9"), std::string::npos) << "a password never shows";
      // The password in the shared file does not hold that marker, so it needs a search of its
      // own.
      EXPECT_EQ(s.message().find(password), std::string::npos);
    } else {
      EXPECT_TRUE(s.ok()) << s.message();
    }
  }
}

// Checks the values after a successful load, where the table above only checks acceptance. The
// push store gets a member list with credentials and the main store a URI, so one load also shows
// that the two stores may use different address forms.
TEST(LoadSettings, WhatTheStoresGet) {
  const std::string unix = WriteFile("pw-unix", "s3cr:et@/\n");
  const std::string windows = WriteFile("pw-windows", "s3cr:et@/\r\n");
  const std::string twoLines = WriteFile("pw-two", "s3cr:et@/\n\n");
  // The first pair is spelled out because the braced ones after it cannot give the list its
  // element type. The last file ends in "\n\n" and must keep one "\n": a password may itself end
  // in a newline.
  for (const auto& [file, want] : {std::pair{unix, "s3cr:et@/"}, {windows, "s3cr:et@/"}, {twoLines, "s3cr:et@/\n"}}) {
    SCOPED_TRACE(file);
    Settings s;
    // An assertion rather than an expectation: after a refused load the fields below would say
    // nothing.
    ASSERT_TRUE(Load({{"PUSH_STORE_ADDR", " a:1 , b:2"}, {"MAIN_STORE_URI", "mongodb://c:3/?tls=true"},
                      {"PUSH_STORE_USER", "u"}, {"PUSH_STORE_PASSWORD_FILE", file}}, s).ok());
    // Blanks around each entry are gone, and the order of the entries is kept.
    EXPECT_EQ(s.push.members, "a:1,b:2");
    EXPECT_EQ(s.push.password, want) << "one line ending is dropped, no more";
    EXPECT_EQ(s.push.user, "u");
    // The URI arrives as written, options included.
    EXPECT_EQ(s.main.uri, "mongodb://c:3/?tls=true");
    EXPECT_TRUE(s.main.members.empty());
    // The user set for the push store must not turn up at the main store.
    EXPECT_TRUE(s.main.user.empty());
  }
}

}  // namespace
}  // namespace stats
