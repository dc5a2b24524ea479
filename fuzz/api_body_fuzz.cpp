// Request bodies through the strict decoder of every route's record, and the JSON writer.
// The first byte picks the record, the rest is the body. Properties:
//  - every refusal is 400 "bad_request" with a message that begins "bad JSON: ";
//  - what follows a decoded object is never read: the same body with anything after it
//    decodes to the same record;
//  - every string the decoder hands out is valid UTF-8 and the writer gives it back
//    unchanged through a JSON parser, with no <, > or & left in the text;
//  - the writer turns any bytes at all into valid JSON without those three characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "api/json_in.h"
#include "api/json_out.h"
#include "check.h"

using namespace velmora;
using namespace velmora::api;

namespace {

void writesBack(const std::string& s) {
  const std::string out = writeJSON(boost::json::string(s));
  FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(!out.empty() && out.back() == '\n');
  boost::system::error_code ec;
  const auto v = boost::json::parse(out, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(v.is_string());
  FUZZ_CHECK(std::string_view(v.as_string()) == s);
}

// The strings of a record, through `fields()`.
template <typename T>
void eachString(T& rec, void (*f)(const std::string&)) {
  for (const auto& field : rec.fields()) {
    if (auto* s = std::get_if<std::string*>(&field.slot)) f(**s);
    if (auto* list = std::get_if<std::vector<std::string>*>(&field.slot))
      for (const auto& s : **list) f(s);
    if (auto* boards = std::get_if<std::vector<BoardIn>*>(&field.slot))
      for (auto& b : **boards) eachString(b, f);
  }
}

// Two decoded records are the same when their JSON-visible fields are.
template <typename T>
std::string fingerprint(T& rec) {
  std::string out;
  for (const auto& field : rec.fields()) {
    out += field.name;
    out += '=';
    std::visit(
        [&](auto* slot) {
          using S = std::remove_pointer_t<decltype(slot)>;
          if constexpr (std::is_same_v<S, std::int64_t>) out += std::to_string(*slot);
          else if constexpr (std::is_same_v<S, std::string>) out += *slot;
          else if constexpr (std::is_same_v<S, std::optional<store::Time>>)
            out += *slot ? std::to_string(slot->value().time_since_epoch().count()) : "none";
          else if constexpr (std::is_same_v<S, std::vector<std::string>>)
            for (const auto& s : *slot) out += s + ",";
          else
            for (auto& b : *slot) out += "[" + fingerprint(b) + "]";
        },
        field.slot);
    out += ';';
  }
  return out;
}

template <typename T>
void check(std::string_view body) {
  auto r = decode<T>(Body{body, std::nullopt});
  if (!r) {
    const auto a = r.error().answer();
    FUZZ_CHECK(a.has_value());
    FUZZ_CHECK(a->status == 400 && a->code == "bad_request");
    FUZZ_CHECK(a->msg.rfind("bad JSON: ", 0) == 0);
    return;
  }
  eachString(*r, writesBack);
  auto longer = decode<T>(Body{std::string(body) + "}{\"x\":[", std::nullopt});
  FUZZ_CHECK(longer.has_value());
  FUZZ_CHECK(fingerprint(*longer) == fingerprint(*r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0: check<EnsurePlayerIn>(body); break;
    case 1: check<RenameIn>(body); break;
    case 2: check<TokenIn>(body); break;
    case 3: check<TicketIn>(body); break;
    case 4: check<GameIn>(body); break;
    case 5: check<TestersIn>(body); break;
    case 6: check<TesterIn>(body); break;
    case 7: check<GameModerationIn>(body); break;
    case 8: check<PlayerModerationIn>(body); break;
    default: {
      // The writer on raw bytes.
      const std::string out = writeJSON(boost::json::string(body));
      FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
      boost::system::error_code ec;
      const auto v = boost::json::parse(out, ec);
      FUZZ_CHECK(!ec && v.is_string());
      break;
    }
  }
  return 0;
}
