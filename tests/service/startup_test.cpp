// Service mode's start-up in this process: each failure of the start-up with its exact
// message (the configuration reader's own cases are tested with the reader), the
// database's retries and their log, and a start that serves every port of the file
// until it is asked to stop.
#include <signal.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <gtest/gtest.h>

#include "cmd/command.h"
#include "mysqlstore/testdb.h"
#include "service/service_fixture.h"
#include "tlsutil/tlsutil.h"

namespace velmora::servicetest {
namespace {

using mysqlstore::testing::FreshDatabase;

// A schedule of the database's retries that ends in a fraction of a second.
cmd::retrySchedule quickRetries() {
  cmd::retrySchedule r;
  r.first = 20ms;
  r.most = 80ms;
  r.giveUp = 400ms;
  r.attempt = 2s;
  return r;
}

// Keeps every record and, the first time one holds `trigger`, sends this process
// `sig` (the stop watcher of serve takes it).
class StopAtSink : public log::Sink {
 public:
  explicit StopAtSink(std::string trigger) : trigger_(std::move(trigger)) {}
  void write(std::string_view record) override {
    mem.write(record);
    if (!fired_ && record.find(trigger_) != std::string_view::npos) {
      fired_ = true;
      ::kill(::getpid(), SIGTERM);
    }
  }
  log::MemorySink mem;

 private:
  std::string trigger_;
  std::atomic<bool> fired_{false};
};

// A DSN of a server that is not there: a loopback port nobody listens on.
std::string absentServer(const std::string& password) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  return "velmora:" + password + "@tcp(127.0.0.1:" + std::to_string(port) + ")/velmora?timeout=2s";
}

// Writes a self-signed certificate and its key as PEM files; the certificate's fingerprint.
std::string writeCertificate(const ServiceFiles& f) {
  auto cert = tlsutil::SelfSigned({"localhost"});
  EXPECT_TRUE(cert.has_value());
  if (!cert) return "";
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  f.write("cert.pem", pem([&](BIO* b) {
            for (const auto& x : (*cert)->chain) PEM_write_bio_X509(b, x.get());
          }));
  f.write("key.pem",
          pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, (*cert)->key.get(), nullptr, nullptr, 0, nullptr, nullptr); }));
  return tlsutil::Fingerprint(**cert);
}

TEST(ServiceStartUp, EachFailureEndsStartUpWithItsCause) {
  VELMORA_NEED_MYSQL();
  FreshDatabase db;
  // A port in use, for a later failure of listening.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  struct Case {
    const char* name;
    std::function<void(const ServiceFiles&)> prepare;  // changes to the good files
    std::string conf;                                  // the file to read; empty: velmora.conf
    std::string want;                                  // "DIR" stands for the folder
  } cases[] = {
      {"no configuration file", nullptr, "none.conf", "open DIR/none.conf: No such file or directory"},
      {"a line of the file", [](const ServiceFiles& f) { f.write("velmora.conf", "# x\nlisten :7000\n"); }, "",
       "DIR/velmora.conf:2: want key = value"},
      {"no dsn file", [](const ServiceFiles& f) { std::remove(f.path("db.dsn").c_str()); }, "",
       "dsn_file: open DIR/db.dsn: No such file or directory"},
      {"an empty dsn", [](const ServiceFiles& f) { f.write("db.dsn", " \n"); }, "",
       "dsn_file: DIR/db.dsn: want at least 1 characters"},
      {"the dsn's placeholder", [](const ServiceFiles& f) { f.write("db.dsn", "velmora:CHANGE_ME@tcp(db)/v\n"); }, "",
       "dsn_file: DIR/db.dsn: still has the placeholder CHANGE_ME"},
      {"no secret file", [](const ServiceFiles& f) { std::remove(f.path("api.secret").c_str()); }, "",
       "api_secret_file: open DIR/api.secret: No such file or directory"},
      {"a short secret", [](const ServiceFiles& f) { f.write("api.secret", "fifteen-chars-x\n"); }, "",
       "api_secret_file: DIR/api.secret: want at least 16 characters"},
      {"the secret's placeholder",
       [](const ServiceFiles& f) { f.write("api.secret", "CHANGE_ME-with-forty-characters-in-all-x\n"); }, "",
       "api_secret_file: DIR/api.secret: still has the placeholder CHANGE_ME"},
      {"certificate files that cannot be read",
       [&](const ServiceFiles& f) {
         f.write("velmora.conf", "listen = 127.0.0.1:0\napi = 127.0.0.1:0\ndsn_file = db.dsn\n"
                                 "api_secret_file = api.secret\nserver_listen = 127.0.0.1:0\n"
                                 "tls_cert = c.pem\ntls_key = k.pem\n");
       },
       "", "tls_cert, tls_key: open DIR/c.pem: No such file or directory"},
      {"a port in use",
       [&](const ServiceFiles& f) {
         f.write("velmora.conf", "listen = " + busy + "\napi = 127.0.0.1:0\ndsn_file = db.dsn\n"
                                 "api_secret_file = api.secret\n");
       },
       "", "listen tcp " + busy + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFiles files(db.dsnText());
    if (c.prepare) c.prepare(files);
    auto sink = std::make_shared<log::MemorySink>();
    cmd::serviceOptions opts;
    opts.logger = log::Logger(sink, log::Level::Debug);
    opts.retry = quickRetries();
    // The database answers here; its migration waits for the server-wide lock that the
    // other tests' migrations take too, so an attempt gets the time of a real one.
    opts.retry.attempt = 30s;
    auto s = cmd::runService(c.conf.empty() ? files.conf() : files.path(c.conf), opts);
    ASSERT_FALSE(s.has_value());
    std::string want = c.want;
    if (auto dir = want.find("DIR"); dir != std::string::npos) want.replace(dir, 3, files.dir());
    EXPECT_EQ(s.error().text, want);
    EXPECT_FALSE(sink->contains({"velmora listening"}));
    EXPECT_FALSE(sink->contains({"database not ready"}));
  }
}

