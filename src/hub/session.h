// One player connection.
//
// A session is two chains of completion handlers on its own strand, with no coroutine
// of its own while it is idle: a reader, which waits until the socket is readable, reads
// what is there into its thread's buffer and walks it byte by byte into lines (at most
// 79 bytes) and binary frames, and a writer, which exists only while there is output and
// sends everything queued with one gathered, non-blocking write, waiting for the socket
// only when the peer's window is full. An idle session keeps only its partial line or
// frame and one wait on its socket, never a read buffer or a parked task. A line that
// needs the store (login, the data verbs) is handled by a coroutine started for it; the
// reader goes on where it left off once that coroutine is done.
//
// The send operations below may be called from any task and never wait for the network:
// output goes into a queue bounded by OutQueue batches and OutBytes bytes. A client that
// does not read is cut off once either bound is passed ("client not reading; closing"),
// never waited for. No lock is held across a write.
//
// Closing (`close`) runs once: it raises `done` and closes the socket on the session's
// own strand after cancelling its operations, which ends the reader and the writer.
// Teardown (leaving the lobby, releasing the player's count, forgetting the session in
// the hub) happens only after both have ended, so no write of a closed session can reach
// a later connection. Both count as tasks of the hub until then.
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

#include "runtime/config.h"
#include "hub/ratelimit.h"
#include "proto/proto.h"
#include "store/errors.h"

namespace velmora::hub {

namespace asio = boost::asio;

class Hub;
class Lobby;
class MatchActor;

// The address and port as text: 127.0.0.1:6502, [::1]:6502.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// What the session queues for its writer: the buffers of one send (one line, a line
// group kept together, or one frame). A batch without buffers is the close-when-written
// mark: the writer closes the session when it reaches it.
struct Batch {
  std::string first;               // the first buffer (no allocation for a single line)
  std::vector<std::string> more;   // the further buffers of a multi-line batch
  bool closeMark = false;

  std::size_t bytes() const;
};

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A strand: the socket's own executor (with one network thread, the io_context
  // itself, which runs every handler in order anyway).
  using Strand = asio::any_io_executor;

  // Built by admission, with a socket whose executor is a strand of its own; `run`
  // starts the reader and the writer.
  Session(Hub& hub, asio::ip::tcp::socket sock, std::uint64_t id, bool web, std::string ip);
  ~Session();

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
  // Queues the close-when-written mark alone.
  void closeWhenWritten();
  // Closes at once (idempotent).
  void close();
  // Shortens the deadline of the write in progress, and of every later write, to `d`
  // from now (the hub's shutdown uses 2 s).
  void setWriteDeadline(Duration d);

  // --- Questions about the client (from any task). ---

  std::uint64_t id() const { return id_; }
  bool web() const { return web_; }
  // The address key of the peer (admission groups connections by it).
  const std::string& ip() const { return ip_; }
  // The peer's address and port as text.
  const std::string& remote() const { return remote_; }
  bool isLoggedIn() const { return loggedIn.load(std::memory_order_acquire); }
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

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

  // Bytes accepted into the queue and not yet written.
  std::int64_t queuedBytes() const { return queued_.load(std::memory_order_acquire); }

  // --- Lifecycle (admission). ---

  // Starts the reader (the writer starts with the first output). Admission has already
  // counted both in the hub's task group.
  void run();
  // The session's strand: its socket, reader and writer live there.
  const Strand& strand() const { return strand_; }

  // --- State shared with login, the lobby and moderation. ---

  // Under the hub's mu.
  std::int64_t player = 0;
  std::string handle;
  std::string token;
  std::string game;
  bool preLogin = true;  // counts as not logged in for its address key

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
  // Runs f on the strand later, never inline.
  template <class F>
  void later(F&& f) {
    if (direct_) asio::post(*direct_, std::forward<F>(f));
    else asio::post(strand_, std::forward<F>(f));
  }
  bool queue(Batch b);
  void flushWhenIdle();
  static void runIdleWriters(Hub& hub, const asio::io_context::executor_type& ex);
  bool halfFull() const;

  // The writer (on the strand).
  void flush();
  bool takeOutput();
  void waitWritable();
  void writerEnd();
  // The reader (on the strand).
  void waitRead();
  void onReadable();
  void readMore(bool more);
  void readFrom(std::string_view chunk, bool more);
  asio::awaitable<void> readAsync(proto::Command cmd, std::string rest);
  void readerEnd();
  void taskEnded();
  void teardown();
  void closeOnStrand();
  void armDeadline(asio::steady_timer::time_point at);
  void onDeadline();
  Duration writeLimit() const;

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
  asio::ip::tcp::socket sock_;
  Strand strand_;
  // The io_context's own executor when the connection runs on it rather than on a strand
  // (one network thread): posting through it skips the type-erased executor.
  const asio::io_context::executor_type* direct_ = nullptr;
  std::uint64_t id_;
  bool web_;
  std::string ip_;
  std::string remote_;

  // The output queue.
  mutable std::mutex outMu_;
  std::vector<Batch> out_;   // in queue order; empty while idle
  bool flushing_ = false;    // the writer runs: posted, writing or waiting for the socket
  std::atomic<std::int64_t> queued_{0};
  std::atomic<std::int64_t> writeLimitMs_{0};  // a shortened write deadline, 0: none
  // The route to the match (under outMu_).
  std::shared_ptr<MatchActor> routeMatch_;
  int routeSeat_ = 0;
  std::int64_t routePlayer_ = 0;
  std::atomic<int> viaLobby_{0};  // commands and frames posted to the lobby, not yet handled

  // The writer's state (on the strand).
  std::vector<Batch> inflight_;   // taken from the queue, being written
  std::size_t sent_ = 0;          // bytes of inflight_ already written
  std::size_t inflightBytes_ = 0;
  bool closeAfter_ = false;       // a close-when-written mark ended what was taken
  bool writeWaiting_ = false;     // waiting until the socket takes more
  asio::steady_timer::time_point writeStart_{};  // since when the peer has taken nothing; {}: not waiting
  std::unique_ptr<asio::steady_timer> deadline_;  // checks that wait; only while needed
  bool deadlineArmed_ = false;

  std::atomic<bool> closed_{false};  // `done`
  bool closedOnStrand_ = false;
  bool readerEnded_ = false;
  bool writerEnded_ = false;
  int tasks_ = 2;                    // reader and writer still running (on the strand)

  // Reader state.
  bucket bucket_;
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
