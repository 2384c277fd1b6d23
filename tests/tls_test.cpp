// Stores reached over TLS only, on stores of the test's own with a certificate authority
// made at test time: the store handle on a connection string with TLS options, and the
// built job with PUSH_STORE_URI / MAIN_STORE_URI. A certificate the client does not trust
// ends the read with an error and writes nothing.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pushstats/mongodb/session.h"
#include "support/job_fixture.h"
#include "support/log_capture.h"

namespace {

using pushstats::common::DocMap;
using pushstats::common::NewDoc;
using pushstats::common::Value;
using pushstats::mongodb::MgoIter;
using pushstats::mongodb::MongodbSim;
using testing_support::JobRun;
using testing_support::JobTest;
using testing_support::Logged;
using testing_support::PrivateStores;
using testing_support::RunJob;
using testing_support::StoreEnv;
using testing_support::TestClient;

template <auto Free>
struct OpensslDeleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using UniqueKey = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY_free>>;
using UniqueCert = std::unique_ptr<X509, OpensslDeleter<X509_free>>;
using UniqueExtension = std::unique_ptr<X509_EXTENSION, OpensslDeleter<X509_EXTENSION_free>>;
using UniqueBio = std::unique_ptr<BIO, OpensslDeleter<BIO_free_all>>;

[[noreturn]] void OpensslFailed(const char* what) {
  char reason[256] = "no reason given";
  if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + reason);
}

template <class T>
T* Checked(T* made, const char* what) {
  if (!made) OpensslFailed(what);
  return made;
}

void Check(int status, const char* what) {
  if (status <= 0) OpensslFailed(what);
}

UniqueKey NewKey() { return UniqueKey(Checked(EVP_EC_gen("P-256"), "EC key")); }

// A certificate for key named commonName, valid from an hour ago for a day, signed by
// issuerKey as issuer (itself when issuer is null), with the extensions given as
// (NID, OpenSSL configuration text).
UniqueCert Issue(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                 const std::vector<std::pair<int, const char*>>& extensions) {
  UniqueCert cert(Checked(X509_new(), "certificate"));
  Check(X509_set_version(cert.get(), X509_VERSION_3), "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial), "serial");
  Checked(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600), "not before");
  Checked(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400), "not after");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0),
        "subject");
  X509* signer = issuer ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
  Check(X509_set_pubkey(cert.get(), key), "public key");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    UniqueExtension extension(Checked(X509V3_EXT_conf_nid(nullptr, &context, nid, value), value));
    Check(X509_add_ext(cert.get(), extension.get(), -1), value);
  }
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()), "signature");
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  UniqueBio file(Checked(BIO_new_file(path.c_str(), "w"), path.c_str()));
  if (cert) Check(PEM_write_bio_X509(file.get(), cert), path.c_str());
  if (key) {
    Check(PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr), path.c_str());
  }
}

// A certificate authority of the test's own and a server certificate it issued for
// 127.0.0.1 and localhost, as PEM files in a fresh private folder that goes away with
// this: ca.pem, server.pem and server.key (the layout scripts/stores takes).
class TestPki {
 public:
  TestPki() {
    std::string dirTemplate = testing::TempDir() + "/tls-test.XXXXXX";
    if (!::mkdtemp(dirTemplate.data())) throw std::runtime_error("mkdtemp: " + dirTemplate);
    dir_ = dirTemplate;
    const UniqueKey caKey = NewKey();
    const UniqueCert ca = Issue(caKey.get(), "stats test CA", 1, nullptr, caKey.get(),
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
    const UniqueKey serverKey = NewKey();
    const UniqueCert server = Issue(serverKey.get(), "localhost", 2, ca.get(), caKey.get(),
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     {NID_authority_key_identifier, "keyid:always"}});
    WritePem(ca_file(), ca.get(), nullptr);
    WritePem(dir_ + "/server.pem", server.get(), nullptr);
    WritePem(dir_ + "/server.key", nullptr, serverKey.get());
  }
  ~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }

 private:
  std::string dir_;
};

// text as a URI option value: everything but unreserved characters and '/' escaped.
std::string PercentEncoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

// A connection string to addr over TLS that trusts only the authorities in caFile (the
// system's when caFile is empty), with more options ("a=b&c=d") when given.
std::string TlsUri(const std::string& addr, const std::string& caFile, const std::string& more = "") {
  std::string uri = "mongodb://" + addr + "/?tls=true";
  if (!caFile.empty()) uri += "&tlsCAFile=" + PercentEncoded(caFile);
  if (!more.empty()) uri += "&" + more;
  return uri;
}

// A connection that cannot be set up fails once server selection gives up; a short
// selection time keeps those cases quick (the driver's default is 30 s).
constexpr const char* kShortSelection = "serverSelectionTimeoutMS=2000";
// The driver's reason when the certificate's issuer is not among the trusted authorities.
constexpr const char* kUntrusted = "TLS handshake failed: certificate verify failed";

