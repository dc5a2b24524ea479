// The checks of game servers' data ops against any line, each read a second way:
//   - every check of a decoded op (whatever its name) refuses only with bad_request or
//     too_long, and what it passes keeps its rule: keys of 1 to 8 of A-Z and 0-9 as the
//     key upper-cased, scopes "game" or "player:" and an id above 0 that fits 64 bits,
//     values and players as the raw readers and the id rule give them, achievements and
//     pages that the store's own cleaning takes again unchanged;
//   - the key and scope rules hold for the input's bytes themselves;
//   - the answers made from a refusal are one JSON line each.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "opproto/data_ops.h"
#include "opproto/opproto.h"
#include "store/validate.h"

using namespace velmora;
using namespace velmora::opproto;
namespace json = boost::json;

namespace {

// The scope rule read again: "game", or "player:" and digits of an id above 0.
std::optional<std::int64_t> expectedScope(std::string_view scope) {
  if (scope == "game") return 0;
  if (!scope.starts_with("player:") || scope.size() == 7) return std::nullopt;
  std::int64_t id = 0;
  for (const char c : scope.substr(7)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (id > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    id = id * 10 + (c - '0');
  }
  if (id < 1) return std::nullopt;
  return id;
}

void checkKeyAndScope(std::string_view key, std::string_view scope) {
  const std::string upper = store::Upper(key);
  const auto k = DataKey(key);
  FUZZ_CHECK(bool(k) == store::IsID(upper));
  if (k) {
    FUZZ_CHECK(*k == upper && !k->empty() && k->size() <= 8);
  } else {
    FUZZ_CHECK(k.error() == Error(err::BadKey));
  }
  const auto s = Scope(scope);
  const auto want = expectedScope(scope);
  FUZZ_CHECK(bool(s) == want.has_value());
  if (s) {
    FUZZ_CHECK(*s == *want);
  } else {
    FUZZ_CHECK(s.error() == Error(err::BadScope));
  }
}

// One answer line: a JSON object, then its newline.
void checkAnswer(const std::string& line) {
  FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  json::error_code ec;
  json::value v = json::parse(json::string_view(line.data(), line.size() - 1), ec);
  FUZZ_CHECK(!ec && v.is_object());
}

void checkRefusal(const sOp& op, const Error& e) {
  FUZZ_CHECK(e.Code == Code::BadRequest || e.Code == Code::TooLong);
  checkAnswer(Fail(op, e));
}

void checkOp(const sOp& op) {
  checkKeyAndScope(op.Key, op.Scope);
  const auto key = DataKey(op.Key);
  const auto scope = Scope(op.Scope);

  const auto score = ScoreArgs(op);
  FUZZ_CHECK(bool(score) == (ScoreValue(op) && op.Player > 0));
  if (score) {
    FUZZ_CHECK(score->Player == op.Player && score->Board == store::Upper(op.Board) && score->Value == *ScoreValue(op));
    FUZZ_CHECK(score->Value >= 0 && score->Value <= 999'999'999);
  } else {
    checkRefusal(op, score.error());
  }

  const auto get = KvGetArgs(op);
  FUZZ_CHECK(bool(get) == (key && scope));
  if (get) FUZZ_CHECK(get->Key == *key && get->Player == *scope);

  const auto put = KvPutArgs(op);
  FUZZ_CHECK(bool(put) == (key && scope && PutValue(op)));
  if (put) {
    FUZZ_CHECK(put->Key == *key && put->Player == *scope && put->Value == *PutValue(op));
    FUZZ_CHECK(put->Value.size() <= MaxServerValue);
  } else {
    checkRefusal(op, put.error());
  }

  const auto award = AwardArgs(op, "GAME");
  if (award) {
    FUZZ_CHECK(award->Player == op.Player && op.Player > 0 && award->Achievement.Game == "GAME");
    store::Achievement again = award->Achievement;
    FUZZ_CHECK(store::CleanAchievement(again) && again.ID == award->Achievement.ID &&
               again.Title == award->Achievement.Title && again.Text == award->Achievement.Text);
  } else {
    checkRefusal(op, award.error());
    FUZZ_CHECK(award.error() == Error(err::PlayerRequired) || award.error().Text.starts_with("invalid "));
  }

  const auto page = PageArgs(op);
  if (page) {
    FUZZ_CHECK(op.Text.has_value());
    const auto again = store::CleanPage(*page);
    FUZZ_CHECK(again && *again == *page);
  } else {
    checkRefusal(op, page.error());
    FUZZ_CHECK(page.error() == Error(err::PageTextRequired) || page.error() == Error(err::PageAtMost4KB) ||
               page.error().Text.starts_with("invalid "));
  }

  const auto forgot = ForgotArgs(op);
  FUZZ_CHECK(bool(forgot) == (op.Player > 0));
  if (!forgot) checkRefusal(op, forgot.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto op = Decode(in)) checkOp(*op);
  checkKeyAndScope(in, in);
  // A store refusal naming the input reads back as one answer line.
  sOp named;
  named.Op = "award";
  named.ID = 1;
  checkAnswer(Fail(named, ServerCode(store::ErrInvalid(std::string(in)))));
  return 0;
}
