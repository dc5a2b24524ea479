// The chat log: what players say in a lobby or a match reaches the store; a full buffer
// drops and counts; a failed write is logged and not tried again; the writer backs off
// while the store fails; Close writes what is left even though the hub's own context is
// cancelled by then; old lines are deleted.
#include "services/chatlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/hub.h"
#include "support/match_helpers.h"
#include "store/store.h"
#include "support/hub_fixture.h"

namespace velmora::services {
namespace {

namespace asio = boost::asio;
using hub::Hub;
using runtime::Config;
using runtime::Duration;
using runtime::Time;
using runtime::setDefaults;
using namespace std::chrono_literals;
using matchtest::MatchHub;
using testsupport::TestHub;

// Runs a hub coroutine to its end from the test's thread.
template <typename T>
T runOnHub(Hub& h, asio::awaitable<T> a) {
  return asio::co_spawn(h.runtime().executor(), std::move(a), asio::use_future).get();
}

// A chat line as the tests compare it: everything but the store's id and the time.
struct Said {
  std::string game, room;
  std::int64_t match = 0;
  std::string place;
  std::int64_t player = 0;
  std::string handle, text;

  bool operator==(const Said&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Said& s) {
    return os << "{" << s.game << " " << s.room << " " << s.match << " '" << s.place << "' " << s.player << " "
              << s.handle << " '" << s.text << "'}";
  }
};

// Every line of the store's chat log, oldest first.
std::vector<store::ChatLine> chatLines(store::Store& st) {
  store::ChatFilter f;
  f.Limit = 500;
  auto r = st.ChatLog(store::Context{}, f);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  std::reverse(r->begin(), r->end());
  return *r;
}

std::vector<Said> saidIn(store::Store& st) {
  std::vector<Said> out;
  for (auto& l : chatLines(st)) out.push_back({l.Game, l.Room, l.Match, l.Place, l.Player, l.Handle, l.Text});
  return out;
}

// Waits until the store holds `n` chat lines (5 s at most).
std::vector<Said> waitForLines(store::Store& st, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto got = saidIn(st);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    got = saidIn(st);
  }
  return got;
}

std::int64_t playerID(TestHub& h, const std::string& handle) {
  auto p = h.mem().PlayerByHandle(store::Context{}, handle);
  EXPECT_TRUE(p) << handle;
  return p ? p->ID : 0;
}

// The position of the first log record holding every piece; -1 when there is none.
int recordAt(TestHub& h, std::initializer_list<std::string_view> pieces) {
  auto records = h.logs().records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    bool all = true;
    for (auto p : pieces) all = all && records[i].find(p) != std::string::npos;
    if (all) return static_cast<int>(i);
  }
  return -1;
}

Config quickChat() {
  Config cfg;
  cfg.ChatDelay = 2ms;
  return cfg;
}

TEST(ChatLogTest, LobbyAndMatchChatReachTheStore) {
  MatchHub h(quickChat());
  auto ann = h.Login("ANN", "CHESS", "127.0.0.1", "A");
  auto bob = h.Login("BOB", "CHESS", "127.0.0.1");  // the power-on PETSCII set
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(ann->ExpectLine("ARRIVE,BOB"));
  const auto annID = playerID(h, "ANN"), bobID = playerID(h, "BOB");

  // An empty SAY is relayed but not logged. The lobby takes a player's lines in order:
  // the answer to WHO shows that ANN's lines before it have been handled, and BOB speaks
  // only after that.
  ann->Send("SAY,\"hello, all\"\r");
  ann->Send("SAY\r");
  ann->Send("SAY,\"\"\r");
  ann->Send("WHO\r");
  ASSERT_TRUE(ann->ExpectLines({"USER,ANN,LOBBY", "USER,BOB,LOBBY", "LIST,WHO"}));
  bob->Send("SAY,HI \x5c\r");  // byte 92 is the pound sign in the PETSCII sets
  // ANN's plain ASCII cannot show the pound sign; the log keeps the text as it was said.
  ASSERT_TRUE(ann->ExpectLine("SAID,BOB,\"HI ?\""));

  auto s = matchtest::seatAll(h, "GO", {{"CY"}, {"DEE"}});
  ASSERT_EQ(s.c.size(), 2u);
  matchtest::allReady(s);
  s[1].Send("SAY,GOOD LUCK\r");
  ASSERT_TRUE(s[0].ExpectLine("SAID,DEE,\"GOOD LUCK\""));

  const std::vector<Said> want = {
      {"CHESS", "lobby", 0, "", annID, "ANN", "hello, all"},
      {"CHESS", "lobby", 0, "", bobID, "BOB", "HI \xc2\xa3"},
      {"GO", "match", s.id, "", playerID(h, "DEE"), "DEE", "GOOD LUCK"},
  };
  EXPECT_EQ(waitForLines(h.mem(), want.size()), want);
  for (const auto& l : chatLines(h.mem())) EXPECT_EQ(l.At, h.clock().Now()) << l.Text;
}

