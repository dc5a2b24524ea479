// memstore: the whole Store contract kept in process memory, for development mode.
//
// Nothing survives the process and nothing needs a database. Every operation takes the
// store's one lock on entry and releases it on every way out, so operations are atomic
// and totally ordered; none waits for anything outside while holding it, and none calls
// another public operation (they share internal steps instead), so the lock is never
// taken twice by one caller. The store is cheap enough for the hub to call inline.
//
// Records go in and out as copies: what a caller passes is copied before it is kept,
// and every record handed out is a fresh value with its own lists, so a caller and the
// store never share a list.
//
// With Dev on, the store adds what a developer needs to play at once:
//  - any valid game id that is not registered reads as a public live relay game of 2
//    to 8 players (not stored);
//  - a login value that is no token but has the form of a handle logs in the player of
//    that handle, making the player when the handle is free;
//  - a registered game without a server key accepts any non-empty key.
//
// Memory stays bounded over a long run: only the newest 1000 results and the newest
// 10 000 chat lines are kept.
#pragma once

#include <cstddef>
#include <memory>

#include "store/store.h"

namespace velmora::memstore {

// Results kept; older ones drop out of Results (wins records stay).
inline constexpr std::size_t MaxResults = 1000;
// Chat lines kept; older ones drop out of ChatLog.
inline constexpr std::size_t MaxChatLines = 10'000;

struct Options {
  // Development behaviours on (any game id, the token is the handle, keyless servers).
  bool Dev = false;
  // The clock for every time the store sets; the system clock when empty.
  store::Clock Now{};
};

class MemStore final : public store::Store {
 public:
  explicit MemStore(Options opts = {});
  ~MemStore() override;

  // Registers a game given on the command line: an empty Visibility becomes "public",
  // then NormalizeGame runs (its error is returned), Created and Updated become now, and
  // the game is stored under its id, replacing any game of that id (with its history,
  // key and server players). Owner, testers and overrides are kept as given.
  store::Expected<store::Game> AddGame(const store::Context& ctx, const store::Game& g);

  // ---- Players, tokens and games ----
  store::Status Ping(const store::Context& ctx) override;
  store::Expected<store::EnsuredPlayer> EnsurePlayer(const store::Context& ctx, std::int64_t wpUser,
                                                     std::string_view userName) override;
  store::Expected<store::Player> Player(const store::Context& ctx, std::int64_t id) override;
  store::Expected<store::Player> PlayerByWP(const store::Context& ctx, std::int64_t wpUser) override;
  store::Expected<store::Player> PlayerByHandle(const store::Context& ctx, std::string_view handle) override;
  store::Expected<store::Player> PlayerByToken(const store::Context& ctx, std::string_view token) override;
  store::Expected<store::Player> RenamePlayer(const store::Context& ctx, std::int64_t id,
                                              std::string_view handle) override;
  store::Status DeletePlayer(const store::Context& ctx, std::int64_t id) override;
  store::Expected<store::Token> IssueToken(const store::Context& ctx, std::int64_t player,
                                           std::string_view label) override;
  store::Expected<std::vector<store::Token>> Tokens(const store::Context& ctx, std::int64_t player) override;
  store::Status RevokeToken(const store::Context& ctx, std::int64_t player, std::string_view token) override;
  store::Expected<store::Game> Game(const store::Context& ctx, std::string_view id) override;
  store::Expected<std::vector<store::Game>> Games(const store::Context& ctx, const store::GameFilter& f) override;
  store::Expected<store::Game> CreateGame(const store::Context& ctx, const store::Game& g) override;
  store::Expected<store::Game> UpdateGame(const store::Context& ctx, const store::Game& g) override;
  store::Status SetTesters(const store::Context& ctx, std::string_view game,
                           const std::vector<std::int64_t>& players) override;
  store::Status DeleteGame(const store::Context& ctx, std::string_view game) override;
  store::Status RestoreGame(const store::Context& ctx, std::string_view game) override;
  store::Expected<store::Game> Moderate(const store::Context& ctx, const store::Action& a) override;
  store::Expected<std::vector<store::Action>> History(const store::Context& ctx, std::string_view game) override;
  store::PurgeCount PurgeGames(const store::Context& ctx, store::Time cutoff) override;

