// The origin check and the forwarded address (see browser.h). Addresses are parsed with
// inet_pton, so that nothing but a well-formed IPv4 or IPv6 address passes, and written
// back in their usual form.
#include "websock/browser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace velmora::websock {

namespace {

// Folds only the ASCII letters A to Z; every other byte, including non-ASCII ones, compares as it
// is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first, so std::equal never reads past the end of `b`.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Only spaces and tabs count as blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first matching field wins; the view points into that field's value and lives only as long as
// it does.
std::optional<std::string_view> fieldValue(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields)
    if (sameText(f.Name, name)) return trim(f.Value);
  return std::nullopt;
}

bool originAllowed(std::optional<std::string_view> origin, std::span<const std::string> allowed) {
  if (allowed.empty()) return true;
  // A non-empty list never matches a request that has no Origin field.
  if (!origin) return false;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return sameText(*origin, a); });
}

std::optional<std::string> forwardedFor(std::span<const Field> fields) {
  const Field* last = nullptr;
  for (const Field& f : fields)
    if (sameText(f.Name, "X-Forwarded-For")) last = &f;
  if (!last) return std::nullopt;
  std::string_view v = last->Value;
  if (auto comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
  v = trim(v);
  // A NUL byte would cut c_str() short, so a valid prefix could parse; such text is refused before
  // it is copied.
  if (v.empty() || v.size() > INET6_ADDRSTRLEN || v.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(v);
  std::array<unsigned char, 16> bin{};
  std::array<char, INET6_ADDRSTRLEN> out{};
  // IPv4 is tried first; inet_ntop writes the usual text back, so "::0001" comes out as "::1".
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), bin.data()) == 1 &&
        inet_ntop(family, bin.data(), out.data(), static_cast<socklen_t>(out.size())) != nullptr)
      return std::string(out.data());
  }
  return std::nullopt;
}

}  // namespace velmora::websock
