/*
 * Parses the command line into registered option values and builds the usage text. Each
 * registration stores a Value under the option's name, and the value's text at that moment becomes
 * its default. String, Bool and Int create and own a typed Value that writes into the caller's
 * variable. Parse reads the arguments left to right, splits off an inline "=value", gives a switch
 * "true" when it has no value, and passes each text to Value::Set, whose error becomes the
 * refusal's problem. gameFlags is one such Value: each -game text is upper-cased, split on ':' and
 * checked into one store::Game, appended in order.
 */
#include "cmd/flags.h"

#include <cctype>

namespace velmora::cmd {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty parts are kept: "A::B" gives three parts, an empty text gives one empty part, and a
// trailing separator gives a trailing empty part, which later fails the ID or MIN/MAX checks.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A decimal integer with an optional sign, in range of int64.
std::optional<std::int64_t> parseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // An empty text or a lone sign is refused.
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  // A negative number may reach 2^63 so that INT64_MIN parses; a positive one stops at 2^63-1.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // This tests whether v*10+d would pass the limit without overflowing. For
    // "9223372036854775808", v=922337203685477580 and d=8 give (limit-8)/10 = 922337203685477579,
    // which is smaller than v, so the text is refused; with d=7 the quotient equals v and the
    // result is exactly the limit.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 cannot be negated as an int64, so it maps straight to INT64_MIN.
  if (neg) return v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Only these exact spellings are accepted; "yes" or "TrUe" is a parse error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// A text in double quotes with escapes, as problems and defaults show values.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes are shown as \x and two lowercase hex digits (byte 0x01 gives \x01);
        // bytes of 0x80 and above are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool validGameID(std::string_view id) {
  // Lowercase letters are refused here, but Set upper-cases the whole text first, so "tictac" on
  // the command line still passes.
  if (id.empty() || id.size() > 8) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

constexpr std::string_view kGameUsage =
    "want ID:MIN:MAX[:KIND[:MODE]], such as TICTAC:2:2, CHESS:2:2:TURNS or GUESS:1:4:LIVE:AUTHORITY";
constexpr std::string_view kWorldUsage =
    "want ID:MIN:MAX:WORLD[:INSTANCE[:PRESENCE]], such as CAVE:1:50:WORLD:BOTH:SERVER";
constexpr std::string_view kMinMax = "MIN and MAX must be 1-254, with MIN <= MAX";

Error err(std::string_view text) { return Error{std::string(text)}; }

// MIN and MAX of a game: 1 <= MIN <= MAX <= 254.
bool parseMinMax(const std::string& minText, const std::string& maxText, store::Game& g) {
  auto lo = parseInt(minText), hi = parseInt(maxText);
  // Together these tests keep 1 <= MIN <= MAX <= 254: "3:2", "0:2" and "1:255" are all refused,
  // and so is any text that is not a number.
  if (!lo || !hi || *lo < 1 || *lo > *hi || *hi > 254) return false;
  g.MinPlayers = *lo;
  g.MaxPlayers = *hi;
  return true;
}

class StringValue : public Value {
 public:
  explicit StringValue(std::string* target) : t_(target) {}
  Status Set(std::string_view text) override {
    *t_ = std::string(text);
    return {};
  }
  std::string String() const override { return *t_; }
  std::string_view TypeName() const override { return "string"; }

 private:
  std::string* t_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* target) : t_(target) {}
  Status Set(std::string_view text) override {
    auto b = parseBool(text);
    if (!b) return err("parse error");
    *t_ = *b;
    return {};
  }
  std::string String() const override { return *t_ ? "true" : "false"; }
  bool IsSwitch() const override { return true; }
  // The empty type word makes the usage text show nothing after a switch's name.
  std::string_view TypeName() const override { return ""; }

 private:
  bool* t_;
};

class IntValue : public Value {
 public:
  IntValue(std::int64_t* target, std::int64_t least, std::int64_t most) : t_(target), least_(least), most_(most) {}
  Status Set(std::string_view text) override {
    auto v = parseInt(text);
    if (!v) return err("parse error");
    // With least 1, "0" is refused as "must be 1 or more"; the target keeps its old value.
    if (*v < least_) return Error{"must be " + std::to_string(least_) + " or more"};
    if (*v > most_) return Error{"must be " + std::to_string(most_) + " or less"};
    *t_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*t_); }
  std::string_view TypeName() const override { return "int"; }

 private:
  std::int64_t* t_;
  std::int64_t least_, most_;
};

}  // namespace

Status gameFlags::Set(std::string_view text) {
  auto parts = splitAll(upper(text), ':');
  // WORLD in the fourth part goes to setWorld before the part count is checked, so a world may
  // have six parts while other games stop at five.
  if (parts.size() > 3 && parts[3] == "WORLD") return setWorld(parts);
  if (parts.size() < 3 || parts.size() > 5 || !validGameID(parts[0])) return err(kGameUsage);

  store::Game g;
  g.ID = parts[0];
  g.Name = parts[0];
  g.Mode = std::string(store::ModeRelay);
  // MODE is checked before MIN and MAX, so a bad mode is reported even when MIN and MAX are also
  // wrong. The text is lowered because it was upper-cased for splitting, while the store's
  // constants are compared in lower case.
  if (parts.size() == 5) {
    g.Mode = lower(parts[4]);
    if (g.Mode != store::ModeRelay && g.Mode != store::ModeObserve && g.Mode != store::ModeAuthority) {
      return err("MODE must be RELAY, OBSERVE or AUTHORITY");
    }
  }
  if (!parseMinMax(parts[1], parts[2], g)) return err(kMinMax);
  g.Kind = std::string(store::KindLive);
  if (parts.size() >= 4) {
    g.Kind = lower(parts[3]);
    if (g.Kind != store::KindLive && g.Kind != store::KindTurns) return err("KIND must be LIVE, TURNS or WORLD");
    // GUESS:1:4:TURNS is refused here, but GUESS:1:4:LIVE is accepted.
    if (g.Kind == store::KindTurns && g.MinPlayers < 2) return err("a TURNS game needs MIN 2 or more");
  }
  games_.push_back(std::move(g));
  return {};
}

