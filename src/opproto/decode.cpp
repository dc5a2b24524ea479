// Decoding one op line: Boost.JSON's event parser (`basic_parser`) drives a handler that
// fills the op record as the keys come, so no document tree is ever built.
//
// The handler refuses at the first thing that cannot belong to an op: a value that is not
// an object, a key not in the record, a value not of its key's type. The parser itself
// refuses what is not JSON (invalid UTF-8 and lone surrogates included) and nesting deeper
// than MaxDepth, without recursing further, so a line of 65,536 opening brackets costs
// MaxDepth steps. What the handler keeps is bounded by the line: strings are copied once,
// the two keys that take any value (`to`, `value`) are written back compactly into their
// Raw value, and `players` holds one number per two bytes of line at most.
#include <boost/json/basic_parser_impl.hpp>

#include "opproto/json_text.h"
#include "opproto/opproto.h"

namespace velmora::opproto {

// The one writer of raw values.
class RawWriter {
 public:
  static std::string& Text(Raw& r) { return r.json_; }
};

namespace {

namespace json = boost::json;

// What a key's value must be.
enum class Type : std::uint8_t {
  String,     // a string
  OptString,  // a string; null is absent
  Whole,      // a whole number within 64 bits
  OptWhole,   // the same; null is absent
  Bool,       // true or false
  OptBool,    // the same; null is absent
  WholeList,  // a list of whole numbers
  Raw,        // any value, kept as it came
};

// One key of the record.
struct Key {
  std::string_view name;
  Type type;
};

constexpr Key kOp{"op", Type::String}, kID{"id", Type::Whole}, kV{"v", Type::Whole}, kGame{"game", Type::String},
    kKey{"key", Type::String}, kMatch{"match", Type::Whole}, kTo{"to", Type::Raw}, kLine{"line", Type::OptString},
    kText{"text", Type::OptString}, kData{"data", Type::OptString}, kWrap{"wrap", Type::OptBool},
    kSeat{"seat", Type::OptWhole}, kResult{"result", Type::OptWhole}, kReason{"reason", Type::String},
    kPlayer{"player", Type::Whole}, kBoard{"board", Type::String}, kValue{"value", Type::Raw},
    kScope{"scope", Type::String}, kPlace{"place", Type::OptString}, kQuiet{"quiet", Type::Bool},
    kPlayers{"players", Type::WholeList}, kAchievement{"achievement", Type::String}, kTitle{"title", Type::String};

constexpr const Key* kKeys[] = {&kOp,     &kID,     &kV,      &kGame,  &kKey,    &kMatch,  &kTo,      &kLine,
                                &kText,   &kData,   &kWrap,   &kSeat,  &kResult, &kReason, &kPlayer,  &kBoard,
                                &kValue,  &kScope,  &kPlace,  &kQuiet, &kPlayers, &kAchievement, &kTitle};

// The top-level value of Raw::Parse, handled as the value of a key.
constexpr Key kTop{"value", Type::Raw};

bool sameLetters(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

const Key* lookupKey(std::string_view key) {
  for (const Key* k : kKeys) {
    if (sameLetters(key, k->name)) return k;
  }
  return nullptr;
}

std::string_view view(json::string_view s) { return {s.data(), s.size()}; }

class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // Decodes an op.
  Handler() = default;
  // Decodes one value of any kind into `top`.
  explicit Handler(Raw* top) : top_(top), depth_(1), key_(&kTop) {}

  sOp op;
  // What is wrong with the line, when the handler refused it.
  std::string why;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    switch (where()) {
      case At::Top:
        depth_ = 1;
        return true;
      case At::Raw:
        rawOpen('{');
        return true;
      case At::Players:
        return notAList(ec);
      case At::Field:
        break;
    }
    if (key_->type != Type::Raw) return wrongType(ec);
    startRaw();
    rawOpen('{');
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (rawLevel_ > 0) {
      rawClose('}');
    } else {
      depth_ = 0;
      key_ = nullptr;
    }
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    switch (where()) {
      case At::Top:
        return notObject(ec);
      case At::Raw:
        rawOpen('[');
        return true;
      case At::Players:
        return notAList(ec);
      case At::Field:
        break;
    }
    if (key_->type == Type::WholeList) {
      inPlayers_ = true;
      op.Players.clear();
      return true;
    }
    if (key_->type != Type::Raw) return wrongType(ec);
    startRaw();
    rawOpen('[');
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (rawLevel_ > 0) {
      rawClose(']');
    } else {
      inPlayers_ = false;
      key_ = nullptr;
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t n, json::error_code&) {
    gatherPart(s, n);
    return true;
  }

  bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
    const std::string_view key = gather(s, n);
    if (rawLevel_ > 0) {
      rawSep();
      detail::AppendString(*raw_, key);
      *raw_ += ':';
      afterKey_ = true;
      return true;
    }
    key_ = lookupKey(key);
    if (key_ == nullptr) {
      std::string msg = "unknown key ";
      detail::AppendString(msg, key);
      return refuse(ec, std::move(msg));
    }
    return true;
  }

