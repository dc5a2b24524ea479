// The generator's checks of itself (velmora-load --selftest): the parsing of
// the hub's lines and frames, the statistics and the choice of addresses. A
// generator that misreads the hub reports figures that mean nothing, so these
// run before any measurement is trusted.
#include "selftest.h"

#include <cstdio>
#include <string>
#include <vector>

#include "irc_wire.h"
#include "options.h"
#include "stats.h"
#include "wire.h"

namespace velmora::load {

namespace {

// Counts failed checks across all groups; selftest() resets it, and addresses() reads it to stop
// early.
int failures = 0;

// Only a failure prints; detail is usually the input line or the value produced, so the failing
// case can be found.
void check(bool ok, const char* what, const std::string& detail = {}) {
  if (ok) return;
  ++failures;
  std::printf("FAIL %s %s\n", what, detail.c_str());
}

// Each case gives a hub line and the verb, fields and quoted text it must split into.
void hub_lines() {
  struct Case {
    const char* line;
    const char* verb;
    std::vector<std::string> fields;
    const char* text;  // nullptr: no text
  };
  // Empty fields at the end (",,,,") yield no fields, and a quoted text keeps its commas ("HI,
  // ALL"); the cases cover both the padded and the bare form of each line.
  const Case cases[] = {
      {"OK,ANN,,,,", "OK", {"ANN"}, nullptr},
      {"OK,ANN", "OK", {"ANN"}, nullptr},
      {"ERR,50,\"HUB BUSY\",,,", "ERR", {"50"}, "HUB BUSY"},
      {"ERR,10,\"BAD LINE\"", "ERR", {"10"}, "BAD LINE"},
      {"SAID,BOB,\"HI, ALL\"", "SAID", {"BOB"}, "HI, ALL"},
      {"SAID,BOB,\"\"", "SAID", {"BOB"}, ""},
      {"START,17,2,4,1", "START", {"17", "2", "4", "1"}, nullptr},
      {"GO", "GO", {}, nullptr},
      {"GO,,,,,", "GO", {}, nullptr},
      {"FROM,3,12345--,X", "FROM", {"3", "12345--", "X"}, nullptr},
      {"OVER,1,\"ANN WINS\",,,", "OVER", {"1"}, "ANN WINS"},
  };
  for (const auto& c : cases) {
    HubLine l;
    bool ok = parse_hub_line(c.line, l);
    check(ok && l.verb == c.verb, "verb", c.line);
    // The field count is checked on its own, and the loop below stops at the shorter list, so a
    // short parse does not read past nfields.
    check(l.nfields == static_cast<int>(c.fields.size()), "field count", c.line);
    for (std::size_t i = 0; i < c.fields.size() && i < static_cast<std::size_t>(l.nfields); ++i)
      check(l.fields[i] == c.fields[i], "field", c.line);
    check(l.has_text == (c.text != nullptr), "has text", c.line);
    if (c.text) check(l.text == c.text, "text", c.line);
  }
  // A verb is required: an empty line and a line that starts with a comma are both refused.
  HubLine l;
  check(!parse_hub_line("", l), "empty line has no verb");
  check(!parse_hub_line(",X", l), "a line that starts with a comma has no verb");
  // The payload of FROM is everything after the seat, commas included.
  parse_hub_line("FROM,2,987,A,B", l);
  // rest begins at the seat, so skipping "2," leaves "987,A,B", whose leading number is the stamp
  // 987.
  check(l.rest == "2,987,A,B", "FROM rest");
  check(leading_number(l.rest.substr(2)).value_or(0) == 987, "stamp of a payload");
}

// The IRC parser's cases, the accessors irc.cpp relies on, the client lines it writes and the line
// length bound.
void irc_lines() {
  struct Case {
    const char* line;
    const char* prefix;
    const char* command;
    std::vector<std::string> params;  // the trailing one last
  };
  // The cases cover a trailing parameter with blanks and colons, a parameter with no colon, runs
  // of blanks between words, a command with no parameters and a bare ":" that yields one empty
  // parameter.
  const Case cases[] = {
      {":P7!load@127.1.0.8 PRIVMSG #m1 :123456----", "P7!load@127.1.0.8", "PRIVMSG", {"#m1", "123456----"}},
      {":P7!load@127.1.0.8 PRIVMSG #m1 :a b  c :d", "P7!load@127.1.0.8", "PRIVMSG", {"#m1", "a b  c :d"}},
      {"PING :peer.bench.invalid", "", "PING", {"peer.bench.invalid"}},
      {"PING token", "", "PING", {"token"}},
      {":srv 001 P1 :Welcome to the bench IRC Network P1!load@127.1.0.2", "srv", "001", {"P1", "Welcome to the bench IRC Network P1!load@127.1.0.2"}},
      {":P1!load@h JOIN :#m0", "P1!load@h", "JOIN", {"#m0"}},
      {":P1!load@h JOIN #m0", "P1!load@h", "JOIN", {"#m0"}},
      {":srv 433 * P1 :Nickname is already in use.", "srv", "433", {"*", "P1", "Nickname is already in use."}},
      {"ERROR :Closing link: (load@127.1.0.2) [Quit: ]", "", "ERROR", {"Closing link: (load@127.1.0.2) [Quit: ]"}},
      {":srv  MODE   #m0 +nt", "srv", "MODE", {"#m0", "+nt"}},
      {"QUIT", "", "QUIT", {}},
      {"CMD :", "", "CMD", {""}},
      // Fifteen parameters at most: the fifteenth is the rest of the line, with or without its colon.
      {"X 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "", "X",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15 16"}},
  };
  // As with hub lines, the count is checked apart and the comparison stops at the shorter list.
  for (const auto& c : cases) {
    IrcLine l;
    bool ok = parse_irc_line(c.line, l);
    check(ok && l.prefix == c.prefix && l.command == c.command, "irc prefix and command", c.line);
    check(l.nparams == static_cast<int>(c.params.size()), "irc parameter count", c.line);
    for (std::size_t i = 0; i < c.params.size() && i < static_cast<std::size_t>(l.nparams); ++i)
      check(l.params[i] == c.params[i], "irc parameter", c.line);
  }
  IrcLine l;
  // A prefix with nothing after it, with or without a blank, has no command and is refused.
  check(!parse_irc_line("", l) && !parse_irc_line(":srv", l) && !parse_irc_line(":srv ", l), "irc line without command");
  parse_irc_line(":P12!load@h PRIVMSG #m3 :987654-", l);
  // The nick is the prefix up to "!", and the stamp is the digits that lead the trailing
  // parameter: 987654.
  check(l.nick() == "P12" && l.last() == "987654-" && leading_number(l.last()) == 987654u, "irc sender and stamp");
  parse_irc_line(":srv 001 P1 :Welcome", l);
  // With no "!" in the prefix, nick() returns the whole prefix, here "srv".
  check(l.numeric() == 1 && l.nick() == "srv", "irc numeric");
  parse_irc_line("PRIVMSG #m0 :x", l);
  // A word command gives -1, and param() past nparams gives an empty view rather than reading the
  // array.
  check(l.numeric() == -1 && l.param(5).empty() && l.last() == "x", "irc word command");