TEST(ServiceStartUp, ADatabaseThatDoesNotAnswerIsRetriedOnItsScheduleThenGivenUp) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string want;  // the start of the error
  } cases[] = {
      {"no server there", absentServer("pw-Zq81xY"), "database: mysqlstore: connect: "},
      {"a name that cannot be read", "velmora:pw-Zq81xY@tcp(127.0.0.1:1)/velmora?colour=red",
       "database: mysqlstore: DSN: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFiles files(c.dsn);
    auto sink = std::make_shared<log::MemorySink>();
    cmd::serviceOptions opts;
    opts.logger = log::Logger(sink, log::Level::Debug);
    opts.retry = quickRetries();
    const auto began = std::chrono::steady_clock::now();
    auto s = cmd::runService(files.conf(), opts);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text.rfind(c.want, 0), 0u) << s.error().text;

    // Each retry is logged with the error and the pause, the pauses doubling up to the
    // ceiling; the last attempt's pause would have passed the deadline.
    std::vector<std::string> pauses;
    for (const auto& r : sink->records()) {
      EXPECT_EQ(r.find("pw-Zq81xY"), std::string::npos) << "the password was logged: " << r;
      if (r.find("msg=\"database not ready; retrying\"") == std::string::npos) continue;
      EXPECT_NE(r.find("level=WARN"), std::string::npos) << r;
      EXPECT_NE(testsupport::logAttr(r, "err"), "") << r;
      pauses.push_back(testsupport::logAttr(r, "in"));
    }
    ASSERT_GE(pauses.size(), 4u);
    EXPECT_EQ(pauses[0], "20ms");
    EXPECT_EQ(pauses[1], "40ms");
    for (std::size_t i = 2; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], "80ms") << i;
    EXPECT_EQ(s.error().text.find("pw-Zq81xY"), std::string::npos);
    EXPECT_GE(took, 400ms - 80ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(ServiceStartUp, ServesEveryPortOfTheFileUntilItIsAskedToStop) {
  VELMORA_NEED_MYSQL();
  FreshDatabase db;
  struct Case {
    const char* name;
    bool certificate;
  } cases[] = {{"with a certificate", true}, {"without one", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFiles files(db.dsnText());
    std::string fingerprint;
    std::string conf = "listen = 127.0.0.1:0\napi = 127.0.0.1:0\ndsn_file = db.dsn\napi_secret_file = api.secret\n"
                       "max_conns = 7\nserver_listen = 127.0.0.1:0\nweb_listen = 127.0.0.1:0\n"
                       "web_origins = https://a.example https://b.example\n";
    if (c.certificate) {
      fingerprint = writeCertificate(files);
      conf += "tls_cert = cert.pem\ntls_key = key.pem\n";
    }
    files.write("velmora.conf", conf);
    auto sink = std::make_shared<StopAtSink>("msg=\"velmora listening\"");
    cmd::serviceOptions opts;
    opts.logger = log::Logger(sink, log::Level::Info);
    auto s = cmd::runService(files.conf(), opts);
    EXPECT_TRUE(s.has_value()) << s.error().text;

    const auto& logs = sink->mem;
    EXPECT_TRUE(logs.contains({"msg=\"velmora listening\"", "mode=service", "version=0.1.0"}));
    EXPECT_TRUE(logs.contains({"msg=\"local API listening\"", "addr=127.0.0.1:"}));
    EXPECT_TRUE(logs.contains({"msg=\"browsers' port listening\"", "origins=\"https://a.example https://b.example\""}));
    if (c.certificate) {
      EXPECT_TRUE(logs.contains({"msg=\"game servers' port listening\"", "certificate=" + fingerprint}));
    } else {
      EXPECT_TRUE(logs.contains(
          {"level=WARN", "msg=\"the game servers' port is off: the config has no tls_cert and tls_key\""}));
      EXPECT_FALSE(logs.contains({"game servers' port listening"}));
    }
    EXPECT_FALSE(logs.contains({"game servers' plain port"}));
    EXPECT_TRUE(logs.contains({"msg=\"shutting down\""}));
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.find(kApiSecret), std::string::npos) << "the API secret was logged: " << r;
      EXPECT_EQ(r.find(db.dsn().Password), std::string::npos) << "the password was logged: " << r;
    }
  }
}

}  // namespace
}  // namespace velmora::servicetest