  // A string of a key goes straight into its member; one inside a raw value is gathered
  // first and then written back.
  bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!takesString(ec)) return false;
    if (rawLevel_ > 0 || key_->type == Type::Raw) {
      gatherPart(s, n);
    } else {
      appendPart(member(), s, n);
    }
    return true;
  }

  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!takesString(ec)) return false;
    if (rawLevel_ > 0 || key_->type == Type::Raw) {
      const std::string_view text = gather(s, n);
      rawScalar([&] { detail::AppendString(*raw_, text); });
    } else {
      appendPart(member(), s, n);
    }
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code& ec) {
    if (!takesNumber(ec)) return false;
    if (rawLevel_ > 0 || key_->type == Type::Raw) {
      if (!inNumber_) {
        if (rawLevel_ == 0) startRaw();
        rawSep();
      }
      *raw_ += view(s);
    }
    inNumber_ = true;
    noteFraction(s);
    return true;
  }

  bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
    if (!takesNumber(ec)) return false;
    if (rawNumber(s)) return true;
    if (inPlayers_) {
      op.Players.push_back(i);
    } else if (key_->type == Type::Whole) {
      *wholeOf(key_) = i;
    } else {
      optWholeOf(key_)->emplace(i);
    }
    endNumber();
    return true;
  }

  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) {
    if (!takesNumber(ec)) return false;
    if (rawNumber(s)) return true;
    return outOfRange(ec);
  }

  bool on_double(double, json::string_view s, json::error_code& ec) {
    if (!takesNumber(ec)) return false;
    if (rawNumber(s)) return true;
    noteFraction(s);
    // A whole number beyond 64 bits arrives here too; only its text tells it apart.
    if (!fraction_) return outOfRange(ec);
    if (inPlayers_) return notAList(ec);
    return refuse(ec, std::string(key_->name) + ": want a whole number");
  }

  bool on_bool(bool b, json::error_code& ec) {
    switch (where()) {
      case At::Top:
        return notObject(ec);
      case At::Players:
        return notAList(ec);
      case At::Raw:
        rawScalar([&] { *raw_ += b ? "true" : "false"; });
        return true;
      case At::Field:
        break;
    }
    if (key_->type == Type::Raw) {
      rawScalar([&] { *raw_ += b ? "true" : "false"; });
    } else if (key_ == &kQuiet) {
      op.Quiet = b;
    } else if (key_ == &kWrap) {
      op.Wrap = b;
    } else {
      return wrongType(ec);
    }
    return true;
  }

  // Null inside a raw value is kept; as the value of a key it stands for the key's zero.
  bool on_null(json::error_code& ec) {
    switch (where()) {
      case At::Top:
        return notObject(ec);
      case At::Players:
        return notAList(ec);
      case At::Raw:
        rawScalar([&] { *raw_ += "null"; });
        return true;
      case At::Field:
        break;
    }
    switch (key_->type) {
      case Type::String: stringOf(key_)->clear(); break;
      case Type::OptString: optStringOf(key_)->reset(); break;
      case Type::Whole: *wholeOf(key_) = 0; break;
      case Type::OptWhole: optWholeOf(key_)->reset(); break;
      case Type::Bool: op.Quiet = false; break;
      case Type::OptBool: op.Wrap.reset(); break;
      case Type::WholeList: op.Players.clear(); break;
      case Type::Raw: RawWriter::Text(*rawOf(key_)).clear(); break;
    }
    key_ = nullptr;
    return true;
  }

 private:
  // Where the value now arriving goes.
  enum class At { Top, Field, Players, Raw };
  At where() const {
    if (rawLevel_ > 0) return At::Raw;
    if (inPlayers_) return At::Players;
    if (depth_ == 0) return At::Top;
    return At::Field;
  }

  bool refuse(json::error_code& ec, std::string msg) {
    why = std::move(msg);
    ec = json::error::syntax;
    return false;
  }
  bool notObject(json::error_code& ec) { return refuse(ec, "want a JSON object"); }
  // Something other than a whole number inside the list of players.
  bool notAList(json::error_code& ec) {
    return refuse(ec, std::string(kPlayers.name) + ": want a list of whole numbers");
  }
  std::string_view currentName() const { return inPlayers_ ? kPlayers.name : key_->name; }
  bool wrongType(json::error_code& ec) {
    std::string msg(key_->name);
    switch (key_->type) {
      case Type::String:
      case Type::OptString: msg += ": want a string"; break;
      case Type::Whole:
      case Type::OptWhole: msg += ": want a whole number"; break;
      case Type::Bool:
      case Type::OptBool: msg += ": want true or false"; break;
      case Type::WholeList: msg += ": want a list of whole numbers"; break;
      case Type::Raw: break;  // takes anything
    }
    return refuse(ec, std::move(msg));
  }
  bool outOfRange(json::error_code& ec) {
    return refuse(ec, std::string(currentName()) + ": a whole number out of range");
  }

  // Whether a string may come here; refuses the line if not.
  bool takesString(json::error_code& ec) {
    switch (where()) {
      case At::Top: return notObject(ec);
      case At::Players: return notAList(ec);
      case At::Raw: return true;
      case At::Field: break;
    }
    const Type t = key_->type;
    return t == Type::String || t == Type::OptString || t == Type::Raw || wrongType(ec);
  }
  bool takesNumber(json::error_code& ec) {
    switch (where()) {
      case At::Top: return notObject(ec);
      case At::Players:
      case At::Raw: return true;
      case At::Field: break;
    }
    const Type t = key_->type;
    return t == Type::Whole || t == Type::OptWhole || t == Type::Raw || wrongType(ec);
  }

  // A string or key arrives in parts when it holds escapes; n counts every part so far.
  static void appendPart(std::string& to, json::string_view s, std::size_t n) {
    if (n == s.size()) {
      to.assign(s.data(), s.size());
    } else {
      to.append(s.data(), s.size());
    }
  }
  void gatherPart(json::string_view s, std::size_t n) { appendPart(scratch_, s, n); }
  std::string_view gather(json::string_view s, std::size_t n) {
    if (n == s.size()) return view(s);
    scratch_.append(s.data(), s.size());
    return scratch_;
  }
  // The string member of the current key (made present when it is optional).
  std::string& member() {
    if (key_->type == Type::String) return *stringOf(key_);
    std::optional<std::string>& o = *optStringOf(key_);
    if (!o) o.emplace();
    return *o;
  }

  void noteFraction(json::string_view s) {
    fraction_ = fraction_ || view(s).find_first_of(".eE") != std::string_view::npos;
  }
  void endNumber() {
    inNumber_ = false;
    fraction_ = false;
  }

  // The members of the record by key.
  std::string* stringOf(const Key* k) {
    if (k == &kOp) return &op.Op;
    if (k == &kGame) return &op.Game;
    if (k == &kKey) return &op.Key;
    if (k == &kReason) return &op.Reason;
    if (k == &kBoard) return &op.Board;
    if (k == &kScope) return &op.Scope;
    if (k == &kAchievement) return &op.Achievement;
    return &op.Title;
  }
  std::optional<std::string>* optStringOf(const Key* k) {
    if (k == &kLine) return &op.Line;
    if (k == &kText) return &op.Text;
    if (k == &kData) return &op.Data;
    return &op.Place;
  }
  std::int64_t* wholeOf(const Key* k) {
    if (k == &kID) return &op.ID;
    if (k == &kV) return &op.V;
    if (k == &kMatch) return &op.Match;
    return &op.Player;
  }
  std::optional<std::int64_t>* optWholeOf(const Key* k) { return k == &kSeat ? &op.Seat : &op.Result; }
  Raw* rawOf(const Key* k) {
    if (k == &kTop) return top_;
    return k == &kTo ? &op.To : &op.Value;
  }

  // Raw values: written back as compact JSON while their events arrive.
  void startRaw() {
    raw_ = &RawWriter::Text(*rawOf(key_));
    raw_->clear();
    rawHas_ = 0;
    afterKey_ = false;
  }
  // The comma before a member or an element that is not the first of its container.
  void rawSep() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (rawLevel_ == 0) return;
    const std::uint64_t bit = std::uint64_t{1} << rawLevel_;
    if (rawHas_ & bit) *raw_ += ',';
    rawHas_ |= bit;
  }
  void rawOpen(char c) {
    rawSep();
    *raw_ += c;
    ++rawLevel_;
    rawHas_ &= ~(std::uint64_t{1} << rawLevel_);
  }
  void rawClose(char c) {
    *raw_ += c;
    if (--rawLevel_ == 0) key_ = nullptr;
  }
  template <class Write>
  void rawScalar(Write write) {
    if (rawLevel_ == 0) startRaw();
    rawSep();
    write();
    if (rawLevel_ == 0) key_ = nullptr;
  }
  // The last part of a number that goes into a raw value; false when it does not.
  bool rawNumber(json::string_view s) {
    if (rawLevel_ == 0 && (inPlayers_ || key_->type != Type::Raw)) return false;
    if (!inNumber_) {
      if (rawLevel_ == 0) startRaw();
      rawSep();
    }
    *raw_ += view(s);
    if (rawLevel_ == 0) key_ = nullptr;
    endNumber();
    return true;
  }

  static_assert(MaxDepth < 64, "one bit per level of a raw value");

  Raw* top_ = nullptr;
  int depth_ = 0;               // 1 inside the op's object
  const Key* key_ = nullptr;    // the key whose value comes next
  bool inPlayers_ = false;      // inside the list of players
  std::string scratch_;         // a string or key arriving in parts
  bool inNumber_ = false;       // parts of a number have arrived
  bool fraction_ = false;       // the number so far has a fraction or an exponent
  std::string* raw_ = nullptr;  // the raw value being written
  int rawLevel_ = 0;            // containers open inside it
  std::uint64_t rawHas_ = 0;    // bit n: the container at level n has a member already
  bool afterKey_ = false;       // a member's key was written, its value comes next
};

