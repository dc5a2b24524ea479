/*
 * Drives many client sessions against a loopback server from one io_context thread. start() builds
 * every session and arms a signal wait and the tick timer. Each tick opens new connections up to
 * the connect rate, issues the paced sends, releases the due entries of the FIFO queues and starts
 * the stop once the duration has passed. A session moves from open through on_connect and on_read
 * to on_line or on_frame, and every state change goes through set_state; completions of a closed
 * socket are dropped by gen, and queued work of an earlier match by seq. Stopping waits out a
 * drain, says goodbye and closes by force after a timeout, and finish() reports the window from
 * base_ to end_.
 */
#include "driver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "irc_wire.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
// Defined here only when the system headers lack it, so the setsockopt in open() still compiles.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace velmora::load {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::size_t kMaxLine = 200;  // the hub's lines are at most 162 bytes
constexpr double kDrainSeconds = 0.5;  // after the last send, before BYE
constexpr double kByeSeconds = 3;      // how long the hub gets to close after BYE

// Microseconds to milliseconds with two decimals: 1234 gives "1.23".
std::string fmt_ms(std::uint64_t us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", static_cast<double>(us) / 1000.0);
  return b;
}
}  // namespace

// The signal set catches SIGINT and SIGTERM from construction on, but nothing runs until start()
// arms the waits.
Driver::Driver(asio::io_context& io, Options o)
    : io_(io), o_(std::move(o)), ticker_(io), stopper_(io), signals_(io, SIGINT, SIGTERM) {}

Driver::~Driver() = default;

// Every stamp, queue deadline and latency is on this scale, counted from t0_ on the steady clock.
std::uint64_t Driver::now_us() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0_).count());
}

bool Driver::start(std::string& err) {
  if (!is_loopback_host(o_.host)) {
    err = "the target must be a loopback address";
    return false;
  }
  error_code ec;
  // make_address parses only numeric addresses, so the one name accepted is mapped by hand.
  auto addr = asio::ip::make_address(o_.host == "localhost" ? "127.0.0.1" : o_.host, ec);
  if (ec) {
    err = "bad target address: " + o_.host;
    return false;
  }
  target_ = tcp::endpoint(addr, o_.port);
  v6_ = addr.is_v6();
  hello_opts_ = "A";  // plain ASCII, no padding: the fewest bytes per line
  // The B option is asked for only when the live scenario will send frames.
  if (o_.scenario == Scenario::live && o_.frames > 0) hello_opts_ += "B";
  max_line_ = o_.irc ? kMaxIrcLine : kMaxLine;

  conns_.reserve(static_cast<std::size_t>(o_.sessions));
  for (int i = 0; i < o_.sessions; ++i) {
    auto c = std::make_unique<Conn>(io_);
    c->idx = static_cast<std::uint32_t>(i);
    // Sessions are dealt round-robin over the games: with 3 games, session 4 plays games[1].
    c->game = static_cast<std::uint16_t>(static_cast<std::size_t>(i) % o_.games.size());
    c->handle = "P" + std::to_string(i);
    if (o_.irc) {
      // With 4 seats, sessions 0 to 3 share room 0 and channel #m0, and session 5 is in room 1.
      c->room = static_cast<std::uint32_t>(i / o_.seats);
      c->channel = "#m" + std::to_string(c->room);
    }
    conns_.push_back(std::move(c));
    to_open_.push_back(static_cast<std::uint32_t>(i));
  }
  in_lobby_.assign(o_.games.size(), 0);
  if (o_.irc) {
    // Rounds up: 10 sessions in rooms of 4 make 3 rooms, the last holding 2.
    seated_.assign(static_cast<std::size_t>((o_.sessions + o_.seats - 1) / o_.seats), 0);
    room_full_.assign(seated_.size(), false);
  }

  t0_ = std::chrono::steady_clock::now();
  // The before-run sample gives the baseline for the per-session memory figure; only a positive
  // pid must yield one.
  rss0_ = read_proc(o_.pid);
  if (o_.pid > 0 && !rss0_) {
    err = "no process " + std::to_string(o_.pid) + " to watch";
    return false;
  }
  // Both start at the run's start; base_ is replaced when the measured window opens.
  base_ = last_ = snapshot();
  next_report_ = o_.report;
  if (o_.irc)
    std::printf("velmora-load %s over IRC: %d sessions in channels of %d to %s:%u for %.0f s\n",
                scenario_name(o_.scenario), o_.sessions, o_.seats, o_.host.c_str(), static_cast<unsigned>(o_.port),
                o_.duration);
  else
    std::printf("velmora-load %s: %d sessions over %zu game(s) to %s:%u for %.0f s\n", scenario_name(o_.scenario),
                o_.sessions, o_.games.size(), o_.host.c_str(), static_cast<unsigned>(o_.port), o_.duration);
  std::fflush(stdout);

  signals_.async_wait([this](const error_code& e, int) {
    if (!e && !stopping_) begin_stop();
  });
  // A zero expiry makes the first tick run as soon as the io_context runs.
  ticker_.expires_after(std::chrono::microseconds(0));
  ticker_.async_wait([this](const error_code& e) {
    if (!e) tick();
  });
  return true;
}

