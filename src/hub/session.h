// One player connection: a net::Connection (the output queue, the writer, the write
// deadline, closing and teardown) that speaks the players' line protocol.
//
// The reader walks each block of input byte by byte into lines (at most 79 bytes) and
// binary frames. A line that needs the store (login, the data verbs) is handled by a
// coroutine started for it; the reader goes on where it left off once that coroutine is
// done. An idle session keeps only its partial line or frame.
//
// The send operations below may be called from any task and never wait for the network.
//
// Identity: `player`, `handle`, `token` and `game` are written under the hub's `mu` by
// login. Read them under `mu`, or from a task that got the session through an event
// posted after the login (evLogin and everything after it): they no longer change then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/admission.h"
#include "net/bucket.h"
#include "net/connection.h"
#include "runtime/config.h"
#include "runtime/runtime.h"
#include "proto/proto.h"
#include "store/errors.h"

namespace velmora::hub {

namespace asio = boost::asio;

class Hub;
class Lobby;
class MatchActor;

using runtime::Duration;
using runtime::Time;
using runtime::Timer;

class Session;

// One line on its way to many sessions, encoded once for each set of client options: a
// session with the options of the one before it gets a copy of the same bytes.
class EncodeOnce {
 public:
  explicit EncodeOnce(const proto::Line& line) : line_(line) {}
  // The line encoded for the session's options.
  std::string operator()(const Session& s);

 private:
  const proto::Line& line_;
  std::uint32_t flags_ = 0;
  std::string encoded_;
};

class Session : public net::Connection {
 public:
  // Built by admission, with the connection's transport and its admission pass; `run`
  // starts the reader.
  Session(Hub& hub, std::unique_ptr<net::Transport> transport, std::uint64_t id, bool web, std::string remote,
          net::Admission::Pass pass);
  ~Session() override;

  // --- Sending: callable from any task; never waits. ---

  // Encodes the line with the session's client options and queues it as one batch.
  void send(const proto::Line& line);
  // Encodes each line and queues them as one batch: they stay together and in order.
  void sendLines(std::span<const proto::Line> lines);
  // Queue a line already encoded for this session's client options (see `encode` and
  // `EncodeOnce`), as send and sendChat do.
  void sendEncoded(std::string encoded);
  void sendChatEncoded(std::string encoded);
  // The line encoded with the session's client options (`flags`).
  std::string encode(const proto::Line& line) const;
  // Queues the binary frame 0, length, seat, data.
  void sendFrame(std::uint8_t seat, std::string_view data);
  // Like send/sendLines, but only while the session is less than half full (fewer than
  // half of OutQueue batches waiting and fewer than half of OutBytes bytes queued);
  // otherwise the chat is dropped for this session without notice.
  void sendChat(const proto::Line& line);
  void sendChatLines(std::span<const proto::Line> lines);
  // Sends the line ERR with the code and the text.
  void sendErr(int code, std::string_view text);
  // Sends the line, then closes once everything queued before and with it is written.
  void kick(const proto::Line& line);

  // --- Questions about the client (from any task). ---

  bool web() const { return web_; }
  // The address key of the peer (admission groups connections by it).
  const std::string& ip() const { return pass.key; }
  bool isLoggedIn() const { return loggedIn.load(std::memory_order_acquire); }

  // The client options, unpacked from `flags` (a word of 0 reads as the defaults).
  char charset() const;      // 'U', 'M' or 'A'
  bool binary() const;       // takes binary frames
  bool lf() const;           // lines end with CR LF
  int fields() const;        // items every outgoing line is padded to
  int cols() const;          // screen width: 22, 40 or 80
  bool longLines() const;    // takes lines of up to 160 bytes
  int limit() const;         // most bytes of an outgoing line, its CR included

  // Whether a relayed payload fits this client: none, or the error to answer.
  std::optional<proto::Error> checkPayload(std::string_view prefix, std::string_view payload) const;

