#include "tlsutil/tlsutil.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <cctype>
#include <thread>

namespace velmora::tlsutil {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// A certificate and key made once with the openssl command line, with the fingerprint that
// `openssl x509 -noout -fingerprint -sha256` printed for it.
constexpr const char* kFixtureCert = R"(-----BEGIN CERTIFICATE-----
MIIBfDCCASGgAwIBAgIUT9qwcEtSKTVdJ+X8eEV8Qfm4MW0wCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHZml4dHVyZTAgFw0yNjEyMTQwNTU5MzFaGA8yMTI2MTEyMDA1
NTkzMVowEjEQMA4GA1UEAwwHZml4dHVyZTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABEZUclYRZeTVSINnyR7PMevitdyp1LY1g9wPlGMDoviIui4Ays/nljCR9PAm
Ioy5bQvgQpzppXl59WKCqXuYWfijUzBRMB0GA1UdDgQWBBTIXCfN5+Cx6zr1ga0j
I2agbsRwvzAfBgNVHSMEGDAWgBTIXCfN5+Cx6zr1ga0jI2agbsRwvzAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQDWKd4crdrHNcNch9xz4XM0wb34
90X6kqEs4xeH7S/u+QIhALkxa/jnna6eqrPFoZPJNr4ufXsQqHoB2p/XorkctTFQ
-----END CERTIFICATE-----
)";
constexpr const char* kFixtureKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgCJ4+ZU0TgBZVRIg+
Kw3u11Ddk4ZxEW00QJ6S0m8GPSehRANCAARGVHJWEWXk1UiDZ8kezzHr4rXcqdS2
NYPcD5RjA6L4iLouAMrP55YwkfTwJiKMuW0L4EKc6aV5efVigql7mFn4
-----END PRIVATE KEY-----
)";
constexpr const char* kFixtureFingerprint =
    "D3:3B:C9:8A:F0:77:C1:0E:88:F8:98:8A:80:BD:54:E0:6F:78:98:39:41:74:7C:63:98:04:01:14:AC:45:45:5F";

std::string pemOf(const Certificate& c, bool key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (key) {
    PEM_write_bio_PrivateKey(bio, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    for (const auto& x : c.chain) PEM_write_bio_X509(bio, x.get());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A scratch folder for certificate files; file times are set explicitly so that no test
// depends on the clock or on the file system's time resolution.
class CertFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-tlsutil-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    certPath = (dir_ / "cert.pem").string();
    keyPath = (dir_ / "key.pem").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& path, const std::string& text, int stamp) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(path, base_ + std::chrono::seconds(stamp));
  }
  void writePair(const Certificate& c, int stamp) {
    write(certPath, pemOf(c, false), stamp);
    write(keyPath, pemOf(c, true), stamp);
  }
  static CertPtr fresh() {
    auto r = SelfSigned({"localhost"});
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  fs::path dir_;
  std::string certPath, keyPath;
  fs::file_time_type base_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
};

TEST(Fingerprint, MatchesTheCommandLineDigestOfAKnownCertificate) {
  auto dir = fs::temp_directory_path() / ("velmora-fp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "c.pem") << kFixtureCert;
  std::ofstream(dir / "k.pem") << kFixtureKey;
  auto r = LoadKeyPair((dir / "c.pem").string(), (dir / "k.pem").string());
  fs::remove_all(dir);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(Fingerprint(**r), kFixtureFingerprint);
}

TEST(Fingerprint, HasThirtyTwoUpperCaseHexPairsOfTheLeafDigest) {
  auto r = SelfSigned({"localhost"});
  ASSERT_TRUE(r.has_value());
  std::string fp = Fingerprint(**r);
  EXPECT_EQ(fp.size(), 95u);
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(fp[i], ':') << fp;
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(fp[i])) || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
    }
  }

  // The same digest computed another way, from the parsed certificate.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(X509_digest((*r)->chain.front().get(), EVP_sha256(), md, &n), 1);
  char want[4];
  std::string expected;
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(want, sizeof want, i ? ":%02X" : "%02X", md[i]);
    expected += want;
  }
  EXPECT_EQ(fp, expected);
}

