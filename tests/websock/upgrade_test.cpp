// The upgrade checks: which refusal a request gets (the first rule it breaks), how
// repeated and comma-listed headers are read, and the 101 answer with its accept key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "websock/upgrade.h"

namespace velmora::websock {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A key and its expected accept value. acceptKey must map the first to the second, and the 101
// answer must carry the second.
constexpr std::string_view rfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view rfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Wraps the owned pairs as Fields in a Request for CheckUpgrade. The result holds either the 101
// answer text or a Refusal.
boost::system::result<std::string, Refusal> check(std::string_view method, const Fields& fields) {
  std::vector<Field> view;
  for (const auto& [n, v] : fields) view.push_back(Field{n, v});
  return CheckUpgrade(Request{method, view});
}

// A browser's request, with `change` applied to its fields.
Fields browser(Fields change = {}, std::vector<std::string> drop = {}) {
  // A baseline that passes every check; each row derives its request from it.
  Fields f = {{"Host", "localhost:8080"},
              {"Connection", "Upgrade"},
              {"Upgrade", "websocket"},
              {"Sec-WebSocket-Version", "13"},
              {"Sec-WebSocket-Key", std::string(rfcKey)},
              {"Origin", "http://localhost"}};
  // Drop matches names exactly, case included, and runs before change appends. To replace a
  // header, a row drops it and adds the new field at the end.
  for (const auto& name : drop) std::erase_if(f, [&](const auto& p) { return p.first == name; });
  for (auto& c : change) f.push_back(std::move(c));
  return f;
}

struct UpgradeCase {
  std::string name;
  std::string method;
  Fields fields;
  std::optional<Refusal> refusal;  // none: upgraded
};

// The rules are checked in order: method, then the upgrade tokens, then the version, then the key.
// So "version 8 and a bad key" answers Version, and a POST without the upgrade headers answers
// NotGet. The method is case-sensitive ("get" is refused). Tokens match whole words in any case
// inside comma lists, with blanks and tabs trimmed and empty items skipped. The first version
// field must be exactly "13". The key must be padded standard base64 of 16 bytes.
TEST(Upgrade, FirstBrokenRuleAnswers) {
  const std::vector<std::string> noUpgrade = {"Connection", "Upgrade"};
  const std::vector<UpgradeCase> cases = {
      {"browser", "GET", browser(), {}},
      {"post", "POST", browser(), refuse::NotGet},
      {"method in lower case", "get", browser(), refuse::NotGet},
      {"post without upgrade headers", "POST", browser({}, noUpgrade), refuse::NotGet},
      {"plain GET", "GET", browser({}, noUpgrade), refuse::NotUpgrade},
      {"no Upgrade header", "GET", browser({}, {"Upgrade"}), refuse::NotUpgrade},
      {"no Connection header", "GET", browser({}, {"Connection"}), refuse::NotUpgrade},
      {"keep-alive only", "GET", browser({{"Connection", "keep-alive"}}, {"Connection"}), refuse::NotUpgrade},
      {"a longer token is not the token", "GET", browser({{"Connection", "upgrades"}}, {"Connection"}),
       refuse::NotUpgrade},
      {"token inside a word", "GET", browser({{"Upgrade", "websocket2, h2c"}}, {"Upgrade"}), refuse::NotUpgrade},
      {"comma list", "GET", browser({{"Connection", "keep-alive, Upgrade"}}, {"Connection"}), {}},
      {"repeated header", "GET", browser({{"Connection", "keep-alive"}, {"connection", " UPGRADE "}}, {"Connection"}),
       {}},
      {"blanks and tabs around tokens", "GET", browser({{"Upgrade", "h2c ,\tWebSocket\t"}}, {"Upgrade"}), {}},
      {"empty items", "GET", browser({{"Connection", ",,upgrade,"}}, {"Connection"}), {}},
      {"names in any case", "GET",
       browser({{"CONNECTION", "upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"},
                {"SEC-WEBSOCKET-KEY", std::string(rfcKey)}},
               {"Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}),
       {}},
      {"version 8", "GET", browser({{"Sec-WebSocket-Version", "8"}}, {"Sec-WebSocket-Version"}), refuse::Version},
      {"no version", "GET", browser({}, {"Sec-WebSocket-Version"}), refuse::Version},
      {"version list", "GET", browser({{"Sec-WebSocket-Version", "13, 8"}}, {"Sec-WebSocket-Version"}),
       refuse::Version},
      {"version 013", "GET", browser({{"Sec-WebSocket-Version", "013"}}, {"Sec-WebSocket-Version"}),
       refuse::Version},
      {"the first version counts", "GET",
       browser({{"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Version", "13"}}, {"Sec-WebSocket-Version"}),
       refuse::Version},
      {"version 8 and a bad key", "GET",
       browser({{"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Key", "x"}},
               {"Sec-WebSocket-Version", "Sec-WebSocket-Key"}),
       refuse::Version},
      {"15-byte key", "GET", browser({{"Sec-WebSocket-Key", "AAECAwQFBgcICQoLDA0O"}}, {"Sec-WebSocket-Key"}),
       refuse::BadKey},
      {"17-byte key", "GET", browser({{"Sec-WebSocket-Key", "AAECAwQFBgcICQoLDA0ODxA="}}, {"Sec-WebSocket-Key"}),
       refuse::BadKey},
      {"16 bytes without padding", "GET", browser({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}}, {"Sec-WebSocket-Key"}),
       refuse::BadKey},
      {"not the base64 alphabet", "GET",
       browser({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j*Q=="}}, {"Sec-WebSocket-Key"}), refuse::BadKey},
      {"URL-safe alphabet", "GET", browser({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j-Q=="}}, {"Sec-WebSocket-Key"}),
       refuse::BadKey},
      {"no key", "GET", browser({}, {"Sec-WebSocket-Key"}), refuse::BadKey},
      {"empty key", "GET", browser({{"Sec-WebSocket-Key", ""}}, {"Sec-WebSocket-Key"}), refuse::BadKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check(c.method, c.fields);
    if (c.refusal) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error(), *c.refusal);
    } else {
      // On failure the refusal's Error text is printed.
      ASSERT_TRUE(r.has_value()) << r.error().Error;
    }
  }
}

// The words the browser and the log see.
TEST(Upgrade, RefusalsSayWhatWeSpeak) {
  // Each refusal gives, in order, a status, a text, a header name and value (empty for none) and a
  // last text. CantUpgrade's last text is empty.
  const std::vector<std::pair<Refusal, Refusal>> cases = {
      {refuse::NotGet, {405, "GET only", "", "", "websocket: not a GET"}},
      {refuse::NotUpgrade,
       {426, "this is the velmora's WebSocket port", "Upgrade", "websocket", "websocket: not an upgrade"}},
      {refuse::Version, {426, "WebSocket version 13 only", "Sec-WebSocket-Version", "13", "websocket: version"}},
      {refuse::BadKey, {400, "bad Sec-WebSocket-Key", "", "", "websocket: bad key"}},
      {refuse::CantUpgrade, {500, "can't upgrade", "", "", ""}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Upgrade, AnswersWithTheAcceptKey) {
  // Exercises acceptKey alone before the full 101 answer is compared.
  EXPECT_EQ(acceptKey(rfcKey), rfcAccept);
  const auto r = check("GET", browser());
  ASSERT_TRUE(r.has_value());
  // The answer ends with an empty line, CRLF after CRLF, and carries the accept value derived from
  // the baseline key.
  EXPECT_EQ(*r,
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // Blanks around the key are not part of it.
  const auto padded = check("GET", browser({{"Sec-WebSocket-Key", " " + std::string(rfcKey) + "\t"}},
                                           {"Sec-WebSocket-Key"}));
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, *r);
}

TEST(Upgrade, HeaderHas) {
  // The name matches in any case across repeated fields, and tokens are trimmed and matched in any
  // case. Another header's value never counts, and an empty token never matches.
  const std::vector<Field> f = {{"Connection", "keep-alive"}, {"X-Other", "upgrade"}, {"connection", " Foo ,UPGRADE"}};
  EXPECT_TRUE(headerHas(f, "Connection", "upgrade"));
  EXPECT_TRUE(headerHas(f, "CONNECTION", "keep-alive"));
  EXPECT_TRUE(headerHas(f, "connection", "foo"));
  EXPECT_FALSE(headerHas(f, "Connection", "close"));
  EXPECT_FALSE(headerHas(f, "Upgrade", "upgrade"));
  EXPECT_FALSE(headerHas(f, "Connection", ""));
}

}  // namespace
}  // namespace velmora::websock
