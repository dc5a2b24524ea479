// The seam between a connection and the bytes on the wire.
//
// A `Connection` (connection.h) holds everything a connection has whatever it carries:
// the bounded output queue, the writer, the write deadline, closing and teardown. How
// bytes actually cross the network is its transport's business, behind this small
// table of operations: plain TCP today (tcp.h); TLS for game servers and WebSocket
// frames for browsers plug in here without touching the connection or what is built on
// it. Every operation runs on the connection's own executor (its strand), so a
// transport needs no lock of its own for what it keeps.
//
// Reading is asked for one block at a time: `read` delivers the next bytes with
// `Connection::received` (or the end with `Connection::readEnded`), and the connection
// asks again once it has handled them. How the bytes are fetched is the transport's
// choice: plain TCP waits until the socket is readable and then reads into the thread's
// buffer (an idle connection holds no buffer of its own); a TLS transport would await an
// asynchronous read into a buffer it keeps; a WebSocket transport reads frames and
// delivers only their payload, unmasked, so that the protocol above sees one byte
// stream whatever the frame boundaries, and answers pings in passing.
//
// Writing is a non-blocking attempt and a wait. `writeSome` writes what it can of the
// buffers at once and returns the count, or fails with would_block when nothing more
// can go now; `waitWritable` then calls `Connection::writable` once it is worth trying
// again, and the connection calls `writeSome` again with the same bytes (those not yet
// reported written). A transport whose writes are asynchronous (TLS) starts the write
// at the first call and reports would_block, then reports the count at the next call
// after its completion; one that frames its output (WebSocket) wraps each gathered write
// in one frame and counts only payload bytes. The connection's write deadline covers the
// waits either way.
//
// Closing (`close`, on the connection's executor, once) cancels what is pending, and
// closes in the way the wire wants (plain TCP sends its FIN and reads away what the peer
// still sent, so that the close does not turn into a reset that destroys the last lines
// in flight; a WebSocket sends its close frame first). Pending waits then complete with
// an error, which ends the connection's reader and writer.
//
// Cutting off (`abort`, instead of `close`) is for a peer cut off by a rule: one that
// does not read, or holds a slot it does not use. No last line matters there, and a
// graceful close would leave the kernel holding what is queued for a peer whose window
// stays shut, for minutes. So the socket is reset: pending operations cancelled, the
// kernel's queue discarded, the peer told by a reset (`resetSocket` in tcp.h does it for
// any transport over a TCP socket).
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::net {

class Connection;

class Transport {
 public:
  virtual ~Transport() = default;

  // The executor of the transport's I/O objects: the connection's own strand.
  virtual boost::asio::any_io_executor executor() = 0;

  // Delivers the next input to `c` (see the file comment). `more`: the last delivery
  // filled a whole block, so more may be waiting already.
  virtual void read(Connection& c, bool more) = 0;

  // Writes what it can of `bufs` without waiting (see the file comment).
  virtual std::size_t writeSome(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) = 0;
  // Calls c.writable once writeSome may make progress (or with the error that ends it).
  virtual void waitWritable(Connection& c) = 0;

  // Cancels and closes (see the file comment).
  virtual void close() = 0;
  // Cancels and resets, discarding what is still queued (see the file comment). A
  // transport that cannot reset closes.
  virtual void abort() { close(); }
};

// A block of the calling thread's, into which transports read: the protocol walks it at
// once and keeps only what it needs, so an idle connection keeps no read buffer.
inline constexpr std::size_t readBlock = 4096;
char* threadBuffer();

}  // namespace velmora::net
