// The one place where MySQL 8.0 and MariaDB differ.
//
// The schema and every statement are written for MySQL 8.0, where production runs.
// MariaDB (where the tests run) speaks the same SQL but for three forms, which this
// piece supplies for the flavour the store learnt when it opened (SELECT VERSION()):
//
//   MySQL 8.0                                       MariaDB
//   utf8mb4_0900_ai_ci, utf8mb4_0900_as_ci          utf8mb4_uca1400_ai_ci, _as_ci
//   INSERT ... AS n ON DUPLICATE KEY UPDATE v = n.v ... ON DUPLICATE KEY UPDATE v = VALUES(v)
//   SELECT ... FOR SHARE                            SELECT ... LOCK IN SHARE MODE
//
// Nothing else in the store depends on the flavour.
#pragma once

#include <string>
#include <string_view>

namespace velmora::mysqlstore {

class Dialect {
 public:
  // MySQL 8.0 unless the version names MariaDB ("10.11.6-MariaDB-0+deb12u1").
  static Dialect ForVersion(std::string_view version);
  static Dialect MySQL() { return Dialect(false); }
  static Dialect MariaDB() { return Dialect(true); }

  bool isMariaDB() const { return mariadb_; }
  // "MySQL" or "MariaDB".
  std::string_view name() const { return mariadb_ ? "MariaDB" : "MySQL"; }

  // A statement of the schema with the collations this server knows.
  std::string schema(std::string_view statement) const;

  // An upsert: the insert ("INSERT INTO t (a, b) VALUES (?, ?)") followed by the new
  // row's alias and " ON DUPLICATE KEY UPDATE " with the assignments, in which the new
  // row's values are written n.column ("b = t.b + n.b"). On MariaDB every n.column
  // becomes VALUES(column) and the alias is left out.
  std::string upsert(std::string_view insert, std::string_view assignments) const;

  // The shared row lock that ends a SELECT: " FOR SHARE" or " LOCK IN SHARE MODE".
  std::string_view forShare() const { return mariadb_ ? " LOCK IN SHARE MODE" : " FOR SHARE"; }

  friend bool operator==(const Dialect&, const Dialect&) = default;

 private:
  explicit Dialect(bool mariadb) : mariadb_(mariadb) {}
  bool mariadb_;
};

}  // namespace velmora::mysqlstore