Status gameFlags::setWorld(const std::vector<std::string>& parts) {
  // The caller guarantees at least four parts, so parts[1] and parts[2] exist. A world always has
  // authority mode, with SHARED instance and HUB presence unless the fifth and sixth parts change
  // them.
  if (parts.size() > 6 || !validGameID(parts[0])) return err(kWorldUsage);
  store::Game g;
  if (!parseMinMax(parts[1], parts[2], g)) return err(kMinMax);
  g.Kind = std::string(store::KindWorld);
  g.Mode = std::string(store::ModeAuthority);
  g.Instance = std::string(store::InstanceShared);
  g.Presence = std::string(store::PresenceHub);
  g.ID = parts[0];
  g.Name = parts[0];
  if (parts.size() >= 5) {
    g.Instance = lower(parts[4]);
    if (g.Instance != store::InstanceShared && g.Instance != store::InstanceParty && g.Instance != store::InstanceBoth) {
      return err("a world's INSTANCE must be SHARED, PARTY or BOTH");
    }
  }
  if (parts.size() == 6) {
    g.Presence = lower(parts[5]);
    if (g.Presence != store::PresenceHub && g.Presence != store::PresenceServer) {
      return err("a world's PRESENCE must be HUB or SERVER");
    }
  }
  games_.push_back(std::move(g));
  return {};
}

// Every game is shown in full form with its defaults filled in, separated by spaces inside
// brackets: TICTAC:2:2 shows as "[TICTAC:2:2:LIVE:RELAY]". No games give "[]", which Usage treats
// as having no default.
std::string gameFlags::String() const {
  std::string out = "[";
  for (size_t i = 0; i < games_.size(); ++i) {
    const auto& g = games_[i];
    std::vector<std::string> parts = {g.ID, std::to_string(g.MinPlayers), std::to_string(g.MaxPlayers), upper(g.Kind)};
    if (g.Kind == store::KindWorld) {
      parts.push_back(upper(g.Instance));
      parts.push_back(upper(g.Presence));
    } else {
      parts.push_back(upper(g.Mode));
    }
    if (i > 0) out.push_back(' ');
    for (size_t j = 0; j < parts.size(); ++j) {
      if (j > 0) out.push_back(':');
      out.append(parts[j]);
    }
  }
  out.push_back(']');
  return out;
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // owned_ keeps the Value alive for as long as the FlagSet exists; flags_ holds only a raw
  // pointer to it.
  owned_.push_back(std::make_unique<StringValue>(target));
  Var(std::move(name), owned_.back().get(), std::move(usage));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  owned_.push_back(std::make_unique<BoolValue>(target));
  Var(std::move(name), owned_.back().get(), std::move(usage));
}

void FlagSet::Int(std::string name, std::int64_t* target, std::int64_t def, std::string usage, std::int64_t least,
                  std::int64_t most) {
  *target = def;
  owned_.push_back(std::make_unique<IntValue>(target, least, most));
  Var(std::move(name), owned_.back().get(), std::move(usage));
}

void FlagSet::Var(std::string name, Value* value, std::string usage) {
  // Registering a name again replaces the earlier entry. The map is ordered by name, and that
  // order is the order of the usage text.
  flags_[std::move(name)] = Flag{value, std::move(usage), value->String()};
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  auto refuse = [](std::string problem) { return ParseOutcome{ParseOutcome::Refused, std::move(problem)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      // "--" is allowed only as the last argument, so any argument after it is refused.
      if (i + 1 < args.size()) return refuse("unexpected argument " + quote(args[i + 1]));
      break;
    }
    if (a.size() < 2 || a[0] != '-') return refuse("unexpected argument " + quote(a));
    // One or two leading dashes are stripped; "---x" and "-=x" are refused by the next check.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return refuse("bad flag syntax: " + std::string(a));

    std::string_view name = body;
    std::optional<std::string_view> inlineValue;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inlineValue = body.substr(eq + 1);
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // -h and -help ask for help only when no option of that name is registered.
      if (name == "h" || name == "help") return ParseOutcome{ParseOutcome::Help, ""};
      return refuse("flag provided but not defined: -" + std::string(name));
    }
    Value* v = it->second.value;
    std::string_view text;
    if (inlineValue) {
      text = *inlineValue;
    } else if (v->IsSwitch()) {
      // A switch never takes the next argument: in "-v false", the word "false" is then refused as
      // a stray argument.
      text = "true";
    } else if (i + 1 < args.size()) {
      // The next argument is taken even when it starts with a dash, so "-addr -v" sets addr to
      // "-v".
      text = args[++i];
    } else {
      return refuse("flag needs an argument: -" + std::string(name));
    }
    // Each occurrence calls Set again: the last one wins for plain values, while -game appends one
    // more game.
    if (auto s = v->Set(text); !s) {
      return refuse("invalid value " + quote(text) + " for flag -" + std::string(name) + ": " + s.error().text);
    }
  }
  return ParseOutcome{};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string_view type = f.value->TypeName();
    if (!type.empty()) {
      line += ' ';
      line += type;
    }
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    // A default of zero, empty text, false or "[]" is left out of the usage text; a string default
    // is shown quoted.
    bool zero = f.def.empty() || f.def == "false" || f.def == "0" || f.def == "[]";
    if (!zero) {
      line += " (default " + (type == "string" ? quote(f.def) : f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace velmora::cmd
