// Normalising and validating what the stores write.
//
// Texts are UTF-8. The decoder here is strict (no overlong forms, no surrogates, nothing
// above U+10FFFF), so a text that passes is one any client and the database can take.
// Character classes come from utf8proc and follow the Unicode version it was built with.
#include "store/validate.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmora::store {

namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes there are not
// valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // Bytes past the first are read only after the length check on left has passed, because the ||
  // stops before cont runs.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only encode code points below 0x80, so starting at 0xC2 refuses
  // those overlong forms. For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left < 2 || !cont(1)) return 0;
    cp = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    cp = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // A result below 0x800 is an overlong form, and D800 to DFFF are surrogates; both are refused.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
         (b(3) & 0x3F);
    // Lead byte F4 can still carry values above U+10FFFF, such as F4 90 80 80, so the range is
    // checked after assembling.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  // Lone continuation bytes (0x80 to 0xBF) and lead bytes F5 to FF end up here.
  return 0;
}

// Expects a code point that decode could produce; the byte count is chosen by its size alone.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Calls f(cp) for every code point; false when the text is not valid UTF-8.
template <typename F>
bool eachChar(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    // When f returns false the walk stops and still reports valid UTF-8; callers record their own
    // refusal in a flag.
    if (!f(cp)) return true;
    i += n;
  }
  return true;
}

// C0 controls, DEL and the C1 range.
bool isControl(char32_t c) { return c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

utf8proc_category_t category(char32_t c) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

[[noreturn]] void randomFailed() {
  std::fputs("velmora: the secure random source failed\n", stderr);
  std::abort();
}

// n characters of the 32-letter alphabet, each from one random byte.
std::string randomCode(std::size_t n) {
  // 256 is a multiple of 32, so each symbol stands for exactly 8 byte values and all are equally
  // likely.
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string bytes(n, '\0');
  // A failed random source aborts the process instead of returning a weaker code.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) randomFailed();
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = alphabet[static_cast<unsigned char>(bytes[i]) % 32];
  return out;
}

bool isAchievementID(std::string_view s) {
  // Bytes are checked one by one, so any non-ASCII byte fails the test.
  if (s.empty() || s.size() > 32 || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

// ---- Forms and folding ---------------------------------------------------------------

std::string Upper(std::string_view s) {
  // Only bytes a to z change. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they
  // pass through unchanged and the text stays valid.
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode(s, start, cp);
    // An invalid byte stops the trim, as any non-space character would.
    if (n == 0 || !isSpace(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to each character's start.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    char32_t cp = 0;
    std::size_t n = decode(s, b, cp);
    if (n != end - b || !isSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool IsID(std::string_view s) {
  if (s.empty() || s.size() > 8) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool IsHandle(std::string_view s) {
  if (s.empty() || s.size() > 12 || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t k = decode(s, i, cp);
    // An invalid byte counts as one character and the scan moves on by one byte.
    i += k == 0 ? 1 : k;
    ++n;
  }
  return n;
}

std::string FirstChars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // For example, with n = 2 and "aé" followed by "b", i ends at 3, after the two bytes of é.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp = 0;
    std::size_t k = decode(s, i, cp);
    i += k == 0 ? 1 : k;
  }
  return std::string(s.substr(0, i));
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t k = decode(s, i, cp);
    if (k == 0) {
      // An undecodable byte is copied as it is, so the output keeps the input's invalid bytes.
      out += s[i++];
      continue;
    }
    encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))), out);
    i += k;
  }
  return out;
}

// ---- Text tests ----------------------------------------------------------------------

bool cleanText(std::string_view s, std::size_t maxChars, bool breaks) {
  std::size_t n = 0;
  bool ok = true;
  bool valid = eachChar(s, [&](char32_t c) {
    // The count comes first, so maxChars limits code points, not bytes. Line breaks and tab are
    // let through only when breaks is set.
    if (++n > maxChars || (isControl(c) && !(breaks && (c == '\t' || c == '\n' || c == '\r')))) {
      ok = false;
      return false;
    }
    return true;
  });
  return valid && ok;
}

bool visible(char32_t c) {
  // These five code points are refused even though their categories would otherwise pass.
  if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800) return false;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Separators, other categories (control, format, unassigned, private use) and marks fall here.
    default:
      return false;
  }
}