  // Client lines build up in one buffer, one after another; empty middle and trailing parts are
  // left out, so "QUIT" stands alone.
  std::string out;
  append_irc(out, "NICK", "P1");
  append_irc(out, "USER", "load 0 *", "velmora-load");
  append_irc(out, "PRIVMSG", "#m0", "42---");
  append_irc(out, "QUIT");
  check(out == "NICK P1\r\nUSER load 0 * :velmora-load\r\nPRIVMSG #m0 :42---\r\nQUIT\r\n", "irc client lines", out);
  // A server's line of 510 bytes and its CRLF is read whole; a longer one is a runaway.
  std::string longest = ":srv 372 P1 :" + std::string(kMaxIrcLine - 13, 'x') + "\r\n";
  // ":srv 372 P1 :" is 13 bytes, so 497 x's bring the line to exactly kMaxIrcLine before its CRLF;
  // it must come back as one line of 510 bytes.
  Piece p = next_piece(longest, kMaxIrcLine);
  check(p.kind == Piece::kLine && p.line.size() == kMaxIrcLine, "longest irc line");
  // 511 bytes with no terminator exceed the bound and must be reported as an overflow rather than
  // waited on.
  check(next_piece(std::string(kMaxIrcLine + 1, 'x'), kMaxIrcLine).kind == Piece::kOverflow, "runaway irc line");
}

// parse_number accepts digits only and the whole text; leading_number takes the digits before the
// first other character and needs at least one.
void numbers() {
  check(parse_number("0") == 0u, "number 0");
  check(parse_number("123456789012") == 123456789012u, "long number");
  check(!parse_number(""), "empty is no number");
  check(!parse_number("-1"), "sign is no number");
  check(!parse_number("12a"), "letters are no number");
  check(leading_number("42---") == 42u, "leading number");
  check(!leading_number("-42"), "no leading digits");
}

// Every chunk size from 1 byte to the whole stream is fed, so each boundary falls inside a line, a
// terminator and the frame at least once.
void stream() {
  // Two lines, a frame, an empty line and a partial line, in pieces of every size.
  std::string all = "OK,ANN\r\n";
  all += "GO\r";
  append_frame(all, 3, std::string("\x01\x02\0\x04", 4));
  // The "\n\n" after the frame must yield no lines, and "FRO" has no terminator yet.
  all += "\n\nNEXT,2\rFRO";
  for (std::size_t chunk = 1; chunk <= all.size(); ++chunk) {
    std::string buf;
    std::vector<std::string> got;
    std::size_t fed = 0;
    while (fed < all.size()) {
      buf += all.substr(fed, chunk);
      fed += chunk;
      std::size_t off = 0;
      for (;;) {
        // Pieces are taken from the unread part until kNone, which asks for more bytes; consumed
        // is added even then, before the loop stops.
        Piece p = next_piece(std::string_view(buf).substr(off), 200);
        off += p.consumed;
        if (p.kind == Piece::kNone) break;
        if (p.kind == Piece::kLine) got.emplace_back(p.line);
        if (p.kind == Piece::kFrame) got.push_back("frame " + std::to_string(p.seat) + " " + std::to_string(p.data.size()));
      }
      // Only consumed bytes are dropped, so a partial piece stays at the front for the next chunk.
      buf.erase(0, off);
    }
    // The frame shows as its seat and its data length, 3 and 4, so its zero byte does not end it
    // early.
    std::vector<std::string> want = {"OK,ANN", "GO", "frame 3 4", "NEXT,2"};
    check(got == want, "stream split", "chunk " + std::to_string(chunk));
    // Whatever the chunk size, the unterminated "FRO" must remain in the buffer.
    check(buf == "FRO", "partial line kept", "chunk " + std::to_string(chunk));
  }
  // 300 bytes with no terminator against a bound of 200 must overflow.
  std::string longline(300, 'X');
  check(next_piece(longline, 200).kind == Piece::kOverflow, "runaway line");
}

// Payloads start with a decimal stamp padded with '-' to the given size, and hub lines end in CR.
void payloads() {
  std::string p;
  append_stamp_payload(p, 1234567, 0);
  check(p == "1234567", "bare stamp");
  p.clear();
  // Size 10 with the one-digit stamp 5 leaves nine dashes.
  append_stamp_payload(p, 5, 10);
  check(p == "5---------", "padded stamp", p);
  p.clear();
  append_stamp_payload(p, 5, 500);
  // A size of 500 is capped at 72 bytes, the same bound --size enforces.
  check(p.size() == 72, "padding is bounded so FROM fits 80 bytes");
  p.clear();
  append_line(p, "ALL", "77-");
  check(p == "ALL,77-\r", "ALL line", p);
  p.clear();
  append_line(p, "NOP");
  check(p == "NOP\r", "NOP line", p);
  std::string d;
  // The 64-bit stamp must read back unchanged from 20 bytes of frame data.
  append_stamp_frame_data(d, 0x0102030405060708ull, 20);
  check(d.size() == 20 && frame_stamp(d) == 0x0102030405060708ull, "frame stamp");
  std::string f;
  // The frame is the 20 data bytes plus 3 more: a zero byte, 21 (one more than the data length)
  // and the seat 255.
  append_frame(f, 255, d);
  check(f.size() == 23 && f[0] == '\0' && static_cast<unsigned char>(f[1]) == 21 &&
            static_cast<unsigned char>(f[2]) == 255,
        "frame layout");
}

// Percentiles may read high by at most 2% plus one, so a p50 of 500 passes anywhere from 500 to
// 511.
void histogram() {
  Histogram h;
  check(h.percentile(0.99) == 0, "empty histogram");
  for (std::uint64_t v = 1; v <= 1000; ++v) h.add(v);
  // A result below the true value fails, so percentiles must never read low.
  auto within = [](std::uint64_t got, std::uint64_t want) { return got >= want && got <= want + want / 50 + 1; };
  check(within(h.percentile(0.5), 500), "p50", std::to_string(h.percentile(0.5)));
  check(within(h.percentile(0.9), 900), "p90", std::to_string(h.percentile(0.9)));
  check(within(h.percentile(0.99), 990), "p99", std::to_string(h.percentile(0.99)));
  check(h.percentile(1.0) == 1000 && h.max() == 1000, "p100 is the max");
  check(h.count() == 1000, "count");
  // One slow sample among many fast ones shows at the top only.
  Histogram g;
  // 999 samples of 100 and one of 40000: the p99 stays at 100, and only max() shows the outlier.
  for (int i = 0; i < 999; ++i) g.add(100);
  g.add(40000);
  check(g.percentile(0.99) == 100 && g.max() == 40000, "a single outlier");
  // Buckets are monotonic and hold their values.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 129ull, 1000ull, 65535ull, 1000000ull, 123456789ull}) {
    // The value must fit its bucket, and the bucket before must not fit it, so bucket_of picks the
    // lowest bucket that does.
    int b = Histogram::bucket_of(v);
    check(Histogram::bucket_high(b) >= v, "bucket holds its value", std::to_string(v));
    check(b == 0 || Histogram::bucket_high(b - 1) < v, "bucket is the first to hold", std::to_string(v));
  }
  // Merging into an empty histogram must carry over both the count and the max.
  Histogram m;
  m.merge(g);
  check(m.count() == 1000 && m.max() == 40000, "merge");
}

