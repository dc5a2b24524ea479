// The registry of every player session (see sessions.h).
#include "players/sessions.h"

#include <chrono>

#include "net/address.h"
#include "net/refusal.h"

namespace velmora::players {

Sessions::Sessions(runtime::Runtime& rt, net::Admission& admission, Logins& logins, Tickets& tickets,
                   play::Lobbies& lobbies)
    : parts_{rt, admission, logins, tickets, lobbies, *this}, maxConns_(rt.cfg().MaxConns) {}

void Sessions::accept(std::unique_ptr<net::Transport> transport, std::string remote, bool web) {
  const std::string key = net::ipKey(remote);
  std::shared_ptr<Session> s;
  std::string_view why;
  {
    std::lock_guard lk(mu_);
    if (closing_ || static_cast<int>(sessions_.size()) >= maxConns_) {
      why = proto::err::HubBusy.Text;
    } else if (auto pass = parts_.admission.enter(key)) {
      s = std::make_shared<Session>(parts_, std::move(transport), ++nextSess_, web, remote, std::move(*pass));
      sessions_.emplace(s->id(), s);
    } else {
      why = proto::err::TooManyConnectionsFromHere.Text;
    }
  }
  if (s) {
    s->start();
    return;
  }
  auto& rt = parts_.rt;
  rt.log().info("refused connection", {{"remote", remote}, {"why", why}});
  std::string line = proto::Encode(proto::ErrLine(50, why), proto::ClientFlags{});
  net::refuse(rt, std::move(transport), std::move(remote), std::move(line), std::chrono::seconds(1));
}

void Sessions::remove(std::uint64_t id, net::Admission::Pass& pass) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
  parts_.admission.leave(pass);
}

std::vector<std::shared_ptr<Session>> Sessions::close() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lk(mu_);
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

}  // namespace velmora::players
