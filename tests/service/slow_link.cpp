/*
 * A loopback TCP relay that delays and can hold back traffic to one port. An accept thread
 * connects each client to the target and starts a reader and a writer for each direction. Readers
 * queue blocks, each stamped with its due time; writers send them in order once they are due and
 * the link is not held. One mutex and one condition variable guard every queue and the held,
 * stopping and latency fields.
 */
#include "service/slow_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velmora::servicetest {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE. A zero-byte send
    // counts as failure.
    auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SlowLink::SlowLink(std::uint16_t target) : target_(target) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  // Binding port 0 and then getsockname yields the port the kernel assigned.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("the slow link cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SlowLink::~SlowLink() {
  {
    // Shutting the sockets down under the lock wakes readers blocked in read(), which then queue
    // an end of stream and return.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& p : pairs_) {
      ::shutdown(p.client, SHUT_RDWR);
      ::shutdown(p.server, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The acceptor is joined before pairs_ is walked, so no pair is added during the joins.
  acceptor_.join();
  for (auto& p : pairs_) {
    for (auto* d : {&p.up, &p.down}) {
      d->reader.join();
      d->writer.join();
    }
    ::close(p.client);
    ::close(p.server);
  }
  ::close(listenFd_);
}

void SlowLink::setLatency(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  latency_ = d;
}

void SlowLink::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void SlowLink::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void SlowLink::acceptLoop() {
  for (;;) {
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(target_);
    // A client is dropped when the target refuses it; the accept loop goes on.
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Checked under the lock, so a pair is never added after the destructor has shut the others
    // down.
    if (stopping_) {
      ::close(client);
      ::close(server);
      return;
    }
    // pairs_ is a std::list, so the Direction references held by the threads stay valid as pairs
    // are added.
    auto& p = pairs_.emplace_back();
    p.client = client;
    p.server = server;
    p.up.from = client;
    p.up.to = server;
    p.down.from = server;
    p.down.to = client;
    for (auto* d : {&p.up, &p.down}) {
      d->reader = std::thread([this, d] { readLoop(*d); });
      d->writer = std::thread([this, d] { writeLoop(*d); });
    }
    ++accepted_;
  }
}

void SlowLink::readLoop(Direction& d) {
  char buf[16384];
  for (;;) {
    auto n = ::read(d.from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // The due time uses the latency in force when the block was read. A read of 0 or an error
    // queues an empty block, an end of stream that goes on after the bytes before it.
    d.queue.push_back(Block{Clock::now() + latency_, n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : ""});
    cv_.notify_all();
    if (n <= 0) return;
  }
}

void SlowLink::writeLoop(Direction& d) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    // While held, readers go on queueing and only writers wait. Any notify wakes every writer, so
    // each one checks its own state again.
    if (held_ || d.queue.empty()) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < d.queue.front().due) {
      cv_.wait_until(lock, d.queue.front().due);
      continue;
    }
    Block b = std::move(d.queue.front());
    d.queue.pop_front();
    // The lock is released during the blocking send, so other directions and hold() are not held
    // up.
    lock.unlock();
    if (b.bytes.empty()) {
      ::shutdown(d.to, SHUT_WR);
      return;
    }
    if (!writeAll(d.to, b.bytes)) return;
    lock.lock();
  }
}

}  // namespace velmora::servicetest
