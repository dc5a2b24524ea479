// The flavour's three forms. Only the store's own statement texts pass through here;
// nothing from outside is ever part of them.
#include "store/mysqlstore/dialect.h"

namespace velmora::mysqlstore {

namespace {

// The characters that can continue an unquoted name, used to tell a standalone "n." from the tail
// of a longer name.
bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not matched again.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

// Searches the version for "mariadb" without regard to case: "10.11.6-MariaDB-0+deb12u1" matches
// at index 8. A version too short to hold the word, or one that lacks it, gives MySQL.
Dialect Dialect::ForVersion(std::string_view version) {
  for (std::size_t i = 0; i + 7 <= version.size(); ++i) {
    std::string_view w = version.substr(i, 7);
    bool match = true;
    for (std::size_t k = 0; k < 7 && match; ++k) {
      char c = w[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == "mariadb"[k];
    }
    if (match) return MariaDB();
  }
  return MySQL();
}

std::string Dialect::schema(std::string_view statement) const {
  std::string out(statement);
  // Only the two 0900 collations are rewritten; on MySQL the text comes back unchanged.
  if (mariadb_) {
    replaceAll(out, "utf8mb4_0900_ai_ci", "utf8mb4_uca1400_ai_ci");
    replaceAll(out, "utf8mb4_0900_as_ci", "utf8mb4_uca1400_as_ci");
  }
  return out;
}

std::string Dialect::upsert(std::string_view insert, std::string_view assignments) const {
  std::string out(insert);
  if (!mariadb_) {
    out += " AS n ON DUPLICATE KEY UPDATE ";
    out += assignments;
    return out;
  }
  out += " ON DUPLICATE KEY UPDATE ";
  // n.column, where n starts a name of its own, becomes VALUES(column).
  for (std::size_t i = 0; i < assignments.size();) {
    // "n." counts only at the start or after a character that ends a name, so "b = t.b + n.b"
    // becomes "b = t.b + VALUES(b)", while "tn.b" and "x.n.b" are copied as they stand.
    bool alias = assignments[i] == 'n' && i + 1 < assignments.size() && assignments[i + 1] == '.' &&
                 (i == 0 || (!identChar(assignments[i - 1]) && assignments[i - 1] != '.'));
    if (!alias) {
      out += assignments[i++];
      continue;
    }
    std::size_t j = i + 2;
    while (j < assignments.size() && identChar(assignments[j])) ++j;
    out += "VALUES(";
    out += assignments.substr(i + 2, j - i - 2);
    out += ')';
    i = j;
  }
  return out;
}

}  // namespace velmora::mysqlstore