TEST(ChatLogTest, AFullBufferDropsAndAFailedBatchIsNotWrittenAgain) {
  // No writer runs: the test flushes by hand.
  Config cfg;
  cfg.ChatBuffer = 3;
  TestHub h(cfg, TestHub::Options{.serve = false});
  std::atomic<bool> down{true};
  h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
    if (op == "AddChat" && down) return store::Error::Backend("disk full");
    return std::nullopt;
  });
  auto say = [&](const std::string& text) { h.hub().chat().said("CHESS", "lobby", 0, "", 7, "ANN", text); };
  for (auto t : {"one", "two", "three", "four"}) say(t);

  EXPECT_FALSE(runOnHub(h.hub(), h.hub().chat().flush(store::Context{}.withTimeout(5s))));
  int dropped = recordAt(h, {"level=WARN", "msg=\"chat log: lines dropped, the store being slow or down\"", "lines=1"});
  int failed = recordAt(h, {"level=WARN", "msg=\"chat log: writing failed; the lines are dropped\"", "lines=3",
                            "err=\"disk full\""});
  EXPECT_GE(dropped, 0);
  EXPECT_GT(failed, dropped) << "the count of dropped lines comes first";

  // The failed batch is gone, and so is the count: the next flush has nothing to write.
  down = false;
  auto before = h.logs().records().size();
  EXPECT_TRUE(runOnHub(h.hub(), h.hub().chat().flush(store::Context{}.withTimeout(5s))));
  EXPECT_TRUE(saidIn(h.mem()).empty());
  EXPECT_EQ(h.logs().records().size(), before);

  say("five");
  EXPECT_TRUE(runOnHub(h.hub(), h.hub().chat().flush(store::Context{}.withTimeout(5s))));
  EXPECT_EQ(saidIn(h.mem()), (std::vector<Said>{{"CHESS", "lobby", 0, "", 7, "ANN", "five"}}));
}

