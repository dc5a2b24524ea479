// Parse under each character set: never crashes, and every command it returns keeps
// the shape of its verb: fields within the verb's bounds, upper-cased and comma-free,
// text valid UTF-8 without double quotes, a payload exactly when the verb takes one.
// Written back as a client would send it (the verb, the fields, the text quoted in the
// client's set, the payload), a command parses again to the same command; a refusal is
// one of the protocol's own errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset/charset.h"
#include "check.h"
#include "proto/proto.h"

using namespace velmora;

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (charset::utf8::Next(s, i) == charset::utf8::Replacement) {
      // Only a real U+FFFD (3 bytes) may decode to the replacement character.
      if (i - at != 3) return false;
    }
  }
  return true;
}

// The command as a client would send it.
std::string writeBack(const proto::Command& c, char set) {
  std::string out(c.Verb());
  for (std::size_t i = 0; i < c.NumFields(); ++i) {
    out += ',';
    out += c.Field(i);
  }
  if (!c.Text().empty()) {
    out += ",\"";
    out += charset::Encode(set, c.Text());
    out += '"';
  }
  if (!c.Payload().empty()) {
    out += ',';
    out += c.Payload();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (char set : {'U', 'M', 'A'}) {
    const proto::ParseResult r = proto::Parse(line, set);
    if (r.has_error()) {
      const auto& e = r.error();
      FUZZ_CHECK(e.Code == 10 || e.Code == 11);
      bool known = false;
      for (const auto& k : proto::AllErrs()) known = known || k == e;
      FUZZ_CHECK(known);
      continue;
    }
    const proto::Command& c = *r;
    const proto::VerbSpec& entry = c.Entry();
    FUZZ_CHECK(proto::LookupVerb(c.Verb()) == &entry);
    FUZZ_CHECK(static_cast<int>(c.NumFields()) >= entry.MinFields);
    FUZZ_CHECK(static_cast<int>(c.NumFields()) <= entry.Fields);
    for (std::size_t i = 0; i < c.NumFields(); ++i) {
      for (char ch : c.Field(i)) {
        FUZZ_CHECK(ch != ',');
        FUZZ_CHECK(!(ch >= 'a' && ch <= 'z'));
      }
    }
    FUZZ_CHECK(c.Field(c.NumFields()).empty());
    FUZZ_CHECK((entry.Rest == proto::Rest::Payload) == !c.Payload().empty());
    if (entry.Rest != proto::Rest::Text) FUZZ_CHECK(c.Text().empty());
    FUZZ_CHECK(c.Text().find('"') == std::string_view::npos);
    FUZZ_CHECK(validUtf8(c.Text()));
    FUZZ_CHECK(c.Text().size() <= 4 * line.size());
    // A payload is the tail of the line, byte for byte.
    FUZZ_CHECK(line.ends_with(c.Payload()));
    // The text says one character per byte of the line it came from.
    if (set == 'A') FUZZ_CHECK(charset::utf8::Count(c.Text()) == c.Text().size());

    // Written back and parsed again: the same command.
    const proto::ParseResult again = proto::Parse(writeBack(c, set), set);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Verb() == c.Verb());
    FUZZ_CHECK(again->NumFields() == c.NumFields());
    for (std::size_t i = 0; i < c.NumFields(); ++i) FUZZ_CHECK(again->Field(i) == c.Field(i));
    FUZZ_CHECK(again->Text() == c.Text());
    FUZZ_CHECK(again->Payload() == c.Payload());
  }
  return 0;
}
