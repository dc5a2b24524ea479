// Lines that lobbies, matches and logins build alike.
#include "play/lines.h"

namespace velmora::play {

std::vector<proto::Line> startLines(std::int64_t id, int seat, const std::vector<std::string>& handles, int host) {
  std::vector<proto::Line> lines;
  lines.reserve(handles.size() + 1);
  lines.push_back(proto::L("START", id, seat, handles.size(), host));
  for (std::size_t i = 0; i < handles.size(); ++i) lines.push_back(proto::L("SEAT", i + 1, handles[i]));
  return lines;
}

proto::Line fromLine(std::int64_t seat, std::string_view payload) {
  auto line = proto::L("FROM", seat);
  line.Payload = payload;
  return line;
}

proto::Line turnsLine(const store::TurnMatch& st, std::int64_t player) {
  const auto n = static_cast<std::int64_t>(st.Seats.size());
  const std::int64_t mine = st.SeatOf(player);
  std::string status;
  if (st.Over || mine == 0 || st.Seats[static_cast<std::size_t>(mine - 1)].Out) {
    status = "OVER";
  } else if (st.Turn == mine) {
    status = "YOU";
  } else {
    status = "THEM";
  }
  std::string handle = "-";
  if (status == "THEM" && st.Turn > 0 && st.Turn <= n) {
    handle = st.Seats[static_cast<std::size_t>(st.Turn - 1)].Handle;
  } else if (n > 0) {
    // The seat after the player's in cyclic order; the player's own with one seat;
    // seat 1 when the player has none.
    std::int64_t next = mine == 0 ? 1 : (mine % n) + 1;
    handle = st.Seats[static_cast<std::size_t>(next - 1)].Handle;
  }
  if (handle.empty()) handle.push_back('-');  // (assigning a literal trips a false -Wrestrict of g++ 12)
  return proto::L("TURNS", st.ID, handle, status);
}

std::vector<proto::Line> historyLines(const store::TurnMatch& st, const std::vector<store::Move>& moves, int n) {
  std::int64_t first = 1;
  for (std::size_t i = 0; i < st.Seats.size(); ++i)
    if (!st.Seats[i].Out) {
      first = static_cast<std::int64_t>(i + 1);
      break;
    }
  std::vector<proto::Line> lines;
  lines.reserve(st.Seats.size() + moves.size() + 2);
  lines.push_back(proto::L("START", st.ID, n, st.Seats.size(), first));
  for (std::size_t i = 0; i < st.Seats.size(); ++i) lines.push_back(proto::L("SEAT", i + 1, st.Seats[i].Handle));
  // HIST counts the FROM lines that follow.
  lines.push_back(proto::L("HIST", moves.size()));
  for (auto& mv : moves) lines.push_back(fromLine(mv.Seat, mv.Payload));
  return lines;
}

}  // namespace velmora::play
