// The API's test fixture: the real HTTP server on a loopback port 0, the real in-memory
// store behind a FaultyStore (which lets a test see, fail or hold any store call), a
// recording double of the hub (the API's real boundary), and a small Beast client.
//
// The store and the API share a clock the test moves. The server runs on its own
// io_context with VELMORA_TEST_THREADS threads (default 2).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "api/api.h"
#include "api/hub.h"
#include "api/server.h"
#include "log/log.h"
#include "store/memstore/memstore.h"
#include "support/faulty_store.h"

namespace velmora::api::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr const char* kSecret = "s3cret-for-the-api-tests";
inline constexpr const char* kBearer = "Bearer s3cret-for-the-api-tests";

// The hub as the API sees it, recording every call. Notices can be made to fail.
class RecordingHub : public Hub {
 public:
  boost::asio::awaitable<store::Status> GameChanged(store::Context ctx, std::string game) override;
  store::Expected<IssuedTicket> IssueTicket(std::int64_t player, std::string game) override;
  int KickPlayer(std::int64_t player) override;
  void KickToken(std::string token) override;
  std::vector<std::string> Online(std::string game) override;
  std::map<std::string, int> OnlineCounts() override;
  boost::asio::awaitable<store::Status> PlayerDeleted(store::Context ctx, std::int64_t player) override;
  boost::asio::awaitable<store::Expected<int>> PlayerSanctioned(store::Context ctx, std::int64_t player) override;
  bool ServerConnected(std::string game) override;
  void ServerKeyChanged(std::string game) override;

  // Every call so far, as "Operation argument".
  std::vector<std::string> calls() const;
  void clear();
  // The context of the last notice.
  store::Context lastNoticeContext() const;

  // What the hub answers.
  std::atomic<bool> failNotices{false};
  std::atomic<int> connections{0};  // of a kicked or banned player
  std::map<std::string, std::vector<std::string>> online;
  std::set<std::string> serversConnected;
  std::function<store::Time()> now;
  int ticketLimit = 10;

 private:
  void record(std::string call, std::optional<store::Context> ctx = std::nullopt);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  store::Context lastCtx_;
  std::map<std::int64_t, int> tickets_;
  int ticketSeq_ = 0;
};

// One answer as the client read it.
struct Reply {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  json::value json;  // null when the body is not JSON

  std::string error() const;    // json["error"]
  std::string message() const;  // json["message"]
  const json::object& obj() const { return json.as_object(); }
};

class ApiTest : public ::testing::Test {
 protected:
  static store::Time start() { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h; }

  void SetUp() override;
  void TearDown() override;

  // Starts the server (SetUp does, with the defaults); tests that need other settings
  // call stop(), change limits or config, and start again.
  void startServer();
  void stopServer();
  // Restarts the server with its store calls on two store threads of their own, as
  // with a store that waits (a test that holds a store call needs this, or it holds a
  // network thread).
  void useStorePool();
  // Whether the calling thread is one of those store threads.
  bool storeThread(std::thread::id id) const;

  // One request on a connection of its own.
  Reply send(http::verb method, const std::string& target, const std::string& body = "",
             std::optional<std::string> auth = std::string(kBearer));
  Reply get(const std::string& target) { return send(http::verb::get, target); }
  Reply post(const std::string& target, const std::string& body) { return send(http::verb::post, target, body); }
  Reply put(const std::string& target, const std::string& body) { return send(http::verb::put, target, body); }
  Reply del(const std::string& target) { return send(http::verb::delete_, target); }

  // A live player made through the store; returns its id.
  std::int64_t player(std::int64_t wp, const std::string& name);
  // A game made through the store.
  store::Game game(store::Game g);

  // The store operations called since the last clearOps, by name.
  std::vector<std::string> ops();
  void clearOps();
  // Every later call of the operation fails with the error.
  void failOp(const std::string& op, store::Error e);
  // Runs before every store call, on the thread that makes it (to hold one).
  void onOp(std::function<void(std::string_view)> f);

  store::Time now() const { return store::Time(store::Duration(clock_->load())); }
  void advance(store::Duration d) { clock_->fetch_add(d.count()); }

  tcp::endpoint address() const { return server_->address(); }
  bool logged(std::initializer_list<std::string_view> pieces) const { return logs_->contains(pieces); }

  store::Context ctx;
  std::shared_ptr<std::atomic<store::Duration::rep>> clock_ = std::make_shared<std::atomic<store::Duration::rep>>();
  std::shared_ptr<memstore::MemStore> mem_;
  std::shared_ptr<store::FaultyStore> store_;
  std::shared_ptr<RecordingHub> hub_ = std::make_shared<RecordingHub>();
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  Limits limits_;
  Config config_;  // filled by SetUp; tests may change it before startServer
  std::unique_ptr<Server> server_;

 private:
  void hook(std::string_view op);
  asio::io_context io_;
  std::optional<asio::thread_pool> pool_;
  std::vector<std::thread::id> poolThreads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex opsMu_;
  std::vector<std::string> ops_;
  std::map<std::string, store::Error> failing_;
  std::function<void(std::string_view)> onOp_;
};

}  // namespace velmora::api::testing