  // ---- Matches, parties, results and leaderboards ----
  store::Expected<std::int64_t> ReserveIDs(const store::Context& ctx, std::int64_t n) override;
  store::Status CreateTurnMatch(const store::Context& ctx, const store::TurnMatch& m) override;
  store::Expected<store::TurnMatch> TurnMatch(const store::Context& ctx, std::int64_t id) override;
  store::Expected<std::vector<store::Move>> Moves(const store::Context& ctx, std::int64_t id) override;
  store::Status AddMove(const store::Context& ctx, const store::TurnMatch& m, const store::Move& mv) override;
  store::Status SaveTurnMatch(const store::Context& ctx, const store::TurnMatch& m,
                              const std::optional<store::Result>& result) override;
  store::Expected<std::vector<store::TurnMatch>> PlayerMatches(const store::Context& ctx, std::int64_t player,
                                                               const store::MatchFilter& f) override;
  store::Expected<std::vector<store::DueMatch>> DueMatches(const store::Context& ctx, store::Time now) override;
  store::Expected<std::vector<store::Forfeit>> ForfeitsDue(const store::Context& ctx) override;
  store::PurgeCount PurgeMoves(const store::Context& ctx, store::Time cutoff) override;
  store::Status CreateParty(const store::Context& ctx, const store::PartyInstance& p) override;
  store::Expected<store::PartyInstance> PartyInstance(const store::Context& ctx, std::int64_t id) override;
  store::Status VisitParty(const store::Context& ctx, std::int64_t id, std::int64_t player,
                           store::Time at) override;
  store::Expected<bool> QuitParty(const store::Context& ctx, std::int64_t id, std::int64_t player,
                                  store::Time at) override;
  store::Status CloseParty(const store::Context& ctx, std::int64_t id, store::Time at, std::string_view reason,
                           const std::optional<store::Result>& result) override;
  store::Expected<std::vector<store::PartyInstance>> PlayerParties(const store::Context& ctx, std::int64_t player,
                                                                   std::string_view game, std::int64_t n) override;
  store::Expected<std::vector<store::DueMatch>> PartiesDue(const store::Context& ctx, store::Time cutoff,
                                                           const std::vector<std::string>& games) override;
  store::PurgeCount PurgeParties(const store::Context& ctx, store::Time cutoff) override;
  store::Status RecordResult(const store::Context& ctx, const store::Result& r) override;
  store::Expected<std::vector<store::Result>> Results(const store::Context& ctx,
                                                      const store::ResultFilter& f) override;
  store::Expected<store::Entry> SubmitScore(const store::Context& ctx, std::string_view game,
                                            std::string_view board, std::int64_t player, std::int64_t value,
                                            std::string_view submitter) override;
  store::Expected<std::vector<store::Entry>> Top(const store::Context& ctx, std::string_view game,
                                                 std::string_view board, std::int64_t n) override;
  store::Expected<std::vector<store::Entry>> Around(const store::Context& ctx, std::string_view game,
                                                    std::string_view board, std::int64_t player,
                                                    std::int64_t n) override;
  store::Status ClearBoard(const store::Context& ctx, std::string_view game, std::string_view board) override;
  store::Expected<std::vector<store::PlayerScore>> PlayerScores(const store::Context& ctx,
                                                                std::int64_t player) override;

  // ---- Saved data, game servers, achievements, moderation and chat log ----
  store::Status PutValue(const store::Context& ctx, std::string_view game, std::int64_t player,
                         std::string_view key, std::string_view value, std::int64_t maxLen) override;
  store::Expected<std::string> GetValue(const store::Context& ctx, std::string_view game, std::int64_t player,
                                        std::string_view key) override;
  store::Expected<std::string> IssueServerKey(const store::Context& ctx, std::string_view game) override;
  store::Status RevokeServerKey(const store::Context& ctx, std::string_view game) override;
  store::Status CheckServerKey(const store::Context& ctx, std::string_view game, std::string_view key) override;
  store::Status NotePlayer(const store::Context& ctx, std::string_view game, std::int64_t player) override;
  store::Expected<std::vector<std::int64_t>> Forgets(const store::Context& ctx, std::string_view game,
                                                     std::int64_t n) override;
  store::Status Forgot(const store::Context& ctx, std::string_view game, std::int64_t player) override;
  store::Expected<bool> Award(const store::Context& ctx, const store::Achievement& a, std::int64_t player) override;
  store::Expected<std::vector<store::Achievement>> Achievements(const store::Context& ctx,
                                                                std::string_view game) override;
  store::Expected<std::vector<store::Award>> RecentAwards(const store::Context& ctx, std::string_view game,
                                                          std::int64_t n) override;
  store::Expected<std::vector<store::Award>> PlayerAwards(const store::Context& ctx, std::int64_t player,
                                                          std::string_view game) override;
  store::Status DeleteAchievement(const store::Context& ctx, std::string_view game, std::string_view id) override;
  store::Status SetPage(const store::Context& ctx, std::string_view game, std::string_view text) override;
  store::Expected<store::GamePage> Page(const store::Context& ctx, std::string_view game) override;
  store::Expected<store::Sanctions> ModeratePlayer(const store::Context& ctx, const store::PlayerAction& a) override;
  store::Expected<store::Sanctions> PlayerSanctions(const store::Context& ctx, std::int64_t player) override;
  store::Expected<std::vector<store::Sanction>> Sanctioned(const store::Context& ctx, std::string_view kind,
                                                           std::int64_t n) override;
  store::Expected<std::vector<store::PlayerAction>> PlayerActions(const store::Context& ctx,
                                                                  const store::ActionFilter& f) override;
  store::Status AddChat(const store::Context& ctx, const std::vector<store::ChatLine>& lines) override;
  store::Expected<std::vector<store::ChatLine>> ChatLog(const store::Context& ctx,
                                                        const store::ChatFilter& f) override;
  store::PurgeCount PurgeChat(const store::Context& ctx, store::Time cutoff) override;

  // The state behind the lock; defined in state.h, private to this component.
  struct State;

 private:
  std::unique_ptr<State> st_;
};

// A new, empty store: every counter at 1, the clock and development mode as asked.
std::unique_ptr<MemStore> New(Options opts = {});

}  // namespace velmora::memstore
