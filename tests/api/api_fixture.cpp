/*
 * Test scaffolding for the API server. RecordingHub stands in for the hub: each call is logged as
 * a text line under a mutex, and public knobs (failNotices, ticketLimit, connections, online,
 * serversConnected) decide its answers. ApiTest builds an in-memory store on an adjustable clock
 * and wraps it in a FaultyStore, whose hook logs each operation name, can run a callback and can
 * fail a chosen operation. It then runs the server on loopback over its own io_context threads.
 * Tests send blocking HTTP requests and read the recorded calls and operations back.
 */
#include "api/api_fixture.h"

#include <condition_variable>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace velmora::api::testing {

// ---- RecordingHub ---------------------------------------------------------------------

void RecordingHub::record(std::string call, std::optional<store::Context> ctx) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(call));
  // Only calls given a context update lastCtx_; calls without one leave the last recorded context
  // in place.
  if (ctx) lastCtx_ = *ctx;
}

std::vector<std::string> RecordingHub::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void RecordingHub::clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

store::Context RecordingHub::lastNoticeContext() const {
  std::lock_guard lk(mu_);
  return lastCtx_;
}

boost::asio::awaitable<store::Status> RecordingHub::GameChanged(store::Context ctx, std::string game) {
  record("GameChanged " + game, ctx);
  if (failNotices) co_return store::Error::Backend("hub unreachable");
  co_return store::Status{};
}

store::Expected<IssuedTicket> RecordingHub::IssueTicket(std::int64_t player, std::string game) {
  record("IssueTicket " + std::to_string(player) + " " + game);
  // record() has already released mu_, so the lock is taken again here for the ticket counters.
  std::lock_guard lk(mu_);
  // Counts are kept per player. Once a player holds ticketLimit tickets, every further request
  // gets ErrTooMany and no new ticket is issued.
  if (tickets_[player] >= ticketLimit) return store::ErrTooMany;
  ++tickets_[player];
  return IssuedTicket{"TICKET" + std::to_string(++ticketSeq_), now() + 60s};
}

int RecordingHub::KickPlayer(std::int64_t player) {
  record("KickPlayer " + std::to_string(player));
  return connections;
}

void RecordingHub::KickToken(std::string token) { record("KickToken " + token); }