// Checks 200000 spread addresses: each must be in 127/8, never in 127.0.x.x, never end in .0 or
// .255, and never equal the one before.
void addresses() {
  std::uint32_t prev = 0;
  for (std::uint64_t k = 0; k < 200000; ++k) {
    std::uint32_t a = spread_address(k);
    check((a >> 24) == 127, "address in 127/8");
    check((a & 255) != 0 && (a & 255) != 255, "no .0 or .255 host");
    check(((a >> 16) & 255) != 0, "never 127.0.x.x");
    check(a != prev, "consecutive addresses differ");
    prev = a;
    // Stops once more than ten checks have failed, so a broken spread does not print 200000 lines.
    if (failures > 10) return;
  }
  // The sequence starts at 127.1.0.1.
  check(ipv4_text(spread_address(0)) == "127.1.0.1", "first address", ipv4_text(spread_address(0)));
  check(is_loopback_host("127.0.0.1") && is_loopback_host("127.9.8.7") && is_loopback_host("::1") &&
            is_loopback_host("[::1]") && is_loopback_host("localhost"),
        "loopback hosts");
  check(!is_loopback_host("10.0.0.1") && !is_loopback_host("::2") && !is_loopback_host("example.com") &&
            !is_loopback_host("128.0.0.1"),
        "other hosts");
}

