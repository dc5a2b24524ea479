// How a handler of the local API fails, and how a failure becomes an answer.
//
// A handler either answers or fails. It fails with an ApiError when it chose the
// answer itself (400 "bad_request" for a query it cannot read, 404 "not_found" for a
// path id that cannot name anything), or with the store's Error as the store gave it;
// the store error is mapped once, here, by fromStore. A store error the table does not
// know is an internal failure: the caller logs it and answers 500 without details.
//
// Nothing here touches a socket: the fuzz build links this file alone.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "store/errors.h"

namespace velmora::api {

// An answer chosen by a handler: the HTTP status, the short machine word ("error") and
// the message. Its text is the message.
struct ApiError {
  int status = 500;
  std::string code;
  std::string msg;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The common answers.
inline ApiError BadRequest(std::string msg) { return {400, "bad_request", std::move(msg)}; }
inline ApiError NotFound(std::string msg) { return {404, "not_found", std::move(msg)}; }
inline ApiError Internal() { return {500, "internal", "internal error"}; }

// The store error table: the answer for a store error, or nothing for an error that is
// internal (logged by the caller, answered with Internal()). The message is the store
// error's own text.
std::optional<ApiError> fromStore(const store::Error& e);

// Why a handler did not answer: its own ApiError or a store error.
class Failure {
 public:
  Failure(ApiError e) : v_(std::move(e)) {}
  Failure(store::Error e) : v_(std::move(e)) {}

  bool isStore() const { return v_.index() == 1; }
  const store::Error& storeError() const { return std::get<1>(v_); }
  // The answer: the ApiError, or the store error through fromStore; nothing when the
  // failure is internal.
  std::optional<ApiError> answer() const;
  // The failure's text, for the log.
  std::string text() const;

 private:
  std::variant<ApiError, store::Error> v_;
};

// A value or a Failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}
  Result(ApiError e) : v_(std::in_place_index<1>, Failure(std::move(e))) {}
  Result(store::Error e) : v_(std::in_place_index<1>, Failure(std::move(e))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Failure& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace velmora::api
