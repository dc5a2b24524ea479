#include "config/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace velmora::config {

namespace {

Error systemError(std::string_view op, const std::string& path, int code) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(code)};
}

// Closes the descriptor however the reading ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status readPieces(const std::string& path, const std::function<Status(std::string_view)>& take) {
  // The system reads a path up to its first NUL: a path with one inside names
  // another file than the one written, so it names none.
  if (path.find('\0') != std::string::npos) return systemError("open", path, EINVAL);
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return systemError("open", path, errno);
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) return {};
    if (auto s = take(std::string_view(buf.data(), static_cast<size_t>(n))); !s) return s;
  }
}

}  // namespace velmora::config