// Both stores of the test's own listening only on TLS with the test's certificate,
// seeded over TLS as the job tests seed theirs.
class TlsTest : public JobTest {
 protected:
  void SetUp() override {
    if (!StoreEnv::FromEnv()) GTEST_SKIP() << "no local stores: run the tests through scripts/test";
    stores_.emplace(STORES_SCRIPT, pki_.dir());
    ASSERT_TRUE(stores_->started());
    env_ = stores_->env();
    push_.emplace(TestClient::FromUri(TrustedUri(env_->push_addr), env_->push_user, env_->push_password));
    main_.emplace(TestClient::FromUri(TrustedUri(env_->main_addr), "", ""));
    Seed();
    before_ = Counts();
  }
  void TearDown() override {
    push_.reset();
    main_.reset();
    stores_.reset();
  }

  std::string TrustedUri(const std::string& addr) const { return TlsUri(addr, pki_.ca_file()); }

  // A store handle on a connection string instead of a member list; the push store's
  // keeps its credentials.
  static MongodbSim OnUri(MongodbSim h, const std::string& uri) {
    h.MongodbAddr.clear();
    h.Uri = uri;
    return h;
  }

  std::map<std::string, std::string> TlsSettings() const {
    return {{"PUSH_STORE_URI", TrustedUri(env_->push_addr)},
            {"PUSH_STORE_USER", env_->push_user},
            {"PUSH_STORE_PASSWORD_FILE", env_->push_password_file},
            {"MAIN_STORE_URI", TrustedUri(env_->main_addr)}};
  }

  TestPki pki_;  // outlives the stores that use its files
  std::optional<PrivateStores> stores_;
  std::map<std::string, std::pair<int, int>> before_;
};

std::size_t CountAll(MgoIter it) {
  std::size_t n = 0;
  DocMap doc;
  while (it.Next(doc)) ++n;
  EXPECT_TRUE(it.status().ok()) << it.status().ToString();
  return n;
}

TEST_F(TlsTest, HandleReadsAndUpdatesThroughTls) {
  MongodbSim push = OnUri(testing_support::PushHandle(*env_), TrustedUri(env_->push_addr));
  push.InitPool();
  ASSERT_TRUE(push.C);
  const pushstats::common::Status answer = push.Ping();
  EXPECT_TRUE(answer.ok()) << answer.ToString();
  EXPECT_EQ(CountAll(push.GetMgoConn().DB("push").C("subrecommend_log").Iter()),
            push_->Find("push", "subrecommend_log").size());

  MongodbSim main = OnUri(testing_support::MainHandle(*env_), TrustedUri(env_->main_addr));
  main.InitPool();
  ASSERT_TRUE(main.C);
  EXPECT_EQ(CountAll(main.GetMgoConn().DB("kelp").C("user").Iter()), 260u);

  EXPECT_TRUE(push.Update(testing_support::kDefaultTarget.collection, Value(NewDoc({{"ymd", Value("2025-03-05")}})),
                          Value(NewDoc({{"$set", Value(NewDoc({{"Ztn_Phone", Value(5)}, {"Ztt_Phone", Value(6)}}))}})),
                          false, false));
  EXPECT_EQ(Counts().at("2025-03-05"), std::pair(5, 6));
}

// Connections the store's certificate cannot be checked on, or that do not speak TLS:
// the find fails with the driver's reason, and nothing is read.
TEST_F(TlsTest, HandleRefusesAStoreItCannotTrust) {
  const TestPki stranger;
  const struct {
    const char* name;
    std::string uri;
    const char* reason;
  } cases[] = {
      {"system authorities only", TlsUri(env_->push_addr, "", kShortSelection), kUntrusted},
      {"another authority", TlsUri(env_->push_addr, stranger.ca_file(), kShortSelection), kUntrusted},
      {"plain connection to a TLS port", "mongodb://" + env_->push_addr + "/?" + kShortSelection,
       "No suitable servers found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MongodbSim push = OnUri(testing_support::PushHandle(*env_), c.uri);
    push.InitPool();
    ASSERT_TRUE(push.C) << "the store is not contacted before the first read";
    const std::string log = testing_support::FailedReadLog(push, "push", "subrecommend_log");
    EXPECT_NE(log.find("mgo find err "), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find(env_->push_password), std::string::npos) << "the password must never be logged";
  }
}

TEST_F(TlsTest, JobRunsThroughTls) {
  const JobRun run = RunJob(TlsSettings());
  ASSERT_EQ(run.exit, 0) << run.output;
  const auto counts = Counts();
  EXPECT_EQ(counts.size(), 45u);
  for (const auto& [ymd, pair] : counts) EXPECT_NE(pair, std::pair(99, 99)) << ymd << " was not written";
  EXPECT_EQ(counts.at("2025-03-05"), std::pair(1, 1));
  EXPECT_EQ(counts.at("2025-03-07"), std::pair(0, 1));
  EXPECT_EQ(run.output.find(env_->push_password), std::string::npos);
}

TEST_F(TlsTest, JobWritesNothingWhenAStoreIsNotTrusted) {
  for (const auto& [key, addr] : {std::pair{"PUSH_STORE_URI", env_->push_addr},
                                  std::pair{"MAIN_STORE_URI", env_->main_addr}}) {
    SCOPED_TRACE(key);
    auto settings = TlsSettings();
    settings[key] = TlsUri(addr, "", kShortSelection);
    const JobRun run = RunJob(settings);
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find(kUntrusted), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(env_->push_password), std::string::npos);
  }
  EXPECT_EQ(Counts(), before_);
}

}  // namespace