bool shownText(std::string_view s, std::size_t maxChars, bool lineFeeds) {
  // Without this early return, the empty text would fail because nothing visible was seen.
  if (s.empty()) return true;
  std::size_t n = 0;
  int marks = 0;
  bool ok = true;
  bool seen = false;
  bool valid = eachChar(s, [&](char32_t c) {
    auto cat = category(c);
    bool bad = ++n > maxChars || (isControl(c) && !(lineFeeds && c == '\n')) || cat == UTF8PROC_CATEGORY_CF ||
               c == 0x2028 || c == 0x2029;
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) {
      // A run of combining marks is counted and reset by any other character. A base letter with
      // three marks passes, while a fourth mark in a row fails.
      if (++marks > 3) bad = true;
    } else {
      marks = 0;
    }
    if (bad) {
      ok = false;
      return false;
    }
    if (visible(c)) seen = true;
    return true;
  });
  // valid alone is not enough, because eachChar also returns true when the walk was stopped early.
  return valid && ok && seen;
}

// ---- Records -------------------------------------------------------------------------

Status NormalizeGame(Game& g) {
  // The id is folded before the check, so "ab12" is stored as "AB12".
  g.ID = Upper(g.ID);
  if (!IsID(g.ID)) return ErrInvalid("game id");

  g.Name = trimmed(g.Name);
  // A blank name falls back to the id, which always passes the name check.
  if (g.Name.empty()) g.Name = g.ID;
  if (!cleanText(g.Name, 40, false)) return ErrInvalid("name");

  if (!cleanText(g.Description, 2000, true)) return ErrInvalid("description");

  // world is taken before Kind gets its default, so an empty Kind becomes live, not world.
  bool world = g.Kind == KindWorld;
  if (g.Kind.empty()) g.Kind = KindLive;
  if (g.Mode.empty()) g.Mode = world ? ModeAuthority : ModeRelay;
  if (g.Visibility.empty()) g.Visibility = VisibilityPrivate;
  if (g.MaxPlayers == 0) g.MaxPlayers = world ? 254 : 8;
  // The default minimum never exceeds the maximum. A caller-set MaxPlayers of 1 gives MinPlayers
  // 1, not 2.
  if (g.MinPlayers == 0) g.MinPlayers = world ? 1 : std::min<std::int64_t>(g.MaxPlayers, 2);

  if (!oneOf(g.Kind, {KindLive, KindTurns, KindWorld})) return ErrInvalid("kind");
  if (!oneOf(g.Mode, {ModeRelay, ModeObserve, ModeAuthority})) return ErrInvalid("mode");
  if (world && g.Mode != ModeAuthority) return ErrInvalid("mode: a world needs authority");
  if (!oneOf(g.Visibility, {VisibilityPrivate, VisibilityLink, VisibilityPublic})) return ErrInvalid("visibility");
  if (g.MinPlayers < 1 || g.MaxPlayers < g.MinPlayers || g.MaxPlayers > 254) return ErrInvalid("players");

  if (g.Kind != KindTurns) {
    g.TurnLimit = Duration::zero();
  } else {
    if (g.MinPlayers < 2) return ErrInvalid("players: turn-based games need at least 2");
    // A zero limit means none. Otherwise it must be whole minutes between one minute and
    // MaxTurnLimit, so 90 seconds is refused.
    if (g.TurnLimit != Duration::zero()) {
      using std::chrono::minutes;
      if (g.TurnLimit < minutes(1) || g.TurnLimit > MaxTurnLimit || g.TurnLimit % minutes(1) != Duration::zero())
        return ErrInvalid("turn limit");
    }
  }

  if (!world) {
    // Instance and presence only mean something for a world, so they are emptied otherwise.
    g.Instance.clear();
    g.Presence.clear();
  } else {
    if (g.Instance.empty()) g.Instance = InstanceShared;
    if (g.Presence.empty()) g.Presence = PresenceHub;
    if (!oneOf(g.Instance, {InstanceShared, InstanceParty, InstanceBoth})) return ErrInvalid("instance");
    if (!oneOf(g.Presence, {PresenceHub, PresenceServer})) return ErrInvalid("presence");
  }

  if (g.Boards.size() > static_cast<std::size_t>(MaxBoards)) return ErrInvalid("boards: at most 8");
  for (std::size_t i = 0; i < g.Boards.size(); ++i) {
    Board& b = g.Boards[i];
    b.ID = Upper(b.ID);
    b.Label = trimmed(b.Label);
    if (b.Label.empty()) b.Label = b.ID;
    if (b.Sort.empty()) b.Sort = SortHigh;
    if (b.Keep.empty()) b.Keep = KeepBest;
    if (b.Submit.empty()) b.Submit = SubmitPlayers;
    bool repeated = false;
    // Ids are compared after folding, so "a1" and "A1" on two boards count as a repeat.
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || g.Boards[j].ID == b.ID;
    // WinsBoard is refused as a board id even though it may pass IsID.
    if (!IsID(b.ID) || b.ID == WinsBoard || repeated) return ErrInvalid("board id " + b.ID);
    if (!cleanText(b.Label, 40, false)) return ErrInvalid("board label");
    if (!oneOf(b.Sort, {SortHigh, SortLow})) return ErrInvalid("board sort");
    if (!oneOf(b.Keep, {KeepBest, KeepLatest, KeepTotal})) return ErrInvalid("board keep");
    if (!oneOf(b.Submit, {SubmitPlayers, SubmitServer})) return ErrInvalid("board submit");
  }
  return {};
}