  // Mutes: none = not muted; an end of Time{} = until lifted; otherwise until then.
  void setMute(std::optional<Time> until);
  // Whether the session is muted at `now`, with the end (Time{} when there is none).
  std::optional<Time> muted(Time now) const;

  // The seat the session plays, set by its lobby while the player is seated in a match and
  // not leaving: the reader then posts the match's verbs and frames straight to the match,
  // in order, instead of through the lobby. The lobby clears it before it tells the player
  // that the match is over for it; the reader clears it on LEAVE.
  void setRoute(std::shared_ptr<MatchActor> m, int seat, std::int64_t player);
  void clearRoute();
  // The lobby has handled a command or frame that the reader posted to it. The reader
  // uses the route only while none is on its way through the lobby, so that a line never
  // overtakes an earlier one.
  void lobbyHandled() { viaLobby_.fetch_sub(1, std::memory_order_release); }

  // --- Lifecycle (admission). ---

  // Starts the reader (the writer starts with the first output).
  void run() { start(); }

  // --- State shared with login, the lobby and moderation. ---

  // Under the hub's mu.
  std::int64_t player = 0;
  std::string handle;
  std::string token;
  std::string game;
  net::Admission::Pass pass;  // under the admission's lock

  std::atomic<bool> loggedIn{false};
  // The packed client options (bits 0-7 charset letter, 8-11 fields, 12 binary, 13 LF,
  // 14 long lines, 15 22 columns, 16 80 columns); 0 until a HELLO set valid options.
  std::atomic<std::uint32_t> flags{0};
  // 0: not muted; INT64_MAX: muted until lifted; else the mute's end in Unix ms.
  std::atomic<std::int64_t> muteEnd{0};
  // The lobby the session is logged into; set and read by the reader task.
  std::shared_ptr<Lobby> lobby;
  // The login time limit; stopped at login and at teardown.
  std::shared_ptr<Timer> loginTimer;
  // BYE's safety net; stopped at teardown.
  std::shared_ptr<Timer> byeTimer;

 private:
  void onInput(std::string_view chunk, bool more) override;
  void onTeardown() override;
  void onCutOff(net::CutOff why, std::int64_t queued) override;
  asio::awaitable<void> readAsync(proto::Command cmd, std::string rest);
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // Reader side (the reader alone). `feed` walks bytes from `pos`, handling every
  // complete line and frame it can at once; it stops early and returns a command when
  // that command must be handled by a coroutine (login, the data verbs).
  std::optional<proto::Command> feed(std::string_view chunk, std::size_t& pos);
  std::optional<proto::Command> endLine();
  void endFrame();
  std::optional<proto::Command> handleLine(std::string_view line);
  asio::awaitable<void> handleAsync(proto::Command cmd);
  bool allow();
  void bye();
  // Posts a match verb or a frame to the seat's match; false (the event untouched) when the
  // session has no route or the match takes nothing more.
  template <typename Event>
  bool toSeat(Event& ev);
  bool toMatch(proto::Command& cmd);
  void commandToLobby(proto::Command cmd);
  void frameToLobby(std::uint8_t to, std::string data);
  bool frameToMatch(std::uint8_t to, std::string& data);

  // Login (login.cpp).
  asio::awaitable<void> hello(const proto::Command& cmd);
  asio::awaitable<int> login(const proto::Command& cmd);
  int loginFailure(const store::Error& err, std::int64_t pid, const std::string& gameID);
  // The data verbs (SCORE, TOP, PUT, GET), handled in the reader task.
  asio::awaitable<void> dataVerb(const proto::Command& cmd);

  Hub& hub_;
  bool web_;

  // The route to the match (under routeMu_).
  std::mutex routeMu_;
  std::shared_ptr<MatchActor> routeMatch_;
  int routeSeat_ = 0;
  std::int64_t routePlayer_ = 0;
  std::atomic<int> viaLobby_{0};  // commands and frames posted to the lobby, not yet handled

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

}  // namespace velmora::hub