// ---- the pacing tick ----

void Driver::tick() {
  double t = now_s();
  if (!stopping_) {
    ramp(t);
    if (steady_at_ < 0) {
      // A login storm says BYE right after each login, so it never waits for everyone to be up.
      bool all_up = o_.scenario == Scenario::logins || up_ == o_.sessions;
      if (all_up) steady_at_ = t + o_.warmup;
      else if (t >= o_.duration / 2) steady_at_ = t;  // not everyone came up: measure the rest anyway
    }
    // Opening the window resets the window histograms and the base snapshot, so the ramp-up is
    // left out of the final rates and percentiles.
    if (!measuring_ && steady_at_ >= 0 && t >= steady_at_) {
      measuring_ = true;
      base_ = snapshot();
      lat_all_.reset();
      login_all_.reset();
      bye_all_.reset();
    }
    pace(t);
    run_queues(now_us());
    // begin_stop sets stopping_, so later ticks only report and keep the timer going.
    if (t >= o_.duration) begin_stop();
  }
  if (t >= next_report_ && !closing_all_) {
    report(false);
    next_report_ += o_.report;
    // A report that came more than one period late is rescheduled from now, so no burst of reports
    // follows.
    if (next_report_ < t) next_report_ = t + o_.report;
  }
  // Once goodbyes have begun the ticker is not re-armed; close() cancels it when the last socket
  // closes.
  if (closing_all_) return;
  auto period = std::chrono::microseconds(static_cast<std::int64_t>(o_.tick_ms * 1000));
  // Scheduling from the previous expiry keeps a fixed cadence. With a 1 ms period and an expiry 5
  // ms ago, next is still 3 ms in the past, so the tick counts as late and restarts from now.
  auto next = ticker_.expiry() + period;
  if (next + period < std::chrono::steady_clock::now()) {
    ++late_ticks_;  // the generator fell behind: do not try to catch up tick by tick
    next = std::chrono::steady_clock::now() + period;
  }
  ticker_.expires_at(next);
  ticker_.async_wait([this](const error_code& e) {
    if (!e) tick();
  });
}

void Driver::ramp(double t) {
  bool storm = o_.scenario == Scenario::logins;
  // Connections allowed by now: at 1000/s and t = 0.0025 s, 3. Reopened sessions come through
  // to_open_ too, so they use the same budget.
  auto allowed = static_cast<std::uint64_t>(t * o_.connect_rate) + 1;
  // Only a login storm ignores the cap on connections between connect and login.
  while (!to_open_.empty() && (storm || inflight_ < o_.inflight) && opened_ < allowed) {
    auto idx = to_open_.front();
    to_open_.pop_front();
    ++opened_;
    open(*conns_[idx]);
  }
}

// Paced sends are a running total: target is t*rate*n, and slot number done goes to session done %
// n. With rate 2/s, n = 100 and t = 1.5 s the target is 300; from done = 250, sessions 50 to 99
// each get one send.
void Driver::pace(double t) {
  const auto n = static_cast<std::uint64_t>(conns_.size());
  auto issue = [&](std::uint64_t& done, double rate, auto&& fn, bool gate = true) {
    // A slot whose session is in the wrong state is still counted, so that send is skipped, not
    // deferred.
    if (rate <= 0) return;
    auto target = static_cast<std::uint64_t>(t * rate * static_cast<double>(n));
    if (!gate) {
      done = target;  // not yet: nothing is owed for the time before
      return;
    }
    // At most one round of n sends goes out per tick.
    if (target > done + n) done = target - n;  // more than a round behind: skip, never burst
    while (done < target) {
      fn(*conns_[static_cast<std::size_t>(done % n)]);
      ++done;
    }
  };
  switch (o_.scenario) {
    case Scenario::idle:
      // o_.nop is used as a period: 30 gives each session one line every 30 s.
      issue(paced_lines_, 1.0 / o_.nop, [&](Conn& c) {
        if (c.st != (o_.irc ? St::playing : St::lobby)) return;  // IRC: idle in its channel
        if (o_.irc) append_irc(c.out, "PING", {}, "velmora-load");  // a client's keepalive
        else append_line(c.out, "NOP");
        ++c_.lines_out;
        send(c);
      });
      break;
    case Scenario::chat:
      issue(paced_lines_, o_.rate, [&](Conn& c) {
        if (c.st != St::lobby) return;
        // scratch_ is reused for every payload so a send does not build a new string.
        scratch_.clear();
        append_stamp_payload(scratch_, now_us(), static_cast<std::size_t>(o_.size));
        append_line(c.out, "SAY", scratch_);
        ++c_.lines_out;
        ++c_.relayed_out;
        // Every other session in the same game's lobby gets a copy: 5 in the lobby means 4
        // expected; an empty lobby counts 0, not -1.
        c_.expected += static_cast<std::uint64_t>(std::max(0, in_lobby_[c.game] - 1));
        send(c);
      }, steady_at_ >= 0);  // chat starts once everyone is in: a lobby's size is then known
      break;
    case Scenario::live:
      issue(paced_lines_, o_.rate, [&](Conn& c) {
        if (c.st != St::playing || c.ended) return;
        if (o_.irc && !room_full_[c.room]) return;  // as a match starts with every seat taken
        scratch_.clear();
        append_stamp_payload(scratch_, now_us(), static_cast<std::size_t>(o_.size));
        if (o_.irc) append_irc(c.out, "PRIVMSG", c.channel, scratch_);
        else append_line(c.out, "ALL", scratch_);
        ++c_.lines_out;
        ++c_.relayed_out;
        // expected counts the copies the others should receive; on_delivery counts the stamps that
        // come back.
        c_.expected += static_cast<std::uint64_t>(others(c));
        send(c);
      }, steady_at_ >= 0);  // play starts once every session is seated: the load is the one asked for
      // Frames have their own counter and rate, so lines and frames are paced independently.
      issue(paced_frames_, o_.frames, [&](Conn& c) {
        if (c.st != St::playing || c.ended) return;
        scratch_.clear();
        append_stamp_frame_data(scratch_, now_us(), static_cast<std::size_t>(o_.size));
        append_frame(c.out, 255, scratch_);
        ++c_.frames_out;
        ++c_.relayed_out;
        c_.expected += static_cast<std::uint64_t>(c.others);
        send(c);
      }, steady_at_ >= 0);
      break;
    case Scenario::logins:
    case Scenario::turns:
      break;
  }
}

