// Data source names: the forms that are read, what each part becomes, the exact reason
// a name is refused, and that no refusal repeats the password.
#include <gtest/gtest.h>

#include "store/mysqlstore/dsn.h"
#include "store/mysqlstore/mysqlstore.h"

namespace velmora::mysqlstore {
namespace {

using std::chrono::milliseconds;

// Fields not set here, such as Net, Socket, the timeouts, TLS and URI, keep DSN's defaults, so
// every case built only from tcp expects the parser to leave them at those defaults too.
DSN tcp(std::string user, std::string password, std::string host, std::uint16_t port, std::string db) {
  DSN d;
  d.User = std::move(user);
  d.Password = std::move(password);
  d.Host = std::move(host);
  d.Port = port;
  d.DB = std::move(db);
  return d;
}

TEST(DSN, TheFormsThatAreRead) {
  struct Case {
    const char* name;
    DSN want;
  };
  // Takes a copy of a DSN, lets the lambda change it and returns it, so a case can set the fields
  // tcp does not take.
  auto with = [](DSN d, auto f) {
    f(d);
    return d;
  };
  const Case cases[] = {
      {"velmora:s3cret@tcp(127.0.0.1:3306)/velmora", tcp("velmora", "s3cret", "127.0.0.1", 3306, "velmora")},
      // The password runs to the last "@" before the last "/": any character goes.
      {"velmora:p@ss:w/rd(x)@tcp(db.example:3307)/hub?timeout=5s&readTimeout=1m30s&tls=skip-verify",
       with(tcp("velmora", "p@ss:w/rd(x)", "db.example", 3307, "hub"),
            [](DSN& d) {
              // "5s" gives 5000 ms, and "1m30s" gives 60 s + 30 s = 90000 ms.
              d.Timeout = milliseconds(5000);
              d.ReadTimeout = milliseconds(90000);
              d.TLS = TLSMode::SkipVerify;
            })},
      {"u:p@unix(/run/mysqld/mysqld.sock)/hub", with(tcp("u", "p", "", 0, "hub"),
                                                    [](DSN& d) {
                                                      // The unix form leaves Host empty and Port 0 rather
                                                      // than taking the tcp defaults.
                                                      d.Net = "unix";
                                                      d.Socket = "/run/mysqld/mysqld.sock";
                                                    })},
      {"u:p@unix/hub", with(tcp("u", "p", "", 0, "hub"), [](DSN& d) { d.Net = "unix"; })},
      {"u@/hub", tcp("u", "", "127.0.0.1", 3306, "hub")},
      {"/hub", tcp("", "", "127.0.0.1", 3306, "hub")},
      {"u:p@tcp(localhost)/h%2Fb?parseTime=true&loc=UTC&charset=utf8mb4&writeTimeout=250ms",
       with(tcp("u", "p", "localhost", 3306, "h/b"), [](DSN& d) { d.WriteTimeout = milliseconds(250); })},
      {"u:p@tcp([::1]:3310)/hub", tcp("u", "p", "::1", 3310, "hub")},
      {"u:p@tcp(:3310)/hub", tcp("u", "p", "127.0.0.1", 3310, "hub")},
      {"mysql://u:p%40ss%3A@db:3307/hub?tls=true",
       with(tcp("u", "p@ss:", "db", 3307, "hub"),
            [](DSN& d) {
              d.URI = true;
              d.TLS = TLSMode::Verify;
            })},
      {"mysql://u@[::1]/hub", with(tcp("u", "", "::1", 3306, "hub"), [](DSN& d) { d.URI = true; })},
      {"MySQL://db/h%20b", with(tcp("", "", "db", 3306, "h b"), [](DSN& d) { d.URI = true; })},
  };
  // Each field is compared on its own first so a failure names the field, then the whole DSN with
  // ==. The result must also survive FormatDSN followed by ParseDSN unchanged, percent escapes
  // included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDSN(c.name);
    ASSERT_TRUE(got) << got.Error;
    EXPECT_EQ(got.Value->User, c.want.User);
    EXPECT_EQ(got.Value->Password, c.want.Password);
    EXPECT_EQ(got.Value->Net, c.want.Net);
    EXPECT_EQ(got.Value->Host, c.want.Host);
    EXPECT_EQ(got.Value->Port, c.want.Port);
    EXPECT_EQ(got.Value->Socket, c.want.Socket);
    EXPECT_EQ(got.Value->DB, c.want.DB);
    EXPECT_TRUE(*got.Value == c.want);
    // Written back, it reads the same.
    auto again = ParseDSN(FormatDSN(*got.Value));
    ASSERT_TRUE(again) << FormatDSN(*got.Value) << ": " << again.Error;
    EXPECT_TRUE(*again.Value == *got.Value) << FormatDSN(*got.Value);
  }
}

TEST(DSN, RefusalsSayWhyAndNeverRepeatThePassword) {
  // Every name carries the same password, which no reason may contain.
  const std::string secret = "Zq9sekrit";
  struct Case {
    std::string name;
    const char* why;
  };
  // Parameters are numbered from 1 in the order they appear, so in "tls=true&&x=1" the empty
  // second one is reported as parameter 2. A malformed or unknown parameter is reported by number,
  // never by its name, so a name equal to the password is not echoed. A bad value is reported by
  // its parameter's name.
  const Case cases[] = {
      {"u:" + secret + "@tcp(h:3306)", "missing the \"/\" before the database name"},
      {"u:" + secret + "@tcp(h:3306)/", "missing the database name"},
      {"u:" + secret + "@tcp(h:3306)/?tls=true", "missing the database name"},
      {"u:" + secret + "@tcp(h:3306/db", "the network address is not closed by \")\""},
      {"u:" + secret + "@udp(h)/db", "unknown network: want tcp or unix"},
      // A "/" in the password with no database name after it leaves part of the
      // password where the network should be: still not repeated.
      {"u:" + secret + "/" + secret, "unknown network: want tcp or unix"},
      {"u:" + secret + "@tcp(h:0)/db", "bad port: want 1 to 65535"},
      {"u:" + secret + "@tcp(h:65536)/db", "bad port: want 1 to 65535"},
      {"u:" + secret + "@tcp(h:33o6)/db", "bad port: want 1 to 65535"},
      {"u:" + secret + "@tcp(h:)/db", "bad port: want 1 to 65535"},
      {"u:" + secret + "@tcp(::1)/db", "bad host: put an IPv6 address in brackets"},
      {"u:" + secret + "@tcp([::1)/db", "bad host: \"[\" without \"]\""},
      {"u:" + secret + "@tcp([::1]3306)/db", "bad host: text after \"]\""},
      {"u:" + secret + "@tcp(h)/db?timeout", "parameter 1: want name=value"},
      {"u:" + secret + "@tcp(h)/db?tls=true&&x=1", "parameter 2: want name=value"},
      {"u:" + secret + "@tcp(h)/db?tls=true&" + secret + "=1", "parameter 2: unknown name"},
      // Session settings are not taken from the name: nothing in it becomes SQL.
      {"u:" + secret + "@tcp(h)/db?sql_mode=%27%27", "parameter 1: unknown name"},
      {"u:" + secret + "@tcp(h)/db?tls=maybe", "parameter tls: want true, false or skip-verify"},
      {"u:" + secret + "@tcp(h)/db?timeout=-1s", "parameter timeout: want a duration of at most 24h, such as 10s"},
      {"u:" + secret + "@tcp(h)/db?readTimeout=25h", "parameter readTimeout: want a duration of at most 24h, such as 10s"},
      {"u:" + secret + "@tcp(h)/db?writeTimeout=10", "parameter writeTimeout: want a duration of at most 24h, such as 10s"},
      {"u:" + secret + "@tcp(h)/db?charset=latin1", "parameter charset: the store speaks utf8mb4 only"},
      {"u:" + secret + "@tcp(h)/db?parseTime=yes", "parameter parseTime: want true or false"},
      {"u:" + secret + "@tcp(h)/db?loc=%zz", "parameter 1: bad percent escape"},
      {"u:" + secret + "@tcp(h)/d%zz", "bad percent escape in the database name"},
      {"mysql://u:" + secret + "%zz@h/db", "bad percent escape in the user name or password"},
      {"mysql://u:" + secret + "@h/db#top", "the mysql:// form takes no fragment (\"#\")"},
      {"mysql://u:" + secret + "@h", "missing the \"/\" before the database name"},
      {"mysql://u:" + secret + "@h:99999/db", "bad port: want 1 to 65535"},
      {"mysql://u:" + secret + "@h/", "missing the database name"},
      {"", "missing the \"/\" before the database name"},
  };
  // The reason must match exactly, and must not contain the password anywhere in the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDSN(c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Error, c.why);
    EXPECT_EQ(got.Error.find(secret), std::string::npos);
  }
}

// Open returns the parser's reason for the database-less name, behind the prefix "mysqlstore: DSN:
// ".
TEST(DSN, OpenRefusesABadNameBeforeConnecting) {
  auto s = Open(store::Context(), "velmora:Zq9sekrit@tcp(db:3306)/");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mysqlstore: DSN: missing the database name");
}

}  // namespace
}  // namespace velmora::mysqlstore
