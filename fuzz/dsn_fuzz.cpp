// Data source names: reading never crashes; a name that is read, written back, reads
// the same; and a refusal is one of the parser's own sentences, so that no piece of the
// name (the password above all) can reach a log through it. The input is tried as a
// whole name and, split at its first line feed, as a password inside names of each form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "store/mysqlstore/dsn.h"

using namespace velmora::mysqlstore;

namespace {

// The reasons the parser gives, each whole or after "parameter <n>: " or
// "parameter <name>: ".
bool knownReason(std::string_view e) {
  static constexpr std::string_view whole[] = {
      "missing the \"/\" before the database name",
      "missing the database name",
      "the network address is not closed by \")\"",
      "unknown network: want tcp or unix",
      "bad port: want 1 to 65535",
      "bad host: put an IPv6 address in brackets",
      "bad host: \"[\" without \"]\"",
      "bad host: text after \"]\"",
      "bad percent escape in the database name",
      "bad percent escape in the user name or password",
      "the mysql:// form takes no fragment (\"#\")",
  };
  for (auto w : whole)
    if (e == w) return true;
  static constexpr std::string_view prefix = "parameter ";
  if (!e.starts_with(prefix)) return false;
  e.remove_prefix(prefix.size());
  static constexpr std::string_view named[] = {
      "tls: want true, false or skip-verify",
      "timeout: want a duration of at most 24h, such as 10s",
      "readTimeout: want a duration of at most 24h, such as 10s",
      "writeTimeout: want a duration of at most 24h, such as 10s",
      "charset: the store speaks utf8mb4 only",
      "parseTime: want true or false",
  };
  for (auto n : named)
    if (e == n) return true;
  std::size_t digits = 0;
  while (digits < e.size() && e[digits] >= '0' && e[digits] <= '9') ++digits;
  if (digits == 0) return false;
  e.remove_prefix(digits);
  return e == ": want name=value" || e == ": unknown name" || e == ": bad percent escape";
}

void check(std::string_view name) {
  const DSNParse got = ParseDSN(name);
  if (!got) {
    FUZZ_CHECK(knownReason(got.Error));
    return;
  }
  const DSN& d = *got.Value;
  FUZZ_CHECK(!d.DB.empty());
  FUZZ_CHECK(d.Net == "tcp" || d.Net == "unix");
  FUZZ_CHECK(d.Net == "unix" || d.Port >= 1);
  const std::string written = FormatDSN(d);
  const DSNParse again = ParseDSN(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again.Value == d);
  FUZZ_CHECK(FormatDSN(*again.Value) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);
  const auto nl = in.find('\n');
  const std::string password(in.substr(0, nl));
  const std::string rest(nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1));
  check("velmora:" + password + "@tcp(db:3306)/hub" + rest);
  check("velmora:" + password + "@" + rest);
  check("velmora:" + password + "@unix(/run/mysqld/mysqld.sock)/" + rest);
  check("mysql://velmora:" + password + "@" + rest);
  check("mysql://velmora:" + password + "@db/" + rest);
  return 0;
}