void Driver::run_queues(std::uint64_t now) {
  // Each queue holds one fixed delay per kind, so its front is always the earliest entry and the
  // loop stops at the first one not yet due.
  while (!moves_q_.empty() && moves_q_.front().at_us <= now) {
    Due d = moves_q_.front();
    moves_q_.pop_front();
    Conn& c = *conns_[d.idx];
    // A move is dropped if its match ended (seq changed), the session left play or the turn
    // passed.
    if (c.st != St::playing || c.seq != d.seq || c.ended || !c.my_turn) continue;
    scratch_.clear();
    append_stamp_payload(scratch_, now_us(), static_cast<std::size_t>(o_.size));
    append_line(c.out, "TURN", scratch_);
    ++c_.lines_out;
    ++c_.moves;
    ++c_.relayed_out;
    c_.expected += static_cast<std::uint64_t>(c.others);
    send(c);
  }
  while (!ends_q_.empty() && ends_q_.front().at_us <= now) {
    Due d = ends_q_.front();
    ends_q_.pop_front();
    Conn& c = *conns_[d.idx];
    if (c.st != St::playing || c.seq != d.seq || c.ended) continue;
    c.ended = true;
    // A live match's timed end sends END with 1; a retry in live resends the same.
    append_line(c.out, "END", "1");
    ++c_.lines_out;
    send(c);
  }
  while (!reopen_q_.empty() && reopen_q_.front().at_us <= now) {
    Due d = reopen_q_.front();
    reopen_q_.pop_front();
    // Only a session still free goes back on the ramp's list.
    if (conns_[d.idx]->st == St::free) to_open_.push_back(d.idx);
  }
  while (!retry_q_.empty() && retry_q_.front().at_us <= now) {
    Due d = retry_q_.front();
    retry_q_.pop_front();
    Conn& c = *conns_[d.idx];
    // A retry is dropped once the match has changed or the run is stopping.
    if (c.seq != d.seq || stopping_) continue;
    bool matches = o_.scenario == Scenario::live || o_.scenario == Scenario::turns;
    // The retry repeats whatever the current state still waits for: MATCH from the lobby, READY
    // while starting, END after ending, or the move when it is still this seat's turn.
    if (c.st == St::lobby && matches) {
      queue_match(c);  // a second MATCH while queued is only answered ALREADY WAITING
    } else if (c.st == St::starting) {
      append_line(c.out, "READY");
      ++c_.lines_out;
      send(c);
    } else if (c.st == St::playing && c.ended) {
      append_line(c.out, "END", o_.scenario == Scenario::turns ? "0" : "1");
      ++c_.lines_out;
      send(c);
    } else if (c.st == St::playing && o_.scenario == Scenario::turns && c.my_turn) {
      // Pushed as due now, it goes out on the next tick, since the moves loop has already run.
      moves_q_.push_back({now, c.idx, c.seq});
    }
  }
}

// ---- one session ----

