// Encoding: the answers to ops, every event, and an op itself. Each line is written
// straight into one string reserved for about its size: the line is the only allocation.
// Keys come in the order the protocol lists them, after "ev" (key order carries no
// meaning, but a fixed order keeps lines comparable in tests and logs).
#include <ostream>

#include "opproto/json_text.h"
#include "opproto/opproto.h"

namespace velmora::opproto {

namespace {

using detail::ObjectWriter;

// Room for an event's fixed keys and numbers; texts add their own length.
constexpr std::size_t kEventRoom = 96;

// Reserves kEventRoom plus the caller's estimate of its variable text. Reserving too little costs
// a reallocation, not a wrong line.
std::string line(std::size_t extra) {
  std::string out;
  out.reserve(kEventRoom + extra);
  return out;
}

// Closes the object, ends the line with a newline and moves the writer's text out as the result,
// so the writer must not be used afterwards.
std::string done(ObjectWriter& w) {
  w.Close();
  w.Out() += '\n';
  return std::move(w.Out());
}

// The code and text of a refusal.
void refusal(ObjectWriter& w, const Error& e) { w.Str("error", CodeName(e.Code)).Str("text", e.Text); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Answers

Results& Results::Int(std::string_view key, std::int64_t value) {
  // Every member begins with its own comma, so the buffer is a run of members that can follow
  // others directly, as Reply does after "ok". Keys are written as given, unescaped.
  buf_ += ",\"";
  buf_ += key;
  buf_ += "\":";
  detail::AppendInt(buf_, value);
  return *this;
}

Results& Results::Str(std::string_view key, std::string_view value) {
  buf_ += ",\"";
  buf_ += key;
  buf_ += "\":";
  detail::AppendString(buf_, value);
  return *this;
}

Results& Results::Bool(std::string_view key, bool value) {
  buf_ += ",\"";
  buf_ += key;
  buf_ += value ? "\":true" : "\":false";
  return *this;
}

Results& Results::Null(std::string_view key) {
  buf_ += ",\"";
  buf_ += key;
  buf_ += "\":null";
  return *this;
}

// Empty bytes are encoded as null rather than an empty base64 string.
Results Results::KvValue(std::string_view bytes) {
  Results r;
  if (bytes.empty()) return r.Null("value");
  // The 12 covers ,"value": and the two quotes. Base64 of n bytes takes (n+2)/3*4 characters, so 5
  // bytes need 8, giving room for 20.
  r.buf_.reserve(12 + (bytes.size() + 2) / 3 * 4);
  r.buf_ += ",\"value\":";
  detail::AppendBase64String(r.buf_, bytes);
  return r;
}

std::string Reply(std::int64_t id, const Results& results) {
  std::string out = line(results.Encoded().size());
  ObjectWriter w(out, "reply");
  // The encoded results are spliced after "id" and "ok", in the order the Results calls were made.
  w.Int("id", id).Bool("ok", true).Members(results.Encoded());
  return done(w);
}

std::string ReplyFail(std::int64_t id, const Error& e) {
  std::string out = line(e.Text.size());
  ObjectWriter w(out, "reply");
  w.Int("id", id).Bool("ok", false);
  refusal(w, e);
  return done(w);
}

std::string OpError(std::string_view op, std::int64_t match, const Error& e) {
  std::string out = line(op.size() + e.Text.size());
  ObjectWriter w(out, "error");
  w.Str("op", op);
  refusal(w, e);
  // Match 0 means the op named no match, so the key is left out.
  if (match != 0) w.Int("match", match);
  return done(w);
}

std::string ConnError(const Error& e) {
  std::string out = line(e.Text.size());
  ObjectWriter w(out, "error");
  refusal(w, e);
  return done(w);
}

// An op with a positive id expects a reply and gets ReplyFail. Id 0 gets an error event naming the
// op and, if set, its match.
std::string Fail(const sOp& op, const Error& e) {
  if (op.ID > 0) return ReplyFail(op.ID, e);
  return OpError(op.Op, op.Match, e);
}

// ---------------------------------------------------------------------------------------
// Events

std::string Encode(const ev::Welcome& e) {
  std::string out = line(e.Game.size());
  ObjectWriter w(out, "welcome");
  // The protocol version is always written as 1, whatever the game sent.
  w.Str("game", e.Game).Int("v", 1);
  return done(w);
}

std::string Encode(const ev::Forget& e) {
  std::string out = line(0);
  ObjectWriter w(out, "forget");
  w.Int("player", e.Player);
  return done(w);
}

std::string Encode(const ev::Open& e) {
  std::size_t extra = e.Kind.size();
  // Each seat reserves 48 bytes for its keys and numbers plus its handle's length.
  for (const ev::SeatInfo& s : e.Seats) extra += 48 + s.Handle.size();
  std::string out = line(extra);
  ObjectWriter w(out, "open");
  w.Int("match", e.Match).Str("kind", e.Kind).Bool("playing", e.Playing).Key("seats");
  // The seats array is written into the raw text between Key and the next member. Each seat is its
  // own ObjectWriter on the same string, closed before the next comma.
  out += '[';
  for (std::size_t i = 0; i < e.Seats.size(); ++i) {
    const ev::SeatInfo& s = e.Seats[i];
    if (i > 0) out += ',';
    ObjectWriter seat(out);
    seat.Int("seat", s.Seat).Int("player", s.Player).Str("handle", s.Handle);
    // out is written only when true, so a seat still in carries no out key.
    if (s.Out) seat.Bool("out", true);
    seat.Close();
  }
  out += ']';
  if (e.Turn) w.Int("turn", *e.Turn);
  if (e.Resume) w.Bool("resume", true);
  return done(w);
}

std::string Encode(const ev::Join& e) {
  std::string out = line(e.Handle.size() + (e.Place ? e.Place->size() : 0));
  ObjectWriter w(out, "join");
  w.Int("match", e.Match).Int("seat", e.Seat).Int("player", e.Player).Str("handle", e.Handle).Int("cols", e.Cols);
  if (e.Web) w.Bool("web", true);
  if (e.Place) w.Str("place", *e.Place);
  return done(w);
}

std::string Encode(const ev::Drop& e) {
  std::string out = line(0);
  ObjectWriter w(out, "drop");
  w.Int("match", e.Match).Int("seat", e.Seat);
  return done(w);
}

std::string Encode(const ev::Back& e) {
  std::string out = line(0);
  ObjectWriter w(out, "back");
  w.Int("match", e.Match).Int("seat", e.Seat).Int("cols", e.Cols);
  if (e.Web) w.Bool("web", true);
  return done(w);
}

std::string Encode(const ev::Leave& e) {
  std::string out = line(0);
  ObjectWriter w(out, "leave");
  w.Int("match", e.Match).Int("seat", e.Seat).Bool("out", e.Out);
  return done(w);
}

std::string Encode(const ev::Ready& e) {
  std::string out = line(0);
  ObjectWriter w(out, "ready");
  w.Int("match", e.Match);
  return done(w);
}

std::string Encode(const ev::Msg& e) {
  // A line's byte takes at most two in UTF-8 (six for an escaped control code); a frame
  // takes four for every three in base64.
  std::string out = line(e.Frame ? (e.Bytes.size() + 2) / 3 * 4 : 2 * e.Bytes.size());
  ObjectWriter w(out, "msg");
  w.Int("match", e.Match).Int("seat", e.Seat);
  // A message to everyone carries the JSON string "all" under to. Otherwise to is the target
  // seat's number.
  if (e.To.All) {
    w.JSON("to", "\"all\"");
  } else {
    w.Int("to", e.To.Seat);
  }
  // A frame is binary and goes out base64 under data. Otherwise the bytes are a line under line,
  // written as Latin-1 text.
  if (e.Frame) {
    w.Key("data");
    detail::AppendBase64String(out, e.Bytes);
  } else {
    w.Key("line");
    detail::AppendLatin1String(out, e.Bytes);
  }
  return done(w);
}

std::string Encode(const ev::Say& e) {
  std::string out = line(e.Text.size());
  ObjectWriter w(out, "say");
  w.Int("match", e.Match).Int("seat", e.Seat).Str("text", e.Text);
  return done(w);
}

std::string Encode(const ev::Turn& e) {
  // The reservation doubles the line's length, because each Latin-1 byte can take two bytes in
  // UTF-8.
  std::string out = line(2 * e.Line.size());
  ObjectWriter w(out, "turn");
  w.Int("match", e.Match).Int("seat", e.Seat).Key("line");
  detail::AppendLatin1String(out, e.Line);
  // move follows line, so the key order is match, seat, line, move.
  w.Int("move", e.Move);
  return done(w);
}

std::string Encode(const ev::End& e) {
  std::string out = line(0);
  ObjectWriter w(out, "end");
  w.Int("match", e.Match).Int("result", e.Result);
  return done(w);
}

std::string Encode(const ev::Close& e) {
  std::string out = line(e.Reason.size());
  ObjectWriter w(out, "close");
  w.Int("match", e.Match).Int("result", e.Result).Str("reason", e.Reason);
  return done(w);
}

// ---------------------------------------------------------------------------------------
// Ops

std::string EncodeOp(const sOp& op) {
  // Keys follow the same order as the decoder's key table. A zero number, an empty string, an
  // absent optional or an absent raw value is left out, which decodes back to the same record.
  std::string out;
  ObjectWriter w(out);
  const auto str = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Str(key, v);
  };
  const auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.Str(key, *v);
  };
  const auto whole = [&](std::string_view key, std::int64_t v) {
    if (v != 0) w.Int(key, v);
  };
  // Raw values hold compact JSON already, so they are copied in as is, not quoted.
  const auto raw = [&](std::string_view key, const Raw& v) {
    if (v.Present()) w.JSON(key, v.JSON());
  };
  str("op", op.Op);
  whole("id", op.ID);
  whole("v", op.V);
  str("game", op.Game);
  str("key", op.Key);
  whole("match", op.Match);
  raw("to", op.To);
  opt("line", op.Line);
  opt("text", op.Text);
  opt("data", op.Data);
  // wrap is optional, so an explicit false is written, unlike quiet below, which is written only
  // when true.
  if (op.Wrap) w.Bool("wrap", *op.Wrap);
  if (op.Seat) w.Int("seat", *op.Seat);
  if (op.Result) w.Int("result", *op.Result);
  str("reason", op.Reason);
  whole("player", op.Player);
  str("board", op.Board);
  raw("value", op.Value);
  str("scope", op.Scope);
  opt("place", op.Place);
  if (op.Quiet) w.Bool("quiet", true);
  // An empty players list is omitted, the same as one never given.
  if (!op.Players.empty()) {
    w.Key("players");
    out += '[';
    for (std::size_t i = 0; i < op.Players.size(); ++i) {
      if (i > 0) out += ',';
      detail::AppendInt(out, op.Players[i]);
    }
    out += ']';
  }
  str("achievement", op.Achievement);
  str("title", op.Title);
  // No newline is appended here, unlike events and answers, so the text suits logs and operator<<.
  w.Close();
  return out;
}

// Streams the same compact text that EncodeOp returns, one allocation per op.
std::ostream& operator<<(std::ostream& os, const sOp& op) { return os << EncodeOp(op); }

}  // namespace velmora::opproto
