// A game server's connection: the reader, the dispatch of a line, kicks and teardown
// (see game_server.h).
//
// Input. The transport hands the reader one block at a time; the reader collects lines
// and handles each one at once. When a line needs a coroutine (the store, or a lobby to
// start), the rest of the block is copied into the coroutine started for it, and the
// reader asks for the next block once that coroutine is done.
#include "servers/game_server.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>

#include "play/lobbies.h"

namespace velmora::servers {

namespace {

using namespace std::chrono_literals;
namespace err = opproto::err;
using opproto::OpName;

// The longest line taken, without its newline.
constexpr std::size_t maxLine = 65536;
// Trailing CRs before the newline come off before the line is measured; a few of them
// are collected beyond the limit.
constexpr std::size_t maxCollect = maxLine + 16;

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

GameServer::GameServer(const Parts& parts, std::unique_ptr<net::Transport> transport, std::uint64_t id,
                       std::string remote, net::Admission::Pass pass)
    : play::ServerLink(parts.rt, std::move(transport), id, std::move(remote)),
      parts_(parts),
      pass_(std::move(pass)),
      bucket_(net::bucket::make(parts.rt.cfg().ServerRate, parts.rt.cfg().ServerBurst, parts.rt.now())),
      storeBucket_(net::bucket::make(parts.rt.cfg().StoreRate, parts.rt.cfg().StoreBurst, parts.rt.now())) {}

GameServer::~GameServer() = default;

std::shared_ptr<GameServer> GameServer::selfServer() {
  return std::static_pointer_cast<GameServer>(shared_from_this());
}

void GameServer::start() {
  std::weak_ptr<GameServer> weak = selfServer();
  loginTimer_ = rt_.afterFunc(rt_.cfg().ServerLoginTimeout, [weak] {
    auto g = weak.lock();
    if (!g || g->isLoggedIn()) return;
    g->rt_.log().info("game server login timed out", {{"conn", g->id()}});
    g->close();
  });
  net::Connection::start();
}

void GameServer::registered(const std::string& game) {
  setGame(game);
  event(opproto::Encode(opproto::ev::Welcome{game}));
  loggedIn_.store(true, std::memory_order_release);
  if (loginTimer_) loginTimer_->stop();
}

void GameServer::kick(const opproto::Error& e) {
  if (kicked_.exchange(true)) return;
  event(opproto::ConnError(e));
  closeWhenWritten();
  setWriteDeadline(2s);
}

void GameServer::deadKick(const opproto::Error& e) {
  dead_ = true;
  kick(e);
}

void GameServer::onCutOff(net::CutOff why, std::int64_t queued) {
  if (why == net::CutOff::writeTimedOut) {
    rt_.log().info("write timed out; closing", {{"conn", id()}, {"game", game()}});
    return;
  }
  rt_.log().warn("game server not reading; closing", {{"game", game()}, {"queued", queued}});
}

void GameServer::onTeardown() {
  if (loginTimer_) loginTimer_->stop();
  loginTimer_.reset();
  parts_.host.remove(*this);
  if (isLoggedIn()) {
    rt_.log().info("game server gone", {{"game", game()}, {"conn", id()}});
  } else {
    rt_.log().debug("connection closed", {{"conn", id()}});
  }
}

// ---------------------------------------------------------------------------------------
// Reading

void GameServer::onInput(std::string_view chunk, bool more) {
  std::size_t pos = 0;
  auto op = feed(chunk, pos);
  if (!op) {
    readOn(more);
    return;
  }
  // The block may be the thread's, which belongs to whichever connection it serves next.
  std::string rest(chunk.substr(pos));
  boost::asio::co_spawn(strand(), readAsync(std::move(*op), std::move(rest)),
                        [self = selfServer(), more](std::exception_ptr e) {
                          if (e) {
                            self->rt_.taskFailed("game server reader", e);
                            self->readEnded();
                            return;
                          }
                          self->readOn(more);
                        });
}

boost::asio::awaitable<void> GameServer::readAsync(opproto::sOp op, std::string rest) {
  std::size_t pos = 0;
  for (;;) {
    co_await handleAsync(std::move(op));
    if (isClosed()) break;
    auto next = feed(rest, pos);
    if (!next) break;
    op = std::move(*next);
  }
}

boost::asio::awaitable<void> GameServer::handleAsync(opproto::sOp op) {
  if (op.Name == OpName::Hello) {
    co_await login(op);
  } else if (opproto::IsMatchOp(op.Name)) {
    auto o = std::move(pending_);
    co_await postToGame(std::move(o));
  } else {
    co_await dataOp(op);
  }
}

std::optional<opproto::sOp> GameServer::feed(std::string_view chunk, std::size_t& pos) {
  while (pos < chunk.size()) {
    const auto nl = chunk.find('\n', pos);
    const auto end = nl == std::string_view::npos ? chunk.size() : nl;
    if (!lineLong_) {
      const auto piece = chunk.substr(pos, end - pos);
      if (line_.size() + piece.size() > maxCollect) {
        lineLong_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) {
      pos = chunk.size();
      break;
    }
    pos = nl + 1;
    if (auto op = endLine()) return op;
    if (isClosed()) break;
  }
  return std::nullopt;
}

std::optional<opproto::sOp> GameServer::endLine() {
  while (!line_.empty() && (line_.back() == '\r' || line_.back() == '\n')) line_.pop_back();
  const bool tooLong = lineLong_ || line_.size() > maxLine;
  lineLong_ = false;
  std::optional<opproto::sOp> op;
  if (tooLong) {
    if (!dead_) deadKick(err::LineOver64KB);
  } else if (!dead_ && !blank(line_)) {
    op = handle(line_);
  }
  line_.clear();
  // A connection between ops keeps no large buffer.
  if (line_.capacity() > 4096) std::string().swap(line_);
  return op;
}

// One line, in the order the protocol fixes: the kick, the rate, the decoding, the id,
// the store's rate, then the op. Returns the op when a coroutine must carry it out.
std::optional<opproto::sOp> GameServer::handle(std::string_view line) {
  if (isKicked()) return std::nullopt;
  const bool token = bucket_.allow(rt_.now());
  auto decoded = opproto::Decode(line);
  const bool in = isLoggedIn();
  if (!in && !decoded) {
    deadKick(decoded.error());
    return std::nullopt;
  }
  if (!token) {
    limit(decoded ? &*decoded : nullptr);
    return std::nullopt;
  }
  if (!decoded) {
    event(opproto::ConnError(decoded.error()));
    return std::nullopt;
  }
  auto& op = *decoded;
  if (auto e = opproto::CheckID(op)) {
    event(opproto::OpError(op.Op, 0, *e));
    return std::nullopt;
  }
  if (in && opproto::ReachesStore(op.Name) && !storeBucket_.allow(rt_.now())) {
    limit(&op);
    return std::nullopt;
  }
  limited_ = false;
  if (!in) {
    if (op.Name == OpName::Hello) return std::move(op);
    deadKick(err::SendHelloFirst);
    return std::nullopt;
  }
  if (opproto::IsMatchOp(op.Name)) {
    if (matchOp(op)) return std::move(op);
    return std::nullopt;
  }
  switch (op.Name) {
    case OpName::Hello:
      fail(op, err::AlreadyLoggedIn);
      return std::nullopt;
    case OpName::Unknown:
      fail(op, opproto::NoSuchOp(op.Op));
      return std::nullopt;
    default:
      return std::move(op);  // a data op
  }
}

void GameServer::limit(const opproto::sOp* op) {
  if (op && op->ID > 0) {
    event(opproto::ReplyFail(op->ID, err::OverRateLimit));
    return;
  }
  if (limited_) return;
  limited_ = true;
  event(opproto::ConnError(err::OpsDropped));
}

}  // namespace velmora::servers
