// What the browsers' port reads from a request besides the upgrade, on any header
// fields. The input is lines Name:Value; the last line's value also serves as an Origin
// list of one. The forwarded address is none or a well-formed address in its usual text,
// which read again gives itself; it never holds a comma, a blank or a NUL. The origin
// check admits everything with an empty list, agrees with itself when the origin's case
// changes, and admits an origin that is exactly the listed one.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "websock/browser.h"

using namespace velmora;
using websock::Field;

namespace {

bool isAddress(const std::string& s) {
  std::array<unsigned char, 16> bin{};
  return inet_pton(AF_INET, s.c_str(), bin.data()) == 1 || inet_pton(AF_INET6, s.c_str(), bin.data()) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Field> fields;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view line = in.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) fields.push_back({line.substr(0, colon), line.substr(colon + 1)});
    pos = end + 1;
  }

  if (auto ip = websock::forwardedFor(fields)) {
    FUZZ_CHECK(isAddress(*ip));
    FUZZ_CHECK(ip->find_first_of(std::string_view(", \t\0", 4)) == std::string::npos);
    const std::vector<Field> again = {{"X-Forwarded-For", *ip}};
    FUZZ_CHECK(websock::forwardedFor(again) == ip);
  }

  const auto origin = websock::fieldValue(fields, "Origin");
  FUZZ_CHECK(websock::originAllowed(origin, {}));
  if (!fields.empty()) {
    const std::vector<std::string> list = {std::string(fields.back().Value)};
    const bool allowed = websock::originAllowed(origin, list);
    if (origin) {
      const std::string flipped = flipCase(*origin);
      FUZZ_CHECK(websock::originAllowed(std::string_view(flipped), list) == allowed);
      FUZZ_CHECK(websock::originAllowed(std::string_view(list.front()), list));
    } else {
      FUZZ_CHECK(!allowed);
    }
  }
  return 0;
}
