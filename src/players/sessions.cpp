// The registry of every player session (see sessions.h).
#include "players/sessions.h"

#include <chrono>

#include "net/address.h"
#include "net/refusal.h"

namespace velmora::players {

Sessions::Sessions(runtime::Runtime& rt, net::Admission& admission, Logins& logins, Tickets& tickets,
                   play::Lobbies& lobbies, services::Data& data)
    : parts_{rt, admission, logins, tickets, lobbies, data, *this}, maxConns_(rt.cfg().MaxConns) {}

void Sessions::accept(std::unique_ptr<net::Transport> transport, std::string remote, bool web) {
  // Admission is counted by the key made from the remote address, not by the remote text itself.
  const std::string key = net::ipKey(remote);
  std::shared_ptr<Session> s;
  std::shared_ptr<Session> replaced;
  std::string_view why;
  {
    std::lock_guard lk(mu_);
    // Sessions already picked for replacement no longer count toward MaxConns, though they stay in
    // the map until remove; with MaxConns 100, 100 sessions and 1 replaced, the hub is not full.
    const bool full = static_cast<int>(sessions_.size() - replaced_.size()) >= maxConns_;
    // A closing registry never replaces anyone.
    if (full && !closing_) replaced = oldestSilent();
    // HUB BUSY goes out only when no silent session can be given up; `replaced` is cleared so that
    // nobody is cut off for a connection that is refused anyway.
    if (closing_ || (full && !replaced)) {
      why = proto::err::HubBusy.Text;
      replaced.reset();
    } else if (auto pass = parts_.admission.enter(key)) {
      s = std::make_shared<Session>(parts_, std::move(transport), parts_.admission.nextID(), web, remote, std::move(*pass));
      sessions_.emplace(s->id(), s);
      // The victim is marked only once the new session is admitted, so an address-limit refusal
      // leaves it untouched.
      if (replaced) replaced_.insert(replaced->id());
    } else {
      why = proto::err::TooManyConnectionsFromHere.Text;
      replaced.reset();
    }
  }
  // The abort and the new session's start run outside mu_; the replaced session leaves the map
  // later, through remove.
  if (replaced) {
    parts_.rt.log().info("silent connection replaced", {{"session", replaced->id()}});
    replaced->abort();
  }
  if (s) {
    s->start();
    return;
  }
  auto& rt = parts_.rt;
  rt.log().info("refused connection", {{"remote", remote}, {"why", why}});
  // The client has sent no HELLO yet, so the ERR line uses the default client options.
  std::string line = proto::Encode(proto::ErrLine(50, why), proto::ClientFlags{});
  net::refuse(rt, std::move(transport), std::move(remote), std::move(line), std::chrono::seconds(1));
}

// Numbers grow with every admission, so the oldest is the one with the least number.
// Looked for only when the hub is full.
std::shared_ptr<Session> Sessions::oldestSilent() {
  std::shared_ptr<Session> oldest;
  for (const auto& [id, s] : sessions_) {
    // Map order is arbitrary, so every entry is scanned and the least id is kept among the silent
    // ones not yet marked.
    if ((!oldest || id < oldest->id()) && s->silentBeforeLogin() && !replaced_.contains(id)) oldest = s;
  }
  return oldest;
}

// Clears the id from both the map and the replaced set before handing the pass back, keeping the
// registry's lock ahead of the admission's.
void Sessions::remove(std::uint64_t id, net::Admission::Pass& pass) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
  replaced_.erase(id);
  parts_.admission.leave(pass);
}

std::vector<std::shared_ptr<Session>> Sessions::close() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lk(mu_);
  // closing_ is set under the same lock as the snapshot, so no later accept can add a session
  // after the copy.
  closing_ = true;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::size_t Sessions::size() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::shared_ptr<Session> Sessions::find(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Session>> Sessions::select(const std::function<bool(const Session&)>& test) {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : sessions_) {
    if (test(*s)) out.push_back(s);
  }
  return out;
}

}  // namespace velmora::players
