// A real hub for tests: listening on 127.0.0.1 at a free port, with an in-memory store
// in development mode (any valid game id plays as a public live game of 2 to 8 players;
// the token is the player's handle), a fake clock and a log kept in memory.
//
//   TestHub h;                                   // serving at once
//   auto ann = h.Login("ANN", "CHESS");          // HELLO and the lobby's OK
//   auto c = h.Connect("127.0.0.7");             // a raw connection from another address
//   h.clock().Advance(10s);                      // the hub's clock, not the timers
//   h.store().setHook(...);                      // make store operations fail
//   EXPECT_TRUE(h.logs().contains({"login", "handle=ANN"}));
//   h.onLog([](std::string_view rec) { ... });   // runs in the logging task, as it logs
//
// The clock drives every time the hub computes (buckets, failed-login windows, stamps);
// timers wait in real time, so tests that need one configure a short duration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/system/error_code.hpp>

#include "faulty_store.h"
#include "hub/hub.h"
#include "log/log.h"
#include "store/memstore/memstore.h"
#include "test_client.h"

namespace velmora::testsupport {

// A clock that moves only when told to. Thread-safe.
class FakeClock {
 public:
  // 2026-12-14 06:00:00 UTC.
  FakeClock();
  runtime::Time Now() const { return runtime::Time(runtime::Time::duration(t_.load())); }
  void Advance(runtime::Time::duration d) { t_ += d.count(); }
  void Set(runtime::Time t) { t_ = t.time_since_epoch().count(); }
  // A clock function reading this clock.
  runtime::Clock Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<runtime::Time::duration::rep> t_;
};

// The log kept in memory, which can also show each record to a test as it is written
// (on the task that logs it, before the record is kept).
class HookedSink : public log::MemorySink {
 public:
  using Hook = std::function<void(std::string_view record)>;
  void setHook(Hook h) {
    std::lock_guard lk(mu_);
    hook_ = std::make_shared<Hook>(std::move(h));
  }
  void write(std::string_view record) override {
    std::shared_ptr<Hook> h;
    {
      std::lock_guard lk(mu_);
      h = hook_;
    }
    if (h && *h) (*h)(record);
    MemorySink::write(record);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Hook> hook_;
};

class TestHub {
 public:
  struct Options {
    bool serve = true;             // run Serve on a thread of its own
    bool waitForIDs = true;        // before returning, wait for the first block of ids
    bool servers = false;          // also serve the game servers' TLS and plain ports
    // The store behind the faulty one, made with the fixture's clock; unset: the
    // in-memory store of development mode (mem()).
    std::function<std::shared_ptr<store::Store>(runtime::Clock)> store = {};
  };

  // `cfg`'s Store, Logger and Now are filled in by the fixture; set any tunable.
  explicit TestHub(runtime::Config cfg = {});
  TestHub(runtime::Config cfg, Options opts);
  ~TestHub();

  hub::Hub& hub() { return *hub_; }
  std::uint16_t port() const { return port_; }
  // The game servers' TLS port, its certificate's fingerprint, and the plain port
  // (Options::servers).
  std::uint16_t serverPort() const { return serverPort_; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::uint16_t plainPort() const { return plainPort_; }
  store::FaultyStore& store() { return *faulty_; }
  // The in-memory store of development mode; the hub's unless Options::store gave another.
  memstore::MemStore& mem() { return *mem_; }
  // The store behind the faulty one, whichever it is.
  store::Store& inner() { return faulty_->inner(); }
  FakeClock& clock() { return clock_; }
  log::MemorySink& logs() { return *sink_; }
  // Shows every record to `f` as it is logged (see HookedSink); an empty f stops that.
  void onLog(HookedSink::Hook f) { sink_->setHook(std::move(f)); }

  // A raw connection from `from` (a 127.x.y.z address).
  std::unique_ptr<TestClient> Connect(const std::string& from = "127.0.0.1", int rcvbuf = 0);
  // Connects, sends HELLO,1,game,token[,opts] and expects the lobby's OK with `handle`
  // (the token itself in development mode). Fails the test and returns null otherwise.
  std::unique_ptr<TestClient> Login(const std::string& token, const std::string& game,
                                    const std::string& from = "127.0.0.1", const std::string& opts = "");

  // Closes the hub (as Close does) and waits for Serve to return; its result.
  boost::system::error_code Close();
  // Serve's result once it returned (Close waits for it).
  boost::system::error_code served() const { return served_; }
  // Waits until the log holds a record with every piece, up to `wait`.
  bool WaitForLog(std::initializer_list<std::string_view> pieces, std::chrono::milliseconds wait = 5s);

 private:
  void serveServers();

  FakeClock clock_;
  std::shared_ptr<HookedSink> sink_;
  std::shared_ptr<memstore::MemStore> mem_;
  std::shared_ptr<store::FaultyStore> faulty_;
  std::unique_ptr<hub::Hub> hub_;
  std::uint16_t port_ = 0;
  std::uint16_t serverPort_ = 0;
  std::uint16_t plainPort_ = 0;
  std::string fingerprint_;
  std::thread serving_;
  boost::system::error_code served_;
};

// The session with this number, once admission has registered it (waits up to 5 s);
// null when it never appears.
std::shared_ptr<players::Session> sessionOf(hub::Hub& h, std::uint64_t id);

}  // namespace velmora::testsupport
