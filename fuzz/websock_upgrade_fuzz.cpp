// The upgrade checks on any request. The input is lines: the method, then header fields
// as Name:Value. Every request gets exactly one answer: the 101 response with the accept
// key of its own key and nothing else, or one of the fixed refusals, the first rule it
// breaks. The answer does not change when header names change case or when the
// Connection and Upgrade lists are spread over repeated fields with blanks around the
// tokens; headerHas agrees with a plain reading of the lists; any 16 bytes in base64
// make a good key and 15 or 17 do not.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "websock/upgrade.h"

using namespace velmora;
using websock::Field;

namespace {

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// headerHas the plain way: lower-case copies, split at commas, blanks stripped.
bool plainHas(const std::vector<Field>& fields, std::string_view name, std::string_view token) {
  const std::string n = lowerText(name), t = lowerText(token);
  for (const auto& f : fields) {
    if (lowerText(f.Name) != n) continue;
    std::string v = lowerText(f.Value) + ",";
    std::string item;
    for (char c : v) {
      if (c == ',') {
        const auto b = item.find_first_not_of(" \t");
        const auto e = item.find_last_not_of(" \t");
        if ((b == std::string::npos ? std::string() : item.substr(b, e - b + 1)) == t) return true;
        item.clear();
      } else {
        item.push_back(c);
      }
    }
  }
  return false;
}

std::string base64(const std::uint8_t* p, std::size_t n) {
  std::array<unsigned char, 64> out{};
  const int len = EVP_EncodeBlock(out.data(), p, static_cast<int>(n));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

bool sameAnswer(const boost::system::result<std::string, websock::Refusal>& a,
                const boost::system::result<std::string, websock::Refusal>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a.has_value() ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any 16 bytes make a good key; 15 and 17 do not.
  if (size >= 17) {
    FUZZ_CHECK(websock::validKey(base64(data, 16)));
    FUZZ_CHECK(!websock::validKey(base64(data, 15)));
    FUZZ_CHECK(!websock::validKey(base64(data, 17)));
  }

  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  const std::string_view method = lines[0];
  std::vector<Field> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    fields.push_back(Field{lines[i].substr(0, colon), lines[i].substr(colon + 1)});
  }

  const auto answer = websock::CheckUpgrade(websock::Request{method, fields});
  const bool upgrade = plainHas(fields, "Connection", "upgrade") && plainHas(fields, "Upgrade", "websocket");
  FUZZ_CHECK(websock::headerHas(fields, "Connection", "upgrade") == plainHas(fields, "Connection", "upgrade"));
  FUZZ_CHECK(websock::headerHas(fields, "Upgrade", "websocket") == plainHas(fields, "Upgrade", "websocket"));
  if (fields.size() >= 2) {
    // A token taken from the input itself, so that matches happen.
    const std::string_view token = fields[1].Value.substr(0, fields[1].Value.find(','));
    FUZZ_CHECK(websock::headerHas(fields, fields[0].Name, token) == plainHas(fields, fields[0].Name, token));
  }

  if (method != "GET") {
    FUZZ_CHECK(answer.has_error() && answer.error() == websock::refuse::NotGet);
  } else if (!upgrade) {
    FUZZ_CHECK(answer.has_error() && answer.error() == websock::refuse::NotUpgrade);
  } else if (answer.has_error()) {
    FUZZ_CHECK(answer.error() == websock::refuse::Version || answer.error() == websock::refuse::BadKey);
  } else {
    const std::string& r = *answer;
    const std::string_view head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    FUZZ_CHECK(r.starts_with(head) && r.ends_with("\r\n\r\n"));
    const std::string accept = r.substr(head.size(), r.size() - head.size() - 4);
    FUZZ_CHECK(accept.size() == 28 && accept.back() == '=');
    FUZZ_CHECK(accept.find_first_of("\r\n") == std::string::npos);
    // It is the accept value of the request's (first) key.
    const auto key = std::find_if(fields.begin(), fields.end(),
                                  [](const Field& f) { return lowerText(f.Name) == "sec-websocket-key"; });
    FUZZ_CHECK(key != fields.end());
    std::string_view k = key->Value;
    while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    FUZZ_CHECK(websock::validKey(k));
    FUZZ_CHECK(accept == websock::acceptKey(k));
  }

  // The same request with names in flipped case and the two lists spread out.
  std::deque<std::string> storage;  // stays where it is while it grows
  std::vector<Field> spread;
  for (const auto& f : fields) {
    storage.push_back(flipCase(f.Name));
    const std::string_view name = storage.back();
    const std::string lname = lowerText(f.Name);
    if (lname != "connection" && lname != "upgrade") {
      spread.push_back(Field{name, f.Value});
      continue;
    }
    std::string_view v = f.Value;
    for (;;) {
      const std::size_t comma = v.find(',');
      storage.push_back(" \t" + std::string(v.substr(0, comma)) + " ");
      spread.push_back(Field{name, storage.back()});
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  FUZZ_CHECK(sameAnswer(answer, websock::CheckUpgrade(websock::Request{method, spread})));
  return 0;
}
