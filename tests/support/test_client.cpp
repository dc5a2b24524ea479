// The blocking loopback test client (see test_client.h).
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::testsupport {

std::unique_ptr<TestClient> TestClient::Connect(std::uint16_t port, const std::string& from, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return nullptr;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TestClient>(new TestClient(fd));
}

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TestClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TestClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[4096];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> TestClient::ReadLine(ms wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!buf_.empty() && buf_.front() == '\n') buf_.erase(0, 1);
    auto cr = buf_.find('\r');
    if (cr != std::string::npos) {
      std::string line = buf_.substr(0, cr);
      buf_.erase(0, cr + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> TestClient::ReadBytes(std::size_t n, ms wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (buf_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

::testing::AssertionResult TestClient::ExpectLine(std::string_view want, ms wait) {
  auto got = ReadLine(wait);
  if (!got) {
    return ::testing::AssertionFailure() << "wanted line \"" << want << "\", got "
                                         << (closed_ ? "a closed connection" : "nothing in time");
  }
  if (*got != want) return ::testing::AssertionFailure() << "wanted line \"" << want << "\", got \"" << *got << "\"";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestClient::ExpectLines(const std::vector<std::string>& want, ms wait) {
  for (const auto& w : want) {
    auto r = ExpectLine(w, wait);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestClient::ExpectLineEventually(std::string_view want, ms wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<std::string> seen;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    auto got = ReadLine(left.count() > 0 ? left : ms(0));
    if (!got) break;
    if (*got == want) return ::testing::AssertionSuccess();
    seen.push_back(*got);
  }
  auto f = ::testing::AssertionFailure() << "never got \"" << want << "\"; saw:";
  for (const auto& s : seen) f << " \"" << s << "\"";
  return f;
}

::testing::AssertionResult TestClient::ExpectClosed(ms wait, std::vector<std::string>* before) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closed_) {
    if (!fill(deadline)) {
      if (closed_) break;
      return ::testing::AssertionFailure() << "the connection stayed open; unread: \"" << buf_ << "\"";
    }
  }
  if (before) {
    while (auto l = ReadLine(0ms)) before->push_back(*l);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestClient::ExpectSilence(ms wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (!buf_.empty()) return ::testing::AssertionFailure() << "unread bytes: \"" << buf_ << "\"";
  if (fill(deadline)) return ::testing::AssertionFailure() << "got bytes: \"" << buf_ << "\"";
  if (closed_) return ::testing::AssertionFailure() << "the connection closed";
  return ::testing::AssertionSuccess();
}

}  // namespace velmora::testsupport
