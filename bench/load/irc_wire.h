// The client's side of IRC, as the load generator's IRC mode needs it.
//
// The IRC mode drives a chat server with the live scenario's rooms and lines,
// so that a peer doing the same work per line (a line in, a copy out to each
// other member of a room) is measured with the same generator. A line from
// the server is ":prefix COMMAND param param :trailing" ended by CRLF; the
// trailing parameter is the last and may hold blanks. Nothing here allocates:
// a parsed line is a set of views into the connection's read buffer.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::load {

// IRC lines are at most 512 bytes, CRLF included.
inline constexpr std::size_t kMaxIrcLine = 510;

// One line from an IRC server, split into its parts.
struct IrcLine {
  static constexpr int kMaxParams = 15;
  std::string_view prefix;  // without its colon; empty when the line has none
  std::string_view command; // a word or a three-digit numeric
  std::array<std::string_view, kMaxParams> params{};  // the trailing one last, without its colon
  int nparams = 0;

  std::string_view param(int i) const { return i < nparams ? params[static_cast<std::size_t>(i)] : std::string_view{}; }
  std::string_view last() const { return nparams > 0 ? params[static_cast<std::size_t>(nparams - 1)] : std::string_view{}; }
  // The nick of a prefix "nick!user@host".
  std::string_view nick() const { return prefix.substr(0, prefix.find('!')); }
  // The number of a numeric reply (001, 433), or -1 for a word.
  int numeric() const;
};

// Splits a line (without its terminator). Returns false for a line with no command.
bool parse_irc_line(std::string_view line, IrcLine& out);

// A client line: the command, its middle parameters as given (blank-separated)
// and, when not empty, the trailing parameter after " :", ended by CRLF.
void append_irc(std::string& out, std::string_view command, std::string_view middle = {},
                std::string_view trailing = {});

}  // namespace velmora::load
