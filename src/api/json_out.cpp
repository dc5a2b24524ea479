// Writing answers as JSON.
#include "api/json_out.h"

#include <boost/json/serialize.hpp>

#include "api/times.h"

namespace velmora::api {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8Length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string writeJSON(const boost::json::value& v) {
  const std::string raw = boost::json::serialize(v);
  std::string out;
  out.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; ++i; continue;
      case '>': out += "\\u003e"; ++i; continue;
      case '&': out += "\\u0026"; ++i; continue;
      default: break;
    }
    const std::size_t n = utf8Length(raw, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  out += '\n';
  return out;
}

boost::json::value stampOrNull(store::Time t) {
  if (store::IsZero(t)) return nullptr;
  return stamp(t);
}

boost::json::value stamp(store::Time t) { return boost::json::string(formatStamp(t)); }

}  // namespace velmora::api
