// Strict decoding of request bodies on Boost.JSON's parser.
#include "api/json_in.h"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "api/times.h"

namespace velmora::api {

namespace json = boost::json;

namespace {

// Two keys match when they have the same length and the same bytes, with only ASCII A to Z folded
// to lower case; any other byte, a UTF-8 one included, must be equal. So "Wp_User" matches
// "wp_user", but "wp_users" does not.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Quotes a key for a message, its bytes as they came (the message is JSON-escaped when
// it is written).
std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Declared ahead because the functions call each other in a cycle: readBoards reads each board
// through readObject, and readObject reaches readBoards through readField.
std::optional<std::string> readObject(const json::value& v, std::span<const Field> fields);

// Boost.JSON keeps a negative or small number as int64, a number above INT64_MAX as uint64, and a
// fraction or an exponent as double. Only the first two are taken, and only within int64 range, so
// 9223372036854775808 and 1.0 are both refused.
std::optional<std::string> readInt(const json::value& v, std::string_view name, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return std::nullopt;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
  }
  return std::string(name) + ": want a whole number within 64 bits";
}

std::optional<std::string> readString(const json::value& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return std::string(name) + ": want a string";
  const auto& s = v.get_string();
  out.assign(s.data(), s.size());
  return std::nullopt;
}

// null never gets here, since readField returns before calling it. So out is set only by a string
// that parseTime accepts; any other value gets the same message.
std::optional<std::string> readTime(const json::value& v, std::string_view name, std::optional<store::Time>& out) {
  if (v.is_string()) {
    const auto& s = v.get_string();
    if (auto t = parseTime(std::string_view(s.data(), s.size()))) {
      out = *t;
      return std::nullopt;
    }
  }
  return std::string(name) + ": want an RFC 3339 time or null";
}

// Items are collected in a local list and moved into out only when every item is a string, so a
// bad item leaves out as it was.
std::optional<std::string> readStrings(const json::value& v, std::string_view name, std::vector<std::string>& out) {
  if (!v.is_array()) return std::string(name) + ": want a list of strings";
  std::vector<std::string> got;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return std::string(name) + ": want a list of strings";
    got.emplace_back(item.get_string().data(), item.get_string().size());
  }
  out = std::move(got);
  return std::nullopt;
}

// Each item is read into a fresh BoardIn, whose fields() point into it, and is moved into the list
// only after it is filled. A failure is prefixed with the list's name, for example: boards:
// unknown field "x".
std::optional<std::string> readBoards(const json::value& v, std::string_view name, std::vector<BoardIn>& out) {
  if (!v.is_array()) return std::string(name) + ": want a list of objects";
  std::vector<BoardIn> got;
  for (const auto& item : v.get_array()) {
    BoardIn b;
    const auto fields = b.fields();
    if (auto why = readObject(item, fields)) return std::string(name) + ": " + *why;
    got.push_back(std::move(b));
  }
  out = std::move(got);
  return std::nullopt;
}

// The slot points at a member of the record, and visit picks the reader by the type it points to.
// The final else covers the one alternative left, std::vector<BoardIn>*.
std::optional<std::string> readField(const json::value& v, const Field& f) {
  if (v.is_null()) return std::nullopt;  // null leaves the field as it was
  return std::visit(
      [&](auto* slot) -> std::optional<std::string> {
        using T = std::remove_pointer_t<decltype(slot)>;
        if constexpr (std::is_same_v<T, std::int64_t>) return readInt(v, f.name, *slot);
        else if constexpr (std::is_same_v<T, std::string>) return readString(v, f.name, *slot);
        else if constexpr (std::is_same_v<T, std::optional<store::Time>>) return readTime(v, f.name, *slot);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return readStrings(v, f.name, *slot);
        else return readBoards(v, f.name, *slot);
      },
      f.slot);
}

// Each key is looked up among the fields one by one. The first unknown key or bad value ends the
// read with its reason, and fields read before it stay written. A repeated key writes the same
// slot again, so the last one wins.
std::optional<std::string> readObject(const json::value& v, std::span<const Field> fields) {
  if (!v.is_object()) return "want an object";
  for (const auto& kv : v.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (sameKey(key, f.name)) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) return "unknown field " + quoted(key);
    if (auto why = readField(kv.value(), *field)) return why;
  }
  return std::nullopt;
}

}  // namespace

// write_some reads up to the end of the first complete value and does not count text after it as
// an error. release() then hands over the parsed value for readObject.
std::optional<std::string> decodeFields(std::string_view text, std::span<const Field> fields) {
  json::parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // The parser takes the buffer as the whole input: a value cut short is an error.
  if (ec) return ec.message();
  return readObject(p.release(), fields);
}

}  // namespace velmora::api
