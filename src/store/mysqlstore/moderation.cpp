// Moderation of players (mutes, bans, kicks and their history) and the chat log, in
// MySQL.
//
// A sanction counts while its end is NULL or later than now; an expired row is as
// good as none: every read leaves it out, "unmute" and "unban" find nothing to lift,
// and the next sanction of its kind replaces it. A moderation is one transaction that
// first locks the player's row (livePlayer), so it never races the account's deletion.
//
// The chat log takes a batch of lines in one transaction of multi-row inserts; the
// search of its text is a LIKE whose pattern is the search text with its wildcards
// escaped, bound like every other value, on a column whose collation ignores case but
// not accents. Its purge deletes in bounded statements of its own, oldest first, so no
// statement grows without limit and a purge cut short keeps what it did.
#include <algorithm>

#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"

namespace velmora::mysqlstore {

using namespace store;

namespace {

constexpr std::int64_t kDefaultActions = 100;
constexpr std::int64_t kDefaultChat = 100;
constexpr std::int64_t kMaxChat = 500;
// Lines of one insert of the chat log at most.
constexpr std::size_t kChatChunk = 500;
// Lines of the chat log one statement of the purge deletes at most.
constexpr std::int64_t kPurgeBatch = 5000;

// The sanctions in force at now, newest first, then by player and kind: all of them,
// or the player's (player above 0), of one kind (a non-empty kind); limit above 0
// bounds the list.
Expected<std::vector<Sanction>> loadSanctions(Session& s, std::int64_t player, std::string_view kind,
                                              std::int64_t limit, Time now) {
  std::string sql =
      "SELECT s.player, p.handle, s.kind, s.by_user, s.at, s.ends, s.reason FROM player_sanctions s "
      "JOIN players p ON p.id = s.player WHERE (s.ends IS NULL OR s.ends > ?)";
  std::vector<Arg> args{now};
  if (player > 0) {
    sql += " AND s.player = ?";
    args.emplace_back(player);
  }
  if (!kind.empty()) {
    sql += " AND s.kind = ?";
    args.emplace_back(kind);
  }
  sql += " ORDER BY s.at DESC, s.player, s.kind";
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  }
  auto rows = s.query(sql, args);
  if (!rows) return rows.error();
  std::vector<Sanction> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    Sanction x;
    x.Player = r.Int(0);
    x.Handle = handleOrDash(r, 1);
    x.Kind = r.Text(2);
    x.By = r.Int(3);
    x.At = r.Time(4);
    x.Until = r.Time(5);
    x.Reason = r.Text(6);
    out.push_back(std::move(x));
  }
  return out;
}

// A player's sanctions in force at now.
Expected<Sanctions> sanctionsOf(Session& s, std::int64_t player, Time now) {
  auto list = loadSanctions(s, player, {}, 0, now);
  if (!list) return list.error();
  Sanctions out;
  for (auto& x : *list) (x.Kind == ActionMute ? out.Mute : out.Ban) = std::move(x);
  return out;
}

// "(?,?,?,?,?,?,?,?)" once a line, separated by commas.
std::string chatRows(std::size_t n) {
  std::string out;
  out.reserve(n * 18);
  for (std::size_t i = 0; i < n; ++i) out += i ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)";
  return out;
}

// The sizes in which a batch of n lines is inserted, in order: chunks of kChatChunk,
// and what remains in pieces of powers of two, largest first. Every connection keeps
// its statements prepared; a handful of sizes keeps the chat log from filling that
// cache with one statement for every length a batch happens to have.
std::vector<std::size_t> chatChunks(std::size_t n) {
  std::vector<std::size_t> out;
  for (; n >= kChatChunk; n -= kChatChunk) out.push_back(kChatChunk);
  for (std::size_t piece = 256; piece > 0; piece /= 2)
    if (n >= piece) {
      out.push_back(piece);
      n -= piece;
    }
  return out;
}

}  // namespace

