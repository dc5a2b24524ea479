// The PROXY header parser: never crashes, asks for more only within the bound, and reads
// a header the same way whether it gets the bytes at once or in the steps it asks for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "proxyproto/proxyproto.h"

namespace pp = velmora::proxyproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  // Everything at once.
  const auto all = pp::parse(wire);
  if (all.kind == pp::Step::Done) {
    FUZZ_CHECK(all.used > 0 && all.used <= wire.size() && all.used <= pp::kMaxHeader);
    FUZZ_CHECK(all.source.empty() || all.source.find(':') != std::string::npos);
    FUZZ_CHECK(all.source.empty() || pp::trusted({*pp::parseNetwork(all.source[0] == '[' ? "::/0" : "0.0.0.0/0")},
                                                 all.source));
    // The header alone reads the same: nothing after it counts.
    const auto alone = pp::parse(wire.substr(0, all.used));
    FUZZ_CHECK(alone.kind == pp::Step::Done && alone.used == all.used && alone.source == all.source);
  }
  if (all.kind == pp::Step::Bad) FUZZ_CHECK(!all.why.empty());
  if (all.kind == pp::Step::More) FUZZ_CHECK(all.more >= 1 && wire.size() + all.more <= pp::kMaxHeader);

  // The port's way: only as many bytes as asked for.
  std::size_t have = 0;
  for (;;) {
    const auto step = pp::parse(wire.substr(0, have));
    if (step.kind == pp::Step::More) {
      FUZZ_CHECK(step.more >= 1 && have + step.more <= pp::kMaxHeader);
      if (have + step.more > wire.size()) break;  // the peer sent no more
      have += step.more;
      continue;
    }
    // Stopped where the whole input stops, with the same answer.
    FUZZ_CHECK(step.kind == all.kind);
    if (step.kind == pp::Step::Done) FUZZ_CHECK(step.used == have && step.used == all.used && step.source == all.source);
    break;
  }

  // The ranges: a text that parses as a range contains its own address.
  const auto net = pp::parseNetwork(wire);
  if (net) {
    std::string text(wire.substr(0, wire.find('/')));
    FUZZ_CHECK(pp::trusted({*net}, text));
  }
  return 0;
}