json::parse_options options() {
  json::parse_options opt;
  opt.max_depth = MaxDepth;
  return opt;
}

bool blank(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The parser's own refusal, with where it happened.
std::string parserMessage(const json::error_code& ec, std::size_t at) {
  std::string msg = ec.message();
  if (ec != json::error::incomplete) msg += " at byte " + std::to_string(at + 1);
  return msg;
}

}  // namespace

DecodeResult Decode(std::string_view line) {
  json::basic_parser<Handler> p(options());
  json::error_code ec;
  const std::size_t n = p.write_some(false, line.data(), line.size(), ec);
  Handler& h = p.handler();
  if (ec) return BadJSON(h.why.empty() ? parserMessage(ec, n) : h.why);
  if (!blank(line.substr(n))) return BadJSON("more than one JSON value on the line");
  h.op.Name = LookupOp(h.op.Op);
  return std::move(h.op);
}

std::optional<Raw> Raw::Parse(std::string_view text) {
  Raw r;
  json::basic_parser<Handler> p(options(), &r);
  json::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || !blank(text.substr(n))) return std::nullopt;
  return r;
}

std::optional<Error> CheckID(const sOp& op) {
  if (op.ID < 0) return Error(err::IDNotPositive);
  return std::nullopt;
}

}  // namespace velmora::opproto
