// The load generator's engine: many sessions on one thread.
//
// Every session is a plain object with its socket, a small read buffer that
// keeps only the partial line or frame, and an output string; all of them are
// driven by completion handlers on one io_context, so that a single core can
// hold tens of thousands of sessions. Nothing is sent from a handler on a
// whim: one pacing tick (1 ms) decides what is due. A rate of r per session
// over n sessions is r*n sends per second spread evenly, session after
// session, so the hub sees a smooth load instead of bursts at every second.
// Delays that are the same for every session (a think time before a move, a
// match's length) live in FIFO queues, which stay ordered without a heap.
//
// Each session connects from its own source address in 127.0.0.0/8 (bound
// before connecting, with the port chosen at connect time) so that the hub's
// per-address limits are not what is measured, sets TCP_NODELAY, and logs in
// with a development token, which is its handle.
//
// In IRC mode (irc.cpp) the same engine drives a chat server instead: a
// session registers with its handle as its nick, joins the channel of its
// room (sessions idx/seats share one) and sends its lines there with PRIVMSG;
// the pacing, the stamps, the counts and the reports are the same.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "stats.h"
#include "wire.h"

namespace velmora::load {

class Driver {
 public:
  Driver(boost::asio::io_context& io, Options o);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Checks the target and starts the run; false (with err) when it cannot start.
  bool start(std::string& err);
  // After the io_context has run dry: prints the final report. Returns the exit status.
  int finish();

 private:
  static constexpr std::size_t kReadBuf = 512;  // the partial line or frame plus what one read brings
  enum class St : std::uint8_t { free, connecting, hello, lobby, starting, playing, closing };
  struct Conn {
    explicit Conn(boost::asio::io_context& io) : sock(io) {}
    boost::asio::ip::tcp::socket sock;
    std::uint32_t idx = 0;
    std::uint32_t gen = 0;   // raised at every close: completions of an older socket are ignored
    std::uint32_t seq = 0;   // raised at every GO and OVER: queued moves and ends of an older match are ignored
    St st = St::free;
    bool up = false;         // logged in
    bool writing = false;
    bool ended = false;      // END sent in this match
    bool my_turn = false;    // the last NEXT named this seat
    std::uint16_t game = 0;
    std::uint32_t room = 0;  // IRC: the sessions idx/seats share a channel
    int seat = 0, nseats = 0, others = 0;
    int moves_seen = 0;
    std::uint64_t t_open_us = 0;
    std::uint64_t t_bye_us = 0;
    std::size_t rlen = 0;
    std::string handle;
    std::string channel;     // IRC: "#m" and the room
    std::string out, flight;
    char rbuf[kReadBuf];
  };

  struct Due {
    std::uint64_t at_us;
    std::uint32_t idx;
    std::uint32_t seq;
  };
  struct Snapshot {
    Counters c;
    double t = 0;
    std::optional<ProcSample> hub;
    double self_cpu = 0;
  };

  std::uint64_t now_us() const;
  double now_s() const { return static_cast<double>(now_us()) / 1e6; }

  void tick();
  void ramp(double t);
  void pace(double t);
  void run_queues(std::uint64_t now);
  void open(Conn& c);
  void on_connect(Conn& c, const boost::system::error_code& ec);
  void read(Conn& c);
  void on_read(Conn& c, const boost::system::error_code& ec, std::size_t n);
  void on_line(Conn& c, std::string_view line);
  void on_frame(Conn& c, std::uint8_t seat, std::string_view data);
  void on_delivery(std::uint64_t stamp_us);
  void on_login(Conn& c);
  void queue_match(Conn& c);
  void say_bye(Conn& c);
  int others(const Conn& c) const;
  int room_size(std::uint32_t room) const;
  void on_err(int code);
  void send(Conn& c);
  void flush(Conn& c);
  void close(Conn& c, bool expected);

  // IRC mode (irc.cpp).
  void irc_register(Conn& c);
  void on_irc_line(Conn& c, std::string_view line);
  void requeue(Conn& c);
  void set_state(Conn& c, St s);

  void begin_stop();
  void drain_done();
  void say_goodbye();
  void report(bool final_line);
  Snapshot snapshot() const;
  void print_interval(const Snapshot& a, const Snapshot& b);

  boost::asio::io_context& io_;
  Options o_;
  boost::asio::ip::tcp::endpoint target_;
  bool v6_ = false;
  std::string hello_opts_;
  std::size_t max_line_ = 0;   // the longest line the server may write
  std::chrono::steady_clock::time_point t0_;
  boost::asio::steady_timer ticker_;
  boost::asio::steady_timer stopper_;
  boost::asio::signal_set signals_;

  std::vector<std::unique_ptr<Conn>> conns_;
  std::deque<std::uint32_t> to_open_;
  std::uint64_t opened_ = 0;   // connections started by the ramp
  std::uint64_t next_addr_ = 0;
  int inflight_ = 0;           // between connect and login
  int up_ = 0;                 // logged in
  int open_ = 0;               // sockets open
  std::vector<int> in_lobby_;  // per game: sessions idle in the lobby (chat fan-out)
  std::vector<int> seated_;    // IRC: per room, the sessions that have joined its channel
  std::vector<bool> room_full_;  // IRC: every seat of the room has joined once: it may play

  // Paced sends: how many of the r*n*t sends so far have been issued.
  std::uint64_t paced_lines_ = 0, paced_frames_ = 0;
  double pace_from_ = -1;      // when pacing started (everyone up, or half the run)
  std::deque<Due> moves_q_, ends_q_, retry_q_, reopen_q_;

  Counters c_;
  Histogram lat_iv_, lat_all_;      // relay latency: this report, measured window
  Histogram login_iv_, login_all_;  // connect to OK
  Histogram bye_all_;                // BYE to the hub's close, in the measured window
  double steady_at_ = -1;           // start of the measured window
  bool measuring_ = false;
  bool stopping_ = false, draining_ = false, closing_all_ = false;
  Snapshot base_, last_, end_;
  std::optional<ProcSample> rss0_, rss_full_;
  int up_at_end_ = 0;
  double next_report_ = 0;
  std::uint64_t late_ticks_ = 0;
  int irc_errors_shown_ = 0;
  std::string scratch_;
};

}  // namespace velmora::load
