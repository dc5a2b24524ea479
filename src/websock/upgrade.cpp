// The upgrade checks, each a plain walk over the request's fields: a request has a
// handful of headers, so nothing is indexed. Header names and tokens compare without
// regard to case, ASCII only, as HTTP defines them; a field's value is taken without
// the blanks around it. SHA-1 and base64 come from libcrypto.
#include "websock/upgrade.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace velmora::websock {

namespace {

constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the first field called `name`, or nothing.
const Field* first(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields)
    if (sameText(f.Name, name)) return &f;
  return nullptr;
}

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

void throw_exception_from_error(const Refusal& r, const boost::source_location&) {
  throw std::runtime_error("websocket refusal " + std::to_string(r.Status) + " " + std::string(r.Body));
}

bool headerHas(std::span<const Field> fields, std::string_view name, std::string_view token) {
  for (const Field& f : fields) {
    if (!sameText(f.Name, name)) continue;
    std::string_view rest = f.Value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      if (sameText(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// 16 bytes in standard base64 are 22 characters of the alphabet and the padding "==".
bool validKey(std::string_view key) {
  return key.size() == 24 && std::all_of(key.begin(), key.begin() + 22, base64Char) && key.substr(22) == "==";
}

std::string acceptKey(std::string_view key) {
  std::string text;
  text.reserve(key.size() + guid.size());
  text.append(key).append(guid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("websocket: SHA-1 unavailable");
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> out{};
  const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

boost::system::result<std::string, Refusal> CheckUpgrade(const Request& req) {
  if (req.Method != "GET") return refuse::NotGet;
  if (!headerHas(req.Fields, "Connection", "upgrade") || !headerHas(req.Fields, "Upgrade", "websocket"))
    return refuse::NotUpgrade;
  const Field* version = first(req.Fields, "Sec-WebSocket-Version");
  if (!version || trim(version->Value) != "13") return refuse::Version;
  const Field* key = first(req.Fields, "Sec-WebSocket-Key");
  if (!key || !validKey(trim(key->Value))) return refuse::BadKey;
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  response += acceptKey(trim(key->Value));
  response += "\r\n\r\n";
  return response;
}

}  // namespace velmora::websock
