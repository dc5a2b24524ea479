// Players, handles and login tokens in MySQL.
//
// Every change of a player first locks the player's row (livePlayer), so changes of one
// player never interleave and a deletion cannot slip between a check and the write that
// relies on it. Two new players, or two players wanting one handle, are settled by the
// unique keys players_wp_user and players_handle: the loser's insert or update fails
// with 1062. EnsurePlayer then tries again whole (its next attempt finds the winner's
// player, or the handle taken and the next candidate free); RenamePlayer answers
// ErrHandleTaken. Reads take no locks.
#include <algorithm>

#include "store/mysqlstore/mysqlstore.h"
#include "store/mysqlstore/steps.h"

namespace velmora::mysqlstore {

using namespace store;

namespace {

// Attempts of EnsurePlayer when a unique key refuses its player.
constexpr int kEnsureAttempts = 3;

}  // namespace

// ---- shared steps ----

Player scanPlayer(const Row& r) {
  store::Player p;
  p.ID = r.Int(0);
  p.WPUser = r.Int(1);
  p.Handle = r.Text(2);
  p.Created = r.Time(3);
  p.Deleted = r.Time(4);
  return p;
}

Expected<Player> onePlayer(Session& s, std::string_view sql, std::initializer_list<Arg> args) {
  auto row = s.one(sql, args);
  if (!row) return row.error();
  if (!*row) return ErrNoSuchPlayer;
  return scanPlayer(**row);
}

// FOR UPDATE locks the player's row until the calling transaction ends, so this only makes sense
// inside db_->tx. A player whose Deleted time is set is reported as ErrNoSuchPlayer, the same as
// an absent id.
Expected<Player> livePlayer(Session& s, std::int64_t id) {
  auto p = onePlayer(s, "SELECT id, wp_user, handle, created, deleted FROM players WHERE id = ? FOR UPDATE", {id});
  if (!p) return p.error();
  if (!IsZero(p->Deleted)) return ErrNoSuchPlayer;
  return p;
}

// Sums the players holding the handle and the holds on it still running at now, so one player plus
// one live hold gives 2, which is not free. A missing row also counts as not free.
Expected<bool> handleFree(Session& s, std::string_view handle, Time now) {
  auto row = s.one(
      "SELECT (SELECT COUNT(*) FROM players WHERE handle = ?) + "
      "(SELECT COUNT(*) FROM held_handles WHERE handle = ? AND held_until > ?)",
      {handle, handle, now});
  if (!row) return row.error();
  return *row && (*row)->Int(0) == 0;
}

// A NULL or empty handle, which is what DeletePlayer leaves behind, is shown as DeletedHandle.
std::string handleOrDash(const Row& r, std::size_t column) {
  if (r.Null(column) || r.Text(column).empty()) return std::string(DeletedHandle);
  return r.Text(column);
}

// Each byte is compared as unsigned char, because a plain char may be signed and bytes of 0x80 and
// above would otherwise pass as negative. Callers use a failure to answer not-found without
// querying.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- players ----

Status MySQLStore::Ping(const Context& ctx) {
  auto lease = db_->pool().acquire(ctx);
  if (!lease) return lease.error();
  return (*lease)->ping(ctx);
}

// Returns the WordPress user's player, creating one with the first free candidate handle if none
// exists. The bool in EnsuredPlayer is true only when this call made the player.
Expected<EnsuredPlayer> MySQLStore::EnsurePlayer(const Context& ctx, std::int64_t wpUser, std::string_view userName) {
  if (wpUser <= 0) return ErrInvalid("WordPress user id");
  // The candidates are computed once, so every attempt tries the same handles in the same order.
  const auto candidates = HandleCandidates(userName);
  for (int attempt = 1;; ++attempt) {
    auto r = db_->tx(ctx, [&](Session& s) -> Expected<EnsuredPlayer> {
      auto found = s.one("SELECT id, wp_user, handle, created, deleted FROM players WHERE wp_user = ?", {wpUser});
      if (!found) return found.error();
      // DeletePlayer sets wp_user to NULL, so a deleted player never matches here and the user
      // gets a fresh player.
      if (*found) return EnsuredPlayer{scanPlayer(**found), false};
      const Time now = db_->now();
      for (const auto& h : candidates) {
        auto free = handleFree(s, h, now);
        if (!free) return free.error();
        if (!*free) continue;
        // handleFree saw no running hold on h, so this removes at most an expired hold row.
        if (auto e = s.exec("DELETE FROM held_handles WHERE handle = ?", {h}); !e) return e.error();
        auto ins = s.exec("INSERT INTO players (wp_user, handle, created) VALUES (?, ?, ?)", {wpUser, h, now});
        if (!ins) return ins.error();
        return EnsuredPlayer{store::Player{ins->InsertID, wpUser, h, now, Time{}}, true};
      }
      // When every candidate is taken the result is ErrHandleTaken. That is not error 1062, so the
      // loop below returns it without retrying.
      return ErrHandleTaken;
    });
    // A unique key refused the player: another call made it, or took the handle, first.
    if (r || !mysqlErr(r.error(), {ErDupEntry})) return r;
    // For example, if attempts 1, 2 and 3 all fail with 1062, kEnsureAttempts is reached and the
    // caller gets ErrHandleTaken.
    if (attempt == kEnsureAttempts) return ErrHandleTaken;
  }
}

Expected<Player> MySQLStore::Player(const Context& ctx, std::int64_t id) {
  // Unlike livePlayer, this returns deleted players too, and it takes no lock.
  return db_->read(ctx, [&](Session& s) { return onePlayer(s, "SELECT id, wp_user, handle, created, deleted FROM players WHERE id = ?", {id}); });
}

Expected<Player> MySQLStore::PlayerByWP(const Context& ctx, std::int64_t wpUser) {
  return db_->read(ctx, [&](Session& s) {
    return onePlayer(s, "SELECT id, wp_user, handle, created, deleted FROM players WHERE wp_user = ?", {wpUser});
  });
}

Expected<Player> MySQLStore::PlayerByHandle(const Context& ctx, std::string_view handle) {
  // Handles are stored in upper case and deleted players hold a NULL handle, so an upper-cased
  // lookup only matches live players.
  auto h = Upper(handle);
  if (!isASCII(h)) return ErrNoSuchPlayer;
  return db_->read(ctx, [&](Session& s) {
    return onePlayer(s, "SELECT id, wp_user, handle, created, deleted FROM players WHERE handle = ?", {h});
  });
}

Expected<Player> MySQLStore::PlayerByToken(const Context& ctx, std::string_view token) {
  auto t = Upper(token);
  if (!isASCII(t)) return ErrBadToken;
  return db_->read(ctx, [&](Session& s) -> Expected<store::Player> {
    auto p = onePlayer(s,
                       "SELECT p.id, p.wp_user, p.handle, p.created, p.deleted "
                       "FROM tokens t JOIN players p ON p.id = t.player WHERE t.token = ?",
                       {t});
    // A missing token and a missing player are both reported as ErrBadToken.
    if (!p) return p.error() == ErrNoSuchPlayer ? ErrBadToken : p.error();
    if (!IsZero(p->Deleted)) return ErrBadToken;
    // Each successful lookup stamps the token's last_used time with the database clock.
    if (auto e = s.exec("UPDATE tokens SET last_used = ? WHERE token = ?", {db_->now(), t}); !e) return e.error();
    return p;
  });
}

Expected<Player> MySQLStore::RenamePlayer(const Context& ctx, std::int64_t id, std::string_view handle) {
  auto h = Upper(handle);
  // Validation runs after Upper, so lower-case input is accepted in its upper-case form.
  if (!IsHandle(h)) return ErrInvalid("handle");
  auto r = db_->tx(ctx, [&](Session& s) -> Expected<store::Player> {
    auto p = livePlayer(s, id);
    if (!p) return p.error();
    // Renaming to the current handle returns early. Otherwise handleFree would count the player
    // itself and answer ErrHandleTaken.
    if (p->Handle == h) return *p;
    auto free = handleFree(s, h, db_->now());
    if (!free) return free.error();
    if (!*free) return ErrHandleTaken;
    if (auto e = s.exec("DELETE FROM held_handles WHERE handle = ?", {h}); !e) return e.error();
    if (auto e = s.exec("UPDATE players SET handle = ? WHERE id = ?", {h, id}); !e) return e.error();
    p->Handle = h;
    return *p;
  });
  // Another transaction may take h between handleFree and the UPDATE. The players_handle key then
  // fails the UPDATE with 1062, which becomes ErrHandleTaken.
  if (!r && mysqlErr(r.error(), {ErDupEntry})) return ErrHandleTaken;
  return r;
}

// Removes the player's dependent rows and holds the old handle for HandleHold. It then blanks the
// handle and wp_user and stamps deleted. The row itself stays, so joins from results still find it
// and show DeletedHandle.
Status MySQLStore::DeletePlayer(const Context& ctx, std::int64_t id) {
  return db_->tx(ctx, [&](Session& s) -> Status {
    auto p = livePlayer(s, id);
    if (!p) return p.error();
    static constexpr std::string_view steps[] = {
        "DELETE FROM tokens WHERE player = ?",
        "DELETE FROM saved WHERE player = ?",
        "DELETE FROM saved_usage WHERE player = ?",
        "DELETE FROM testers WHERE player = ?",
        "DELETE FROM player_sanctions WHERE player = ?",
        "DELETE FROM awards WHERE player = ?",
        // A relay game has no server to tell: its records go. Every other game's
        // server is told through Forgets until it confirms.
        "DELETE sp FROM server_players sp JOIN games g ON g.id = sp.game WHERE sp.player = ? AND g.mode = 'relay'",
        "UPDATE server_players SET forget = TRUE WHERE player = ?",
    };
    for (auto sql : steps)
      if (auto e = s.exec(sql, {id}); !e) return e.error();
    const Time now = db_->now();
    // If the handle is already held, the upsert moves its held_until to now plus HandleHold.
    auto held = s.exec(s.dialect().upsert("INSERT INTO held_handles (handle, held_until) VALUES (?, ?)",
                                          "held_until = n.held_until"),
                       {p->Handle, now + HandleHold});
    if (!held) return held.error();
    // Setting handle to NULL releases the players_handle key while held_handles keeps the handle
    // out of reach. Setting wp_user to NULL lets EnsurePlayer create a new player for the same
    // user.
    if (auto e = s.exec("UPDATE players SET handle = NULL, wp_user = NULL, deleted = ? WHERE id = ?", {now, id}); !e)
      return e.error();
    return {};
  });
}

// ---- tokens ----

Expected<Token> MySQLStore::IssueToken(const Context& ctx, std::int64_t player, std::string_view label) {
  auto clean = CleanLabel(label);
  if (!clean) return clean.error();
  return db_->tx(ctx, [&](Session& s) -> Expected<store::Token> {
    // Locking the player's row serializes concurrent IssueToken calls for one player, so two of
    // them cannot both pass the MaxTokens count.
    if (auto p = livePlayer(s, player); !p) return p.error();
    auto held = s.one("SELECT COUNT(*) FROM tokens WHERE player = ?", {player});
    if (!held) return held.error();
    if (*held && (*held)->Int(0) >= MaxTokens) return ErrTooMany;
    store::Token t;
    t.Player = player;
    t.Label = *clean;
    t.Created = db_->now();
    // A new token is drawn until one matches no existing row. A missing count row counts as
    // unused.
    while (true) {
      t.Token = NewToken();
      auto used = s.one("SELECT COUNT(*) FROM tokens WHERE token = ?", {t.Token});
      if (!used) return used.error();
      if (!*used || (*used)->Int(0) == 0) break;
    }
    auto ins = s.exec("INSERT INTO tokens (token, player, label, created) VALUES (?, ?, ?, ?)",
                      {t.Token, player, t.Label, t.Created});
    if (!ins) return ins.error();
    return t;
  });
}

// A deleted player answers ErrNoSuchPlayer. Ordering by created and then token keeps tokens made
// at the same time in a stable order.
Expected<std::vector<Token>> MySQLStore::Tokens(const Context& ctx, std::int64_t player) {
  return db_->read(ctx, [&](Session& s) -> Expected<std::vector<store::Token>> {
    auto p = onePlayer(s, "SELECT id, wp_user, handle, created, deleted FROM players WHERE id = ?", {player});
    if (!p) return p.error();
    if (!IsZero(p->Deleted)) return ErrNoSuchPlayer;
    auto rows = s.query("SELECT token, label, created, last_used FROM tokens WHERE player = ? ORDER BY created, token",
                        {player});
    if (!rows) return rows.error();
    std::vector<store::Token> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(store::Token{r.Text(0), player, r.Text(1), r.Time(2), r.Time(3)});
    return out;
  });
}

Status MySQLStore::RevokeToken(const Context& ctx, std::int64_t player, std::string_view token) {
  auto t = Upper(token);
  if (!isASCII(t)) return ErrNoSuchToken;
  return db_->read(ctx, [&](Session& s) -> Status {
    // The player condition means another player's token is left alone and answers ErrNoSuchToken,
    // the same as an unknown token.
    auto e = s.exec("DELETE FROM tokens WHERE token = ? AND player = ?", {t, player});
    if (!e) return e.error();
    if (e->Affected == 0) return ErrNoSuchToken;
    return {};
  });
}

}  // namespace velmora::mysqlstore