void Driver::set_state(Conn& c, St s) {
  // Every state change passes here, so the lobby counts and the IRC seat counts stay in step.
  if (c.st == St::lobby) --in_lobby_[c.game];
  if (s == St::lobby) ++in_lobby_[c.game];
  if (o_.irc && c.st == St::playing) --seated_[c.room];
  // room_full_ is set when the seated count reaches the room's size and is never cleared here: 10
  // sessions in rooms of 4 fill room 2 with 2.
  if (o_.irc && s == St::playing && ++seated_[c.room] == room_size(c.room)) room_full_[c.room] = true;
  c.st = s;
}

void Driver::open(Conn& c) {
  error_code ec;
  c.sock.open(v6_ ? tcp::v6() : tcp::v4(), ec);
  // No socket was opened, so there is nothing to close: only the fail count and the retry.
  if (ec) {
    if (c_.connect_fails < 5) std::fprintf(stderr, "velmora-load: socket: %s\n", ec.message().c_str());
    ++c_.connect_fails;
    requeue(c);
    return;
  }
  ++open_;
  c.t_open_us = now_us();
  set_state(c, St::connecting);
  // Counts against the ramp's cap until on_login or close takes it back.
  ++inflight_;
  c.sock.set_option(tcp::no_delay(true), ec);
  // Only IPv4 spreads its sources; IPv6 connects from the one default source.
  if (!v6_) {
    // Spread the sources over 127.0.0.0/8; the port is picked at connect time, per
    // address, so ten thousand sources never run out of ports.
    int one = 1;
    ::setsockopt(c.sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // A login storm takes a fresh address for every login; otherwise per_addr sessions share one,
    // so with 4 sessions 0 to 3 use k = 0.
    std::uint64_t k = o_.scenario == Scenario::logins ? next_addr_++ : c.idx / static_cast<std::uint32_t>(o_.per_addr);
    c.sock.bind(tcp::endpoint(asio::ip::address_v4(spread_address(k)), 0), ec);
    if (ec) {
      if (c_.connect_fails < 5)
        std::fprintf(stderr, "velmora-load: bind %s: %s\n", ipv4_text(spread_address(k)).c_str(), ec.message().c_str());
      ++c_.connect_fails;
      // close() undoes the open counts before the retry is queued.
      close(c, true);
      requeue(c);
      return;
    }
  }
  // The Conn is owned through unique_ptr, so the reference stays valid; the captured gen drops the
  // completion if the socket was closed first.
  c.sock.async_connect(target_, [this, &c, gen = c.gen](const error_code& e) {
    if (gen == c.gen) on_connect(c, e);
  });
}

void Driver::on_connect(Conn& c, const error_code& ec) {
  if (ec) {
    // close() takes the session back out of the in-flight count before the retry is queued.
    ++c_.connect_fails;
    close(c, true);
    requeue(c);
    return;
  }
  ++c_.connects;
  set_state(c, St::hello);
  if (o_.irc) {
    irc_register(c);
  } else {
    // HELLO,1,game,token,options: in development mode the token is the handle.
    c.out.append("HELLO,1,").append(o_.games[c.game]).append(",").append(c.handle).append(",").append(hello_opts_);
    // The HELLO line ends with a lone carriage return.
    c.out.push_back('\r');
    ++c_.lines_out;
    send(c);
  }
  // Reading starts only once connected; the HELLO is already on its way.
  read(c);
}

void Driver::read(Conn& c) {
  // Each read lands after the rlen bytes of a partial piece kept from the last one.
  c.sock.async_read_some(asio::buffer(c.rbuf + c.rlen, kReadBuf - c.rlen),
                         [this, &c, gen = c.gen](const error_code& e, std::size_t n) {
                           if (gen == c.gen) on_read(c, e, n);
                         });
}

void Driver::on_read(Conn& c, const error_code& ec, std::size_t n) {
  if (ec) {
    // In closing, a read error is the hub's close after BYE and gives the goodbye latency; a storm
    // session then logs in again at once, outside the ramp.
    if (c.st == St::closing) {
      bye_all_.add(now_us() - c.t_bye_us);
      close(c, true);
      // A login storm starts its next login at once.
      if (o_.scenario == Scenario::logins && !stopping_) open(c);
    } else {
      // A session that had logged in counts as lost; one that had not, as a failed connect.
      if (c.up) ++c_.lost;
      else ++c_.connect_fails;
      close(c, false);
      requeue(c);
    }
    return;
  }
  c.rlen += n;
  // A handler may close the session, which raises gen and clears rlen; after that the buffer must
  // not be touched.
  const std::uint32_t gen = c.gen;
  std::string_view buf(c.rbuf, c.rlen);
  std::size_t off = 0;
  for (;;) {
    Piece p = next_piece(buf.substr(off), max_line_);
    off += p.consumed;
    // kNone leaves an incomplete tail in the buffer for the next read.
    if (p.kind == Piece::kNone) break;
    if (p.kind == Piece::kOverflow) {
      std::fprintf(stderr, "velmora-load: session %s: a line without end from the server\n", c.handle.c_str());
      break;
    }
    if (p.kind == Piece::kLine) {
      ++c_.lines_in;
      if (o_.irc) on_irc_line(c, p.line);
      else on_line(c, p.line);
    } else {
      ++c_.frames_in;
      on_frame(c, p.seat, p.data);
    }
    if (c.gen != gen) return;  // closed while handling
  }
  if (off > 0) {
    // Moves the partial piece to the front: with rlen 300 and off 280, 20 bytes move and rlen
    // becomes 20.
    std::memmove(c.rbuf, c.rbuf + off, c.rlen - off);
    c.rlen -= off;
  }
  read(c);
}

void Driver::on_line(Conn& c, std::string_view line) {
  HubLine l;
  if (!parse_hub_line(line, l)) return;
  const std::string_view v = l.verb;
  // Deliveries are checked before the closing state, so copies that arrive after BYE still count.
  if (v == "FROM") {
    // FROM,seat,payload: the payload leads with its send stamp.
    auto comma = l.rest.find(',');
    if (comma == std::string_view::npos) return;
    // l.rest holds "seat,payload", so the stamp is the number that leads the part after the first
    // comma.
    if (auto stamp = leading_number(l.rest.substr(comma + 1))) on_delivery(*stamp);
  } else if (v == "SAID") {
    if (auto stamp = leading_number(l.text)) on_delivery(*stamp);
  } else if (c.st == St::closing) {
    // After BYE only the deliveries above count: a late START, GO or OVER must not
    // bring a departing session back into play.
    if (v == "ERR") on_err(static_cast<int>(parse_number(l.field(0)).value_or(0)));
  } else if (v == "NEXT") {
    if (c.st != St::playing) return;
    ++c.moves_seen;
    if (c.moves_seen >= o_.moves) {
      if (!c.ended && !stopping_) {
        c.ended = true;
        append_line(c.out, "END", "0");
        ++c_.lines_out;
        send(c);
      }
      return;
    }
    auto turn = parse_number(l.field(0));
    // Only the seat named in field 0 sends; with think = 0.5 its move is queued 500000 us ahead.
    c.my_turn = turn && static_cast<int>(*turn) == c.seat;
    if (c.my_turn)
      moves_q_.push_back({now_us() + static_cast<std::uint64_t>(o_.think * 1e6), c.idx, c.seq});
  } else if (v == "OK") {
    // OK counts as the login only while the HELLO is unanswered.
    if (c.st == St::hello) on_login(c);
  } else if (v == "ERR") {
    auto code = parse_number(l.field(0)).value_or(0);
    on_err(static_cast<int>(code));
    if (c.st == St::hello) {
      // A refused login: start afresh later rather than repeat it on this connection.
      ++c_.connect_fails;
      close(c, true);
      requeue(c);
    } else if (code == 40 || code == 50) {
      // SLOW DOWN drops the line; TRY AGAIN LATER refuses it (no match id ready, the
      // store busy). Whatever the session was doing, it does it again a little later.
      retry_q_.push_back({now_us() + 250000, c.idx, c.seq});
    }
  } else if (v == "START") {
    // Fields 1 and 2 are the seat and the seat count: a match of 4 makes 3 copies expected per
    // send.
    c.seat = static_cast<int>(parse_number(l.field(1)).value_or(0));
    c.nseats = static_cast<int>(parse_number(l.field(2)).value_or(0));
    c.others = std::max(0, c.nseats - 1);
    set_state(c, St::starting);
    append_line(c.out, "READY");
    ++c_.lines_out;
    send(c);
  } else if (v == "GO") {
    set_state(c, St::playing);
    // A new seq drops the moves, ends and retries still queued for the earlier match.
    ++c.seq;
    c.ended = false;
    c.my_turn = false;
    c.moves_seen = -1;  // the NEXT that comes with GO names the first mover
    // Only seat 1 counts, so each match is counted once.
    if (c.seat == 1) ++c_.matches;
    if (o_.scenario == Scenario::live && o_.match_secs > 0)
      ends_q_.push_back({now_us() + static_cast<std::uint64_t>(o_.match_secs * 1e6), c.idx, c.seq});
  } else if (v == "GONE" || v == "DROP") {
    // A departed seat receives no copies, so later sends expect fewer; BACK restores at most
    // nseats - 1.
    if (c.others > 0) --c.others;
  } else if (v == "BACK") {
    if (c.others < c.nseats - 1) ++c.others;
  } else if (v == "OVER") {
    // Every session gets its own OVER, so this counts lines, not matches.
    ++c_.overs;
    if (c.st == St::starting || c.st == St::playing) {
      set_state(c, St::lobby);
      ++c.seq;
      // Raising seq drops queued work of the ended match; the session queues again unless
      // stopping.
      if (!stopping_ && (o_.scenario == Scenario::live || o_.scenario == Scenario::turns)) queue_match(c);
    }
  }
}

void Driver::on_frame(Conn&, std::uint8_t, std::string_view data) {
  // The seat is not needed: only the stamp in the data counts.
  if (auto stamp = frame_stamp(data)) on_delivery(*stamp);
}

void Driver::on_delivery(std::uint64_t stamp_us) {
  auto now = now_us();
  // Stamps come from now_us() on the same clock; a stamp later than now counts as 0.
  auto lat = now > stamp_us ? now - stamp_us : 0;
  lat_iv_.add(lat);
  lat_all_.add(lat);
  ++c_.delivered;
}

void Driver::on_err(int code) {
  ++c_.errs;
  // Codes are counted per value for the ERR summaries.
  ++c_.err_codes[code];
}

int Driver::room_size(std::uint32_t room) const {
  // The last room may be short: 10 sessions in rooms of 4 give room 2 a size of 2.
  return std::min(o_.seats, o_.sessions - static_cast<int>(room) * o_.seats);
}

int Driver::others(const Conn& c) const {
  // The hub names a match's seats; on IRC a room is whoever has joined its channel. A room
  // plays only once all its seats have joined, so that no JOIN is on its way: a member the
  // server has seated, whose echo has not yet arrived, would receive copies nobody expects.
  return o_.irc ? std::max(0, seated_[c.room] - 1) : c.others;
}

void Driver::on_login(Conn& c) {
  c.up = true;
  ++up_;
  --inflight_;
  ++c_.logins;
  // Login latency runs from opening the socket to the OK, so it includes the connect.
  auto lat = now_us() - c.t_open_us;
  login_iv_.add(lat);
  login_all_.add(lat);
  // A login that completes during the stop says goodbye at once.
  if (stopping_) {
    say_bye(c);
    return;
  }
  if (o_.irc) {
    // Seated at once: the room is the channel, joined when the server echoes the JOIN.
    set_state(c, St::starting);
    append_irc(c.out, "JOIN", c.channel);
    ++c_.lines_out;
    send(c);
    return;
  }
  switch (o_.scenario) {
    case Scenario::idle:
    case Scenario::chat:
      set_state(c, St::lobby);
      break;
    case Scenario::logins:
      say_bye(c);
      break;
    case Scenario::live:
    case Scenario::turns:
      set_state(c, St::lobby);
      queue_match(c);
      break;
  }
}

void Driver::queue_match(Conn& c) {
  // MATCH asks for a match of o_.seats players.
  append_line(c.out, "MATCH", std::to_string(o_.seats));
  ++c_.lines_out;
  send(c);
}

void Driver::say_bye(Conn& c) {
  set_state(c, St::closing);
  if (o_.irc) append_irc(c.out, "QUIT");
  else append_line(c.out, "BYE");
  // Stamped after the line is queued; on_read's close path measures from here.
  c.t_bye_us = now_us();
  ++c_.lines_out;
  send(c);
}

void Driver::send(Conn& c) {
  // Only one write is in flight per socket; lines added meanwhile wait in out.
  if (!c.writing && !c.out.empty()) flush(c);
}

void Driver::flush(Conn& c) {
  // The swap keeps both buffers' capacity; flight must stay untouched until the write completes.
  std::swap(c.out, c.flight);
  c.out.clear();
  c.writing = true;
  asio::async_write(c.sock, asio::buffer(c.flight), [this, &c, gen = c.gen](const error_code& e, std::size_t) {
    if (gen != c.gen) return;
    c.writing = false;
    if (e) return;  // the reader sees the broken connection and counts it
    // Anything added during the write is sent next, in order.
    if (!c.out.empty()) flush(c);
  });
}

void Driver::close(Conn& c, bool /*expected*/) {
  // Closing a free session does nothing, so close() may be called again.
  if (c.st == St::free) return;
  // Sessions not yet logged in leave the in-flight count here, as on_login is never reached.
  if (c.st == St::connecting || c.st == St::hello) --inflight_;
  if (c.up) {
    --up_;
    c.up = false;
  }
  set_state(c, St::free);
  error_code ec;
  c.sock.close(ec);
  --open_;
  // A new gen makes every pending handler of this socket return without acting.
  ++c.gen;
  c.writing = false;
  c.out.clear();
  c.flight.clear();
  c.rlen = 0;
  // The last close during the goodbyes cancels the timers, so the run ends without waiting out the
  // bye timeout.
  if (closing_all_ && open_ == 0) {
    stopper_.cancel();
    ticker_.cancel();
  }
}

void Driver::requeue(Conn& c) {
  // A refused or broken connection is tried again a little later, so that a hub
  // that is down or full is not hammered.
  if (!stopping_) reopen_q_.push_back({now_us() + 250000, c.idx, c.gen});
}

// ---- stopping ----

void Driver::begin_stop() {
  // A signal and the duration can both call this; only the first counts.
  if (stopping_) return;
  stopping_ = true;
  // The window ends here, so drain and goodbye traffic is out of the rates; delivered and expected
  // keep counting over the whole run.
  end_ = snapshot();
  up_at_end_ = up_;
  stopper_.expires_after(std::chrono::milliseconds(static_cast<int>(kDrainSeconds * 1000)));
  stopper_.async_wait([this](const error_code& e) {
    if (!e) drain_done();
  });
}

// The drain lets copies still in flight arrive before any session leaves.
void Driver::drain_done() {
  // Everything in flight has had its time to arrive: say goodbye.
  say_goodbye();
  // The handler runs on expiry or cancel alike; either way every session is closed.
  stopper_.expires_after(std::chrono::milliseconds(static_cast<int>(kByeSeconds * 1000)));
  stopper_.async_wait([this](const error_code&) {
    // Whoever has not been closed by the hub is closed now.
    for (auto& c : conns_) close(*c, true);
    ticker_.cancel();
    signals_.cancel();
  });
}

void Driver::say_goodbye() {
  closing_all_ = true;
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (c.st == St::free || c.st == St::closing) continue;
    // Logged-in sessions leave with BYE or QUIT and wait for the hub's close; the others are
    // closed at once.
    if (c.up) {
      say_bye(c);
    } else {
      close(c, true);
    }
  }
  signals_.cancel();
  // With no socket left, nothing would cancel the timers later.
  if (open_ == 0) {
    stopper_.cancel();
    ticker_.cancel();
  }
}

