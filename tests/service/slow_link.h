// A slow network between the hub and its database, for the tests: a loopback TCP relay
// in front of a server's port that hands every byte on late. Each block read is handed
// on `latency` after it came in, in order, both ways; while the link is held, nothing is
// handed on at all (the bytes wait, as in a congested network or a stalled server), and
// on release everything that waited goes on in order. An end of stream goes on after
// the bytes before it, so a client that gives up and closes while its statement waits
// still delivers that statement to the server first, as a real network would.
//
//   SlowLink link(3306);               // then point the DSN at link.port()
//   link.setLatency(20ms);
//   link.hold();  ...  link.release();
//
// Plain threads and blocking sockets: a reader and a writer per direction of each
// connection, one lock for the whole link (a database connection carries little).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::servicetest {

class SlowLink {
 public:
  explicit SlowLink(std::uint16_t target);
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  std::uint16_t port() const { return port_; }
  // Blocks read from now on are handed on this much later.
  void setLatency(std::chrono::milliseconds d);
  void hold();
  void release();
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Block {
    Clock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };
  struct Direction {
    int from = -1, to = -1;
    std::deque<Block> queue;
    std::thread reader, writer;
  };
  struct Pair {
    int client = -1, server = -1;
    Direction up, down;
  };

  void acceptLoop();
  void readLoop(Direction& d);
  void writeLoop(Direction& d);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, stopping_ = false;
  std::chrono::milliseconds latency_{0};
  std::list<Pair> pairs_;
  std::thread acceptor_;
};

}  // namespace velmora::servicetest
