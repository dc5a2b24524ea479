// JSON text as the codec writes it, and the one reading back that its raw values need.
//
// A string is written byte for byte except the double quote, the backslash and the
// control characters below U+0020, which are escaped (\" \\ \b \f \n \r \t, the others
// \u00XX). "<", ">", "&", "/", U+007F and every character above U+007F are written as
// they are: nothing is escaped for HTML. A byte that does not begin a valid UTF-8
// sequence becomes U+FFFD, so whatever a caller hands in, the line is valid JSON.
//
// Objects are written by `ObjectWriter`: keys are the caller's constants and are written
// as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::opproto::detail {

// s as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);
// Each byte as the character of its code (U+0000-U+00FF), as a JSON string.
void AppendLatin1String(std::string& out, std::string_view bytes);
// The bytes in standard base64 with padding.
void AppendBase64(std::string& out, std::string_view bytes);
// The same as a JSON string.
void AppendBase64String(std::string& out, std::string_view bytes);
void AppendInt(std::string& out, std::int64_t v);

// The text of a JSON string exactly as AppendString writes strings (quotes included, only
// its escapes); nullopt for anything else.
std::optional<std::string> ReadString(std::string_view json);

// Writes one object into `out`: '{' now, the members as they come, '}' at Close.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // {"ev":"NAME" with NAME a constant.
  ObjectWriter(std::string& out, std::string_view ev) : out_(out), first_(false) {
    out_ += "{\"ev\":\"";
    out_ += ev;
    out_ += '"';
  }

  ObjectWriter& Int(std::string_view key, std::int64_t v) {
    Key(key);
    AppendInt(out_, v);
    return *this;
  }
  ObjectWriter& Str(std::string_view key, std::string_view s) {
    Key(key);
    AppendString(out_, s);
    return *this;
  }
  ObjectWriter& Bool(std::string_view key, bool b) {
    Key(key);
    out_ += b ? "true" : "false";
    return *this;
  }
  ObjectWriter& Null(std::string_view key) {
    Key(key);
    out_ += "null";
    return *this;
  }
  // A value already in JSON.
  ObjectWriter& JSON(std::string_view key, std::string_view json) {
    Key(key);
    out_ += json;
    return *this;
  }
  // Members already in JSON, each with its leading comma.
  ObjectWriter& Members(std::string_view members) {
    if (!members.empty()) {
      out_ += first_ ? members.substr(1) : members;
      first_ = false;
    }
    return *this;
  }
  // The key of a member whose value the caller writes next.
  ObjectWriter& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return *this;
  }
  std::string& Out() { return out_; }
  void Close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace velmora::opproto::detail
