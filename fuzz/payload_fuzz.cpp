// The payload check and the encoder together. A payload that passes the check is relayed
// whole within the receiver's limit; any line encodes with its text quoted and free of
// quotes, padded to the client's item count, and within the limit unless its verb,
// fields and payload (with the text's quotes, the padding and the CR) alone exceed it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "check.h"
#include "proto/proto.h"

using namespace velmora;

namespace {

// The payload check written the plain way, item by item, to hold the fast one to.
std::optional<proto::Err> plainCheck(std::string_view prefix, std::string_view payload, int fields, int limit) {
  std::vector<std::string> items(1);
  bool quoted = false;
  for (char c : payload) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted)
      items.emplace_back();
    else
      items.back().push_back(c);
  }
  for (auto& item : items) {
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (item.find('"') != std::string::npos) return proto::err::BadQuotes;
  }
  const std::string line = std::string(prefix) + "," + std::string(payload);
  const int count = proto::CountFields(line);
  if (fields > 0 && count > fields) return proto::err::TooManyFields;
  if (line.size() + static_cast<std::size_t>(std::max(fields - count, 0)) + 1 > static_cast<std::size_t>(limit))
    return proto::err::TooLongToRelay;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int fields = data[0] % 10;
  const int limit = (data[1] & 1) ? 160 : 80;
  const bool lf = data[1] & 2;
  const char set = "UMA"[data[1] % 3 == 0 ? 0 : (data[1] >> 2) % 3];
  const std::uint8_t seat = data[2];
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);

  // Relaying: FROM,seat and the payload.
  const std::string prefix = "FROM," + std::to_string(seat);
  const auto checked = proto::CheckPayload(prefix, rest, fields, limit);
  const auto plain = plainCheck(prefix, rest, fields, limit);
  FUZZ_CHECK(checked.has_value() == plain.has_value());
  if (checked) FUZZ_CHECK(*plain == *checked);
  // A prefix with an open quote is counted the same way too.
  const auto odd = proto::CheckPayload("X,\"Y", rest, fields, limit);
  const auto oddPlain = plainCheck("X,\"Y", rest, fields, limit);
  FUZZ_CHECK(odd.has_value() == oddPlain.has_value());
  if (odd) FUZZ_CHECK(*oddPlain == *odd);
  if (!checked && !rest.empty()) {
    const std::string wire = proto::EncodeLimit(proto::L("FROM", seat).WithPayload(rest), set, lf, fields, limit);
    FUZZ_CHECK(wire.size() <= static_cast<std::size_t>(limit) + (lf ? 1 : 0));
    FUZZ_CHECK(wire.compare(prefix.size() + 1, rest.size(), rest) == 0);
    if (fields > 0) FUZZ_CHECK(proto::CountFields(wire) == fields);
  }

  // Any line: the input splits at the first byte 0 into a field and the text, and at the
  // second into the text and a payload.
  std::string_view field = rest, text, payload;
  if (auto z = rest.find('\0'); z != std::string_view::npos) {
    field = rest.substr(0, z);
    text = rest.substr(z + 1);
    if (auto z2 = text.find('\0'); z2 != std::string_view::npos) {
      payload = text.substr(z2 + 1);
      text = text.substr(0, z2);
    }
  }
  const proto::Line line = proto::L("NOTE", field).WithText(text).WithPayload(payload);
  const std::string wire = proto::EncodeLimit(line, set, lf, fields, limit);
  const std::size_t base = 4 + 1 + field.size() + (payload.empty() ? 0 : 1 + payload.size());
  std::string head = "NOTE," + std::string(field);
  if (!payload.empty()) head += "," + std::string(payload);
  FUZZ_CHECK(wire.compare(0, base, head) == 0);
  const int items = proto::CountFields(head);
  const std::size_t padding = static_cast<std::size_t>(std::max(fields - items - 1, 0));
  const std::size_t overhead = base + 3 + padding + 1;
  FUZZ_CHECK(wire.size() - (lf ? 1 : 0) <= std::max(static_cast<std::size_t>(limit), overhead));
  // ,"text" then the padding, then CR (LF).
  FUZZ_CHECK(wire.compare(base, 2, ",\"") == 0);
  const std::size_t close = wire.find('"', base + 2);
  FUZZ_CHECK(close != std::string::npos);
  const std::size_t end = wire.size() - (lf ? 2 : 1);
  FUZZ_CHECK(close + 1 + padding == end);
  FUZZ_CHECK(wire.find_first_not_of(',', close + 1) == end);
  FUZZ_CHECK(wire[end] == '\r');
  if (lf) FUZZ_CHECK(wire[end + 1] == '\n');
  // The text is cut only when it does not fit.
  const std::size_t shown = close - (base + 2);
  FUZZ_CHECK(shown <= text.size());
  for (std::size_t i = base + 2; i < close; ++i) {
    FUZZ_CHECK(wire[i] != '\r' && wire[i] != '\n');
  }
  return 0;
}
