// The match actor that formed matches run until the live-match actor lands.
//
// It keeps the lobby's side of the contract and nothing more: it answers BYE
// (evByeDone) and LEAVE (evLeft), ends on a game's suspension or deletion by releasing
// everyone, and stops with the hub. It relays nothing and never starts play. This file
// goes away when hub/match.cpp defines newMatch.
#include "hub/events.h"
#include "hub/hub.h"
#include "hub/lobby.h"

namespace velmora::hub {

namespace {

class PendingMatch : public MatchActor, public std::enable_shared_from_this<PendingMatch> {
 public:
  PendingMatch(std::shared_ptr<Lobby> lobby, MatchSetup setup)
      : MatchActor(setup.id, lobby->hub.executor()), lobby_(std::move(lobby)), setup_(std::move(setup)) {}

  asio::awaitable<void> run() override {
    auto self = shared_from_this();
    auto& hub = lobby_->hub;
    auto key = hub.onQuit([w = weak_from_this()] {
      if (auto m = w.lock()) m->inbox.wake();
    });
    bool done = false;
    while (!done && !hub.quitting()) {
      co_await inbox.wait();
      if (hub.quitting()) break;
      for (auto& ev : inbox.take()) {
        if (done) break;
        if (auto* b = std::get_if<mBye>(&ev)) {
          lobby_->post(evByeDone{b->s});
        } else if (auto* l = std::get_if<mLeave>(&ev)) {
          lobby_->post(evLeft{self, l->player});
        } else if (auto* a = std::get_if<mAbort>(&ev)) {
          done = true;
          inbox.close();
          evReleased r;
          r.m = self;
          r.result = -1;
          r.reason = a->reason;
          r.final = true;
          lobby_->post(std::move(r));
        }
      }
    }
    hub.offQuit(key);
  }

 private:
  std::shared_ptr<Lobby> lobby_;
  MatchSetup setup_;
};

}  // namespace

MatchPtr newMatch(std::shared_ptr<Lobby> lobby, MatchSetup setup) {
  return std::make_shared<PendingMatch>(std::move(lobby), std::move(setup));
}

}  // namespace velmora::hub
