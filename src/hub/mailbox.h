// The mailbox of an actor.
//
// Every lobby and every match is an actor: its state belongs to one coroutine, and the
// rest of the hub reaches it only by posting events into its mailbox. The mailbox is a
// list of events under its own small lock plus a wake-up signal with room for one
// pending wake-up. Posting appends and signals; it never blocks and never waits for
// the actor. The actor's coroutine awaits the wake-up, takes the whole list in one swap
// and handles the events in posting order, holding no lock while it does.
//
// A mailbox can be closed: from then on `post` refuses and the poster must react (a
// stopped lobby is replaced by a new one; a finished match is known to be over).
// `closeIfEmpty` lets an idle actor stop without losing anything: it closes only when
// nothing is queued, under the same lock that `post` takes, so an event is either
// taken by this actor or refused to its poster, never left behind.
//
// A wake-up left over from a batch that was already taken makes the next `take`
// return nothing, which is harmless. `wake` signals without posting anything: the hub
// uses it at shutdown so that a waiting actor sees the hub's quit flag.
//
// The actor loop, in outline (see Lobby::run for the full one):
//
//   for (;;) {
//     co_await inbox.wait();
//     if (hub.quitting()) co_return;
//     for (auto& ev : inbox.take()) handle(ev);
//     if (idle() && hub.stop(this)) co_return;
//   }
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::hub {

template <typename Event>
class Mailbox {
 public:
  explicit Mailbox(boost::asio::any_io_executor ex) : wake_(std::move(ex), 1) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Appends the event unless the mailbox is closed. The event is moved from only when
  // it was accepted: on false the caller still holds it and may post it elsewhere.
  bool post(Event&& ev) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.push_back(std::move(ev));
    }
    wake();
    return true;
  }
  bool post(const Event& ev) {
    Event copy = ev;
    return post(std::move(copy));
  }

  // Removes and returns everything queued, in posting order.
  std::vector<Event> take() {
    std::vector<Event> out;
    std::lock_guard lk(mu_);
    out.swap(items_);
    return out;
  }

  // Closes the mailbox and returns what was still queued, for the caller to dispose of.
  std::vector<Event> close() {
    std::vector<Event> out;
    std::lock_guard lk(mu_);
    closed_ = true;
    out.swap(items_);
    return out;
  }

  // Closes only when nothing is queued; true when it closed (or was already closed and
  // empty).
  bool closeIfEmpty() {
    std::lock_guard lk(mu_);
    if (!items_.empty()) return false;
    closed_ = true;
    return true;
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Puts a wake-up into the signal unless one is already pending. Never blocks.
  void wake() { wake_.try_send(boost::system::error_code{}); }

  // Waits for the next wake-up. Only the actor's own coroutine calls this.
  boost::asio::awaitable<void> wait() {
    co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> items_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace velmora::hub
