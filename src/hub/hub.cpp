// The hub: building the parts, serving the players' port, closing (see hub.h).
#include "hub/hub.h"

#include <chrono>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "browsers/web_port.h"
#include "net/address.h"
#include "net/listener.h"
#include "net/tcp.h"
#include "proto/proto.h"

namespace velmora::hub {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<Hub> Hub::New(runtime::Config cfg) { return std::unique_ptr<Hub>(new Hub(std::move(cfg))); }

Hub::Hub(runtime::Config cfg)
    : rt_(std::move(cfg)),
      admission_(rt_),
      chat_(rt_),
      data_(rt_),
      ids_(rt_),
      lobbies_(rt_, ids_, chat_),
      logins_(rt_),
      tickets_(rt_),
      sessions_(rt_, admission_, logins_, tickets_, lobbies_, data_),
      servers_(rt_, admission_, lobbies_, data_),
      moderation_(rt_, *this),
      housekeeping_(rt_, *this, moderation_, chat_) {}

Hub::~Hub() {
  Close();
  // What the parts still hold uses the io_context: the threads go first, then the parts,
  // then the runtime itself.
  rt_.join();
}

void Hub::onClose(std::function<void()> closeListener) {
  {
    std::lock_guard lk(mu_);
    if (!closing_) {
      listenerClosers_.push_back(std::move(closeListener));
      return;
    }
  }
  closeListener();
}

void Hub::ServeServers(asio::ip::tcp::acceptor acc, std::shared_ptr<asio::ssl::context> tls, std::string what) {
  servers_.serve(std::move(acc), std::move(tls), std::move(what));
}

// ---------------------------------------------------------------------------------------
// Serving

boost::system::error_code Hub::Serve(asio::ip::tcp::acceptor acc) {
  std::shared_ptr<net::Listener> ln;
  {
    std::lock_guard lk(mu_);
    if (closing_) {
      boost::system::error_code ignored;
      acc.close(ignored);
      return runtime::ErrClosed;
    }
    ln = std::make_shared<net::Listener>(rt_, std::move(acc));
    ln_ = ln;
    // Counted before the lock is let go: a Close from now on closes this listener and
    // waits for its loop.
    rt_.tasks().add();
  }
  startBackground();

  std::promise<boost::system::error_code> result;
  auto done = result.get_future();
  asio::co_spawn(ln->executor(), ln->serve([this](asio::ip::tcp::socket sock, net::Listener::Peer peer) {
                   accept(std::move(sock), std::move(peer.remote));
                 }),
                 // The listener lives as long as its loop.
                 [this, &result, ln](std::exception_ptr e, boost::system::error_code ec) {
                   if (e) ec = make_error_code(boost::system::errc::io_error);
                   result.set_value(ec);
                   rt_.tasks().done();
                 });
  return done.get();
}

void Hub::ServeWeb(asio::ip::tcp::acceptor acc, std::vector<std::string> origins) {
  auto port = std::make_shared<browsers::WebPort>(
      rt_, std::move(origins), [this](std::unique_ptr<net::Transport> t, std::string remote) {
        sessions_.accept(std::move(t), std::move(remote), true);
      });
  std::shared_ptr<net::Listener> ln;
  {
    std::lock_guard lk(mu_);
    if (closing_) {
      boost::system::error_code ignored;
      acc.close(ignored);
      return;
    }
    ln = std::make_shared<net::Listener>(rt_, std::move(acc), "accept web");
    listenerClosers_.push_back([ln] { ln->close(); });
    // Counted before the lock is let go, like the players' loop.
    rt_.tasks().add();
  }
  asio::co_spawn(ln->executor(), ln->serve([port](asio::ip::tcp::socket sock, net::Listener::Peer peer) {
                   port->accept(std::move(sock), peer.proxied ? std::move(peer.remote) : std::string());
                 }),
                 [this, ln](std::exception_ptr e, boost::system::error_code ec) {
                   if (e) ec = make_error_code(boost::system::errc::io_error);
                   if (ec && ec != runtime::ErrClosed) rt_.log().error("browsers' port", {{"err", ec.message()}});
                   rt_.tasks().done();
                 });
}

void Hub::startBackground() {
  {
    std::lock_guard lk(mu_);
    if (background_) return;
    background_ = true;
  }
  ids_.start();
  housekeeping_.start();
  chat_.start();
  if (!ids_.waitReady(rt_.cfg().FirstIDsWait)) rt_.log().error("no match ids yet: the store isn't answering");
}

void Hub::accept(asio::ip::tcp::socket sock, std::string remote) {
  auto transport = std::make_unique<net::TcpTransport>(std::move(sock), rt_.cfg().SendBuffer);
  sessions_.accept(std::move(transport), std::move(remote), false);
}

// ---------------------------------------------------------------------------------------
// Closing

boost::system::error_code Hub::Close() {
  std::shared_ptr<net::Listener> ln;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lk(mu_);
    if (closing_) return {};
    closing_ = true;
    ln = std::move(ln_);
    closers = std::move(listenerClosers_);
  }
  rt_.stop();
  // From here on no session and no lobby appears.
  auto open = sessions_.close();
  lobbies_.close();

  // 1. The listeners, the players' first, then the game servers'.
  if (ln) ln->close();
  auto servers = servers_.close();
  for (auto& c : closers) c();

  // 2. Every player is told, then closed once the line is written (2 s at most).
  auto note = proto::L("NOTE").WithText("HUB SHUTTING DOWN");
  for (auto& s : open) {
    s->setWriteDeadline(2s);
    s->kick(note);
  }
  open.clear();

  // 3. Every logged-in game server is told the same way; one that has not logged in is
  // closed at once.
  for (auto& g : servers) {
    if (g->isLoggedIn()) {
      g->setWriteDeadline(2s);
      g->kick(opproto::err::ShuttingDown);
    } else {
      g->close();
    }
  }
  servers.clear();

  // 4. Quit: the store context, the timers, the actors, the id feeder, housekeeping and
  // the chat-log writer.
  rt_.quit();
  {
    std::lock_guard lk(mu_);
    background_ = true;  // a later Serve starts nothing
  }

  // 5. Wait for every task.
  rt_.wait();

  // 6. The chat log's last flush, with a fresh 2-second limit of its own: the runtime's
  // context is cancelled by now.
  chat_.close();
  return {};
}

}  // namespace velmora::hub
