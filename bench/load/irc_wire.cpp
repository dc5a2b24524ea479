/*
 * Splits server lines into views over the caller's text and builds client lines with CRLF endings.
 * parse_irc_line fills an IrcLine that points into the given line, so that text must outlive it;
 * numeric() then reads the command it stored.
 */
#include "irc_wire.h"

namespace velmora::load {

// Only a command of exactly three digits counts: "001" gives 1, "433" gives 433, while "PRIVMSG"
// or "01" gives -1.
int IrcLine::numeric() const {
  if (command.size() != 3) return -1;
  int n = 0;
  for (char c : command) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool parse_irc_line(std::string_view line, IrcLine& out) {
  out = IrcLine{};
  // Skips leading blanks, returns the text up to the next blank, and moves line past it; at the
  // end of the line it returns an empty view.
  auto word = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    auto sp = line.find(' ');
    std::string_view w = line.substr(0, sp);
    line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
    return w;
  };
  if (!line.empty() && line.front() == ':') {
    line.remove_prefix(1);
    out.prefix = word();
  }
  out.command = word();
  if (out.command.empty()) return false;
  for (;;) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    // nparams is counted before the check below, so reaching kMaxParams means this slot is the
    // fifteenth and last.
    auto& p = out.params[static_cast<std::size_t>(out.nparams++)];
    if (line.front() == ':' || out.nparams == IrcLine::kMaxParams) {
      // The trailing parameter (or the fifteenth, which may go without its colon):
      // the rest of the line, blanks and all.
      p = line.front() == ':' ? line.substr(1) : line;
      break;
    }
    p = word();
  }
  return true;
}

void append_irc(std::string& out, std::string_view command, std::string_view middle, std::string_view trailing) {
  out.append(command);
  if (!middle.empty()) out.append(" ").append(middle);
  if (!trailing.empty()) out.append(" :").append(trailing);
  out.append("\r\n");
}

}  // namespace velmora::load
