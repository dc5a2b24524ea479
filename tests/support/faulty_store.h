// A Store that passes every operation to another one, except when a test makes it fail:
// the hook sees the name of each operation before it runs (for example "ReserveIDs")
// and may answer an error in its place, or do something first (a ban that races a
// login). The after-hook sees the writes of matches (CreateTurnMatch, AddMove,
// SaveTurnMatch, RecordResult) once the store behind has taken them, and may answer an
// error all the same: the database committed, the answer was lost. Only the real
// boundary is faked; the store behind it is the in-memory one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "store/store.h"

namespace velmora::store {

// Every override first calls before with its own method name as the operation string. If the hook
// answers an error, the override returns it without touching the store behind. Otherwise it
// forwards the same arguments and returns the inner answer unchanged. With no hooks set, it
// behaves exactly like the inner store.
class FaultyStore : public Store {
 public:
  using Hook = std::function<std::optional<Error>(std::string_view op)>;

  // The inner store is never checked for null; every forwarded call and inner() dereference it.
  explicit FaultyStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}

  // Replaces the hook (thread-safe); an empty hook passes everything.
  void setHook(Hook h) {
    std::lock_guard lk(mu_);
    // The hook lives behind a shared_ptr so before can copy the pointer under the lock and call it
    // with the lock released. A hook may therefore call setHook, setAfterHook or this store itself
    // without deadlocking, and one replaced mid-call stays alive until that call returns.
    hook_ = std::make_shared<Hook>(std::move(h));
  }
  // Replaces the after-hook (thread-safe); an empty one passes every answer.
  void setAfterHook(Hook h) {
    std::lock_guard lk(mu_);
    // Swapping the after-hook affects only later commits; a commit already inside afterCommit
    // keeps the copy it took.
    after_ = std::make_shared<Hook>(std::move(h));
  }
  // Calls made through inner() skip both hooks, so a test can seed or inspect data while faults
  // are armed.
  Store& inner() { return *inner_; }