// ---- reports ----

Driver::Snapshot Driver::snapshot() const {
  Snapshot s;
  // Counters are copied, so rates are differences between two snapshots.
  s.c = c_;
  s.t = now_s();
  s.hub = read_proc(o_.pid);
  s.self_cpu = self_cpu_seconds();
  return s;
}

void Driver::report(bool) {
  Snapshot now = snapshot();
  print_interval(last_, now);
  last_ = now;
  // Interval histograms restart, so each report's percentiles cover its own interval.
  lat_iv_.reset();
  login_iv_.reset();
}

void Driver::print_interval(const Snapshot& a, const Snapshot& b) {
  // The floor keeps two snapshots taken at the same moment from dividing by zero.
  double dt = std::max(1e-9, b.t - a.t);
  auto rate = [&](std::uint64_t x, std::uint64_t y) { return static_cast<double>(y - x) / dt; };
  // A login storm reports login latency, every other scenario relay latency.
  const Histogram& h = o_.scenario == Scenario::logins ? login_iv_ : lat_iv_;
  std::printf("[%6.1fs] up %5d  out %7.0f l/s %6.0f f/s  in %7.0f l/s %6.0f f/s  deliv %7.0f/s  logins %6.0f/s  "
              "%s p50 %s p90 %s p99 %s max %s ms  err %s  lost %" PRIu64,
              b.t, up_, rate(a.c.lines_out, b.c.lines_out), rate(a.c.frames_out, b.c.frames_out),
              rate(a.c.lines_in, b.c.lines_in), rate(a.c.frames_in, b.c.frames_in), rate(a.c.delivered, b.c.delivered),
              rate(a.c.logins, b.c.logins), o_.scenario == Scenario::logins ? "login" : "relay",
              fmt_ms(h.percentile(0.5)).c_str(), fmt_ms(h.percentile(0.9)).c_str(), fmt_ms(h.percentile(0.99)).c_str(),
              fmt_ms(h.max()).c_str(), err_text(b.c.err_codes, a.c.err_codes).c_str(), b.c.lost - a.c.lost);
  if (a.hub && b.hub)
    std::printf("  hub cpu %.2fs (%.0f%%) rss %.1f MiB", b.hub->cpu_s, 100 * (b.hub->cpu_s - a.hub->cpu_s) / dt,
                b.hub->rss_kib / 1024);
  std::printf("  load cpu %.0f%%\n", 100 * (b.self_cpu - a.self_cpu) / dt);
  std::fflush(stdout);
}

