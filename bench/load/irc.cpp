// The load generator's IRC mode: the live scenario's rooms and lines on a chat server.
//
// A session sends NICK and USER at once and counts as logged in at the server's
// welcome (001): a server may hold a registration back for checks of its own,
// and refuses other lines until then. It then joins its room's channel and is
// seated when the server echoes its own JOIN; once every seat of its room has
// joined, as a match starts with every seat taken, the pacing tick sends its
// PRIVMSG lines as it sends ALL lines to the hub. Every other member
// receives a copy with the sender's prefix, its trailing parameter the payload
// that leads with the send stamp. A PING is answered with PONG at once, in any
// state, as every client must, or the server closes the link.
#include <cstdio>

#include "driver.h"
#include "irc_wire.h"

namespace velmora::load {

void Driver::irc_register(Conn& c) {
  append_irc(c.out, "NICK", c.handle);
  append_irc(c.out, "USER", "load 0 *", "velmora-load");
  c_.lines_out += 2;
  send(c);
}

void Driver::on_irc_line(Conn& c, std::string_view line) {
  IrcLine l;
  if (!parse_irc_line(line, l)) return;
  const std::string_view cmd = l.command;
  const int numeric = l.numeric();
  if (cmd == "PRIVMSG") {
    if (auto stamp = leading_number(l.last())) on_delivery(*stamp);
  } else if (cmd == "PING") {
    append_irc(c.out, "PONG", {}, l.last());
    ++c_.lines_out;
    send(c);
  } else if (cmd == "ERROR") {
    // The server closes the link (a flood limit, a full send queue, a timeout): the
    // reader counts the closed connection; the first few reasons are shown.
    if (c.st != St::closing && irc_errors_shown_ < 5) {
      ++irc_errors_shown_;
      std::fprintf(stderr, "velmora-load: session %s: the server closes its link: %.*s\n", c.handle.c_str(),
                   static_cast<int>(l.last().size()), l.last().data());
    }
  } else if (numeric >= 400 && numeric < 600) {
    on_err(numeric);
    if (c.st == St::hello) {
      // A refused registration (its nick still held by a connection that was lost):
      // start afresh later rather than repeat it on this connection.
      ++c_.connect_fails;
      close(c, true);
      requeue(c);
    }
  } else if (c.st == St::closing) {
    // After QUIT only the deliveries and errors above count.
  } else if (numeric == 1) {
    if (c.st == St::hello) on_login(c);
  } else if (cmd == "JOIN") {
    if (c.st == St::starting && l.nick() == c.handle) set_state(c, St::playing);
  }
}

}  // namespace velmora::load
