// Every store operation passed on and measured (see measured_store.h). The operations
// are listed once, below; the enumeration of their figures and the forwarding methods
// are both made from that list, so a new operation of the contract is one more line.
#include "cmd/measured_store.h"

#include <array>
#include <chrono>
#include <optional>

#include "metrics/metrics.h"

namespace velmora::cmd {

namespace {

using namespace velmora::store;

// X(result, operation, (parameters), (arguments)) for every operation of store::Store.
#define VELMORA_STORE_OPS(X) \
  X(Status, Ping, (const Context& ctx), (ctx)) \
  X(Expected<EnsuredPlayer>, EnsurePlayer, (const Context& ctx, std::int64_t wpUser, std::string_view userName), (ctx, wpUser, userName)) \
  X(Expected<store::Player>, Player, (const Context& ctx, std::int64_t id), (ctx, id)) \
  X(Expected<store::Player>, PlayerByWP, (const Context& ctx, std::int64_t wpUser), (ctx, wpUser)) \
  X(Expected<store::Player>, PlayerByHandle, (const Context& ctx, std::string_view handle), (ctx, handle)) \
  X(Expected<store::Player>, PlayerByToken, (const Context& ctx, std::string_view token), (ctx, token)) \
  X(Expected<store::Player>, RenamePlayer, (const Context& ctx, std::int64_t id, std::string_view handle), (ctx, id, handle)) \
  X(Status, DeletePlayer, (const Context& ctx, std::int64_t id), (ctx, id)) \
  X(Expected<store::Token>, IssueToken, (const Context& ctx, std::int64_t player, std::string_view label), (ctx, player, label)) \
  X(Expected<std::vector<store::Token>>, Tokens, (const Context& ctx, std::int64_t player), (ctx, player)) \
  X(Status, RevokeToken, (const Context& ctx, std::int64_t player, std::string_view token), (ctx, player, token)) \
  X(Expected<store::Game>, Game, (const Context& ctx, std::string_view id), (ctx, id)) \
  X(Expected<std::vector<store::Game>>, Games, (const Context& ctx, const GameFilter& f), (ctx, f)) \
  X(Expected<store::Game>, CreateGame, (const Context& ctx, const store::Game& g), (ctx, g)) \
  X(Expected<store::Game>, UpdateGame, (const Context& ctx, const store::Game& g), (ctx, g)) \
  X(Status, SetTesters, (const Context& ctx, std::string_view game, const std::vector<std::int64_t>& players), (ctx, game, players)) \
  X(Status, DeleteGame, (const Context& ctx, std::string_view game), (ctx, game)) \
  X(Status, RestoreGame, (const Context& ctx, std::string_view game), (ctx, game)) \
  X(Expected<store::Game>, Moderate, (const Context& ctx, const store::Action& a), (ctx, a)) \
  X(Expected<std::vector<store::Action>>, History, (const Context& ctx, std::string_view game), (ctx, game)) \
  X(PurgeCount, PurgeGames, (const Context& ctx, Time cutoff), (ctx, cutoff)) \
  X(Expected<std::int64_t>, ReserveIDs, (const Context& ctx, std::int64_t n), (ctx, n)) \
  X(Status, CreateTurnMatch, (const Context& ctx, const store::TurnMatch& m), (ctx, m)) \
  X(Expected<store::TurnMatch>, TurnMatch, (const Context& ctx, std::int64_t id), (ctx, id)) \
  X(Expected<std::vector<store::Move>>, Moves, (const Context& ctx, std::int64_t id), (ctx, id)) \
  X(Status, AddMove, (const Context& ctx, const store::TurnMatch& m, const store::Move& mv), (ctx, m, mv)) \
  X(Status, SaveTurnMatch, (const Context& ctx, const store::TurnMatch& m, const std::optional<store::Result>& result), (ctx, m, result)) \
  X(Expected<std::vector<store::TurnMatch>>, PlayerMatches, (const Context& ctx, std::int64_t player, const MatchFilter& f), (ctx, player, f)) \
  X(Expected<std::vector<DueMatch>>, DueMatches, (const Context& ctx, Time now), (ctx, now)) \
  X(Expected<std::vector<Forfeit>>, ForfeitsDue, (const Context& ctx), (ctx)) \
  X(PurgeCount, PurgeMoves, (const Context& ctx, Time cutoff), (ctx, cutoff)) \
  X(Status, CreateParty, (const Context& ctx, const store::PartyInstance& p), (ctx, p)) \
  X(Expected<store::PartyInstance>, PartyInstance, (const Context& ctx, std::int64_t id), (ctx, id)) \
  X(Status, VisitParty, (const Context& ctx, std::int64_t id, std::int64_t player, Time at), (ctx, id, player, at)) \
  X(Expected<bool>, QuitParty, (const Context& ctx, std::int64_t id, std::int64_t player, Time at), (ctx, id, player, at)) \
  X(Status, CloseParty, (const Context& ctx, std::int64_t id, Time at, std::string_view reason, const std::optional<store::Result>& result), (ctx, id, at, reason, result)) \
  X(Expected<std::vector<store::PartyInstance>>, PlayerParties, (const Context& ctx, std::int64_t player, std::string_view game, std::int64_t n), (ctx, player, game, n)) \
  X(Expected<std::vector<DueMatch>>, PartiesDue, (const Context& ctx, Time cutoff, const std::vector<std::string>& games), (ctx, cutoff, games)) \
  X(PurgeCount, PurgeParties, (const Context& ctx, Time cutoff), (ctx, cutoff)) \
  X(Status, RecordResult, (const Context& ctx, const store::Result& r), (ctx, r)) \
  X(Expected<std::vector<store::Result>>, Results, (const Context& ctx, const ResultFilter& f), (ctx, f)) \
  X(Expected<Entry>, SubmitScore, (const Context& ctx, std::string_view game, std::string_view board, std::int64_t player, std::int64_t value, std::string_view submitter), (ctx, game, board, player, value, submitter)) \
  X(Expected<std::vector<Entry>>, Top, (const Context& ctx, std::string_view game, std::string_view board, std::int64_t n), (ctx, game, board, n)) \
  X(Expected<std::vector<Entry>>, Around, (const Context& ctx, std::string_view game, std::string_view board, std::int64_t player, std::int64_t n), (ctx, game, board, player, n)) \
  X(Status, ClearBoard, (const Context& ctx, std::string_view game, std::string_view board), (ctx, game, board)) \
  X(Expected<std::vector<PlayerScore>>, PlayerScores, (const Context& ctx, std::int64_t player), (ctx, player)) \
  X(Status, PutValue, (const Context& ctx, std::string_view game, std::int64_t player, std::string_view key, std::string_view value, std::int64_t maxLen), (ctx, game, player, key, value, maxLen)) \
  X(Expected<std::string>, GetValue, (const Context& ctx, std::string_view game, std::int64_t player, std::string_view key), (ctx, game, player, key)) \
  X(Expected<std::string>, IssueServerKey, (const Context& ctx, std::string_view game), (ctx, game)) \
  X(Status, RevokeServerKey, (const Context& ctx, std::string_view game), (ctx, game)) \
  X(Status, CheckServerKey, (const Context& ctx, std::string_view game, std::string_view key), (ctx, game, key)) \
  X(Status, NotePlayer, (const Context& ctx, std::string_view game, std::int64_t player), (ctx, game, player)) \
  X(Expected<std::vector<std::int64_t>>, Forgets, (const Context& ctx, std::string_view game, std::int64_t n), (ctx, game, n)) \
  X(Status, Forgot, (const Context& ctx, std::string_view game, std::int64_t player), (ctx, game, player)) \
  X(Expected<bool>, Award, (const Context& ctx, const store::Achievement& a, std::int64_t player), (ctx, a, player)) \
  X(Expected<std::vector<store::Achievement>>, Achievements, (const Context& ctx, std::string_view game), (ctx, game)) \
  X(Expected<std::vector<store::Award>>, RecentAwards, (const Context& ctx, std::string_view game, std::int64_t n), (ctx, game, n)) \
  X(Expected<std::vector<store::Award>>, PlayerAwards, (const Context& ctx, std::int64_t player, std::string_view game), (ctx, player, game)) \
  X(Status, DeleteAchievement, (const Context& ctx, std::string_view game, std::string_view id), (ctx, game, id)) \
  X(Status, SetPage, (const Context& ctx, std::string_view game, std::string_view text), (ctx, game, text)) \
  X(Expected<GamePage>, Page, (const Context& ctx, std::string_view game), (ctx, game)) \
  X(Expected<Sanctions>, ModeratePlayer, (const Context& ctx, const store::PlayerAction& a), (ctx, a)) \
  X(Expected<Sanctions>, PlayerSanctions, (const Context& ctx, std::int64_t player), (ctx, player)) \
  X(Expected<std::vector<Sanction>>, Sanctioned, (const Context& ctx, std::string_view kind, std::int64_t n), (ctx, kind, n)) \
  X(Expected<std::vector<store::PlayerAction>>, PlayerActions, (const Context& ctx, const ActionFilter& f), (ctx, f)) \
  X(Status, AddChat, (const Context& ctx, const std::vector<ChatLine>& lines), (ctx, lines)) \
  X(Expected<std::vector<ChatLine>>, ChatLog, (const Context& ctx, const ChatFilter& f), (ctx, f)) \
  X(PurgeCount, PurgeChat, (const Context& ctx, Time cutoff), (ctx, cutoff))


// Holds one enumerator per operation, in the list's order, so Op::count is the number of
// operations and each value indexes both ops_ and kOpNames. For example, Ping is 0, so ops_[0] and
// kOpNames[0] ("Ping") belong to it.
enum class Op : std::size_t {
#define VELMORA_OP_ENUM(R, name, params, args) name,
  VELMORA_STORE_OPS(VELMORA_OP_ENUM)
#undef VELMORA_OP_ENUM
      count
};

// Each operation's name is spelt as in the list (#name stringises it). It comes from the same list
// as Op, so the names stay in the enumerators' order and number.
constexpr std::array<const char*, static_cast<std::size_t>(Op::count)> kOpNames{
#define VELMORA_OP_NAME(R, name, params, args) #name,
    VELMORA_STORE_OPS(VELMORA_OP_NAME)
#undef VELMORA_OP_NAME
};

// A call counts as failed only when it returned an error that isBackend reports. A success, or a
// contract answer such as a missing player, counts as worked. There is one overload per result
// shape of the list: Status, Expected<T> and PurgeCount.
bool failed(const Status& s) { return !s && s.error().isBackend(); }
template <typename T>
bool failed(const Expected<T>& r) {
  return !r && r.error().isBackend();
}
// PurgeCount is not an error itself; a set Err means the purge met an error, and only a backend
// one counts.
bool failed(const PurgeCount& p) { return p.Err && p.Err->isBackend(); }

// Forwards each Store operation to inner_ with the same arguments and records its time and
// outcome. It returns the inner store's answer unchanged.
class MeasuredStore final : public Store {
 public:
  // Looks up every operation's handle once, by its name from kOpNames, so no later call searches
  // for its figure.
  MeasuredStore(std::shared_ptr<Store> inner, std::shared_ptr<metrics::Metrics> m)
      : inner_(std::move(inner)), metrics_(std::move(m)) {
    // std::optional lets each slot be filled by emplace in this loop rather than in the member
    // initialiser. After the loop every slot holds a handle, and observe dereferences it without
    // checking.
    for (std::size_t i = 0; i < ops_.size(); ++i) ops_[i].emplace(metrics_->storeOp(kOpNames[i]));
  }

// Each generated override keeps the operation's own parameters and calls the same operation on
// inner_. It times the call with steady_clock, which wall-clock changes cannot skew. The answer is
// stored first so it can be classified by failed and then returned as is. If the inner call
// throws, observe is never reached and nothing is recorded.
#define VELMORA_OP_METHOD(R, name, params, args)              \
  R name params override {                                    \
    const auto began = std::chrono::steady_clock::now();      \
    R answer = inner_->name args;                             \
    observe(Op::name, began, failed(answer));                 \
    return answer;                                            \
  }
  // Expands into one method per listed operation, each marked override. A listed operation whose
  // signature differs from store::Store's therefore fails to compile.
  VELMORA_STORE_OPS(VELMORA_OP_METHOD)
#undef VELMORA_OP_METHOD

 private:
  // Records the time since `began` and the failure flag on the operation's own handle, found by
  // the enum value.
  void observe(Op op, std::chrono::steady_clock::time_point began, bool fail) {
    ops_[static_cast<std::size_t>(op)]->observe(std::chrono::steady_clock::now() - began, fail);
  }

  // The store every call is passed to; it is shared, so it lives at least as long as this wrapper.
  std::shared_ptr<Store> inner_;
  std::shared_ptr<metrics::Metrics> metrics_;  // the handles below point into it
  // Indexed by Op, in the same order as kOpNames.
  std::array<std::optional<metrics::StoreOp>, static_cast<std::size_t>(Op::count)> ops_;
};

#undef VELMORA_STORE_OPS

}  // namespace

// The wrapper is handed back as a plain store::Store, so callers use it exactly as they would the
// inner store.
std::shared_ptr<store::Store> measuredStore(std::shared_ptr<store::Store> inner, std::shared_ptr<metrics::Metrics> m) {
  return std::make_shared<MeasuredStore>(std::move(inner), std::move(m));
}

}  // namespace velmora::cmd
