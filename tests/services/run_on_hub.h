// Runs one of the hub's coroutines to its end from the test's thread, whatever it
// answers (store answers have no empty value, so the answer is carried out through an
// optional rather than through the future).
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/hub.h"

namespace velmora::services {

inline void runOnHub(hub::Hub& h, boost::asio::awaitable<void> a) {
  boost::asio::co_spawn(h.runtime().executor(), std::move(a), boost::asio::use_future).get();
}

template <typename T>
T runOnHub(hub::Hub& h, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  // Not a lambda: a coroutine's state must not live in captures that die first.
  struct run {
    static boost::asio::awaitable<void> into(boost::asio::awaitable<T> a, std::optional<T>& out) {
      out.emplace(co_await std::move(a));
    }
  };
  runOnHub(h, run::into(std::move(a), out));
  return std::move(*out);
}

}  // namespace velmora::services
