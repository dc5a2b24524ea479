// The blocking game-server test client (see server_client.h).
#include "server_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace velmora::testsupport {

namespace json = boost::json;

namespace {

// DER-encodes the certificate, hashes it with SHA-256 and joins upper-case hex pairs with colons;
// digest bytes 0x0A, 0xFF give "0A:FF". An encoding failure gives an empty string.
std::string fingerprintOf(X509* cert) {
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out;
  char hex[4];
  for (unsigned int i = 0; i < mdLen; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", md[i]);
    if (i) out += ':';
    out += hex;
  }
  return out;
}

// Both a parse error and valid JSON that is not an object give none.
std::optional<json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

}  // namespace

// Every key of the pattern must appear in the event with an equal value, compared deeply, while
// extra keys in the event are ignored. An empty pattern matches any object.
bool Matches(const json::object& ev, const json::object& pattern) {
  for (const auto& [k, v] : pattern) {
    auto it = ev.find(k);
    if (it == ev.end() || it->value() != v) return false;
  }
  return true;
}

// Binds the source address to `from`, with port 0, before connecting, so tests can appear to come
// from different 127.x.y.z addresses. SIGPIPE is ignored once per process through the static
// initializer.
int ServerClient::connectFrom(std::uint16_t port, const std::string& from, int rcvbuf) {
  // OpenSSL writes with plain write(2): a peer that is gone must not kill the test.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The receive buffer is set before connect, so the size applies to the window agreed on during
  // the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A backstop: a blocking TLS read never waits longer than this.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // A bad address, bind failure or connect failure each close the socket and return -1.
  if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<ServerClient> ServerClient::Plain(std::uint16_t port, const std::string& from, int rcvbuf) {
  int fd = connectFrom(port, from, rcvbuf);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ServerClient>(new ServerClient(fd, nullptr, nullptr));
}

std::unique_ptr<ServerClient> ServerClient::Tls(std::uint16_t port, const std::string& pin, const std::string& from,
                                                int rcvbuf) {
  int fd = connectFrom(port, from, rcvbuf);
  if (fd < 0) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  // The client owns fd, ctx and ssl from here on, so its destructor releases them on every early
  // return below.
  std::unique_ptr<ServerClient> c(new ServerClient(fd, ctx, ssl));
  if (!ssl) return nullptr;
  // The certificate is self-signed: it is trusted by its fingerprint alone.
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // The get1 call returns a counted reference, released by X509_free once the fingerprint is
  // compared.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return nullptr;
  const bool pinned = fingerprintOf(cert) == pin;
  X509_free(cert);
  if (!pinned) {
    // A fingerprint mismatch fails the test as well as returning null, unlike a failed handshake,
    // which only returns null.
    ADD_FAILURE() << "the hub's certificate does not have the fingerprint " << pin;
    return nullptr;
  }
  return c;
}

ServerClient::~ServerClient() {
  Close();
  // The context is freed after Close has freed the SSL object that refers to it.
  if (ctx_) SSL_CTX_free(ctx_);
}

void ServerClient::Close() {
  // No TLS shutdown is sent; the peer just sees the connection drop. fd_ is set to -1 so a second
  // Close does nothing.
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops until every byte is written, since either write may accept only part. Plain send retries
// on EINTR and uses MSG_NOSIGNAL, so a closed peer returns false instead of raising a signal.
bool ServerClient::Raw(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    long n = 0;
    if (ssl_) {
      n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

::testing::AssertionResult ServerClient::Login(const std::string& game, const std::string& key) {
  json::object hello{{"op", "hello"}, {"v", 1}, {"game", game}, {"key", key}};
  if (!Send(json::serialize(hello))) return ::testing::AssertionFailure() << "cannot send hello";
  // The very next line must be the welcome event; any other line fails the login.
  return Expect(R"({"ev":"welcome"})");
}

// Appends the result of at most one successful read to buf_. A timeout returns false and leaves
// closed_ unset, while end of stream or a read error sets closed_, and ExpectClosed and
// ExpectSilence depend on that difference.
bool ServerClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  char tmp[16384];
  for (;;) {
    // Bytes OpenSSL has already decrypted do not show up to poll, so poll is skipped while
    // SSL_pending reports any.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()).count();
      // A passed deadline turns into a zero timeout, so poll still reports data that is already
      // waiting.
      if (left < 0) left = 0;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    long n = 0;
    if (ssl_) {
      n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) {
        int e = SSL_get_error(ssl_, static_cast<int>(n));
        ERR_clear_error();
        // WANT_READ means only part of a TLS record has arrived, so it polls and reads again.
        if (e == SSL_ERROR_WANT_READ) continue;
        closed_ = true;
        return false;
      }
    } else {
      n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return false;
      }
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// One deadline covers every fill. The line is returned without its LF, but a CR the peer sent is
// kept.
std::optional<std::string> ServerClient::ReadLine(ms wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// A time-out and a line that is not a JSON object both give none, so callers cannot tell them
// apart.
std::optional<json::object> ServerClient::Next(ms wait) {
  auto line = ReadLine(wait);
  if (!line) return std::nullopt;
  return parseObject(*line);
}

::testing::AssertionResult ServerClient::Expect(std::string_view pattern, ms wait) {
  auto want = parseObject(pattern);
  if (!want) return ::testing::AssertionFailure() << "bad pattern " << pattern;
  // Only the next line is checked; a non-matching event fails at once rather than being skipped.
  auto line = ReadLine(wait);
  if (!line) return ::testing::AssertionFailure() << "no event; wanted " << pattern;
  auto ev = parseObject(*line);
  if (!ev || !Matches(*ev, *want))
    return ::testing::AssertionFailure() << "got " << *line << "; wanted " << pattern;
  return ::testing::AssertionSuccess();
}

std::optional<json::object> ServerClient::Await(std::string_view pattern, ms wait) {
  auto want = parseObject(pattern);
  if (!want) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The remaining time is recomputed for each line, so skipped events do not stretch the total
    // beyond `wait`.
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    auto line = ReadLine(left < ms(0) ? ms(0) : left);
    if (!line) return std::nullopt;
    auto ev = parseObject(*line);
    if (ev && Matches(*ev, *want)) return ev;
  }
}

::testing::AssertionResult ServerClient::ExpectEventually(std::string_view pattern, ms wait) {
  if (Await(pattern, wait)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "never got " << pattern;
}

::testing::AssertionResult ServerClient::ExpectClosed(ms wait, std::vector<std::string>* before) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Complete lines that arrive before the close are drained into `before` when it is given. A
    // trailing partial line stays in buf_.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      if (before) before->push_back(buf_.substr(0, nl));
      buf_.erase(0, nl + 1);
      continue;
    }
    // Success needs fill to report the end of the stream; a time-out means the peer kept the
    // connection open.
    if (!fill(deadline)) {
      if (closed_) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "still open";
    }
  }
}

::testing::AssertionResult ServerClient::ExpectSilence(ms wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Bytes already buffered count as noise at once. Otherwise a single fill decides: data received
  // fails with that data, a close fails, and a time-out succeeds.
  if (buf_.empty() && !fill(deadline)) {
    if (closed_) return ::testing::AssertionFailure() << "closed";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << buf_;
}

}  // namespace velmora::testsupport