Status CleanAchievement(Achievement& a) {
  a.ID = Lower(a.ID);
  a.Title = trimmed(a.Title);
  a.Text = trimmed(a.Text);
  if (!isAchievementID(a.ID)) return ErrInvalid("achievement: 1-32 of a-z, 0-9 and -");
  // The title must be non-empty, but shownText lets the empty text through, so Text may be left
  // empty.
  if (a.Title.empty() || !shownText(a.Title, 40, false))
    return ErrInvalid("title: 1-40 characters, something visible, without control codes");
  if (!shownText(a.Text, 120, false)) return ErrInvalid("text: at most 120 characters, without control codes");
  return {};
}

Expected<std::string> CleanPage(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      s += '\n';
      // A CR LF pair becomes one line feed, as does a lone CR. For example, "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s += text[i];
    }
  }
  // maxChars is the byte count, which bounds the characters, so only content is checked here. A
  // page of nothing but spaces skips the check and comes out empty.
  if (!TrimSpace(s).empty() && !shownText(s, s.size(), true))
    return ErrInvalid("text: plain text, something visible, without control codes but newlines");

  std::string out;
  bool lastEmpty = false;
  bool first = true;
  std::size_t start = 0;
  // <= also handles the part after the last line feed, even when that part is empty.
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    std::string_view line = std::string_view(s).substr(start, nl - start);
    // Trim trailing white space only: trim both and keep the leading part.
    std::string_view both = TrimSpace(line);
    // Cuts the line where its trimmed form ends. For example, "  x  " keeps "  x", so the indent
    // survives.
    std::string_view kept = both.empty() ? std::string_view{} : line.substr(0, static_cast<std::size_t>(both.data() - line.data()) + both.size());
    bool empty = kept.empty();
    // A run of blank lines collapses into one.
    if (!(empty && lastEmpty)) {
      if (!first) out += '\n';
      out += kept;
      first = false;
    }
    lastEmpty = empty;
    start = nl + 1;
  }
  // The final trim also drops the first line's indent and any blank lines at either end. The byte
  // limit applies only to the result.
  std::string result(TrimSpace(out));
  if (result.size() > MaxPageBytes) return ErrPageTooLong;
  return result;
}

void CleanChat(ChatLine& l) {
  // Cuts by characters, with each invalid byte counting as one.
  l.Text = FirstChars(l.Text, ChatTextChars);
  l.Place = FirstChars(l.Place, ChatPlaceChars);
  l.At = Stamp(l.At);
}

bool ChatMatches(const ChatLine& l, const ChatFilter& f) {
  // A zero or empty filter field puts no limit on that field.
  if (f.Player != 0 && l.Player != f.Player) return false;
  // Handle and game are compared ASCII case-insensitively.
  if (!f.Handle.empty() && Upper(l.Handle) != Upper(f.Handle)) return false;
  if (!f.Game.empty() && Upper(l.Game) != Upper(f.Game)) return false;
  if (f.Match != 0 && l.Match != f.Match) return false;
  // Since is inclusive and Until exclusive, both compared in stamped form, as CleanChat stores At.
  if (!IsZero(f.Since) && l.At < Stamp(f.Since)) return false;
  if (!IsZero(f.Until) && !(l.At < Stamp(f.Until))) return false;
  if (f.Before != 0 && !(l.ID < f.Before)) return false;
  // Both sides go through Unicode lower case, so the search ignores case beyond ASCII too.
  if (!f.Contains.empty() && LowerText(l.Text).find(LowerText(f.Contains)) == std::string::npos) return false;
  return true;
}

