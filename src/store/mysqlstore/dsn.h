// The data source name: where the MySQL store connects, as whom, to which database.
//
// Two forms are read, the two that MySQL clients commonly take:
//
//   user:password@tcp(host:port)/db?param=value&param=value
//   user:password@unix(/run/mysqld/mysqld.sock)/db
//   mysql://user:password@host:port/db?param=value
//
// In the first form the password runs from the first ":" to the last "@" before the
// last "/", so it may hold any character; the database name and parameter values are
// percent-decoded. In the URI form user, password and database name are percent-decoded
// ("%40" for "@", "%2F" for "/"). A missing network means tcp; a tcp address without a
// port means port 3306; an IPv6 address goes in brackets. A database name is required.
//
// Parameters (a name not listed is refused: nothing in the name ever becomes SQL):
//   tls=false|true|skip-verify             TLS off (default), required and verified
//                                          against the system's CAs, or required
//                                          without verification
//   timeout=10s                            connect time limit (a duration: 500ms, 10s, 1m)
//   readTimeout=30s, writeTimeout=30s      time limit of one read or write when the
//                                          caller gives no deadline
//   charset=utf8mb4                        the only character set the store speaks
//   parseTime=true, loc=UTC                accepted for familiarity: the store always
//                                          reads times as times, in UTC
//
// A refused name gets a short reason that never repeats any part of the name, so the
// password cannot leak into a log. The parser is pure (no I/O, no threads), so the fuzz
// build links it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mysqlstore {

enum class TLSMode : std::uint8_t {
  Off,         // plain connection
  Verify,      // TLS required; the server's certificate is verified
  SkipVerify,  // TLS required; the certificate is not verified
};

struct DSN {
  std::string User;
  std::string Password;
  std::string Net = "tcp";  // "tcp" or "unix"
  std::string Host = "127.0.0.1";  // tcp; an IPv6 address without its brackets
  std::uint16_t Port = 3306;       // tcp
  std::string Socket;              // unix; empty: the client library's default
  std::string DB;
  TLSMode TLS = TLSMode::Off;
  std::chrono::milliseconds Timeout{0};       // connect; zero: the client's default
  std::chrono::milliseconds ReadTimeout{0};   // zero: none beyond the caller's deadline
  std::chrono::milliseconds WriteTimeout{0};  // zero: none beyond the caller's deadline
  bool URI = false;                           // written in the mysql:// form

  friend bool operator==(const DSN&, const DSN&) = default;
};

// ParseDSN's answer: the name, or why it was refused.
struct DSNParse {
  std::optional<DSN> Value;
  // The reason ("missing the database name", ...); never holds any part of the name.
  std::string Error;
  explicit operator bool() const { return Value.has_value(); }
};

DSNParse ParseDSN(std::string_view name);

// The name written back in the form it was read in, the parameters in a fixed order
// and only those that differ from the defaults; ParseDSN of it gives the same DSN.
std::string FormatDSN(const DSN& d);

}  // namespace velmora::mysqlstore
