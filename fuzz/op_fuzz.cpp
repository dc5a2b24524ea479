// The game servers' op codec against any line, checked against Boost.JSON's own document
// parser:
//   - a line decodes exactly when it is one JSON object whose keys are all the op's and
//     whose values have their keys' types; a refusal is bad_request "bad JSON: ...";
//   - a decoded op holds what the document holds, key by key, and re-encodes to a line
//     that decodes to the same op;
//   - the raw values read (ParseTo, ScoreValue, PutValue) as the document reads them;
//   - a match op passes its checks (CheckMatchOp) only within its bounds, and is refused
//     only with bad_request or too_long;
//   - every event and answer made from the input is one JSON object on one line, whose
//     strings read back as given (U+FFFD for each byte that begins no UTF-8 sequence) and
//     whose bytes (Latin-1 lines, base64 data) read back exactly.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset/charset.h"
#include "check.h"
#include "opproto/match_ops.h"
#include "opproto/opproto.h"

using namespace velmora;
using namespace velmora::opproto;
namespace json = boost::json;

namespace {

// Parses text with Boost.JSON's tree parser, nesting capped at MaxDepth; ok tells whether it
// parsed, and callers read the returned value only when it is true.
json::value parseDocument(std::string_view text, bool& ok) {
  json::parse_options opt;
  opt.max_depth = MaxDepth;
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
  ok = !ec;
  return v;
}

// Lower-cases only the ASCII letters and leaves every other byte as it is, so keys can be compared
// without regard to case, as the decoder compares them.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the text reads as once encoded: each byte that begins no valid UTF-8 sequence
// becomes U+FFFD.
std::string asEncoded(std::string_view s) {
  // Next reads one sequence at i and moves i past it, and Append writes that code point back; for
  // example "a\xFF" becomes "a" followed by EF BF BD.
  std::string out;
  for (std::size_t i = 0; i < s.size();) charset::utf8::Append(out, charset::utf8::Next(s, i));
  return out;
}

// A value that is not a string stops the fuzzer; the view points into v's storage, so v must
// outlive it.
std::string_view text(const json::value& v) {
  FUZZ_CHECK(v.is_string());
  return {v.as_string().data(), v.as_string().size()};
}

// One encoded line: one JSON object, then the newline; returned as its document.
json::object readLine(const std::string& line, std::string_view ev) {
  // The only newline is the last byte, so the line is exactly one line.
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  bool ok = false;
  // The newline is cut off before parsing, so the parser sees the bare object.
  json::value v = parseDocument(std::string_view(line).substr(0, line.size() - 1), ok);
  FUZZ_CHECK(ok && v.is_object());
  // The object is copied out so the result owns its data once v is gone.
  json::object o = v.as_object();
  // A missing "ev" key makes at() throw, which also stops the fuzzer.
  FUZZ_CHECK(text(o.at("ev")) == ev);
  return o;
}

// Only integers that fit int64 count; 1.0 parses as a double and numbers above INT64_MAX as
// uint64, so both are refused here.
bool isWhole(const json::value& v) { return v.is_int64(); }

// The raw values of an op as the document holds them (null when absent).
struct RawDocs {
  // Both start as null, so a key the document lacks compares as absent.
  json::value to, value;
};

// The op the document describes, read key by key as the record's types say; its raw
// values go to `raws`.
bool expectedOp(const json::object& doc, sOp& op, RawDocs& raws) {
  // Each key is lowered first, so "OP" fills the same field as "op"; an explicit null resets a
  // field to its empty value.
  for (const auto& kv : doc) {
    const std::string key = lower(std::string_view(kv.key().data(), kv.key().size()));
    const json::value& v = kv.value();
    const bool null = v.is_null();
    // The comma expression clears the field and then returns true, so null is accepted for every
    // string field.
    auto str = [&](std::string& field) {
      if (null) return field.clear(), true;
      if (!v.is_string()) return false;
      field = text(v);
      return true;
    };
    auto optStr = [&](std::optional<std::string>& field) {
      if (null) return field.reset(), true;
      if (!v.is_string()) return false;
      field = std::string(text(v));
      return true;
    };
    auto whole = [&](std::int64_t& field) {
      if (null) return field = 0, true;
      if (!isWhole(v)) return false;
      field = v.as_int64();
      return true;
    };
    auto optWhole = [&](std::optional<std::int64_t>& field) {
      if (null) return field.reset(), true;
      if (!isWhole(v)) return false;
      field = v.as_int64();
      return true;
    };
    // Any JSON value is kept here, null included; its type is judged later by ParseTo, ScoreValue
    // and PutValue.
    auto raw = [&](json::value& field) {
      field = v;
      return true;
    };
    // A key not in the list leaves ok false, and one such key refuses the whole object.
    bool ok = false;
    if (key == "op") ok = str(op.Op);
    else if (key == "id") ok = whole(op.ID);
    else if (key == "v") ok = whole(op.V);
    else if (key == "game") ok = str(op.Game);
    else if (key == "key") ok = str(op.Key);
    else if (key == "match") ok = whole(op.Match);
    else if (key == "to") ok = raw(raws.to);
    else if (key == "line") ok = optStr(op.Line);
    else if (key == "text") ok = optStr(op.Text);
    else if (key == "data") ok = optStr(op.Data);
    else if (key == "wrap") {
      // Null resets the optional, and a bool sets it; any other type is refused.
      ok = null || v.is_bool();
      if (null) op.Wrap.reset();
      else if (ok) op.Wrap = v.as_bool();
    } else if (key == "seat") ok = optWhole(op.Seat);
    else if (key == "result") ok = optWhole(op.Result);
    else if (key == "reason") ok = str(op.Reason);
    else if (key == "player") ok = whole(op.Player);
    else if (key == "board") ok = str(op.Board);
    else if (key == "value") ok = raw(raws.value);
    else if (key == "scope") ok = str(op.Scope);
    else if (key == "place") ok = optStr(op.Place);
    else if (key == "quiet") {
      // Unlike wrap, quiet is a plain bool, so null reads as false.
      ok = null || v.is_bool();
      if (ok) op.Quiet = !null && v.as_bool();
    } else if (key == "players") {
      // The list is emptied first, and a single non-integer entry refuses the whole object through
      // the early return.
      op.Players.clear();
      ok = null || v.is_array();
      if (ok && !null) {
        for (const json::value& p : v.as_array()) {
          if (!isWhole(p)) return false;
          op.Players.push_back(p.as_int64());
        }
      }
    } else if (key == "achievement") ok = str(op.Achievement);
    else if (key == "title") ok = str(op.Title);
    if (!ok) return false;
  }
  // Name is derived only after every key is read, so the order of the keys does not matter.
  op.Name = LookupOp(op.Op);
  return true;
}

// Counts the keys of the top-level object, repeated ones included.
struct KeyCounter {
  // basic_parser requires these limits from its handler; setting them to the largest size_t keeps
  // the counter from refusing on length.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  // The top-level object's keys are read at depth 1, and keys of nested objects at 2 or more,
  // which on_key leaves out.
  int depth = 0;
  std::size_t keys = 0;
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return ++depth, true; }
  bool on_array_end(std::size_t, json::error_code&) { return --depth, true; }
  bool on_object_begin(json::error_code&) { return ++depth, true; }
  bool on_object_end(std::size_t, json::error_code&) { return --depth, true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return keys += depth == 1, true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Whether the document's tree lost a key: one given twice (the tree keeps the last), or
// two that differ only in letter case (the decoder takes them as one key, the tree as two).
bool twins(std::string_view line, const json::object& doc) {
  // The same depth cap as parseDocument, so the counter reads the same documents that the tree
  // parser reads.
  json::parse_options opt;
  opt.max_depth = MaxDepth;
  json::basic_parser<KeyCounter> p(opt);
  json::error_code ec;
  // Passing false marks the text as complete. Errors are not checked because callers pass only
  // lines the tree parser accepted.
  p.write_some(false, line.data(), line.size(), ec);
  // Repeated keys count more than the tree holds: {"id":1,"id":2} counts 2 keys, but the tree
  // keeps only one.
  if (p.handler().keys != doc.size()) return true;
  // Keys are compared in pairs after lowering, so "Op" and "op" count as twins.
  for (auto a = doc.begin(); a != doc.end(); ++a) {
    for (auto b = std::next(a); b != doc.end(); ++b) {
      if (lower(std::string_view(a->key().data(), a->key().size())) ==
          lower(std::string_view(b->key().data(), b->key().size())))
        return true;
    }
  }
  return false;
}

// A raw value holds what the document holds (absent for null).
bool sameRaw(const Raw& raw, const json::value& doc) {
  // A missing key and an explicit null both give an absent raw value.
  if (!raw.Present()) return doc.is_null();
  bool ok = false;
  // The kept JSON text is parsed again and compared to the document's tree.
  const json::value kept = parseDocument(raw.JSON(), ok);
  return ok && kept == doc;
}

void checkRawReaders(const sOp& op) {
  bool ok = false;
  const json::value to = op.To.Present() ? parseDocument(op.To.JSON(), ok) : json::value();
  // A raw value that is present must hold JSON the tree parser accepts.
  FUZZ_CHECK(!op.To.Present() || ok);
  const auto targets = ParseTo(op);
  // "all" selects every seat and names no seat on its own.
  if (to.is_string() && to.as_string() == "all") {
    FUZZ_CHECK(targets && targets->All && targets->Seats.empty());
  } else if (isWhole(to)) {
    FUZZ_CHECK(targets && !targets->All && targets->Seats.size() == 1 && targets->Seats[0] == to.as_int64());
  } else if (to.is_array() && !to.as_array().empty() && to.as_array().size() <= 254) {
    bool whole = true;
    for (const json::value& s : to.as_array()) whole = whole && isWhole(s);
    FUZZ_CHECK(bool(targets) == whole);
    if (whole) {
      FUZZ_CHECK(!targets->All && targets->Seats.size() == to.as_array().size());
      for (std::size_t i = 0; i < targets->Seats.size(); ++i) {
        FUZZ_CHECK(targets->Seats[i] == to.as_array()[i].as_int64());
      }
    }
  } else {
    FUZZ_CHECK(!targets && targets.error() == Error(err::BadTo));
  }

  const json::value value = op.Value.Present() ? parseDocument(op.Value.JSON(), ok) : json::value();
  FUZZ_CHECK(!op.Value.Present() || ok);
  const auto score = ScoreValue(op);
  // Scores are int64 values from 0 to 999999999; 1e3 is a double and is refused.
  const bool scoreOK = isWhole(value) && value.as_int64() >= 0 && value.as_int64() <= 999999999;
  FUZZ_CHECK(bool(score) == scoreOK);
  if (scoreOK) FUZZ_CHECK(*score == value.as_int64());
  else FUZZ_CHECK(score.error() == Error(err::BadScoreValue));

  const auto put = PutValue(op);
  // A put value must be a base64 string. Decoded bytes over MaxServerValue are refused as too
  // large, and text that is not base64 is refused as BadBase64.
  if (!value.is_string()) {
    FUZZ_CHECK(!put && put.error() == Error(err::BadPutValue));
  } else if (auto bytes = FromBase64(text(value))) {
    if (bytes->size() <= MaxServerValue) FUZZ_CHECK(put && *put == *bytes);
    else FUZZ_CHECK(!put && put.error() == Error(err::ValueAtMost16KB));
  } else {
    FUZZ_CHECK(!put && put.error() == Error(err::BadBase64));
  }
}

void checkMatchOp(const sOp& op) {
  const auto m = CheckMatchOp(op);
  if (!m) {
    FUZZ_CHECK(m.error().Code == Code::BadRequest || m.error().Code == Code::TooLong);
    return;
  }
  // A start op may carry match 0, but every other match op needs 1 or more.
  FUZZ_CHECK(m->Match == op.Match && m->Match >= (op.Name == OpName::Start ? 0 : 1));
  FUZZ_CHECK(m->Reason.size() <= MaxReason);
  switch (m->Kind) {
    case SendKind::Line:
      FUZZ_CHECK(!m->Line.empty() && m->Line.size() <= MaxSendLine);
      // The length 3 keeps the NUL in the set, so a Line holds no NUL, CR or LF, and its Latin-1
      // text gives back the op's line.
      FUZZ_CHECK(m->Line.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
      FUZZ_CHECK(Latin1(m->Line) == *op.Line);
      break;
    case SendKind::Text:
      FUZZ_CHECK(m->Text.size() <= MaxSendText);
      break;
    case SendKind::Data:
      FUZZ_CHECK(m->Data.size() <= 127);
      break;
    // Only an op that is not a send may name no kind of payload.
    case SendKind::None:
      FUZZ_CHECK(op.Name != OpName::Send);
      break;
  }
  // Start needs from 1 to 254 players.
  if (op.Name == OpName::Start) FUZZ_CHECK(!m->Players.empty() && m->Players.size() <= 254);
  if (!m->Place.empty()) FUZZ_CHECK(ValidPlace(m->Place));
}

void checkDecode(std::string_view line) {
  const DecodeResult r = Decode(line);
  bool parsed = false;
  const json::value doc = parseDocument(line, parsed);
  // Every refusal is bad_request, and its connection-error line repeats the text after UTF-8
  // repair.
  if (r.has_error()) {
    FUZZ_CHECK(r.error().Code == Code::BadRequest);
    FUZZ_CHECK(r.error().Text.starts_with("bad JSON: "));
    const json::object o = readLine(ConnError(r.error()), "error");
    FUZZ_CHECK(text(o.at("error")) == "bad_request" && text(o.at("text")) == asEncoded(r.error().Text));
    // The document parser refuses the line too, or its object is not an op.
    if (parsed && doc.is_object() && !twins(line, doc.as_object())) {
      sOp want;
      RawDocs raws;
      FUZZ_CHECK(!expectedOp(doc.as_object(), want, raws));
    }
    return;
  }
  const sOp& op = *r;
  // A line the decoder accepts must also be an object to the tree parser.
  FUZZ_CHECK(parsed && doc.is_object());
  if (!twins(line, doc.as_object())) {
    sOp want;
    RawDocs raws;
    FUZZ_CHECK(expectedOp(doc.as_object(), want, raws));
    // expectedOp keeps the raw fields as trees in raws, so they are copied over here and checked
    // on their own by sameRaw.
    want.To = op.To;
    want.Value = op.Value;
    FUZZ_CHECK(want == op);
    FUZZ_CHECK(sameRaw(op.To, raws.to) && sameRaw(op.Value, raws.value));
  }
  FUZZ_CHECK(op.Name == LookupOp(op.Op));
  // CheckID yields a value exactly when the id is negative.
  FUZZ_CHECK(CheckID(op).has_value() == (op.ID < 0));

  // Encoding the op and decoding it again must give the same op.
  const std::string again = EncodeOp(op);
  const DecodeResult back = Decode(again);
  FUZZ_CHECK(back.has_value() && *back == op);
  checkRawReaders(op);
  if (IsMatchOp(op.Name)) checkMatchOp(op);

  // Fail answers as a "reply" when the op has an id above 0, and as an "error" otherwise; an error
  // line carries "match" only when the match is nonzero.
  const json::object failed = readLine(Fail(op, NoSuchOp(op.Op)), op.ID > 0 ? "reply" : "error");
  FUZZ_CHECK(text(failed.at("text")) == "no such op: " + asEncoded(op.Op));
  if (op.ID <= 0) FUZZ_CHECK(failed.contains("match") == (op.Match != 0));
}

// Events and answers with the input as their text, handle, reason and bytes.
void checkEvents(std::string_view in) {
  const std::string encoded = asEncoded(in);
  // n is negative for inputs shorter than 3 bytes (an empty input gives -3), so negative match,
  // player and move values also go through the encoders.
  const std::int64_t n = static_cast<std::int64_t>(in.size()) - 3;

  json::object o = readLine(Encode(ev::Say{.Match = n, .Seat = 2, .Text = in}), "say");
  FUZZ_CHECK(text(o.at("text")) == encoded && o.at("match").as_int64() == n);

  o = readLine(Encode(ev::Msg{.Match = 1, .Seat = 1, .To = {.All = true}, .Bytes = in}), "msg");
  // The line field is Latin-1 text that maps back to the exact input bytes.
  FUZZ_CHECK(text(o.at("to")) == "all" && Latin1Bytes(text(o.at("line"))) == std::string(in));
  // With Frame set, the bytes go as base64 in "data" rather than as a line.
  o = readLine(Encode(ev::Msg{.Match = 1, .Seat = 1, .To = {.Seat = 0}, .Bytes = in, .Frame = true}), "msg");
  FUZZ_CHECK(o.at("to").as_int64() == 0 && FromBase64(text(o.at("data"))) == std::string(in));
  o = readLine(Encode(ev::Turn{.Match = 1, .Seat = 1, .Line = in, .Move = n}), "turn");
  FUZZ_CHECK(Latin1Bytes(text(o.at("line"))) == std::string(in) && o.at("move").as_int64() == n);

  // The second seat is marked out, so both forms of a seat entry are written.
  const ev::SeatInfo seats[] = {{.Seat = 1, .Player = 1, .Handle = in},
                                {.Seat = 2, .Player = 2, .Handle = in, .Out = true}};
  o = readLine(Encode(ev::Open{.Match = 1, .Kind = in, .Playing = true, .Seats = seats, .Turn = 1}), "open");
  FUZZ_CHECK(text(o.at("kind")) == encoded && o.at("seats").as_array().size() == 2);
  FUZZ_CHECK(text(o.at("seats").as_array()[1].as_object().at("handle")) == encoded);
  o = readLine(Encode(ev::Join{.Match = 1, .Seat = 1, .Player = n, .Handle = in, .Cols = 40, .Web = true, .Place = in}),
               "join");
  FUZZ_CHECK(text(o.at("handle")) == encoded && text(o.at("place")) == encoded);
  o = readLine(Encode(ev::Close{.Match = 1, .Result = -1, .Reason = in}), "close");
  FUZZ_CHECK(text(o.at("reason")) == encoded);
  o = readLine(Encode(ev::Welcome{.Game = in}), "welcome");
  FUZZ_CHECK(text(o.at("game")) == encoded);
  readLine(Encode(ev::Forget{.Player = n}), "forget");
  readLine(Encode(ev::Drop{.Match = n, .Seat = 1}), "drop");
  readLine(Encode(ev::Back{.Match = n, .Seat = 1, .Cols = 22, .Web = true}), "back");
  readLine(Encode(ev::Leave{.Match = n, .Seat = 1, .Out = true}), "leave");
  readLine(Encode(ev::Ready{.Match = n}), "ready");
  readLine(Encode(ev::End{.Match = n, .Result = 0}), "end");

  o = readLine(Reply(n, Results::Score(in, 1, 2)), "reply");
  FUZZ_CHECK(o.at("ok").as_bool() && text(o.at("board")) == encoded);
  o = readLine(Reply(1, Results::KvValue(in)), "reply");
  // An empty value is written as null, and any other value as base64.
  FUZZ_CHECK(in.empty() ? o.at("value").is_null() : FromBase64(text(o.at("value"))) == std::string(in));
  o = readLine(ReplyFail(1, DoesntFit(3, in)), "reply");
  // DoesntFit puts "seat 3: " before the repaired text.
  FUZZ_CHECK(!o.at("ok").as_bool() && text(o.at("text")) == "seat 3: " + encoded);
  o = readLine(OpError(in, n, err::NoSuchSeat), "error");
  FUZZ_CHECK(text(o.at("op")) == encoded && o.contains("match") == (n != 0));

  // Bytes and text round trips.
  FUZZ_CHECK(FromBase64(Base64(in)) == std::string(in));
  FUZZ_CHECK(Latin1Bytes(Latin1(in)) == std::string(in));
  if (auto bytes = FromBase64(in)) FUZZ_CHECK(FromBase64(Base64(*bytes)) == *bytes);
  // When Raw::Parse accepts the input, the tree parser must accept it too and read the same tree.
  // An absent raw value compares to null, so it passes only for input that reads as JSON null.
  if (auto raw = Raw::Parse(in)) {
    if (raw->Present()) FUZZ_CHECK(Raw::Parse(raw->JSON()) == raw);
    bool a = false, b = false;
    const json::value whole = parseDocument(in, a);
    const json::value kept = raw->Present() ? parseDocument(raw->JSON(), b) : json::value();
    FUZZ_CHECK(a && (b || !raw->Present()) && whole == kept);
  }
}

}  // namespace

// Each input is tried once as an op line and once as the text, handle, reason and bytes of every
// event and answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkDecode(in);
  checkEvents(in);
  return 0;
}