  Status Ping(const Context& ctx) override {
    // The hook string is the method name verbatim, so a hook matching "Ping" fails health checks
    // while every other operation still passes.
    if (auto e = before("Ping")) return *e;
    return inner_->Ping(ctx);
  }
  Expected<EnsuredPlayer> EnsurePlayer(const Context& ctx, std::int64_t wpUser, std::string_view userName) override {
    if (auto e = before("EnsurePlayer")) return *e;
    return inner_->EnsurePlayer(ctx, wpUser, userName);
  }
  Expected<store::Player> Player(const Context& ctx, std::int64_t id) override {
    // Each player lookup has its own name (Player, PlayerByWP, PlayerByHandle, PlayerByToken), so
    // a test can fail one way of finding a player and leave the others working.
    if (auto e = before("Player")) return *e;
    return inner_->Player(ctx, id);
  }
  Expected<store::Player> PlayerByWP(const Context& ctx, std::int64_t wpUser) override {
    if (auto e = before("PlayerByWP")) return *e;
    return inner_->PlayerByWP(ctx, wpUser);
  }
  Expected<store::Player> PlayerByHandle(const Context& ctx, std::string_view handle) override {
    if (auto e = before("PlayerByHandle")) return *e;
    return inner_->PlayerByHandle(ctx, handle);
  }
  Expected<store::Player> PlayerByToken(const Context& ctx, std::string_view token) override {
    if (auto e = before("PlayerByToken")) return *e;
    return inner_->PlayerByToken(ctx, token);
  }
  // RenamePlayer and DeletePlayer are writes but get only the before-hook; an injected error means
  // the inner store never saw the change.
  Expected<store::Player> RenamePlayer(const Context& ctx, std::int64_t id, std::string_view handle) override {
    if (auto e = before("RenamePlayer")) return *e;
    return inner_->RenamePlayer(ctx, id, handle);
  }
  Status DeletePlayer(const Context& ctx, std::int64_t id) override {
    if (auto e = before("DeletePlayer")) return *e;
    return inner_->DeletePlayer(ctx, id);
  }
  // IssueToken, Tokens and RevokeToken likewise fail before reaching the store, leaving its token
  // data as it was.
  Expected<store::Token> IssueToken(const Context& ctx, std::int64_t player, std::string_view label) override {
    if (auto e = before("IssueToken")) return *e;
    return inner_->IssueToken(ctx, player, label);
  }
  Expected<std::vector<store::Token>> Tokens(const Context& ctx, std::int64_t player) override {
    if (auto e = before("Tokens")) return *e;
    return inner_->Tokens(ctx, player);
  }
  Status RevokeToken(const Context& ctx, std::int64_t player, std::string_view token) override {
    if (auto e = before("RevokeToken")) return *e;
    return inner_->RevokeToken(ctx, player, token);
  }
  Expected<store::Game> Game(const Context& ctx, std::string_view id) override {
    if (auto e = before("Game")) return *e;
    return inner_->Game(ctx, id);
  }
  Expected<std::vector<store::Game>> Games(const Context& ctx, const GameFilter& f) override {
    if (auto e = before("Games")) return *e;
    return inner_->Games(ctx, f);
  }
  Expected<store::Game> CreateGame(const Context& ctx, const store::Game& g) override {
    // A failure from the hook here means no game reaches the inner store; game writes have no
    // after-hook to fake a lost answer.
    if (auto e = before("CreateGame")) return *e;
    return inner_->CreateGame(ctx, g);
  }
  Expected<store::Game> UpdateGame(const Context& ctx, const store::Game& g) override {
    if (auto e = before("UpdateGame")) return *e;
    return inner_->UpdateGame(ctx, g);
  }
  Status SetTesters(const Context& ctx, std::string_view game, const std::vector<std::int64_t>& players) override {
    if (auto e = before("SetTesters")) return *e;
    return inner_->SetTesters(ctx, game, players);
  }
  Status DeleteGame(const Context& ctx, std::string_view game) override {
    if (auto e = before("DeleteGame")) return *e;
    return inner_->DeleteGame(ctx, game);
  }
  Status RestoreGame(const Context& ctx, std::string_view game) override {
    if (auto e = before("RestoreGame")) return *e;
    return inner_->RestoreGame(ctx, game);
  }
  Expected<store::Game> Moderate(const Context& ctx, const store::Action& a) override {
    if (auto e = before("Moderate")) return *e;
    return inner_->Moderate(ctx, a);
  }
  Expected<std::vector<store::Action>> History(const Context& ctx, std::string_view game) override {
    if (auto e = before("History")) return *e;
    return inner_->History(ctx, game);
  }
  PurgeCount PurgeGames(const Context& ctx, Time cutoff) override {
    // PurgeGames answers a PurgeCount instead of a Status, so an injected error is wrapped with a
    // count of 0, reporting that nothing was purged. PurgeMoves, PurgeParties and PurgeChat use
    // the same shape.
    if (auto e = before("PurgeGames")) return PurgeCount{0, *e};
    return inner_->PurgeGames(ctx, cutoff);
  }
  Expected<std::int64_t> ReserveIDs(const Context& ctx, std::int64_t n) override {
    // An error here means the inner store never handles the reservation, so nothing is reserved.
    if (auto e = before("ReserveIDs")) return *e;
    return inner_->ReserveIDs(ctx, n);
  }
  Status CreateTurnMatch(const Context& ctx, const store::TurnMatch& m) override {
    if (auto e = before("CreateTurnMatch")) return *e;
    // The before-hook runs first. The after-hook is asked only if the inner create then succeeds,
    // and its error replaces the success while the match stays stored in the inner store.
    return afterCommit("CreateTurnMatch", inner_->CreateTurnMatch(ctx, m));
  }
  Expected<store::TurnMatch> TurnMatch(const Context& ctx, std::int64_t id) override {
    if (auto e = before("TurnMatch")) return *e;
    return inner_->TurnMatch(ctx, id);
  }
  Expected<std::vector<store::Move>> Moves(const Context& ctx, std::int64_t id) override {
    if (auto e = before("Moves")) return *e;
    return inner_->Moves(ctx, id);
  }
  Status AddMove(const Context& ctx, const store::TurnMatch& m, const store::Move& mv) override {
    if (auto e = before("AddMove")) return *e;
    // A faked failure here lets a test check what a caller does when a move was saved but reported
    // as failed.
    return afterCommit("AddMove", inner_->AddMove(ctx, m, mv));
  }
  Status SaveTurnMatch(const Context& ctx, const store::TurnMatch& m, const std::optional<store::Result>& result) override {
    if (auto e = before("SaveTurnMatch")) return *e;
    // Both the match and the optional result reach the inner store before the after-hook can turn
    // the answer into an error.
    return afterCommit("SaveTurnMatch", inner_->SaveTurnMatch(ctx, m, result));
  }
  Expected<std::vector<store::TurnMatch>> PlayerMatches(const Context& ctx, std::int64_t player, const MatchFilter& f) override {
    if (auto e = before("PlayerMatches")) return *e;
    return inner_->PlayerMatches(ctx, player, f);
  }
  Expected<std::vector<DueMatch>> DueMatches(const Context& ctx, Time now) override {
    if (auto e = before("DueMatches")) return *e;
    return inner_->DueMatches(ctx, now);
  }
  Expected<std::vector<Forfeit>> ForfeitsDue(const Context& ctx) override {
    if (auto e = before("ForfeitsDue")) return *e;
    return inner_->ForfeitsDue(ctx);
  }
  PurgeCount PurgeMoves(const Context& ctx, Time cutoff) override {
    // Same wrapping as PurgeGames: on an injected error the count is 0 and the inner purge does
    // not run.
    if (auto e = before("PurgeMoves")) return PurgeCount{0, *e};
    return inner_->PurgeMoves(ctx, cutoff);
  }
  Status CreateParty(const Context& ctx, const store::PartyInstance& p) override {
    if (auto e = before("CreateParty")) return *e;
    // Party writes, CloseParty included despite its optional result, pass through with the
    // before-hook only.
    return inner_->CreateParty(ctx, p);
  }
  Expected<store::PartyInstance> PartyInstance(const Context& ctx, std::int64_t id) override {
    if (auto e = before("PartyInstance")) return *e;
    return inner_->PartyInstance(ctx, id);
  }
  Status VisitParty(const Context& ctx, std::int64_t id, std::int64_t player, Time at) override {
    if (auto e = before("VisitParty")) return *e;
    return inner_->VisitParty(ctx, id, player, at);
  }
  Expected<bool> QuitParty(const Context& ctx, std::int64_t id, std::int64_t player, Time at) override {
    if (auto e = before("QuitParty")) return *e;
    return inner_->QuitParty(ctx, id, player, at);
  }
  Status CloseParty(const Context& ctx, std::int64_t id, Time at, std::string_view reason, const std::optional<store::Result>& result) override {
    if (auto e = before("CloseParty")) return *e;
    return inner_->CloseParty(ctx, id, at, reason, result);
  }
  Expected<std::vector<store::PartyInstance>> PlayerParties(const Context& ctx, std::int64_t player, std::string_view game, std::int64_t n) override {
    if (auto e = before("PlayerParties")) return *e;
    return inner_->PlayerParties(ctx, player, game, n);
  }
  Expected<std::vector<DueMatch>> PartiesDue(const Context& ctx, Time cutoff, const std::vector<std::string>& games) override {
    if (auto e = before("PartiesDue")) return *e;
    return inner_->PartiesDue(ctx, cutoff, games);
  }
  PurgeCount PurgeParties(const Context& ctx, Time cutoff) override {
    if (auto e = before("PurgeParties")) return PurgeCount{0, *e};
    return inner_->PurgeParties(ctx, cutoff);
  }
  Status RecordResult(const Context& ctx, const store::Result& r) override {
    if (auto e = before("RecordResult")) return *e;
    // RecordResult is the last of the four writes routed through afterCommit; every other write
    // answers from the before-hook or from the inner store.
    return afterCommit("RecordResult", inner_->RecordResult(ctx, r));
  }
  Expected<std::vector<store::Result>> Results(const Context& ctx, const ResultFilter& f) override {
    if (auto e = before("Results")) return *e;
    return inner_->Results(ctx, f);
  }
  Expected<Entry> SubmitScore(const Context& ctx, std::string_view game, std::string_view board, std::int64_t player, std::int64_t value, std::string_view submitter) override {
    // Score submissions carry no after-hook, so a test can fail a submission only before it is
    // stored.
    if (auto e = before("SubmitScore")) return *e;
    return inner_->SubmitScore(ctx, game, board, player, value, submitter);
  }
  Expected<std::vector<Entry>> Top(const Context& ctx, std::string_view game, std::string_view board, std::int64_t n) override {
    if (auto e = before("Top")) return *e;
    return inner_->Top(ctx, game, board, n);
  }
  Expected<std::vector<Entry>> Around(const Context& ctx, std::string_view game, std::string_view board, std::int64_t player, std::int64_t n) override {
    if (auto e = before("Around")) return *e;
    return inner_->Around(ctx, game, board, player, n);
  }
  Status ClearBoard(const Context& ctx, std::string_view game, std::string_view board) override {
    if (auto e = before("ClearBoard")) return *e;
    return inner_->ClearBoard(ctx, game, board);
  }
  Expected<std::vector<PlayerScore>> PlayerScores(const Context& ctx, std::int64_t player) override {
    if (auto e = before("PlayerScores")) return *e;
    return inner_->PlayerScores(ctx, player);
  }
  Status PutValue(const Context& ctx, std::string_view game, std::int64_t player, std::string_view key, std::string_view value, std::int64_t maxLen) override {
    if (auto e = before("PutValue")) return *e;
    // maxLen is forwarded untouched; any length check is left to the inner store.
    return inner_->PutValue(ctx, game, player, key, value, maxLen);
  }
  Expected<std::string> GetValue(const Context& ctx, std::string_view game, std::int64_t player, std::string_view key) override {
    if (auto e = before("GetValue")) return *e;
    return inner_->GetValue(ctx, game, player, key);
  }
  Expected<std::string> IssueServerKey(const Context& ctx, std::string_view game) override {
    if (auto e = before("IssueServerKey")) return *e;
    // The hook sees only the operation name, not the game or key, so a fault injected for a
    // server-key operation hits every game alike.
    return inner_->IssueServerKey(ctx, game);
  }
  Status RevokeServerKey(const Context& ctx, std::string_view game) override {
    if (auto e = before("RevokeServerKey")) return *e;
    return inner_->RevokeServerKey(ctx, game);
  }
  Status CheckServerKey(const Context& ctx, std::string_view game, std::string_view key) override {
    if (auto e = before("CheckServerKey")) return *e;
    return inner_->CheckServerKey(ctx, game, key);
  }
  Status NotePlayer(const Context& ctx, std::string_view game, std::int64_t player) override {
    if (auto e = before("NotePlayer")) return *e;
    return inner_->NotePlayer(ctx, game, player);
  }
  Expected<std::vector<std::int64_t>> Forgets(const Context& ctx, std::string_view game, std::int64_t n) override {
    if (auto e = before("Forgets")) return *e;
    return inner_->Forgets(ctx, game, n);
  }
  Status Forgot(const Context& ctx, std::string_view game, std::int64_t player) override {
    if (auto e = before("Forgot")) return *e;
    return inner_->Forgot(ctx, game, player);
  }
  Expected<bool> Award(const Context& ctx, const store::Achievement& a, std::int64_t player) override {
    if (auto e = before("Award")) return *e;
    // Award's bool answer comes from the inner store; an injected error replaces the whole
    // Expected.
    return inner_->Award(ctx, a, player);
  }
  Expected<std::vector<store::Achievement>> Achievements(const Context& ctx, std::string_view game) override {
    if (auto e = before("Achievements")) return *e;
    return inner_->Achievements(ctx, game);
  }
  Expected<std::vector<store::Award>> RecentAwards(const Context& ctx, std::string_view game, std::int64_t n) override {
    if (auto e = before("RecentAwards")) return *e;
    return inner_->RecentAwards(ctx, game, n);
  }
  Expected<std::vector<store::Award>> PlayerAwards(const Context& ctx, std::int64_t player, std::string_view game) override {
    if (auto e = before("PlayerAwards")) return *e;
    return inner_->PlayerAwards(ctx, player, game);
  }
  Status DeleteAchievement(const Context& ctx, std::string_view game, std::string_view id) override {
    if (auto e = before("DeleteAchievement")) return *e;
    return inner_->DeleteAchievement(ctx, game, id);
  }
  Status SetPage(const Context& ctx, std::string_view game, std::string_view text) override {
    if (auto e = before("SetPage")) return *e;
    return inner_->SetPage(ctx, game, text);
  }
  Expected<GamePage> Page(const Context& ctx, std::string_view game) override {
    if (auto e = before("Page")) return *e;
    return inner_->Page(ctx, game);
  }
  Expected<Sanctions> ModeratePlayer(const Context& ctx, const store::PlayerAction& a) override {
    // The hook runs on the caller's thread just before the inner call, so work it does first, such
    // as changing the inner store, is visible to the moderation that follows.
    if (auto e = before("ModeratePlayer")) return *e;
    return inner_->ModeratePlayer(ctx, a);
  }
  Expected<Sanctions> PlayerSanctions(const Context& ctx, std::int64_t player) override {
    if (auto e = before("PlayerSanctions")) return *e;
    return inner_->PlayerSanctions(ctx, player);
  }
  Expected<std::vector<Sanction>> Sanctioned(const Context& ctx, std::string_view kind, std::int64_t n) override {
    if (auto e = before("Sanctioned")) return *e;
    return inner_->Sanctioned(ctx, kind, n);
  }
  Expected<std::vector<store::PlayerAction>> PlayerActions(const Context& ctx, const ActionFilter& f) override {
    if (auto e = before("PlayerActions")) return *e;
    return inner_->PlayerActions(ctx, f);
  }
  Status AddChat(const Context& ctx, const std::vector<ChatLine>& lines) override {
    // AddChat forwards the whole batch or none of it: an injected error stops every line.
    if (auto e = before("AddChat")) return *e;
    return inner_->AddChat(ctx, lines);
  }
  Expected<std::vector<ChatLine>> ChatLog(const Context& ctx, const ChatFilter& f) override {
    if (auto e = before("ChatLog")) return *e;
    return inner_->ChatLog(ctx, f);
  }
  PurgeCount PurgeChat(const Context& ctx, Time cutoff) override {
    // Same zero-count wrapping as the other purges.
    if (auto e = before("PurgeChat")) return PurgeCount{0, *e};
    return inner_->PurgeChat(ctx, cutoff);
  }

 private:
  // Copies the hook pointer under the lock and calls it outside. Both a hook never set (null
  // pointer) and one set to an empty function count as passing.
  std::optional<Error> before(std::string_view op) {
    std::shared_ptr<Hook> h;
    {
      std::lock_guard lk(mu_);
      h = hook_;
    }
    if (!h || !*h) return std::nullopt;
    return (*h)(op);
  }

  Status afterCommit(std::string_view op, Status st) {
    // A status that tests false is returned as it is, without asking the after-hook, so the hook
    // is consulted only for statuses that test true.
    if (!st) return st;
    std::shared_ptr<Hook> h;
    {
      std::lock_guard lk(mu_);
      h = after_;
    }
    if (!h || !*h) return st;
    // An error from the hook replaces the inner status; nullopt keeps it.
    if (auto e = (*h)(op)) return *e;
    return st;
  }

  // Shared ownership lets the test keep its own handle on the inner store.
  std::shared_ptr<Store> inner_;
  // The mutex guards only the two hook pointers; it does not serialise calls into the inner store.
  std::mutex mu_;
  std::shared_ptr<Hook> hook_;
  std::shared_ptr<Hook> after_;
};

}  // namespace velmora::store
