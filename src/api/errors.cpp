// The store error table of the local API.
#include "api/errors.h"

namespace velmora::api {

std::optional<ApiError> fromStore(const store::Error& e) {
  using store::Code;
  // Tried in this order; is() also matches an error wrapped behind a prefix and
  // ErrPartyLimit as ErrTooMany.
  if (e.is(Code::Invalid)) return ApiError{400, "invalid", e.message()};
  for (Code c : {Code::NoSuchPlayer, Code::NoSuchToken, Code::NoSuchMatch, Code::UnknownGame, Code::NoSuchBoard,
                 Code::NoServerKey, Code::NoSuchAchievement}) {
    if (e.is(c)) return ApiError{404, "not_found", e.message()};
  }
  if (e.is(Code::HandleTaken)) return ApiError{409, "handle_taken", e.message()};
  if (e.is(Code::GameExists)) return ApiError{409, "game_exists", e.message()};
  if (e.is(Code::TooMany)) return ApiError{409, "too_many", e.message()};
  return std::nullopt;
}

std::optional<ApiError> Failure::answer() const {
  if (v_.index() == 0) return std::get<0>(v_);
  return fromStore(std::get<1>(v_));
}

std::string Failure::text() const {
  if (v_.index() == 0) return std::get<0>(v_).msg;
  return std::get<1>(v_).message();
}

}  // namespace velmora::api