// These are parsed on real command lines, with the defaults filled after the loop.
void options() {
  auto parse = [](std::vector<const char*> args, Options& o, std::string& err) {
    // parse_options starts reading at index 1, so a program name goes first; it only reads argv,
    // so the const_cast is never written through.
    args.insert(args.begin(), "velmora-load");
    return parse_options(static_cast<int>(args.size()), const_cast<char**>(args.data()), o, err);
  };
  Options o;
  std::string err;
  check(parse({"live", "--sessions", "5000", "--target", "127.0.0.1:7000", "--games", "2"}, o, err), "live options", err);
  check(o.scenario == Scenario::live && o.sessions == 5000 && o.port == 7000 && o.games.size() == 2 &&
            o.games[1] == "LOAD1" && o.rate == 5 && o.seats == 4,
        "live defaults");
  Options t;
  check(parse({"turns", "--game-ids", "tb0,TB1"}, t, err) && t.games == std::vector<std::string>{"TB0", "TB1"} &&
            t.seats == 2,
        "turn game ids", err);
  Options bad;
  check(!parse({"live", "--target", "10.1.2.3:6502"}, bad, err), "a target off loopback is refused");
  check(!parse({"live", "--sessions", "50000"}, bad, err), "too many sessions are refused");
  check(!parse({"live", "--duration", "100000"}, bad, err), "an endless run is refused");
  check(!parse({"live", "--game-ids", "TOOLONGID9"}, bad, err), "a bad game id is refused");
  check(!parse({"dance"}, bad, err), "an unknown scenario is refused");
  Options irc;
  // With --irc and no --inflight, the in-flight limit becomes the session count, 5000; without
  // --irc it is 256.
  check(parse({"live", "--irc", "--sessions", "5000"}, irc, err) && irc.irc && irc.seats == 4 && irc.inflight == 5000,
        "irc live: every registration may be in flight", err);
  Options vel;
  check(parse({"live", "--sessions", "5000"}, vel, err) && !vel.irc && vel.inflight == 256, "hub live: 256 in flight");
  check(!parse({"turns", "--irc"}, bad, err), "irc has no turns");
  check(!parse({"live", "--irc", "--frames", "2"}, bad, err), "irc has no frames");
}

}  // namespace

// Reset first, so each call counts its own failures; any failure makes the exit status 1.
int selftest() {
  failures = 0;
  hub_lines();
  irc_lines();
  numbers();
  stream();
  payloads();
  histogram();
  addresses();
  options();
  // The "ok" format uses no argument, so the unused failures count is simply ignored.
  std::printf(failures ? "selftest: %d failures\n" : "selftest: ok\n", failures);
  return failures ? 1 : 0;
}

}  // namespace velmora::load
