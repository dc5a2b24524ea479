// Who may play a game, and what a refused player is told (see refusals.h).
#include "play/refusals.h"

namespace velmora::play {

std::optional<store::Error> access(const store::Game& g, std::int64_t player) {
  // A deleted game is refused as unknown before any other check, so not even its owner or testers
  // are admitted to it.
  if (!store::IsZero(g.Deleted)) return store::Error(store::Code::UnknownGame);
  bool hidden = g.Visibility == store::VisibilityPrivate || g.Delisted.has_value();
  // An owner of 0 never matches, so a player whose id is 0 is not taken for the owner of an
  // unowned game. On a hidden game, testers are still admitted.
  if (hidden && !((g.Owner != 0 && g.Owner == player) || g.IsTester(player)))
    return store::Error(store::Code::UnknownGame);
  // Suspension is checked only after visibility, so a player who cannot see a hidden suspended
  // game gets UnknownGame rather than GameSuspended.
  if (g.Suspended) return store::Error(store::Code::GameSuspended);
  return std::nullopt;
}

proto::Line refusal(const store::Error& err) {
  // Every other error, including codes that `access` never returns, becomes UNKNOWN GAME.
  if (err == store::Error(store::Code::GameSuspended)) return proto::ErrLine(proto::err::GameSuspended);
  return proto::ErrLine(proto::err::UnknownGame);
}

proto::Err storeCode(const store::Error& err) {
  using store::Code;
  switch (err.code()) {
    case Code::BadToken:
      return proto::err::BadToken;
    case Code::UnknownGame:
      return proto::err::UnknownGame;
    case Code::GameSuspended:
      return proto::err::GameSuspended;
    case Code::NoSuchBoard:
      return proto::err::NoSuchBoard;
    case Code::NoSuchMatch:
      return proto::err::NoSuchMatch;
    case Code::SavedDataFull:
      return proto::err::SavedDataFull;
    case Code::Invalid:
      return proto::err::BadValue;
    default:
      return proto::err::TryAgainLater;
  }
}

}  // namespace velmora::play
