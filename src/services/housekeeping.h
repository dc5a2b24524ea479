// Housekeeping: the one background task that does what the clock drives rather than the
// players.
//
// It does no work on matches or lobbies itself: it asks the store what is due and posts
// to the games concerned (upkeep_host.h), whose lobbies act on it. Every `TurnCheck`, in
// this order: the game map read again if it changed (runtime/serving.h; the players and
// servers of games now served elsewhere are let go), turns that ran out (`checkDue`), party instances nobody visits
// (`checkParties`), seats still held by deleted players (`checkForfeits`), running
// lobbies and connected game servers brought in line with their games as stored
// (`resyncGames`), failed-login records past their window, the mutes and bans in force
// (moderation's catch-up), and chat lines older than `KeepChat`. Every `Retention`: old
// moves, closed parties and deleted games past their grace (`retain`). At start it runs
// `retain` and the chat log's purge once; the first check comes one `TurnCheck` later.
// In a cluster a hub acts only on the games it serves: due turns, forfeits and idle
// parties of another hub's games are that hub's.
//
// The steps run one after the other on this one task: a slow step delays the others, and
// ticks that fall due meanwhile do not pile up. Each store call of a check has a
// 60-second deadline on the runtime's context (quit cancels it); `retain` has one
// 10-minute deadline for its three calls. Every failure is logged and its step (or only
// the item that failed) skipped; nothing is retried within a tick, the next tick tries
// again. Failures that are only the hub's own quit are not logged as failures. The store
// calls run on the store threads, never on a network thread.
//
// The waits are a timer on a strand of the task's own. Quit posts a cancel to that strand;
// since the task decides to wait and arms the timer within one handler on the strand,
// the cancel always finds the wait armed or the quit already seen.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "runtime/runtime.h"
#include "services/chatlog.h"
#include "services/moderation.h"
#include "services/upkeep_host.h"

namespace velmora::services {

class Housekeeping {
 public:
  Housekeeping(runtime::Runtime& rt, UpkeepHost& host, Moderation& moderation, ChatLog& chat);
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // Starts the task (counted in the runtime's task group; it ends at quit).
  void start();

  // --- The steps, each on its own (the task runs them; so may a test). ---

  // Every check of a `TurnCheck` tick, in order.
  boost::asio::awaitable<void> frequent();
  void checkServing();
  boost::asio::awaitable<void> checkDue();
  boost::asio::awaitable<void> checkParties();
  boost::asio::awaitable<void> checkForfeits();
  boost::asio::awaitable<void> resyncGames();
  // The retention run: old moves, closed parties, deleted games past `GameGrace`.
  boost::asio::awaitable<void> retain();

 private:
  boost::asio::awaitable<void> run();
  // Waits until `at` (steady time); false once quit.
  boost::asio::awaitable<bool> waitUntil(boost::asio::steady_timer::time_point at);
  bool quitting();
  void quit();
  // Logs a failure at error level unless it is only the hub's quit cancelling the call.
  void failed(std::string_view what, std::initializer_list<log::Attr> attrs) const;

  runtime::Runtime& rt_;
  UpkeepHost& host_;
  Moderation& moderation_;
  ChatLog& chat_;
  std::uint64_t quitKey_ = 0;

  std::mutex mu_;
  bool quit_ = false;

  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer wait_;  // on strand_
};

}  // namespace velmora::services