int Driver::finish() {
  const Snapshot& a = base_;
  const Snapshot& b = end_;
  // If the window never opened, base_ is still the start-up snapshot.
  double dt = std::max(1e-9, b.t - a.t);
  auto rate = [&](std::uint64_t x, std::uint64_t y) { return static_cast<double>(y - x) / dt; };
  bool storm = o_.scenario == Scenario::logins;
  const Histogram& h = storm ? login_all_ : lat_all_;
  const std::uint64_t delivered = c_.delivered, expected = c_.expected;
  // 990 of 1000 gives 99.000%; nothing expected counts as 100%.
  double ratio = expected ? 100.0 * static_cast<double>(delivered) / static_cast<double>(expected) : 100.0;

  std::printf("== %s: %d sessions over %zu game(s); measured %.1f s (from %.1f s to %.1f s)%s\n",
              scenario_name(o_.scenario), o_.sessions, o_.games.size(), dt, a.t, b.t,
              storm || up_at_end_ == o_.sessions ? "" : "; not every session came up");
  std::printf("sessions up        %d at the end\n", up_at_end_);
  std::printf("lines out / in     %.0f /s  %.0f /s\n", rate(a.c.lines_out, b.c.lines_out), rate(a.c.lines_in, b.c.lines_in));
  std::printf("frames out / in    %.0f /s  %.0f /s\n", rate(a.c.frames_out, b.c.frames_out),
              rate(a.c.frames_in, b.c.frames_in));
  std::printf("logins             %.0f /s (%" PRIu64 " in all)\n", rate(a.c.logins, b.c.logins), c_.logins);
  if (!o_.irc && (o_.scenario == Scenario::live || o_.scenario == Scenario::turns))
    std::printf("matches            %" PRIu64 " started, %" PRIu64 " OVER lines, %" PRIu64 " moves\n", c_.matches,
                c_.overs, c_.moves);
  std::printf("delivered          %" PRIu64 " of %" PRIu64 " expected (%.3f%%) over the whole run; %.0f /s measured\n",
              delivered, expected, ratio, rate(a.c.delivered, b.c.delivered));
  std::printf("%s latency     p50 %s  p90 %s  p99 %s  p99.9 %s  max %s ms  (%" PRIu64 " samples)\n",
              storm ? "login" : "relay", fmt_ms(h.percentile(0.5)).c_str(), fmt_ms(h.percentile(0.9)).c_str(),
              fmt_ms(h.percentile(0.99)).c_str(), fmt_ms(h.percentile(0.999)).c_str(), fmt_ms(h.max()).c_str(),
              h.count());
  if (storm)
    std::printf("goodbye latency    p50 %s  p90 %s  p99 %s  max %s ms  (BYE to the hub's close)\n",
                fmt_ms(bye_all_.percentile(0.5)).c_str(), fmt_ms(bye_all_.percentile(0.9)).c_str(),
                fmt_ms(bye_all_.percentile(0.99)).c_str(), fmt_ms(bye_all_.max()).c_str());
  std::printf("ERR lines          %s\n", err_text(c_.err_codes, {}).c_str());
  std::printf("connections lost   %" PRIu64 "; failed to connect or log in %" PRIu64 "\n", c_.lost, c_.connect_fails);
  double hub_cpu = 0, per_item_us = 0, rss = 0, per_session_kib = 0;
  if (a.hub && b.hub) {
    hub_cpu = b.hub->cpu_s - a.hub->cpu_s;
    // CPU per item: 2 s over 1,000,000 deliveries is 2 us each.
    std::uint64_t items = storm ? b.c.logins - a.c.logins : b.c.delivered - a.c.delivered;
    per_item_us = items ? hub_cpu * 1e6 / static_cast<double>(items) : 0;
    rss = b.hub->rss_kib;
    std::printf("hub CPU            %.2f s in %.1f s = %.0f%% of a core; %.2f us per %s\n", hub_cpu, dt,
                100 * hub_cpu / dt, per_item_us, storm ? "login" : "delivered line or frame");
    if (rss0_ && up_at_end_ > 0) {
      // Memory growth over the baseline per session up: from 40000 to 60000 KiB with 10000
      // sessions is 2 KiB.
      per_session_kib = (rss - rss0_->rss_kib) / up_at_end_;
      std::printf("hub memory         %.1f MiB resident (%.1f MiB before the run): %.2f KiB per session\n", rss / 1024,
                  rss0_->rss_kib / 1024, per_session_kib);
    }
  }
  double self = b.self_cpu - a.self_cpu;
  std::printf("generator CPU      %.0f%% of a core; %" PRIu64 " late ticks\n", 100 * self / dt, late_ticks_);
  // The RESULT line repeats the figures as key=value pairs on one line.
  std::printf("RESULT scenario=%s sessions=%d up=%d window_s=%.1f out_lps=%.0f in_lps=%.0f out_fps=%.0f in_fps=%.0f "
              "deliv_ps=%.0f delivered=%" PRIu64 " expected=%" PRIu64 " logins_ps=%.0f p50_us=%" PRIu64
              " p90_us=%" PRIu64 " p99_us=%" PRIu64 " p999_us=%" PRIu64 " max_us=%" PRIu64 " errs=%" PRIu64 " lost=%" PRIu64
              " hub_cpu_s=%.2f hub_cpu_pct=%.0f hub_us_per_item=%.2f rss_kib=%.0f rss_kib_per_session=%.2f "
              "load_cpu_pct=%.0f\n",
              scenario_name(o_.scenario), o_.sessions, up_at_end_, dt, rate(a.c.lines_out, b.c.lines_out),
              rate(a.c.lines_in, b.c.lines_in), rate(a.c.frames_out, b.c.frames_out), rate(a.c.frames_in, b.c.frames_in),
              rate(a.c.delivered, b.c.delivered), delivered, expected, rate(a.c.logins, b.c.logins), h.percentile(0.5),
              h.percentile(0.9), h.percentile(0.99), h.percentile(0.999), h.max(), c_.errs, c_.lost, hub_cpu, 100 * hub_cpu / dt,
              per_item_us, rss, per_session_kib, 100 * self / dt);
  std::fflush(stdout);
  // The status is 0 whatever the figures show.
  return 0;
}

}  // namespace velmora::load
