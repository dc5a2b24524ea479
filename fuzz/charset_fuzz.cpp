// The translation in both directions. Decoding gives valid UTF-8 with one character per
// byte; encoding gives one byte per character, never a byte of the duplicate ranges, and
// text that went through a set once comes back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset/charset.h"
#include "check.h"

using namespace velmora::charset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (char set : {'U', 'M', 'A'}) {
    // Bytes from a player.
    const std::string text = Decode(set, in);
    FUZZ_CHECK(utf8::Count(text) == in.size());
    std::string back;
    for (std::size_t i = 0; i < text.size();) utf8::Append(back, utf8::Next(text, i));
    FUZZ_CHECK(back == text);  // valid UTF-8: re-reading it changes nothing
    const std::string reencoded = Encode(set, text);
    FUZZ_CHECK(reencoded.size() == in.size());
    FUZZ_CHECK(Decode(set, reencoded) == text);

    // Text to a player.
    const std::string wire = Encode(set, in);
    FUZZ_CHECK(wire.size() == utf8::Count(in));
    for (char ch : wire) {
      const auto b = static_cast<unsigned char>(ch);
      if (set == 'A') {
        FUZZ_CHECK(b >= 32 && b <= 126);
      } else {
        FUZZ_CHECK((b >= 32 && b <= 95) || (b >= 160 && b <= 223));
      }
    }
    FUZZ_CHECK(Encode(set, Decode(set, wire)) == wire);
  }
  return 0;
}