// ---- player moderation ----

Expected<Sanctions> MySQLStore::ModeratePlayer(const Context& ctx, const PlayerAction& in) {
  store::PlayerAction a = in;
  const Time now = db_->now();
  if (auto v = ValidatePlayerAction(a, now); !v) return v.error();
  return db_->tx(ctx, [&](Session& s) -> Expected<Sanctions> {
    if (auto p = livePlayer(s, a.Player); !p) return p.error();
    if (a.Action == ActionMute || a.Action == ActionBan) {
      auto put = s.exec(s.dialect().upsert("INSERT INTO player_sanctions (player, kind, by_user, at, ends, reason) "
                                           "VALUES (?, ?, ?, ?, ?, ?)",
                                           "by_user = n.by_user, at = n.at, ends = n.ends, reason = n.reason"),
                        {a.Player, a.Action, a.By, now, a.Until, a.Reason});
      if (!put) return put.error();
    } else if (a.Action == ActionUnmute || a.Action == ActionUnban) {
      const bool mute = a.Action == ActionUnmute;
      auto del = s.exec("DELETE FROM player_sanctions WHERE player = ? AND kind = ? AND (ends IS NULL OR ends > ?)",
                        {a.Player, mute ? ActionMute : ActionBan, now});
      if (!del) return del.error();
      if (del->Affected == 0)
        return ErrInvalid(mute ? "action: the player isn't muted" : "action: the player isn't banned");
    }
    auto hist = s.exec(
        "INSERT INTO player_actions (player, action, by_user, at, ends, reason) VALUES (?, ?, ?, ?, ?, ?)",
        {a.Player, a.Action, a.By, now, a.Until, a.Reason});
    if (!hist) return hist.error();
    return sanctionsOf(s, a.Player, now);
  });
}

Expected<Sanctions> MySQLStore::PlayerSanctions(const Context& ctx, std::int64_t player) {
  return db_->read(ctx, [&](Session& s) -> Expected<Sanctions> {
    auto p = s.one("SELECT id FROM players WHERE id = ?", {player});
    if (!p) return p.error();
    if (!*p) return ErrNoSuchPlayer;
    return sanctionsOf(s, player, db_->now());
  });
}

Expected<std::vector<Sanction>> MySQLStore::Sanctioned(const Context& ctx, std::string_view kind, std::int64_t n) {
  if (!isASCII(kind)) return std::vector<Sanction>{};
  return db_->read(ctx, [&](Session& s) { return loadSanctions(s, 0, kind, n, db_->now()); });
}

Expected<std::vector<PlayerAction>> MySQLStore::PlayerActions(const Context& ctx, const ActionFilter& f) {
  std::string sql =
      "SELECT a.id, a.player, p.handle, a.action, a.by_user, a.at, a.ends, a.reason FROM player_actions a "
      "LEFT JOIN players p ON p.id = a.player";
  std::vector<Arg> args;
  std::vector<std::string_view> where;
  if (f.Player != 0) {
    where.push_back("a.player = ?");
    args.emplace_back(f.Player);
  }
  if (f.Before != 0) {
    where.push_back("a.id < ?");
    args.emplace_back(f.Before);
  }
  for (std::size_t i = 0; i < where.size(); ++i) {
    sql += i ? " AND " : " WHERE ";
    sql += where[i];
  }
  sql += " ORDER BY a.id DESC LIMIT ?";
  args.emplace_back(f.Limit <= 0 ? kDefaultActions : f.Limit);
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<store::PlayerAction>> {
    auto rows = s.query(sql, args);
    if (!rows) return rows.error();
    std::vector<store::PlayerAction> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      store::PlayerAction x;
      x.ID = r.Int(0);
      x.Player = r.Int(1);
      x.Handle = handleOrDash(r, 2);
      x.Action = r.Text(3);
      x.By = r.Int(4);
      x.At = r.Time(5);
      x.Until = r.Time(6);
      x.Reason = r.Text(7);
      out.push_back(std::move(x));
    }
    return out;
  });
}

