// serve and runDev in this process, with the log kept in memory: stop signals at the
// worst moments of start-up, failures of a later port, and refused games.
#include <signal.h>

#include <boost/asio.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "cmd/command.h"
#include "cmd/listen.h"
#include "store/store.h"
#include "store/memstore/memstore.h"

namespace velmora::cmd {
namespace {

using namespace std::chrono_literals;

// Keeps every record and, the first time a record holds `trigger`, runs `action` right
// there, while the code that logged it waits.
class TriggerSink : public log::Sink {
 public:
  TriggerSink(std::string trigger, std::function<void()> action)
      : trigger_(std::move(trigger)), action_(std::move(action)) {}
  void write(std::string_view record) override {
    mem.write(record);
    if (!fired_ && record.find(trigger_) != std::string_view::npos) {
      fired_ = true;
      action_();
    }
  }
  log::MemorySink mem;

 private:
  std::string trigger_;
  std::function<void()> action_;
  std::atomic<bool> fired_{false};
};

// The index of the first record holding `piece`, or -1.
int indexOf(const std::vector<std::string>& recs, std::string_view piece) {
  for (size_t i = 0; i < recs.size(); ++i)
    if (recs[i].find(piece) != std::string::npos) return static_cast<int>(i);
  return -1;
}

portSettings devPorts() {
  portSettings p;
  p.mode = "dev";
  p.MaxConns = 10;
  p.servers.addr = "127.0.0.1:0";
  p.servers.fingerprint = "AB:CD";
  p.web.addr = "127.0.0.1:0";
  return p;
}

TEST(StartUp, AStopSignalAtAnyMomentOfStartUpStopsTheHubCleanly) {
  // Each signal arrives while the named record is being written: while ports are still
  // opening, or the very moment "velmora listening" appears. Either way it must wait
  // for the stop watcher instead of killing the process.
  for (const char* moment : {"game servers' port listening", "browsers' port listening", "velmora listening"}) {
    for (int sig : {SIGTERM, SIGINT}) {
      auto sink = std::make_shared<TriggerSink>(moment, [sig] { ::kill(::getpid(), sig); });
      log::Logger logger(sink, log::Level::Info);
      auto st = std::shared_ptr<store::Store>(memstore::New(memstore::Options{.Dev = true}));
      auto s = serve(logger, st, "127.0.0.1:0", "127.0.0.1:0", "a-development-secret", devPorts());
      EXPECT_TRUE(s.has_value()) << moment << ": " << s.error().text;
      auto recs = sink->mem.records();
      int listening = indexOf(recs, "msg=\"velmora listening\"");
      int stopping = indexOf(recs, "msg=\"shutting down\"");
      EXPECT_GE(listening, 0) << moment;
      EXPECT_GT(stopping, listening) << moment;
      EXPECT_EQ(st.use_count(), 1) << moment << ": something still holds the store";
    }
  }
}

// A port number that was free a moment ago.
unsigned short freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(StartUp, ALaterPortThatFailsClosesEverythingBeforeReturning) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  struct Case {
    const char* name;
    std::function<void(portSettings&, std::string& api)> set;
  } cases[] = {
      {"game servers' port", [&](portSettings& p, std::string&) { p.servers.addr = busy; }},
      {"plain game servers' port", [&](portSettings& p, std::string&) { p.servers.plain = busy; }},
      {"browsers' port", [&](portSettings& p, std::string&) { p.web.addr = busy; }},
      {"local API", [&](portSettings&, std::string& api) { api = busy; }},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::MemorySink>();
    log::Logger logger(sink, log::Level::Debug);
    auto st = std::shared_ptr<store::Store>(memstore::New(memstore::Options{.Dev = true}));
    portSettings ports = devPorts();
    std::string api = "127.0.0.1:0";
    c.set(ports, api);
    const unsigned short playersPort = freePort();
    const std::string players = "127.0.0.1:" + std::to_string(playersPort);

    auto s = serve(logger, st, players, api, "a-development-secret", ports);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().text, "listen tcp " + busy + ": bind: Address already in use") << c.name;
    EXPECT_EQ(indexOf(sink->records(), "velmora listening"), -1) << c.name;
    EXPECT_EQ(st.use_count(), 1) << c.name << ": something still holds the store";

    // The players' port is closed again: it can be opened anew at once.
    auto again = cmd::listen(io, players);
    EXPECT_TRUE(again.has_value()) << c.name << ": " << (again ? "" : again.error().text);

    // Nothing logs after serve has returned.
    size_t n = sink->records().size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink->records().size(), n) << c.name;
  }
}

TEST(DevStore, RegistersEveryGameOfTheCommandLine) {
  gameFlags flags;
  for (const char* v : {"tictac:2:2", "chess:2:2:turns", "guess:1:4:live:authority", "pong:2:2:live:observe",
                        "cave:1:50:world", "dungeon:1:4:world:party:server", "town:1:16:world:both"}) {
    ASSERT_TRUE(flags.Set(v).has_value()) << v;
  }
  auto st = newDevStore(flags.games());
  ASSERT_TRUE(st.has_value()) << st.error().text;
  store::Context ctx;
  for (const auto& want : flags.games()) {
    auto g = (*st)->Game(ctx, want.ID);
    ASSERT_TRUE(g.has_value()) << want.ID;
    EXPECT_EQ(g->Kind, want.Kind) << want.ID;
    EXPECT_EQ(g->Mode, want.Mode) << want.ID;
    EXPECT_EQ(g->MinPlayers, want.MinPlayers) << want.ID;
    EXPECT_EQ(g->MaxPlayers, want.MaxPlayers) << want.ID;
    EXPECT_EQ(g->Instance, want.Instance) << want.ID;
    EXPECT_EQ(g->Presence, want.Presence) << want.ID;
    EXPECT_EQ(g->Visibility, "public") << want.ID;
    EXPECT_FALSE(store::IsZero(g->Created)) << want.ID << ": stored, not the default of any id";
  }
  // Any other valid id still plays as a live relay game of 2 to 8.
  auto other = (*st)->Game(ctx, "ANY1");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Kind, "live");
  EXPECT_EQ(other->MaxPlayers, 8);
}

TEST(RunDev, AGameTheStoreRefusesEndsStartUp) {
  auto sink = std::make_shared<log::MemorySink>();
  devOptions o;
  o.addr = "127.0.0.1:0";
  o.api = "off";
  o.servers.addr = "off";
  store::Game bad;
  bad.ID = "TOOLONGID9";
  bad.Name = "TOOLONGID9";
  bad.Kind = "live";
  bad.Mode = "relay";
  bad.MinPlayers = 2;
  bad.MaxPlayers = 2;
  o.games = {bad};
  auto s = runDev(o, log::Logger(sink, log::Level::Info));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text.rfind("-game TOOLONGID9: invalid ", 0), 0u) << s.error().text;
  EXPECT_TRUE(sink->records().empty());
}

}  // namespace
}  // namespace velmora::cmd
