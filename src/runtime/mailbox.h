// The mailbox of an actor.
//
// Every lobby and every match is an actor: its state belongs to one coroutine, and the
// rest of the hub reaches it only by posting events into its mailbox. The mailbox is a
// list of events under its own small lock plus a wake-up signal with room for one
// pending wake-up (the waiting actor's completion, kept under the same lock). Posting
// appends and signals; it never blocks and never waits for the actor, which resumes on
// its own executor. The actor's coroutine awaits the wake-up, takes the whole list in
// one swap and handles the events in posting order, holding no lock while it does.
//
// A mailbox can be closed: from then on `post` refuses and the poster must react (a
// stopped lobby is replaced by a new one; a finished match is known to be over).
// `closeIfEmpty` lets an idle actor stop without losing anything: it closes only when
// nothing is queued, under the same lock that `post` takes, so an event is either
// taken by this actor or refused to its poster, never left behind.
//
// A wake-up left over from a batch that was already taken makes the next `take`
// return nothing, which is harmless. `wake` signals without posting anything: actors use
// it at quit so that a waiting actor sees the runtime's quit flag.
//
// The actor loop, in outline (see play::Lobby::run for the full one):
//
//   for (;;) {
//     co_await inbox.wait();
//     if (rt.quitting()) co_return;
//     inbox.take(batch);
//     for (auto& ev : batch) std::visit([&](auto& e) { dispatch(e); }, ev);
//     if (idle() && registry.stop(*this)) co_return;
//   }
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::runtime {

template <typename Event>
class Mailbox {
 public:
  explicit Mailbox(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), direct_(ex_.target<boost::asio::io_context::executor_type>()) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Appends the event unless the mailbox is closed. The event is moved from only when
  // it was accepted: on false the caller still holds it and may post it elsewhere.
  bool post(Event&& ev) {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.push_back(std::move(ev));
      w = signal();
    }
    if (w) resume(std::move(*w));
    return true;
  }
  bool post(const Event& ev) {
    Event copy = ev;
    return post(std::move(copy));
  }

  // Removes and returns everything queued, in posting order.
  std::vector<Event> take() {
    std::vector<Event> out;
    take(out);
    return out;
  }
  // The same into the actor's own list, whose room is handed back for the next posts:
  // a busy actor allocates no list per batch.
  void take(std::vector<Event>& into) {
    into.clear();
    std::lock_guard lk(mu_);
    into.swap(items_);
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

  // Wakes the actor, or leaves one wake-up pending for its next wait. Never blocks.
  void wake() {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(mu_);
      w = signal();
    }
    if (w) resume(std::move(*w));
  }

  // Waits for the next wake-up. Only the actor's own coroutine calls this.
  boost::asio::awaitable<void> wait() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (pending_) {
            pending_ = false;
            lk.unlock();
            resume(Waiter(std::move(handler)));
            return;
          }
          waiter_.emplace(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

 private:
  using Waiter = boost::asio::any_completion_handler<void()>;

  // Under mu_: the waiting actor to resume, or a pending wake-up when none waits.
  std::optional<Waiter> signal() {
    if (!waiter_) {
      pending_ = true;
      return std::nullopt;
    }
    std::optional<Waiter> w = std::move(waiter_);
    waiter_.reset();
    return w;
  }

  // The actor resumes on its own executor, never inside the poster's call. On the
  // io_context itself (where every actor runs) the handler is invoked straight from the
  // posted function: it already runs where the actor lives, and the type-erased
  // executors' dispatch would only cost.
  void resume(Waiter w) {
    if (direct_) {
      boost::asio::post(*direct_, [w = std::move(w)]() mutable { std::move(w)(); });
    } else {
      boost::asio::post(ex_, std::move(w));
    }
  }

  mutable std::mutex mu_;
  std::vector<Event> items_;
  bool closed_ = false;
  bool pending_ = false;            // a wake-up arrived while nobody waited
  std::optional<Waiter> waiter_;    // the actor, while it waits
  boost::asio::any_io_executor ex_;
  const boost::asio::io_context::executor_type* direct_;  // ex_ itself, when it is the io_context's
};

}  // namespace velmora::runtime