Status ValidatePlayerAction(PlayerAction& a, Time now) {
  if (!oneOf(a.Action, {ActionKick, ActionMute, ActionUnmute, ActionBan, ActionUnban})) return ErrInvalid("action");
  if (a.By <= 0) return ErrInvalid("by");
  // A reason is required for kick, mute and ban, and optional for unmute and unban.
  auto reason = CleanReason(a.Reason, oneOf(a.Action, {ActionKick, ActionMute, ActionBan}));
  if (!reason) return reason.error();
  a.Reason = std::move(*reason);
  if (!IsZero(a.Until)) {
    if (a.Action != ActionMute && a.Action != ActionBan) return ErrInvalid("until: only a mute or a ban has one");
    // Until is stamped before the comparison, so it must still be strictly after now once cut to
    // the millisecond.
    a.Until = Stamp(a.Until);
    if (!(a.Until > now)) return ErrInvalid("until: it has passed");
  }
  return {};
}

Status ValidateModeration(Action& a) {
  if (!oneOf(a.Action, {ActionDelist, ActionRelist, ActionSuspend, ActionUnsuspend})) return ErrInvalid("action");
  auto reason = CleanReason(a.Reason, a.Action == ActionDelist || a.Action == ActionSuspend);
  if (!reason) return reason.error();
  a.Reason = std::move(*reason);
  return {};
}

Expected<std::string> CleanLabel(std::string_view label) {
  std::string s = trimmed(label);
  if (!cleanText(s, 40, false)) return ErrInvalid("label");
  return s;
}

Expected<std::string> CleanReason(std::string_view reason, bool required) {
  std::string s = trimmed(reason);
  if ((required && s.empty()) || !cleanText(s, 500, true)) return ErrInvalid("reason");
  return s;
}

std::vector<std::string> HandleCandidates(std::string_view userName) {
  std::string base;
  bool sep = false;
  for (std::size_t i = 0; i < userName.size();) {
    char32_t cp = 0;
    std::size_t n = decode(userName, i, cp);
    i += n == 0 ? 1 : n;
    // A non-ASCII character is dropped without acting as a separator, so "Zoë Li" yields "ZO-LI".
    if (n == 0) continue;  // an invalid byte is dropped like any other non-ASCII character
    if (cp == ' ' || cp == '-' || cp == '.' || cp == '_') {
      sep = true;
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      // A dash is inserted only between two alphanumeric runs. Leading and trailing separators
      // vanish, and "john.doe_42" becomes "JOHN-DOE-42".
      if (sep && !base.empty()) base += '-';
      sep = false;
      base += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
    }
  }
  auto cut = [](std::string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    while (!s.empty() && s.back() == '-') s.pop_back();
    return s;
  };
  base = cut(base, 12);
  if (base.empty()) base = "PLAYER";

  std::vector<std::string> out;
  // The base plus numbers 2 to 9999 make 9999 entries.
  out.reserve(9999);
  out.push_back(base);
  for (int k = 2; k <= 9999; ++k) {
    std::string num = std::to_string(k);
    // The base is shortened to make room for the number. For example, "ABCDEFGHI-JK" with 10 is
    // cut to "ABCDEFGHI-", stripped to "ABCDEFGHI", and becomes "ABCDEFGHI10".
    std::string b = base.size() + num.size() > 12 ? cut(base, 12 - num.size()) : base;
    out.push_back(b + num);
  }
  return out;
}

std::string NewToken() { return randomCode(8); }

std::string NewServerKey() { return randomCode(32); }

KeyDigest HashServerKey(std::string_view key) {
  // Hashing the folded key makes keys match regardless of case.
  std::string up = Upper(key);
  KeyDigest d{};
  unsigned int len = 0;
  // Any failure, or a length other than 32, aborts the process.
  if (EVP_Digest(up.data(), up.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) {
    std::fputs("velmora: SHA-256 failed\n", stderr);
    std::abort();
  }
  return d;
}

bool DigestEqual(const KeyDigest& a, const KeyDigest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Time Stamp(Time t) {
  if (IsZero(t)) return t;
  // floor always rounds toward the past, also for times before the epoch.
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

TurnDueTime TurnDue(const Game& g, Time now, Duration fallback) {
  // Only a positive TurnLimit counts as a limit. Anything else uses the fallback, with Forfeit
  // false.
  if (g.TurnLimit > Duration::zero()) return {now + g.TurnLimit, true};
  return {now + fallback, false};
}

bool AwardNewer(const Award& a, const Award& b) {
  // Sorts by time, then achievement, then player, all descending. Two awards equal in all three
  // compare false both ways, so it works as a sort comparator.
  if (a.At != b.At) return a.At > b.At;
  if (a.Achievement != b.Achievement) return a.Achievement > b.Achievement;
  return a.Player > b.Player;
}

}  // namespace velmora::store
