/*
 * Turns argv into Options, checking each value against a fixed range. An option that takes a value
 * reads the next argument, and a bare word names the scenario. --help, --selftest and --stalls end
 * parsing at once. Defaults that depend on the scenario or on --irc are filled only after the
 * loop, because either may appear anywhere on the line. Each Options field that starts at 0 or -1
 * marks a value the user did not give.
 */
#include "options.h"

#include <charconv>
#include <cmath>

#include "wire.h"

namespace velmora::load {

namespace {

// Hard bounds: a run never holds more sessions than a process may have
// descriptors, and never lasts long.
constexpr int kMaxSessions = 19000;
// The upper bound on --duration; --stalls has its own bound of 600 written inline.
constexpr double kMaxDuration = 600;

// The whole text must be consumed and the value finite, so "5s", an empty string, "inf" and "nan"
// are all refused.
bool to_double(std::string_view s, double& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && p == s.data() + s.size() && std::isfinite(v);
}

// Out-of-range text fails through ec. A sign such as "-1" parses, and the caller's range check
// refuses it.
bool to_int(std::string_view s, int& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Accepts 1 to 8 uppercase letters or digits. The --game-ids parser uppercases first, so "tb0"
// arrives here as "TB0".
bool valid_game_id(std::string_view id) {
  if (id.empty() || id.size() > 8) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

// "?" covers a value outside the enum, such as an integer cast to Scenario.
const char* scenario_name(Scenario s) {
  switch (s) {
    case Scenario::idle: return "idle";
    case Scenario::logins: return "logins";
    case Scenario::chat: return "chat";
    case Scenario::live: return "live";
    case Scenario::turns: return "turns";
  }
  return "?";
}

// The defaults in parentheses restate those set in Options and at the end of parse_options; this
// text does not follow them if they change.
std::string usage() {
  return R"(usage: velmora-load SCENARIO [options]
  SCENARIO is one of
    idle     N logged-in sessions that only send NOP
    logins   a storm of connect, HELLO, BYE from N connections at a time
    chat     lobby SAY at a given rate
    live     live matches formed with MATCH; each seat sends ALL lines (and frames)
    turns    turn-based matches playing TURN moves (the games must be of kind turns)
options:
  --target HOST:PORT  the hub, on a loopback address (127.0.0.1:6502)
  --sessions N        sessions (logins: connections in flight) (1000, at most 19000)
  --games G           spread the sessions over G games LOAD0..LOAD<G-1> (1)
  --game-ids A,B,...  the game ids to use instead
  --duration S        seconds of the whole run (20, at most 600)
  --warmup S          seconds after everyone is up before measuring (2)
  --report S          seconds between progress reports (5)
  --pid PID           the hub's process id: report its CPU seconds and resident memory
  --connect-rate R    connections opened per second while ramping up (5000)
  --inflight K        most connections between connect and login (256; with --irc every session)
  --per-addr P        sessions sharing one source address, 1 to 4 (1)
  --nop S             idle: seconds between one session's NOPs (10)
  --rate R            chat: SAY lines, live: ALL lines per second per session (0.2 / 5)
  --frames R          live: binary frames per second per session (0)
  --seats K           live and turns: seats per match (4 / 2)
  --size B            bytes of each payload, stamp included (0: just the stamp)
  --match-secs S      live: the seats end each match after S seconds and queue again (0: never)
  --think S           turns: seconds a seat waits before its move (0.2)
  --moves M           turns: moves per match before the seats report a draw (50)
  --tick-ms T         pacing tick in milliseconds (1)
  --irc               speak IRC to a chat server instead of the hub's protocol (idle and live
                      only): each session registers with NICK and USER, joins its channel of
                      --seats and sends PRIVMSG to it (see bench/README.md)
  --spin              poll the sockets without ever sleeping: this core stays awake, so the
                      hub's writes never pay for waking it (see bench/README.md)
  --selftest          check the generator's own parsing and statistics, then exit
  --stalls S          only read the clock in a loop for S seconds and report the gaps: how long
                      this core was taken away (run it pinned where the hub or the generator runs)
)";
}

bool parse_options(int argc, char** argv, Options& o, std::string& err) {
  int games = 1;
  bool have_scenario = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Returns false with the usage text in err, so the caller reports it the same way as a bad
    // option.
    if (a == "--help" || a == "-h") {
      err = usage();
      return false;
    }
    // Returns at once: arguments after it are not read, and no scenario is needed.
    if (a == "--selftest") {
      o.selftest = true;
      return true;
    }
    // Reads its seconds and returns without looking at the rest of the line, so a scenario and
    // other options are not needed or checked.
    if (a == "--stalls") {
      if (i + 1 >= argc || !to_double(argv[i + 1], o.stalls) || o.stalls <= 0 || o.stalls > 600) {
        err = "--stalls needs seconds between 0 and 600";
        return false;
      }
      return true;
    }
    if (a == "--spin") {
      o.spin = true;
      continue;
    }
    if (a == "--irc") {
      o.irc = true;
      continue;
    }
    // Any argument not starting with "--" is taken as the scenario, so "-x" is refused as an
    // unknown scenario; "-h" was already handled above.
    if (a.rfind("--", 0) != 0) {
      if (have_scenario) {
        err = "one scenario only: " + std::string(a);
        return false;
      }
      have_scenario = true;
      if (a == "idle") o.scenario = Scenario::idle;
      else if (a == "logins") o.scenario = Scenario::logins;
      else if (a == "chat") o.scenario = Scenario::chat;
      else if (a == "live") o.scenario = Scenario::live;
      else if (a == "turns") o.scenario = Scenario::turns;
      else {
        err = "unknown scenario: " + std::string(a);
        return false;
      }
      continue;
    }
    // Every option left takes a value, the next argument, so an option given last with nothing
    // after it is an error.
    if (i + 1 >= argc) {
      err = std::string(a) + " needs a value";
      return false;
    }
    std::string_view v = argv[++i];
    bool ok = true;
    if (a == "--target") {
      // The last colon is the port separator, so "[::1]:6502" splits into "[::1]" and "6502".
      auto colon = v.rfind(':');
      int port = 0;
      // A port from 1 to 65535; a missing colon or a bad port leaves ok false and reports a bad
      // value.
      ok = colon != std::string_view::npos && to_int(v.substr(colon + 1), port) && port > 0 && port < 65536;
      if (ok) {
        o.host = std::string(v.substr(0, colon));
        // Drops the first and last characters of a bracketed host, so "[::1]" becomes "::1" before
        // the loopback check.
        if (o.host.size() > 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
        o.port = static_cast<std::uint16_t>(port);
        // Checked only once host and port parse, and reported with its own message rather than as
        // a bad value.
        if (!is_loopback_host(o.host)) {
          err = "--target must be a loopback address, such as 127.0.0.1:6502";
          return false;
        }
      }
    } else if (a == "--sessions") ok = to_int(v, o.sessions) && o.sessions >= 1 && o.sessions <= kMaxSessions;
    else if (a == "--games") ok = to_int(v, games) && games >= 1 && games <= 1000;
    else if (a == "--game-ids") {
      // Cleared so that a later --game-ids replaces an earlier list. For example, "tb0,TB1" yields
      // {"TB0", "TB1"}, and an empty id between two commas fails valid_game_id.
      o.games.clear();
      std::string_view s = v;
      // Stops at the first bad id. That id has already been pushed, but the error return below
      // makes the list irrelevant.
      while (ok) {
        auto c = s.find(',');
        std::string id(s.substr(0, c));
        for (auto& ch : id)
          if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        ok = valid_game_id(id);
        o.games.push_back(id);
        if (c == std::string_view::npos) break;
        s.remove_prefix(c + 1);
      }
    } else if (a == "--duration") ok = to_double(v, o.duration) && o.duration > 0 && o.duration <= kMaxDuration;
    else if (a == "--warmup") ok = to_double(v, o.warmup) && o.warmup >= 0;
    else if (a == "--report") ok = to_double(v, o.report) && o.report >= 0.1;
    else if (a == "--pid") ok = to_int(v, o.pid) && o.pid > 0;
    else if (a == "--connect-rate") ok = to_double(v, o.connect_rate) && o.connect_rate > 0;
    else if (a == "--inflight") ok = to_int(v, o.inflight) && o.inflight >= 1;
    else if (a == "--per-addr") ok = to_int(v, o.per_addr) && o.per_addr >= 1 && o.per_addr <= 4;
    else if (a == "--nop") ok = to_double(v, o.nop) && o.nop > 0;
    else if (a == "--rate") ok = to_double(v, o.rate) && o.rate >= 0 && o.rate <= 1000;
    else if (a == "--frames") ok = to_double(v, o.frames) && o.frames >= 0 && o.frames <= 1000;
    else if (a == "--seats") ok = to_int(v, o.seats) && o.seats >= 1 && o.seats <= 254;
    else if (a == "--size") ok = to_int(v, o.size) && o.size >= 0 && o.size <= 72;
    else if (a == "--match-secs") ok = to_double(v, o.match_secs) && o.match_secs >= 0;
    else if (a == "--think") ok = to_double(v, o.think) && o.think >= 0;
    else if (a == "--moves") ok = to_int(v, o.moves) && o.moves >= 1 && o.moves <= 1000;
    else if (a == "--tick-ms") ok = to_double(v, o.tick_ms) && o.tick_ms >= 0.1 && o.tick_ms <= 100;
    else {
      err = "unknown option: " + std::string(a);
      return false;
    }
    // A value that parsed but fell outside its range gets the same message as one that did not
    // parse.
    if (!ok) {
      err = "bad value for " + std::string(a) + ": " + std::string(v);
      return false;
    }
  }
  // A run needs a scenario; without one the usage text is the error.
  if (!have_scenario) {
    err = usage();
    return false;
  }
  // An explicit --game-ids list wins over --games; otherwise --games 3 gives LOAD0, LOAD1 and
  // LOAD2, and the default of 1 gives LOAD0 alone.
  if (o.games.empty())
    for (int g = 0; g < games; ++g) o.games.push_back("LOAD" + std::to_string(g));
  // -1 marks an unset rate: --rate accepts only 0 or more, so an explicit 0 is kept and not
  // replaced.
  if (o.rate < 0) o.rate = o.scenario == Scenario::chat ? 0.2 : 5;
  // 0 marks unset seats, since --seats needs at least 1: turns defaults to 2, every other scenario
  // to 4.
  if (o.seats == 0) o.seats = o.scenario == Scenario::turns ? 2 : 4;
  // Checked after the loop, because --irc may come before the scenario word.
  if (o.irc) {
    // A chat server has rooms and lines, no matches, moves or frames.
    if (o.scenario != Scenario::idle && o.scenario != Scenario::live) {
      err = "--irc runs the scenarios idle and live only";
      return false;
    }
    if (o.frames > 0 || o.match_secs > 0) {
      err = "--irc sends lines only: no --frames, no --match-secs";
      return false;
    }
  }
  // An IRC server completes registrations on a timer of its own (about a second), so
  // holding back logins in flight would only slow the ramp: the connect rate paces it.
  if (o.inflight == 0) o.inflight = o.irc ? o.sessions : 256;
  return true;
}

}  // namespace velmora::load
