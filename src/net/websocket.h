// A browser's connection after its upgrade: WebSocket frames over plain TCP, presented to
// the connection as one byte stream (the framing itself is websock/frames.h).
//
// Reading works as over plain TCP (wait until readable, read into the thread's buffer),
// and each block goes through the frame reader, which unmasks the data in place: the
// connection is handed only the payload, whatever the frame boundaries, so a browser's
// session reads exactly like a TCP one. The bytes the browser sent right after its
// request (read by the HTTP side with the request) are handed over first. Control frames
// are handled in passing: a ping is answered with a pong, a close frame ends the input
// and is answered with the browser's code, and a broken frame ends the input and is
// answered with 1002 (1009 for a data frame over 65536 bytes). Data that came before the
// end is still delivered.
//
// Writing: each gathered write of the connection becomes one binary frame (FIN set,
// header and payload in one gathered write, payload bytes counted, the header not). A
// frame begun is finished before anything else is written, so control frames (pongs,
// the keep-alive's pings, the close frame) go only between data frames: they wait in a
// small queue of their own, written whole before the next data frame starts, or at once
// when no data frame is under way. A pong that finds that queue already long is dropped
// (a browser that sends pings and does not read gets no more answers).
//
// Keep-alive: a timer of the transport's, every `keepAlive` from the first read. A
// browser that has not begun a single frame (data, pong or any other) for more than
// three intervals is closed with 1001; otherwise it gets an empty ping, unless a data
// frame is half written or control frames still wait (that tick's ping is skipped).
// Silence is measured on the steady clock, like the write deadline.
//
// Closing (on the connection's executor, once): the timer stops, and unless a data frame
// is half written the close frame (the code the reader chose, else 1001: the hub closes)
// goes out behind any waiting control frames in one non-blocking attempt; then the
// socket closes as plain TCP does. Closing never waits for the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/transport.h"
#include "runtime/config.h"
#include "websock/frames.h"

namespace velmora::net {

class WebSocketTransport final : public Transport {
 public:
  // `sock`: the upgraded socket, its 101 answer written, on the connection's own
  // executor; `early`: what the browser sent after its request and the HTTP side read.
  WebSocketTransport(boost::asio::ip::tcp::socket sock, std::string early, runtime::Duration keepAlive);

  boost::asio::any_io_executor executor() override { return sock_.get_executor(); }
  void read(Connection& c, bool more) override;
  std::size_t writeSome(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) override;
  void waitWritable(Connection& c) override;
  void close() override;
  void abort() override;

 private:
  // Decodes `n` bytes of the thread's buffer and hands on what they held.
  void decode(Connection& c, char* buf, std::size_t n, bool more);

  // Control frames: queued whole, written between data frames.
  void sendControl(const websock::ControlFrame& f);
  // Writes waiting control frames if no data frame is under way; waits for the socket
  // itself when they cannot all go now. A write that fails closes the connection.
  void flushControl();
  // Writes what it can of the waiting control frames; false on an error other than a
  // full window.
  bool writeControl();

  void armKeepAlive();
  void keepAliveTick();

  boost::asio::ip::tcp::socket sock_;
  std::string early_;              // the browser's first bytes, not yet decoded
  websock::FrameReader frames_;
  Connection* conn_ = nullptr;     // the owner, known from the first read
  bool ending_ = false;            // the browser closed, or broke the protocol
  std::uint16_t closeCode_ = websock::CloseGoingAway;
  bool closed_ = false;

  // The data frame being written: its header, header bytes written, payload still owed.
  websock::Header head_{};
  std::size_t headSent_ = 0;
  std::uint64_t frameLeft_ = 0;
  bool inFrame_ = false;

  std::string control_;            // control frames waiting, whole
  bool controlWaiting_ = false;    // a wait of our own for the socket is pending

  boost::asio::steady_timer keepAlive_;
  const runtime::Duration interval_;
  std::chrono::steady_clock::time_point lastRead_;
  std::uint64_t headersSeen_ = 0;
  bool keepAliveOn_ = false;
};

}  // namespace velmora::net