// ---- chat log ----

Status MySQLStore::AddChat(const Context& ctx, const std::vector<ChatLine>& lines) {
  if (lines.empty()) return {};
  std::vector<ChatLine> clean = lines;
  for (auto& l : clean) CleanChat(l);
  const auto chunks = chatChunks(clean.size());
  return db_->tx(ctx, [&](Session& s) -> Status {
    std::size_t next = 0;
    for (std::size_t n : chunks) {
      std::vector<Arg> args;
      args.reserve(n * 8);
      for (std::size_t i = next; i < next + n; ++i) {
        const auto& l = clean[i];
        for (Arg v : {Arg(l.At), Arg(l.Game), Arg(l.Room), Arg(l.Match), Arg(l.Place), Arg(l.Player), Arg(l.Handle),
                      Arg(l.Text)})
          args.push_back(std::move(v));
      }
      auto ins = s.exec(
          "INSERT INTO chat_log (at, game, room, match_id, place, player, handle, text) VALUES " + chatRows(n), args);
      if (!ins) return ins.error();
      next += n;
    }
    return {};
  });
}

Expected<std::vector<ChatLine>> MySQLStore::ChatLog(const Context& ctx, const ChatFilter& f) {
  const auto handle = Upper(f.Handle);
  const auto game = Upper(f.Game);
  // Ids and handles are ASCII: a filter on anything else matches no line.
  if (!isASCII(handle) || !isASCII(game)) return std::vector<ChatLine>{};
  std::string sql = "SELECT id, at, game, room, match_id, place, player, handle, text FROM chat_log";
  std::vector<Arg> args;
  std::vector<std::string_view> where;
  auto add = [&](std::string_view condition, Arg v) {
    where.push_back(condition);
    args.push_back(std::move(v));
  };
  if (f.Player != 0) add("player = ?", f.Player);
  if (!handle.empty()) add("handle = ?", handle);
  if (!game.empty()) add("game = ?", game);
  if (f.Match != 0) add("match_id = ?", f.Match);
  if (!IsZero(f.Since)) add("at >= ?", f.Since);
  if (!IsZero(f.Until)) add("at < ?", f.Until);
  if (!f.Contains.empty()) add("text LIKE ? ESCAPE '!'", likeContains(f.Contains));
  if (f.Before != 0) add("id < ?", f.Before);
  for (std::size_t i = 0; i < where.size(); ++i) {
    sql += i ? " AND " : " WHERE ";
    sql += where[i];
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(f.Limit <= 0 ? kDefaultChat : std::min(f.Limit, kMaxChat));
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<ChatLine>> {
    auto rows = s.query(sql, args);
    if (!rows) return rows.error();
    std::vector<ChatLine> out;
    out.reserve(rows->size());
    for (const auto& r : *rows)
      out.push_back(ChatLine{r.Int(0), r.Time(1), r.Text(2), r.Text(3), r.Int(4), r.Text(5), r.Int(6), r.Text(7),
                             r.Text(8)});
    return out;
  });
}

PurgeCount MySQLStore::PurgeChat(const Context& ctx, Time cutoff) {
  PurgeCount out;
  const Time before = Stamp(cutoff);
  auto st = db_->read(ctx, [&](Session& s) -> Status {
    // Each statement commits by itself: what a purge cut short did stays done.
    while (true) {
      if (auto e = ctx.err()) return *e;
      auto del = s.exec("DELETE FROM chat_log WHERE at < ? ORDER BY at LIMIT ?", {before, kPurgeBatch});
      if (!del) return del.error();
      out.Count += del->Affected;
      if (del->Affected < kPurgeBatch) return {};
    }
  });
  if (!st) out.Err = st.error();
  return out;
}

}  // namespace velmora::mysqlstore
