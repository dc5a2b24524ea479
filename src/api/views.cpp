// The JSON forms of the store's records.
#include "api/views.h"

#include <chrono>

#include "api/json_out.h"

namespace velmora::api {

json::object errorBody(const ApiError& e) {
  json::object o;
  o["error"] = e.code;
  o["message"] = e.msg;
  return o;
}

bool formerHandle(std::string_view handle) { return handle.empty() || handle == store::DeletedHandle; }

// The handle key is always written. For a deleted account it is empty and former is added, so
// handle "-" for player 7 gives {"player":7,"handle":"","former":true}.
void putWho(json::object& o, std::int64_t player, std::string_view handle) {
  const bool former = formerHandle(handle);
  o["player"] = player;
  o["handle"] = former ? std::string_view() : handle;
  if (former) o["former"] = true;
}

json::object who(std::int64_t player, std::string_view handle) {
  json::object o;
  putWho(o, player, handle);
  return o;
}

// The handle is written as stored, not through putWho, so a deleted player's own record shows its
// stored handle and has no former key.
json::object playerJSON(const store::Player& p) {
  json::object o;
  o["id"] = p.ID;
  o["wp_user"] = p.WPUser;
  o["handle"] = p.Handle;
  o["created"] = stamp(p.Created);
  o["deleted"] = stampOrNull(p.Deleted);
  return o;
}

json::object tokenJSON(const store::Token& t) {
  json::object o;
  o["token"] = t.Token;
  o["label"] = t.Label;
  o["created"] = stamp(t.Created);
  o["last_used"] = stampOrNull(t.LastUsed);
  return o;
}

// Returns a value, not an object, so an absent override becomes JSON null rather than {}.
json::value overrideJSON(const std::optional<store::Override>& ov) {
  if (!ov) return nullptr;
  json::object o;
  o["by"] = ov->By;
  o["at"] = stamp(ov->At);
  o["reason"] = ov->Reason;
  return o;
}

json::value sanctionJSON(const std::optional<store::Sanction>& s) {
  if (!s) return nullptr;
  json::object o;
  o["by"] = s->By;
  o["at"] = stamp(s->At);
  o["until"] = stampOrNull(s->Until);
  o["reason"] = s->Reason;
  return o;
}

json::object boardJSON(const store::Board& b) {
  json::object o;
  o["id"] = b.ID;
  o["label"] = b.Label;
  o["sort"] = b.Sort;
  o["keep"] = b.Keep;
  o["submit"] = b.Submit;
  return o;
}

// The order sets precedence: a game both suspended and delisted shows "suspended". A delisted one
// shows private whatever its stored visibility.
std::string_view effectiveVisibility(const store::Game& g) {
  if (g.Suspended) return "suspended";
  if (g.Delisted) return store::VisibilityPrivate;
  return g.Visibility;
}

// visibility is the stored setting and effective_visibility the one after overrides. tester_count
// always comes from g.Testers, so answers that pass no tester list still give the count. The owner
// is moved in.
json::object gameJSON(const store::Game& g, json::value owner, const std::optional<json::array>& testers,
                      bool serverConnected) {
  json::object o;
  o["id"] = g.ID;
  o["name"] = g.Name;
  o["description"] = g.Description;
  o["owner"] = std::move(owner);
  o["kind"] = g.Kind;
  o["mode"] = g.Mode;
  o["min_players"] = g.MinPlayers;
  o["max_players"] = g.MaxPlayers;
  // duration_cast truncates to whole minutes, so a 90-second limit shows as 1.
  o["turn_limit_minutes"] = std::chrono::duration_cast<std::chrono::minutes>(g.TurnLimit).count();
  o["instance"] = g.Instance;
  o["presence"] = g.Presence;
  o["boards"] = arrayOf(g.Boards, boardJSON);
  o["wins_board"] = g.HasWins();
  o["visibility"] = g.Visibility;
  o["effective_visibility"] = effectiveVisibility(g);
  if (testers && !testers->empty()) o["testers"] = *testers;
  o["tester_count"] = static_cast<std::int64_t>(g.Testers.size());
  o["delisted"] = overrideJSON(g.Delisted);
  o["suspended"] = overrideJSON(g.Suspended);
  o["created"] = stamp(g.Created);
  o["updated"] = stamp(g.Updated);
  o["deleted"] = stampOrNull(g.Deleted);
  o["server_key_created"] = stampOrNull(g.ServerKey);
  o["server_connected"] = serverConnected;
  return o;
}

json::object matchJSON(const store::TurnMatch& m, std::int64_t player) {
  // SeatOf is asked only for a real player, so 0 gives seat 0. Then your_seat is left out and
  // your_turn is false. Seats are numbered from 1 by position. With Turn 2, an asker in seat 2 and
  // an active match, your_turn is true.
  const std::int64_t seat = player > 0 ? m.SeatOf(player) : 0;
  json::object o;
  o["id"] = m.ID;
  o["game"] = m.Game;
  o["state"] = m.Over ? "over" : "active";
  o["turn"] = m.Turn;
  if (seat > 0) o["your_seat"] = seat;
  o["your_turn"] = !m.Over && seat > 0 && m.Turn == seat;
  json::array seats;
  for (std::size_t i = 0; i < m.Seats.size(); ++i) {
    const auto& s = m.Seats[i];
    json::object so;
    so["seat"] = static_cast<std::int64_t>(i + 1);
    putWho(so, s.Player, s.Handle);
    so["out"] = s.Out;
    so["reported"] = s.Reported;
    seats.emplace_back(std::move(so));
  }
  o["seats"] = std::move(seats);
  o["moves"] = m.Moves;
  o["moves_deleted"] = m.MovesGone;
  o["due"] = stampOrNull(m.Due);
  // due_action appears only for an active match with a due time set. DueForfeit chooses between
  // forfeit and abandon.
  if (!m.Over && !store::IsZero(m.Due)) o["due_action"] = m.DueForfeit ? "forfeit" : "abandon";
  // The winner is null while the match runs, so a stored Winner is shown only once it is over.
  if (m.Over) o["winner"] = m.Winner;
  else o["winner"] = nullptr;
  o["disputed"] = m.Disputed;
  o["reason"] = m.Reason;
  o["created"] = stamp(m.Created);
  o["last_move"] = stamp(m.LastMove);
  o["ended"] = stampOrNull(m.Ended);
  return o;
}

json::object resultJSON(const store::Result& r) {
  json::object o;
  o["id"] = r.ID;
  o["game"] = r.Game;
  o["match"] = r.Match;
  o["kind"] = r.Kind;
  json::array players;
  for (std::size_t i = 0; i < r.Players.size(); ++i) {
    json::object p;
    p["seat"] = static_cast<std::int64_t>(i + 1);
    // Handles may be fewer than players. A missing handle is passed as empty, which putWho shows
    // as a former account.
    putWho(p, r.Players[i], i < r.Handles.size() ? std::string_view(r.Handles[i]) : std::string_view());
    // SeatPlayed is given the same 1-based seat number that is written as seat.
    p["played"] = r.SeatPlayed(static_cast<std::int64_t>(i + 1));
    players.emplace_back(std::move(p));
  }
  o["players"] = std::move(players);
  o["winner"] = r.Winner;
  o["disputed"] = r.Disputed;
  o["reason"] = r.Reason;
  o["ended"] = stamp(r.Ended);
  return o;
}

json::object entryJSON(const store::Entry& e, bool wins) {
  json::object o;
  o["rank"] = e.Rank;
  putWho(o, e.Player, e.Handle);
  o["value"] = e.Value;
  if (wins) {
    o["losses"] = e.Losses;
    o["draws"] = e.Draws;
  }
  o["at"] = stamp(e.At);
  return o;
}

json::object scoreJSON(const store::PlayerScore& s, const store::Game& g, std::string_view label) {
  // Whether to add losses and draws is decided by the board id, not by a parameter as in
  // entryJSON.
  const bool wins = s.Board == store::WinsBoard;
  json::object o;
  o["game"] = g.ID;
  o["game_name"] = g.Name;
  o["effective_visibility"] = effectiveVisibility(g);
  o["board"] = s.Board;
  o["board_label"] = label;
  o["rank"] = s.Rank;
  o["value"] = s.Value;
  if (wins) {
    o["losses"] = s.Losses;
    o["draws"] = s.Draws;
  }
  o["at"] = stamp(s.At);
  return o;
}

json::object playerActionJSON(const store::PlayerAction& a) {
  json::object o;
  o["id"] = a.ID;
  putWho(o, a.Player, a.Handle);
  o["action"] = a.Action;
  o["by"] = a.By;
  o["at"] = stamp(a.At);
  o["until"] = stampOrNull(a.Until);
  o["reason"] = a.Reason;
  return o;
}

json::object sanctionEntryJSON(const store::Sanction& s) {
  json::object o;
  putWho(o, s.Player, s.Handle);
  o["kind"] = s.Kind;
  o["by"] = s.By;
  o["at"] = stamp(s.At);
  o["until"] = stampOrNull(s.Until);
  o["reason"] = s.Reason;
  return o;
}

json::object chatJSON(const store::ChatLine& l) {
  json::object o;
  o["id"] = l.ID;
  o["at"] = stamp(l.At);
  o["game"] = l.Game;
  o["room"] = l.Room;
  o["match"] = l.Match;
  o["place"] = l.Place;
  o["player"] = l.Player;
  // The handle is written raw, not through putWho, so a deleted author's stored handle appears as
  // it is and there is no former key.
  o["handle"] = l.Handle;
  o["text"] = l.Text;
  return o;
}

// Unlike awardJSON, this form names the game and its effective visibility and carries no player
// reference, since the asker already knows whose awards they are.
json::object playerAwardJSON(const store::Award& a, const store::Game& g) {
  json::object o;
  o["game"] = g.ID;
  o["game_name"] = g.Name;
  o["effective_visibility"] = effectiveVisibility(g);
  o["id"] = a.Achievement;
  o["title"] = a.Title;
  o["text"] = a.Text;
  o["at"] = stamp(a.At);
  return o;
}

json::object achievementJSON(const store::Achievement& a) {
  json::object o;
  o["id"] = a.ID;
  o["title"] = a.Title;
  o["text"] = a.Text;
  o["holders"] = a.Holders;
  o["created"] = stamp(a.Created);
  return o;
}

json::object awardJSON(const store::Award& a) {
  json::object o;
  putWho(o, a.Player, a.Handle);
  o["id"] = a.Achievement;
  o["title"] = a.Title;
  o["at"] = stamp(a.At);
  return o;
}

}  // namespace velmora::api
