// Garbage and oversized input in every state a player's connection can be in: before
// login, in the lobby, waiting for a match, and seated in a relayed match. Each input is
// followed by enough line ends to finish any frame it began and by a probe line; the hub
// must answer the probe (every line it writes well-formed) or cut the connection off,
// within the time limit, while an honest pair keeps exchanging lines.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile.h"

namespace velmora::hostile {
namespace {

struct Input {
  std::string name;
  std::string bytes;
};

std::vector<Input> inputs() {
  using namespace std::string_literals;
  std::vector<Input> in = {
      {"line ends only", "\r\n\n\r\r\n"},
      {"79 bytes", std::string(79, 'Q') + "\r"},
      {"80 bytes", std::string(80, 'Q') + "\r"},
      {"64 KiB in one line", std::string(64 << 10, 'Q') + "\r"},
      {"1 MiB without a line end", std::string(1 << 20, 'Z')},
      {"a byte 0 inside a line", "AB\0CD\r"s},
      {"a frame of length 0", "\0\0"s},
      {"a frame of length 129", "\0\x81"s + std::string(129, 'F')},
      {"a frame of length 255", "\0\xff"s + std::string(255, 'F')},
      {"a frame cut short", "\0\x80" "abc"s},
      {"frames to seats 0, 255 and 99", "\0\x03\x00hi\0\x03\xffhi\0\x03\x63hi"s},
      {"bytes 128 to 255", [] {
         std::string s;
         for (int b = 128; b < 256; ++b) s.push_back(static_cast<char>(b));
         return s + "\r";
       }()},
      {"every byte but 0", [] {
         std::string s;
         for (int b = 1; b < 256; ++b) s.push_back(static_cast<char>(b));
         return s + "\r";
       }()},
      {"telnet negotiation", "\xff\xfd\x18\xff\xfb\x01\xff\xfb\x03\r"},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\n\r\n"},
      {"a TLS client hello", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03"s + std::string(32, '\x5a') + "\r"},
      {"a verb of 8 letters", "ABCDEFGH\r"},
      {"a verb with digits", "X1,2\r"},
      {"commas only", ",,,,,,,,\r"},
      {"quotes", "SAY,\"\"\"\"\r" "SAY,\"OPEN\rSAY,A\"B\"C\r"},
      {"control codes and broken UTF-8 in a text", "SAY,\x01\x02\x1b[31m\xc3\x28\xed\xa0\x80\r"},
      {"lower case", "who\rnop\r"},
      {"a HELLO with a bad version", "HELLO,X,CHESS,ANN\r"},
      {"a HELLO of version 2", "HELLO,2,CHESS,ANN\r"},
      {"a HELLO with bad flags", "HELLO,1,CHESS,ANN,QQ\r"},
      {"a HELLO missing fields", "HELLO,1\r"},
      {"a HELLO with a bad game", "HELLO,1,NOT A GAME!,ANN\r"},
      {"a HELLO with an empty token", "HELLO,1,CHESS,\r"},
      {"too many fields", "ALL,1,2,3,4,5,6,7,8,9,10,11,12\rTELL,2,1,2,3,4,5,6,7,8,9\r"},
      {"unknown seats", "TELL,999,HI\rTELL,-1,X\rTELL,,Y\r"},
      {"numbers out of range", "JOIN,99999999999\rRESUME,0\rMATCH,999\rMATCH,-3\rHOST,1000000000\r"},
      {"bad handles", "INVITE,-BOB\rINVITE,WAYTOOLONGHANDLE\rACCEPT,\"\rDECLINE,,,\r"},
      {"data verbs with junk", "SCORE,X,Y\rTOP,\",1\rPUT,\x01,\x02\rGET,\r"},
      {"line ends mixed in", "WHO\r\nWHO\n\rWHO\r"},
      {"a hundred thousand line ends", std::string(100000, '\r')},
      {"a thousand bad lines", Repeat("X\r", 1000)},
      {"a thousand unknown verbs", Repeat("ZZZZ,1,2\r", 1000)},
  };
  // Noise, the same every run.
  std::mt19937 rng(27);
  for (int i = 0; i < 6; ++i) {
    std::string s(static_cast<std::size_t>(64 << i), '\0');
    for (auto& ch : s) ch = static_cast<char>(rng() & 0xff);
    in.push_back({"noise " + std::to_string(s.size()), s + "\r"});
  }
  return in;
}

// One state to attack from: how to bring a fresh attacker there, the probe's answer.
struct State {
  std::string name;
  // Brings a fresh attacker (and an accomplice where one is needed) into the state.
  std::function<std::unique_ptr<TestClient>(TestHub&, int n, std::unique_ptr<TestClient>& accomplice)> enter;
  std::string probeAnswer;
};

TEST(Garbage, InEveryStateIsAnsweredOrCutOffWhileHonestPlayersPlayOn) {
  runtime::Config cfg;
  // The parsers are under test here, not the rate limit (see flood_test).
  cfg.Rate = 1e9;
  cfg.Burst = 1000000000;
  cfg.LoginFails = 1000000;
  // A match of an attacker that is cut off ends soon after.
  cfg.GracePeriod = 200ms;
  cfg.EndTimeout = 200ms;
  TestHub h(cfg);
  auto honest = HonestPair::Seat(h, "HONEST");
  ASSERT_TRUE(honest);
  Baseline base(h);

  const std::string unknown = "ERR,11,\"UNKNOWN VERB\"";
  auto addr = [](int n) { return "127.0.30." + std::to_string(n % 250 + 1); };
  const std::vector<State> states = {
      {"before login",
       [&](TestHub& hub, int n, std::unique_ptr<TestClient>&) { return hub.Connect(addr(n)); },
       unknown + ",,,"},
      {"in the lobby",
       [&](TestHub& hub, int n, std::unique_ptr<TestClient>&) {
         return LoginFrom(hub, "LOB" + std::to_string(n), "GARBAGE", addr(n), "AB");
       },
       unknown},
      {"waiting for a match",
       [&](TestHub& hub, int n, std::unique_ptr<TestClient>&) {
         auto c = LoginFrom(hub, "WAIT" + std::to_string(n), "WAITING", addr(n), "AB");
         if (c) {
           c->Send("MATCH,8\r");
           EXPECT_TRUE(c->ExpectLineEventually("WAIT"));
         }
         return c;
       },
       unknown},
      {"seated in a relayed match",
       [&](TestHub& hub, int n, std::unique_ptr<TestClient>& accomplice) {
         auto c = LoginFrom(hub, "SEAT" + std::to_string(n), "DUEL", addr(n), "AB");
         accomplice = LoginFrom(hub, "MATE" + std::to_string(n), "DUEL", addr(n + 100), "AB");
         if (!c || !accomplice) return std::unique_ptr<TestClient>();
         EXPECT_TRUE(SeatTwo(*accomplice, *c));
         return c;
       },
       unknown},
  };

  const auto all = inputs();
  const std::string pad(260, '\r');  // finishes any frame (at most 255 bytes) the input began
  int n = 0;
  for (const auto& st : states) {
    SCOPED_TRACE(st.name);
    int answered = 0, cut = 0;
    std::unique_ptr<TestClient> accomplice;
    std::unique_ptr<TestClient> c;
    for (const auto& in : all) {
      SCOPED_TRACE(in.name);
      if (!c) c = st.enter(h, ++n, accomplice);
      ASSERT_TRUE(c);
      // The answers are read only after everything is sent: a big input may earn more
      // answers than the hub queues for a client that does not read, and then it is cut off.
      c->Send(in.bytes);
      c->Send(pad + "ZAP\r");
      bool gotProbe = false;
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!gotProbe) {
        auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        auto l = c->ReadLine(std::max(left, ms(0)));
        if (!l) break;
        EXPECT_EQ(Malformed(*l), "") << "\"" << *l << "\"";
        gotProbe = *l == st.probeAnswer;
      }
      if (gotProbe) {
        ++answered;
      } else {
        // Not answered: then cut off (closed or reset), never left hanging.
        EXPECT_TRUE(c->ExpectClosed(0ms)) << "neither answered nor cut off";
        ++cut;
        c.reset();
        accomplice.reset();
      }
      // The accomplice reads what was relayed to it, so that it stays seated.
      if (accomplice) {
        while (accomplice->ReadLine(0ms)) {
        }
      }
      ASSERT_TRUE(honest->Exchange());
    }
    std::printf("[ %s: %d inputs answered, %d cut off ]\n", st.name.c_str(), answered, cut);
    c.reset();
    accomplice.reset();
  }
  std::printf("[ slowest honest exchange: %lld ms ]\n", static_cast<long long>(honest->slowest().count()));
  EXPECT_TRUE(base.Restored(h));
  EXPECT_TRUE(honest->Exchange());
}

}  // namespace
}  // namespace velmora::hostile
