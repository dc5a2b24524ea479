// The games this hub serves (see serving.h).
#include "runtime/serving.h"

#include <fstream>
#include <sstream>

namespace velmora::runtime {

namespace {

// A map of every game of a large service is a few hundred kilobytes at most.
constexpr std::uintmax_t maxMapBytes = 4 << 20;

}  // namespace

Serving::Serving(std::string mapFile, std::string hub) : file_(std::move(mapFile)), hub_(std::move(hub)) {}

// Reads the modification time before the contents, so a write made during the read gets a newer
// time and is read again at the next reload. `mod` is set even when the read fails, while `out` is
// replaced only on success.
std::optional<std::string> Serving::read(config::GameMap& out, std::filesystem::file_time_type& mod) const {
  std::error_code ec;
  mod = std::filesystem::last_write_time(file_, ec);
  if (ec) return file_ + ": " + ec.message();
  const auto size = std::filesystem::file_size(file_, ec);
  if (ec) return file_ + ": " + ec.message();
  // maxMapBytes is 4 << 20 = 4,194,304 bytes, which is 4 MiB.
  if (size > maxMapBytes) return file_ + ": larger than 4 MiB";
  std::ifstream in(file_, std::ios::binary);
  if (!in) return file_ + ": cannot be read";
  std::ostringstream text;
  text << in.rdbuf();
  auto m = config::parseGameMap(text.str(), file_);
  if (!m) return m.error().text;
  out = std::move(*m);
  return std::nullopt;
}

std::optional<std::string> Serving::load() {
  // With no map file there is nothing to read, and every game is served.
  if (file_.empty()) return std::nullopt;
  config::GameMap m;
  std::filesystem::file_time_type mod;
  if (auto err = read(m, mod)) return err;
  std::lock_guard lk(mu_);
  map_ = std::move(m);
  mod_ = mod;
  return std::nullopt;
}

Serving::Reloaded Serving::reload() {
  if (file_.empty()) return {};
  {
    std::error_code ec;
    const auto mod = std::filesystem::last_write_time(file_, ec);
    std::lock_guard lk(mu_);
    // When the time cannot be read, this falls through to `read`, which returns the error.
    if (!ec && mod == mod_) return {};
  }
  config::GameMap m;
  std::filesystem::file_time_type mod;
  if (auto err = read(m, mod)) return {false, *err};
  std::lock_guard lk(mu_);
  // The new time is kept even when the contents are equal, so a file that was only touched is not
  // parsed again at every check.
  mod_ = mod;
  if (m == map_) return {};
  map_ = std::move(m);
  return {true, {}};
}

bool Serving::serves(std::string_view game) const {
  // With no map, every game is served without taking the lock.
  if (file_.empty()) return true;
  std::lock_guard lk(mu_);
  return map_.hubFor(game) == hub_;
}

}  // namespace velmora::runtime
