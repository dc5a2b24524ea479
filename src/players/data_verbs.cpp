// The data verbs of a logged-in player: SCORE and TOP on the game's boards, PUT and GET
// of the player's saved data.
//
// They run in the session's reader, like login: the reader handles no other line of the
// session until the verb is answered, so a player's lines stay in order. Every store call
// of one verb shares one 10-second limit and runs on the store threads; no lock is held
// across it; the calls themselves are the data services' (services/data.h), which game
// servers use too. A store error is answered by the same table as login's (`storeErr`),
// which also logs a failure of the store itself.
//
// Saved values travel as payloads: what is stored must fit the player's own line as the
// payload of VAL,<key>, so PUT refuses a value that GET could not give back, and GET
// refuses one that a game server stored for a wider line, or with a CR or LF in it,
// which would end the player's line early and make the rest a line of its own.
#include <algorithm>

#include "players/session.h"
#include "services/data.h"
#include "store/validate.h"

namespace velmora::players {

namespace {

// TOP: entries shown when the count is left out, and at most.
constexpr std::int64_t topDefault = 10;
constexpr std::int64_t topMax = 40;
// The longest value a player may store.
constexpr std::size_t playerValueMax = 64;

std::string valPrefix(std::string_view key) {
  std::string p = "VAL,";
  p += key;
  return p;
}

}  // namespace

boost::asio::awaitable<void> Session::dataVerb(const proto::Command& cmd) {
  auto ctx = rt_.storeCtx();
  switch (cmd.ID()) {
    case proto::VerbID::SCORE:
      co_await score(cmd, ctx);
      break;
    case proto::VerbID::TOP:
      co_await top(cmd, ctx);
      break;
    case proto::VerbID::PUT:
      co_await put(cmd, ctx);
      break;
    case proto::VerbID::GET:
      co_await get(cmd, ctx);
      break;
    default:
      break;
  }
}

boost::asio::awaitable<void> Session::score(const proto::Command& cmd, store::Context ctx) {
  const std::string board(cmd.Field(0));
  auto value = proto::Number(cmd.Field(1));
  if (!value) {
    send(proto::ErrLine(proto::err::BadScore));
    co_return;
  }
  const std::string game = who().game;
  auto e = co_await parts_.data.submitScore(ctx, game, board, player(), *value, store::SubmitPlayers);
  if (!e) {
    storeErr(e.error(), "score");
    co_return;
  }
  send(proto::L("RANK", board, e->Rank, e->Handle, e->Value));
}

boost::asio::awaitable<void> Session::top(const proto::Command& cmd, store::Context ctx) {
  const std::string board(cmd.Field(0));
  std::int64_t count = topDefault;
  if (!cmd.Field(1).empty()) {
    auto n = proto::Number(cmd.Field(1));
    if (!n || *n < 1) {
      send(proto::ErrLine(proto::err::BadCount));
      co_return;
    }
    count = std::min(*n, topMax);
  }
  const std::string game = who().game;
  auto entries = co_await parts_.data.top(ctx, game, board, count);
  if (!entries) {
    storeErr(entries.error(), "top");
    co_return;
  }
  std::vector<proto::Line> lines;
  lines.reserve(entries->size() + 1);
  for (const auto& e : *entries) lines.push_back(proto::L("RANK", board, e.Rank, e.Handle, e.Value));
  lines.push_back(proto::L("LIST", "TOP"));
  sendLines(lines);
}

boost::asio::awaitable<void> Session::put(const proto::Command& cmd, store::Context ctx) {
  const std::string key(cmd.Field(0));
  const std::string_view value = cmd.Payload();
  if (!store::IsID(key)) {
    send(proto::ErrLine(proto::err::BadKey));
    co_return;
  }
  if (value.size() > playerValueMax) {
    send(proto::ErrLine(proto::err::ValueTooLong));
    co_return;
  }
  // What GET would answer must fit this client.
  if (auto misfit = checkPayload(valPrefix(key), value)) {
    if (proto::err::TooLongToRelay == *misfit) {
      send(proto::ErrLine(proto::err::ValueTooLong));
    } else {
      send(proto::ErrLine(*misfit));
    }
    co_return;
  }
  const std::string game = who().game;
  auto st = co_await parts_.data.putValue(ctx, game, player(), key, value, static_cast<std::int64_t>(playerValueMax));
  if (!st) {
    storeErr(st.error(), "put");
    co_return;
  }
  send(proto::L("OK"));
}

boost::asio::awaitable<void> Session::get(const proto::Command& cmd, store::Context ctx) {
  const std::string key(cmd.Field(0));
  if (!store::IsID(key)) {
    send(proto::ErrLine(proto::err::BadKey));
    co_return;
  }
  const std::string game = who().game;
  auto value = co_await parts_.data.getValue(ctx, game, player(), key);
  if (!value) {
    storeErr(value.error(), "get");
    co_return;
  }
  if (value->empty()) {
    send(proto::L("VAL", key));
    co_return;
  }
  if (value->find_first_of("\r\n") != std::string::npos ||
      checkPayload(valPrefix(key), *value)) {
    send(proto::ErrLine(proto::err::ValueDoesntFit));
    co_return;
  }
  send(proto::L("VAL", key).WithPayload(*value));
}

}  // namespace velmora::players
