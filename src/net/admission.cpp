// Admission's records (see admission.h).
#include "net/admission.h"

namespace velmora::net {

Admission::Admission(const runtime::Runtime& rt)
    : maxPerIP_(rt.cfg().MaxPerIP),
      maxPreLogin_(rt.cfg().MaxPreLoginPerIP),
      loginFails_(rt.cfg().LoginFails),
      window_(rt.cfg().LoginWindow),
      now_(rt.cfg().Now),
      log_(rt.log()) {}

// The counts are read from a copy, so a refused key gets no empty record; only an admitted
// connection creates its entry.
std::optional<Admission::Pass> Admission::enter(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = perIP_.find(key);
  ipCount c = it == perIP_.end() ? ipCount{} : it->second;
  // Either limit refuses: with MaxPreLoginPerIP 3, a key with 3 connections not yet logged in is
  // refused even while its total is under MaxPerIP.
  if (c.all >= maxPerIP_ || c.preLogin >= maxPreLogin_) return std::nullopt;
  auto& cnt = perIP_[key];
  cnt.all++;
  cnt.preLogin++;
  return Pass{key, true, true};
}

void Admission::loggedIn(Pass& p) {
  std::lock_guard lk(mu_);
  // The pass's flag makes a second call do nothing, so the count drops once per connection.
  if (!p.preLogin) return;
  p.preLogin = false;
  if (auto it = perIP_.find(p.key); it != perIP_.end()) it->second.preLogin--;
}

void Admission::leave(Pass& p) {
  std::lock_guard lk(mu_);
  if (!p.counted) return;
  p.counted = false;
  auto it = perIP_.find(p.key);
  if (it == perIP_.end()) return;
  it->second.all--;
  if (p.preLogin) {
    it->second.preLogin--;
    p.preLogin = false;
  }
  // The record goes with the last connection, so tracks reports false again.
  if (it->second.all <= 0) perIP_.erase(it);
}

ipCount Admission::counts(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = perIP_.find(key);
  return it == perIP_.end() ? ipCount{} : it->second;
}

bool Admission::tracks(const std::string& key) const {
  std::lock_guard lk(mu_);
  return perIP_.contains(key);
}

bool Admission::loginBlocked(const std::string& key) const {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = fails_.find(key);
  if (it == fails_.end()) return false;
  // A window that has passed no longer blocks, even before pruneFails removes it.
  return it->second.n >= loginFails_ && now - it->second.start < window_;
}

void Admission::loginFailed(const std::string& key) {
  auto now = now_();
  bool warn = false;
  {
    std::lock_guard lk(mu_);
    auto it = fails_.find(key);
    // A key with no record, or whose window has passed, starts a new window: with a 60 s window
    // opened at 0 s, a failure at 61 s restarts the count at 1.
    if (it == fails_.end() || now - it->second.start >= window_) {
      it = fails_.insert_or_assign(key, ipFails{0, now}).first;
    }
    it->second.n++;
    // Equality warns once per window, and the warning is logged after the lock is released.
    warn = it->second.n == loginFails_;
  }
  if (warn) log_.warn("too many failed logins; refusing the address for a while", {{"ip", key}});
}

void Admission::pruneFails() {
  auto now = now_();
  std::lock_guard lk(mu_);
  std::erase_if(fails_, [&](const auto& kv) { return now - kv.second.start >= window_; });
}

std::size_t Admission::failing() const {
  std::lock_guard lk(mu_);
  return fails_.size();
}

}  // namespace velmora::net