TEST(SelfSigned, CarriesEveryPromisedField) {
  auto before = std::time(nullptr);
  auto r = SelfSigned({"localhost", "127.0.0.1", "::1"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  X509* x = (*r)->chain.front().get();

  EXPECT_EQ(EVP_PKEY_get_base_id((*r)->key.get()), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name((*r)->key.get(), group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x, (*r)->key.get()), 1) << "signed by its own key";

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "velmora development");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x)), 1);
  EXPECT_LT(serial, uint64_t{1} << 63);

  // Valid from an hour before now to 365 days after.
  time_t hourAgo = before - 3600 - 5, hourAgoLate = before - 3600 + 60;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(x), &hourAgo), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &hourAgoLate), 0);
  time_t yearOn = before + 365L * 86400 - 5, yearOnLate = before + 365L * 86400 + 60;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x), &yearOn), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(x), &yearOnLate), 0);

  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 1);

  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      got.push_back("DNS " + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      got.push_back("IP " + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(sans);
  EXPECT_EQ(got, (std::vector<std::string>{"DNS localhost", "IP 4 bytes", "IP 16 bytes"}));
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
}

TEST(SelfSigned, EveryCallMakesANewKeyAndFingerprint) {
  auto a = SelfSigned({"localhost"});
  auto b = SelfSigned({"localhost"});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(Fingerprint(**a), Fingerprint(**b));
}

TEST_F(CertFiles, RefusesPairsThatDoNotLoad) {
  auto a = fresh(), b = fresh();
  struct Case {
    const char* name;
    std::string cert, key;
    const char* want;
  } cases[] = {
      {"missing certificate", "", pemOf(*a, true), "cert.pem"},
      {"missing key", pemOf(*a, false), "", "key.pem"},
      {"garbage certificate", "not a certificate\n", pemOf(*a, true), "no certificate found"},
      {"truncated certificate", pemOf(*a, false).substr(0, 120), pemOf(*a, true), "cert.pem"},
      {"garbage key", pemOf(*a, false), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "no private key found"},
      {"key of another certificate", pemOf(*a, false), pemOf(*b, true), "does not match"},
  };
  for (const auto& c : cases) {
    fs::remove(certPath);
    fs::remove(keyPath);
    if (!c.cert.empty()) write(certPath, c.cert, 0);
    if (!c.key.empty()) write(keyPath, c.key, 0);
    auto r = FileCert::NewFileCert(certPath, keyPath);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.name << ": " << r.error().message;
  }
}

TEST_F(CertFiles, KeepsTheWholeChainInOrder) {
  auto leaf = fresh(), issuer = fresh();
  write(certPath, pemOf(*leaf, false) + pemOf(*issuer, false), 0);
  write(keyPath, pemOf(*leaf, true), 0);
  auto r = FileCert::NewFileCert(certPath, keyPath);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto got = (*r)->GetCertificate();
  ASSERT_EQ(got->der.size(), 2u);
  EXPECT_EQ(got->der[0], leaf->der[0]);
  EXPECT_EQ(got->der[1], issuer->der[0]);
}

TEST_F(CertFiles, PicksUpRenewedFilesAndKeepsTheLastGoodOneOverBrokenFiles) {
  auto first = fresh(), second = fresh(), third = fresh();
  writePair(*first, 0);
  auto r = FileCert::NewFileCert(certPath, keyPath);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  FileCert& fc = **r;
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*first));

  // Unchanged times: the files are not read again, whatever they hold now.
  write(certPath, pemOf(*second, false), 0);
  write(keyPath, pemOf(*second, true), 0);
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*first));

  // A renewed pair is picked up by the next call.
  writePair(*second, 10);
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*second));

  // A broken pair leaves the last good certificate in use.
  write(certPath, "broken\n", 20);
  write(keyPath, "broken\n", 20);
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*second));

  // Good files under the same times as the broken ones are not retried...
  write(certPath, pemOf(*third, false), 20);
  write(keyPath, pemOf(*third, true), 20);
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*second));

  // ...until either file changes again.
  write(keyPath, pemOf(*third, true), 30);
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*third));

  // A renewal caught halfway (new certificate, old key) keeps the current pair too.
  write(certPath, pemOf(*first, false), 40);
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*third));
  write(keyPath, pemOf(*first, true), 41);
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*first));

  // Files that vanish keep the port serving too.
  fs::remove(certPath);
  EXPECT_EQ(Fingerprint(*fc.GetCertificate()), Fingerprint(*first));
}

// One TLS handshake over loopback against a server context; returns the fingerprint of
// the certificate the client was shown.
std::string handshakeFingerprint(ssl::context& server) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread serverSide([&] {
    ssl::stream<tcp::socket> s(io.get_executor(), server);
    acceptor.accept(s.lowest_layer());
    boost::system::error_code ec;
    s.handshake(ssl::stream_base::server, ec);
  });
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> c(io.get_executor(), clientCtx);
  c.lowest_layer().connect(acceptor.local_endpoint());
  boost::system::error_code ec;
  c.handshake(ssl::stream_base::client, ec);
  std::string fp;
  if (!ec) {
    X509* peer = SSL_get1_peer_certificate(c.native_handle());
    if (peer != nullptr) {
      Certificate shown;
      int n = i2d_X509(peer, nullptr);
      shown.der.emplace_back(static_cast<size_t>(n));
      unsigned char* p = shown.der.back().data();
      i2d_X509(peer, &p);
      X509_free(peer);
      fp = Fingerprint(shown);
    }
  }
  serverSide.join();
  return fp;
}

TEST_F(CertFiles, HandshakesServeTheCertificateOfTheMoment) {
  auto first = fresh(), second = fresh();
  writePair(*first, 0);
  auto r = FileCert::NewFileCert(certPath, keyPath);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ssl::context server(ssl::context::tls_server);
  std::shared_ptr<FileCert> fc = *r;
  useCertificates(server.native_handle(), [fc] { return fc->GetCertificate(); });

  EXPECT_EQ(handshakeFingerprint(server), Fingerprint(*first));
  writePair(*second, 10);
  EXPECT_EQ(handshakeFingerprint(server), Fingerprint(*second));
  write(certPath, "broken\n", 20);
  EXPECT_EQ(handshakeFingerprint(server), Fingerprint(*second));
}

}  // namespace
}  // namespace velmora::tlsutil
