// A player's session: the player's link (a connection plus who the player is, the
// client's options and the send operations; play/link.h) and the protocol state that
// only the session touches.
//
// The reader walks each block of input byte by byte into lines (at most 79 bytes, ended
// by CR or LF) and binary frames (a byte 0 at the start of a line), charges each to the
// session's bucket and handles it at once: until the player has logged in the session
// answers only HELLO, NOP and BYE itself; after login it hands every other verb to the
// lobby of its game, except the data verbs, and, while the player is seated, the match's
// verbs and frames go straight to the match (the link's route). Lines of one session are
// handled strictly in order. A line that needs the store (HELLO, the data verbs) is
// handled by a coroutine started for it, which takes the rest of the block with it
// (the block is the thread's buffer, which belongs to whichever connection the thread
// serves next); the reader goes on where it left off once that coroutine is done. An
// idle session keeps only its partial line or frame.
//
// Login (login.cpp) runs in the reader, so a session handles no other line while it
// logs in. It sets the client's options at once, and who the player is once the player
// is registered, before it hands the player to the lobby; nobody else writes either. The
// data verbs (data_verbs.cpp) run in the reader the same way.
//
// Teardown (once the reader and the writer have both ended): leave the lobby, give back
// the player's count for the game, and leave the registry and the address's counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/admission.h"
#include "net/bucket.h"
#include "play/link.h"
#include "proto/proto.h"
#include "runtime/runtime.h"
#include "store/errors.h"
#include "store/records.h"

namespace velmora::play {
class Lobbies;
}

namespace velmora::services {
class Data;
}

namespace velmora::players {

class Logins;
class Tickets;

// What a session asks of the registry that admitted it (sessions.h).
class SessionHost {
 public:
  // Forgets a session at its teardown, with its admission pass.
  virtual void remove(std::uint64_t id, net::Admission::Pass& pass) = 0;

 protected:
  ~SessionHost() = default;
};

// What a session reaches beyond itself: the runtime, admission's records, the players
// logged in, the browsers' tickets, the lobbies, the data services, and the registry that
// admitted it.
struct Parts {
  runtime::Runtime& rt;
  net::Admission& admission;
  Logins& logins;
  Tickets& tickets;
  play::Lobbies& lobbies;
  services::Data& data;
  SessionHost& sessions;
};

class Session : public play::PlayerLink {
 public:
  // Built by the registry's admission, with the connection's pass of admission.
  Session(const Parts& parts, std::unique_ptr<net::Transport> transport, std::uint64_t id, bool web,
          std::string remote, net::Admission::Pass pass);
  ~Session() override;

  // Arms the login time limit and starts reading.
  void start();

  // The address key of the peer (admission groups connections by it).
  const std::string& ip() const { return pass_.key; }
  bool isLoggedIn() const { return loggedIn_.load(std::memory_order_acquire); }
  // Neither logged in nor logging in: a slot a full hub may give to a new connection.
  bool silentBeforeLogin() const { return !isLoggedIn() && !loggingIn_.load(std::memory_order_acquire); }

  // Mutes: none = not muted; an end of Time{} = until lifted; otherwise until then.
  void setMute(std::optional<runtime::Time> until);
  // Whether the session is muted at `now`, with the end (Time{} when there is none).
  std::optional<runtime::Time> muted(runtime::Time now) const;

 private:
  // The connection's protocol part.
  void onInput(std::string_view chunk, bool more) override;
  void onTeardown() override;
  void onCutOff(net::CutOff why, std::int64_t queued) override;

  // The reader. `feed` walks bytes from `pos`, handling every complete line and frame it
  // can at once; it stops early and returns a command when that command must be handled
  // by a coroutine (login, the data verbs).
  std::optional<proto::Command> feed(std::string_view chunk, std::size_t& pos);
  std::optional<proto::Command> endLine();
  void endFrame();
  std::optional<proto::Command> handleLine(std::string_view line);
  boost::asio::awaitable<void> readAsync(proto::Command cmd, std::string rest);
  boost::asio::awaitable<void> handleAsync(proto::Command cmd);
  bool allow();
  void bye();
  void toLobby(proto::Command cmd);
  void frameToLobby(std::uint8_t to, std::string data);
  std::shared_ptr<Session> selfSession();

  // Login (login.cpp).
  boost::asio::awaitable<void> hello(const proto::Command& cmd);
  boost::asio::awaitable<int> login(const proto::Command& cmd);
  int loginFailure(const store::Error& err, std::int64_t pid, const std::string& gameID);
  // A refused login gives back what it took: its registration, the player's count for
  // the game, who the session is.
  void forgetLogin(std::int64_t pid, const std::string& gameID);
  // The player a HELLO names: by token, or for a browser by ticket (spent here).
  boost::asio::awaitable<store::Expected<store::Player>> loginPlayer(const store::Context& ctx,
                                                                     const std::string& tok, const std::string& game);
  // The player once more, after a kick raced the login.
  boost::asio::awaitable<store::Expected<store::Player>> playerAgain(const store::Context& ctx,
                                                                     const std::string& tok, std::int64_t pid);
  // The stored player by id; missing, deleted or without a handle: ErrBadToken.
  boost::asio::awaitable<store::Expected<store::Player>> livePlayer(const store::Context& ctx, std::int64_t id);
  // Answers a store error with its ERR line and returns its code; a failure of the
  // store itself (code 50) is logged first ("store" with `what`).
  int storeErr(const store::Error& err, std::string_view what);
  // The data verbs (data_verbs.cpp), handled in the reader: `dataVerb` gives SCORE, TOP,
  // PUT and GET one store limit and hands each to its own step.
  boost::asio::awaitable<void> dataVerb(const proto::Command& cmd);
  boost::asio::awaitable<void> score(const proto::Command& cmd, store::Context ctx);
  boost::asio::awaitable<void> top(const proto::Command& cmd, store::Context ctx);
  boost::asio::awaitable<void> put(const proto::Command& cmd, store::Context ctx);
  boost::asio::awaitable<void> get(const proto::Command& cmd, store::Context ctx);

  const Parts& parts_;
  net::Admission::Pass pass_;  // under the admission's lock
  play::LobbyInbox lobby_;     // the lobby logged into; the reader's
  std::shared_ptr<runtime::Timer> loginTimer_;  // stopped at login and at teardown
  std::shared_ptr<runtime::Timer> byeTimer_;    // BYE's safety net; stopped at teardown
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> loggingIn_{false};  // a HELLO is being handled
  // 0: not muted; INT64_MAX: muted until lifted; else the mute's end in Unix ms.
  std::atomic<std::int64_t> muteEnd_{0};

  // Reader state.
  net::bucket bucket_;
  bool limited_ = false;
  int helloFails_ = 0;
  bool saidBye_ = false;
  std::string line_;       // the line being collected
  bool lineBad_ = false;   // a byte 0 inside it
  bool lineLong_ = false;  // more than 79 bytes
  int frameState_ = 0;     // 0: none; 1: the length byte is next; 2: reading its bytes
  std::size_t frameLen_ = 0;
  std::string frame_;      // the frame being collected
};

}  // namespace velmora::players