TEST(ChatLogTest, ThePauseAfterAFlush) {
  const Config d = setDefaults(Config{});
  EXPECT_EQ(d.ChatRetry, 1s);
  EXPECT_EQ(d.ChatRetryMax, 30s);
  struct Case {
    const char* name;
    Duration last;
    bool ok;
    Duration chatDelay;
    Duration want;
  };
  const Case cases[] = {
      {"a success keeps the delay", 1s, true, 1s, 1s},
      {"a success after failures is back to the delay", 16s, true, 1s, 1s},
      {"a first failure doubles", 1s, false, 1s, 2s},
      {"a second doubles again", 2s, false, 1s, 4s},
      {"the third makes 8 s", 4s, false, 1s, 8s},
      {"doubling stops at the ceiling", 16s, false, 1s, 30s},
      {"and stays there", 30s, false, 1s, 30s},
      {"a short delay fails to at least the floor", 5ms, false, 5ms, 1s},
      {"a short delay after a success", 30s, true, 5ms, 5ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextChatDelay(c.last, c.ok, c.chatDelay, d.ChatRetry, d.ChatRetryMax), c.want) << c.name;
}

TEST(ChatLogTest, TheWriterBacksOffWhileTheStoreFailsAndRecovers) {
  Config cfg = quickChat();
  cfg.ChatRetry = 100ms;
  cfg.ChatRetryMax = 200ms;
  TestHub h(cfg);
  using clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<clock::time_point> tries;
  // Every write attempt says one more line, so the writer always finds a wake-up waiting
  // and the gap between two attempts is its pause. The first three attempts fail.
  h.store().setHook([&](std::string_view op) -> std::optional<store::Error> {
    if (op != "AddChat") return std::nullopt;
    std::size_t n;
    {
      std::lock_guard lk(mu);
      tries.push_back(clock::now());
      n = tries.size();
    }
    if (n < 6) h.hub().chat().said("CHESS", "lobby", 0, "", 7, "ANN", "again");
    if (n <= 3) return store::Error::Backend("down");
    return std::nullopt;
  });
  h.hub().chat().said("CHESS", "lobby", 0, "", 7, "ANN", "first");
  auto got = waitForLines(h.mem(), 3);
  EXPECT_EQ(got.size(), 3u);

  std::vector<clock::time_point> at;
  {
    std::lock_guard lk(mu);
    at = tries;
  }
  ASSERT_GE(at.size(), 6u);
  // After the failures: 100 ms (the floor), 200 ms, 200 ms (the ceiling).
  const Duration least[] = {100ms, 200ms, 200ms};
  for (int i = 0; i < 3; ++i) EXPECT_GE(at[i + 1] - at[i], least[i]) << "after failure " << i + 1;
  // After a success the pause is ChatDelay again, far below the failures' floor. Without
  // the reset both would be 200 ms; one stall of a busy machine may stretch one of them.
  EXPECT_LT(std::min(at[4] - at[3], at[5] - at[4]), 100ms);
}

// A store that, like a database client, refuses a call whose context has ended.
class ContextStore : public store::FaultyStore {
 public:
  using FaultyStore::FaultyStore;
  store::Status AddChat(const store::Context& ctx, const std::vector<store::ChatLine>& lines) override {
    if (auto e = ctx.err()) return *e;
    return FaultyStore::AddChat(ctx, lines);
  }
};

TEST(ChatLogTest, CloseWritesWhatIsStillBuffered) {
  struct Case {
    const char* name;
    bool serve;  // the writer runs (and is waiting out its pause at Close)
  };
  for (const auto& tc : {Case{"no writer ever ran", false}, Case{"the writer is in its pause", true}}) {
    SCOPED_TRACE(tc.name);
    memstore::Options mo;
    mo.Dev = true;
    auto mem = std::make_shared<memstore::MemStore>(mo);
    auto sink = std::make_shared<log::MemorySink>();
    Config cfg;
    cfg.Store = std::make_shared<ContextStore>(mem);
    cfg.Logger = log::Logger(sink, log::Level::Debug);
    cfg.ChatDelay = 1h;
    auto h = Hub::New(cfg);

    std::thread serving;
    if (tc.serve) {
      asio::ip::tcp::acceptor acc(h->runtime().io(), {asio::ip::make_address("127.0.0.1"), 0});
      serving = std::thread([&h, acc = std::move(acc)]() mutable { h->Serve(std::move(acc)); });
      while (h->ids().size() == 0) std::this_thread::sleep_for(1ms);
    }
    h->chat().said("CHESS", "lobby", 0, "", 7, "ANN", "last words");
    h->chat().said("GO", "match", 12, "", 8, "BOB", "bye");
    EXPECT_TRUE(saidIn(*mem).empty()) << "nothing is written before the pause has passed";

    h->Close();
    if (serving.joinable()) serving.join();
    EXPECT_EQ(saidIn(*mem), (std::vector<Said>{{"CHESS", "lobby", 0, "", 7, "ANN", "last words"},
                                               {"GO", "match", 12, "", 8, "BOB", "bye"}}));
    EXPECT_EQ(h->runtime().tasks().count(), 0);
  }
}

TEST(ChatLogTest, RetentionDeletesOnlyLinesOlderThanKeepChat) {
  TestHub h(Config{}, TestHub::Options{.serve = false});
  const auto keep = h.hub().runtime().cfg().KeepChat;
  const Time now = h.clock().Now();
  struct Line {
    const char* text;
    Duration age;
    bool kept;
  };
  const Line lines[] = {
      {"a minute old", 1min, true},
      {"a day short of the limit", keep - 24h, true},
      {"exactly at the limit", keep, true},
      {"a millisecond past it", keep + 1ms, false},
      {"a month old", 30 * 24h, false},
  };
  std::vector<store::ChatLine> in;
  std::vector<std::string> want;
  for (const auto& l : lines) {
    store::ChatLine c;
    c.At = now - l.age;
    c.Game = "CHESS";
    c.Room = "lobby";
    c.Player = 7;
    c.Handle = "ANN";
    c.Text = l.text;
    in.push_back(c);
    if (l.kept) want.push_back(l.text);
  }
  ASSERT_TRUE(h.mem().AddChat(store::Context{}, in));

  runOnHub(h.hub(), h.hub().chat().purge());
  std::vector<std::string> left;
  for (auto& l : saidIn(h.mem())) left.push_back(l.text);
  EXPECT_EQ(left, want);
  EXPECT_GE(recordAt(h, {"level=DEBUG", "msg=\"retention: deleted old lines of the chat log\"", "lines=2"}), 0);
}

TEST(ChatLogTest, AFailedRetentionIsLoggedUnlessTheHubIsStopping) {
  for (bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stopping" : "running");
    TestHub h(Config{}, TestHub::Options{.serve = false});
    h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
      if (op == "PurgeChat") return store::Error::Backend("down");
      return std::nullopt;
    });
    if (stopping) h.hub().Close();
    runOnHub(h.hub(), h.hub().chat().purge());
    EXPECT_EQ(recordAt(h, {"level=ERROR", "msg=\"retention: chat log\"", "err=down"}) >= 0, !stopping);
  }
}

}  // namespace
}  // namespace velmora::services