std::vector<std::string> RecordingHub::Online(std::string game) {
  record("Online " + game);
  std::lock_guard lk(mu_);
  auto it = online.find(game);
  return it == online.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, int> RecordingHub::OnlineCounts() {
  record("OnlineCounts");
  std::lock_guard lk(mu_);
  std::map<std::string, int> out;
  for (const auto& [g, hs] : online)
    if (!hs.empty()) out[g] = static_cast<int>(hs.size());
  return out;
}

boost::asio::awaitable<store::Status> RecordingHub::PlayerDeleted(store::Context ctx, std::int64_t player) {
  record("PlayerDeleted " + std::to_string(player), ctx);
  if (failNotices) co_return store::Error::Backend("hub unreachable");
  co_return store::Status{};
}

boost::asio::awaitable<store::Expected<int>> RecordingHub::PlayerSanctioned(store::Context ctx, std::int64_t player) {
  record("PlayerSanctioned " + std::to_string(player), ctx);
  if (failNotices) co_return store::Error::Backend("hub unreachable");
  co_return connections.load();
}

bool RecordingHub::ServerConnected(std::string game) {
  // Not recorded, so it never shows up in calls().
  std::lock_guard lk(mu_);
  return serversConnected.count(game) > 0;
}

void RecordingHub::ServerKeyChanged(std::string game) { record("ServerKeyChanged " + game); }

// ---- Reply ------------------------------------------------------------------------------

std::string Reply::error() const {
  // A body that is not JSON, or that has no "error" member, yields the marker text instead of
  // throwing.
  if (!json.is_object() || !json.as_object().contains("error")) return "<no error>";
  return std::string(json.at("error").as_string());
}

std::string Reply::message() const {
  if (!json.is_object() || !json.as_object().contains("message")) return "<no message>";
  return std::string(json.at("message").as_string());
}

// ---- ApiTest ----------------------------------------------------------------------------

void ApiTest::SetUp() {
  clock_->store(start().time_since_epoch().count());
  auto clock = clock_;
  // The store, the hub and the config all read time through this copy of clock_, so a value stored
  // in clock_ later is seen by each of them.
  store::Clock now = [clock] { return store::Time(store::Duration(clock->load())); };
  mem_ = memstore::New(memstore::Options{.Dev = false, .Now = now});
  store_ = std::make_shared<store::FaultyStore>(mem_);
  store_->setHook([this](std::string_view op) -> std::optional<store::Error> {
    std::function<void(std::string_view)> f;
    std::optional<store::Error> fail;
    {
      // The callback and the failure are copied under opsMu_ and used after it is released. The
      // callback can therefore call ops(), failOp() or onOp() without deadlocking on the
      // non-recursive mutex.
      std::lock_guard lk(opsMu_);
      ops_.emplace_back(op);
      f = onOp_;
      if (auto it = failing_.find(std::string(op)); it != failing_.end()) fail = it->second;
    }
    if (f) f(op);
    return fail;
  });
  hub_->now = now;

  config_.Store = store_;
  config_.Hub = hub_;
  config_.Secret = kSecret;
  config_.Logger = log::Logger(logs_, log::Level::Debug);
  config_.Version = "0.1.0";
  config_.Now = now;

  int threads = 2;
  // A value that is not a positive number (atoi gives 0) keeps the default of two threads.
  if (const char* t = std::getenv("VELMORA_TEST_THREADS"); t != nullptr && std::atoi(t) > 0) threads = std::atoi(t);
  // The work guard keeps io_.run() from returning while there is nothing to do; TearDown drops it
  // before joining the threads.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  startServer();
}

void ApiTest::TearDown() {
  // The server stops first while the threads still run its handlers. Only then may run() return
  // and the threads be joined.
  stopServer();
  work_.reset();
  for (auto& t : threads_) t.join();
  if (pool_) pool_->join();
}

void ApiTest::useStorePool() {
  // The Blocking hook is only read when startServer builds the server again from config_.
  stopServer();
  pool_.emplace(2);
  // Learn the pool's threads: two jobs that wait for each other run on both.
  struct Meet {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread::id> ids;
  };
  auto meet = std::make_shared<Meet>();
  // Each job blocks until both have recorded their id, so one thread cannot finish and take the
  // second job. The two ids therefore belong to different threads.
  for (int i = 0; i < 2; ++i) {
    asio::post(*pool_, [meet] {
      std::unique_lock lk(meet->mu);
      meet->ids.push_back(std::this_thread::get_id());
      meet->cv.notify_all();
      meet->cv.wait(lk, [&] { return meet->ids.size() == 2; });
    });
  }
  {
    std::unique_lock lk(meet->mu);
    meet->cv.wait(lk, [&] { return meet->ids.size() == 2; });
    poolThreads_ = meet->ids;
  }
  auto* pool = &*pool_;
  config_.Blocking = [pool](std::function<void()> job) { asio::post(*pool, std::move(job)); };
  startServer();
}

bool ApiTest::storeThread(std::thread::id id) const {
  for (const auto& t : poolThreads_)
    if (t == id) return true;
  return false;
}

void ApiTest::startServer() {
  // Port 0 lets the system pick a free port for each server.
  tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  server_ = std::make_unique<Server>(New(config_), limits_, log::Logger(logs_, log::Level::Debug));
  server_->start(std::move(acc));
}

void ApiTest::stopServer() {
  if (!server_) return;
  server_->Shutdown(2s);
  server_.reset();
}

Reply ApiTest::send(http::verb method, const std::string& target, const std::string& body,
                    std::optional<std::string> auth) {
  // Each request runs on a fresh io_context and connection of its own, independent of the server's
  // threads, and blocks until the whole response is read.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(address());
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (auth) req.set(http::field::authorization, *auth);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  Reply r;
  r.status = res.result_int();
  r.headers = res.base();
  r.body = res.body();
  boost::system::error_code ec;
  // A body that does not parse leaves r.json at its default; the error_code form avoids an
  // exception.
  auto v = json::parse(r.body, ec);
  if (!ec) r.json = std::move(v);
  return r;
}

std::int64_t ApiTest::player(std::int64_t wp, const std::string& name) {
  // This goes straight to mem_ and not through the FaultyStore, so test setup records no ops and
  // is never hit by failOp.
  auto p = mem_->EnsurePlayer(ctx, wp, name);
  EXPECT_TRUE(p) << p.error();
  // A failed setup is reported without stopping the test and yields ID 0.
  return p ? p->Player.ID : 0;
}

store::Game ApiTest::game(store::Game g) {
  auto made = mem_->CreateGame(ctx, g);
  EXPECT_TRUE(made) << made.error();
  return made ? *made : store::Game{};
}

std::vector<std::string> ApiTest::ops() {
  std::lock_guard lk(opsMu_);
  return ops_;
}

void ApiTest::clearOps() {
  std::lock_guard lk(opsMu_);
  ops_.clear();
}

void ApiTest::failOp(const std::string& op, store::Error e) {
  std::lock_guard lk(opsMu_);
  // A later call for the same operation name replaces the earlier error.
  failing_.insert_or_assign(op, std::move(e));
}

void ApiTest::onOp(std::function<void(std::string_view)> f) {
  std::lock_guard lk(opsMu_);
  onOp_ = std::move(f);
}

}  // namespace velmora::api::testing
