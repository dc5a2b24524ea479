// Strict decoding of request bodies into the API's input records.
//
// A body is one JSON object, read into a record whose fields are listed by name:
//  - a key the record does not have is refused; keys are matched without regard to
//    ASCII letter case (the last of two keys that match one field wins);
//  - a value of the wrong type is refused: a number where a string is wanted, a
//    fraction or an exponent where a whole number is, a number beyond 64 bits;
//  - null leaves a field as it was (an optional time stays unset);
//  - only the first JSON value of the body is read: what follows it is not looked at.
// Every refusal is 400 "bad_request" with "bad JSON: " and the reason; a body the
// server could not read whole (over 64 KiB) fails the same way, and only when a
// handler asks for its body.
//
// The records hold exactly the keys of the requests, in the requests' spelling, and list
// them in `fields()` as pointers into themselves.
//
// Nothing here touches a socket: the fuzz build links this file alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/errors.h"
#include "store/records.h"

namespace velmora::api {

struct BoardIn;

// Where one field of a record goes.
using FieldSlot = std::variant<std::int64_t*, std::string*, std::optional<store::Time>*, std::vector<std::string>*,
                               std::vector<BoardIn>*>;
struct Field {
  std::string_view name;
  FieldSlot slot;
};

// What the server read of a request's body: its text, or why it could not read it all.
struct Body {
  std::string_view text;
  std::optional<std::string> failure;
};

// Reads the first JSON value of text into the fields; the reason on failure.
std::optional<std::string> decodeFields(std::string_view text, std::span<const Field> fields);

// The body as a T, or 400 "bad_request" "bad JSON: ...".
template <typename T>
Result<T> decode(const Body& body) {
  if (body.failure) return BadRequest("bad JSON: " + *body.failure);
  T rec;
  const auto fields = rec.fields();
  if (auto why = decodeFields(body.text, fields)) return BadRequest("bad JSON: " + *why);
  return rec;
}

// ---- The input records --------------------------------------------------------------

struct EnsurePlayerIn {
  std::int64_t wp_user = 0;
  std::string username;
  std::vector<Field> fields() { return {{"wp_user", &wp_user}, {"username", &username}}; }
};

struct RenameIn {
  std::string handle;
  std::vector<Field> fields() { return {{"handle", &handle}}; }
};

struct TokenIn {
  std::string label;
  std::vector<Field> fields() { return {{"label", &label}}; }
};

struct TicketIn {
  std::string game;
  std::vector<Field> fields() { return {{"game", &game}}; }
};

struct BoardIn {
  std::string id, label, sort, keep, submit;
  std::vector<Field> fields() {
    return {{"id", &id}, {"label", &label}, {"sort", &sort}, {"keep", &keep}, {"submit", &submit}};
  }
};

struct GameIn {
  std::string id;
  std::int64_t owner = 0;
  std::string name, description, kind, mode;
  std::int64_t min_players = 0, max_players = 0, turn_limit_minutes = 0;
  std::string instance, presence;
  std::vector<BoardIn> boards;
  std::string visibility;
  std::vector<Field> fields() {
    return {{"id", &id},
            {"owner", &owner},
            {"name", &name},
            {"description", &description},
            {"kind", &kind},
            {"mode", &mode},
            {"min_players", &min_players},
            {"max_players", &max_players},
            {"turn_limit_minutes", &turn_limit_minutes},
            {"instance", &instance},
            {"presence", &presence},
            {"boards", &boards},
            {"visibility", &visibility}};
  }
};

struct TestersIn {
  std::vector<std::string> handles;
  std::vector<Field> fields() { return {{"handles", &handles}}; }
};

struct TesterIn {
  std::string handle;
  std::vector<Field> fields() { return {{"handle", &handle}}; }
};

struct GameModerationIn {
  std::string action;
  std::int64_t by = 0;
  std::string reason;
  std::vector<Field> fields() { return {{"action", &action}, {"by", &by}, {"reason", &reason}}; }
};

struct PlayerModerationIn {
  std::string action;
  std::int64_t by = 0;
  std::string reason;
  std::optional<store::Time> until;
  std::vector<Field> fields() { return {{"action", &action}, {"by", &by}, {"reason", &reason}, {"until", &until}}; }
};

}  // namespace velmora::api
