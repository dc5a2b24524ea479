// Groups and matchmaking over real loopback connections: the quick-match queue, hosted
// tables, invitations, what each refusal answers, and what happens when no match id
// is ready. Matches are followed up to their START and SEAT lines.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub.h"
#include "store/store.h"
#include "support/hub_fixture.h"

namespace velmora::play {
namespace {

using namespace std::chrono_literals;
using testsupport::TestClient;
using testsupport::TestHub;

// Every player logs in from loopback with option A, so lines can be compared as they are written
// here.
std::unique_ptr<TestClient> login(TestHub& h, const std::string& handle, const std::string& game = "CHESS") {
  return h.Login(handle, game, "127.0.0.1", "A");
}

// Reads and forgets whatever the client has been sent so far.
void drain(TestClient& c) {
  // ReadLine gives nothing once 100 ms pass without a line, which ends the loop.
  while (c.ReadLine(100ms)) {
  }
}

// The number in an answer "OK,<id>".
std::string okID(TestClient& c) {
  auto line = c.ReadLine();
  // rfind with position 0 tests only for the prefix "OK,".
  EXPECT_TRUE(line && line->rfind("OK,", 0) == 0) << (line ? *line : "(nothing)");
  // An empty string is returned when no line came or the line was just "OK,", so a caller
  // comparing ids fails rather than crashing.
  return line && line->size() > 3 ? line->substr(3) : "";
}

// The lines of a formed match for seat `seat` of `handles`.
std::vector<std::string> started(const std::string& id, int seat, const std::vector<std::string>& handles) {
  // For example, id 7, seat 2 and handles ANN and BOB give "START,7,2,2,1", "SEAT,1,ANN" and
  // "SEAT,2,BOB". The last field of START is always 1 here.
  std::vector<std::string> want{"START," + id + "," + std::to_string(seat) + "," + std::to_string(handles.size()) +
                                ",1"};
  // SEAT lines number the seats from 1, in the order the handles are given.
  for (std::size_t i = 0; i < handles.size(); ++i) want.push_back("SEAT," + std::to_string(i + 1) + "," + handles[i]);
  return want;
}

// The match id of a START line that must come next.
std::string startID(TestClient& c) {
  auto line = c.ReadLine();
  EXPECT_TRUE(line && line->rfind("START,", 0) == 0) << (line ? *line : "(nothing)");
  // "START," takes 6 characters, so a line shorter than 7 holds no id.
  if (!line || line->size() < 7) return "";
  // The id runs from offset 6 to the next comma. If there is no comma, find gives npos and substr
  // takes the rest of the line.
  return line->substr(6, line->find(',', 6) - 6);
}

// The game is added or replaced in the memory store. ASSERT_TRUE returns only from this helper, so
// a calling test keeps running after a failed add.
void addGame(TestHub& h, const std::string& id, int minP, int maxP, std::string kind = "live",
             std::string mode = "relay") {
  store::Game g;
  g.ID = id;
  g.MinPlayers = minP;
  g.MaxPlayers = maxP;
  g.Kind = std::move(kind);
  g.Mode = std::move(mode);
  ASSERT_TRUE(h.mem().AddGame(store::Context{}, g)) << id;
}

// Three players in the lobby of CHESS (2 to 8 players), their arrivals read.
struct ThreeInLobby : ::testing::Test {
  // Each arrival is announced to those already in the lobby, so ANN hears two arrivals and BOB
  // one. Reading them here keeps them out of each test's later expectations.
  void SetUp() override {
    ann = login(h, "ANN");
    bob = login(h, "BOB");
    cy = login(h, "CY");
    ASSERT_TRUE(ann && bob && cy);
    ASSERT_TRUE(ann->ExpectLines({"ARRIVE,BOB", "ARRIVE,CY"}));
    ASSERT_TRUE(bob->ExpectLine("ARRIVE,CY"));
  }
  TestHub h;
  std::unique_ptr<TestClient> ann, bob, cy;
};

// Both players are answered WAIT, and BOB's joining the queue forms the pair, so the START id is
// read from his lines. Seats follow queue order. The seated players leave the lobby, so CY hears
// them depart and WHO shows them as PLAY.
TEST_F(ThreeInLobby, AQuickMatchSeatsWhoeverQueuedFirstInSeatOne) {
  ann->Send("MATCH\r");
  EXPECT_TRUE(ann->ExpectLine("WAIT"));
  bob->Send("MATCH\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  auto id = startID(*bob);
  auto b = started(id, 2, {"ANN", "BOB"});
  // startID has already consumed BOB's START line, so only his SEAT lines are left to match.
  EXPECT_TRUE(bob->ExpectLines(std::vector<std::string>(b.begin() + 1, b.end())));
  EXPECT_TRUE(ann->ExpectLines(started(id, 1, {"ANN", "BOB"})));
  EXPECT_TRUE(cy->ExpectLines({"DEPART,ANN", "DEPART,BOB"}));
  cy->Send("WHO\r");
  EXPECT_TRUE(cy->ExpectLines({"USER,ANN,PLAY", "USER,BOB,PLAY", "USER,CY,LOBBY", "LIST,WHO"}));
}

// MATCH,n queues for exactly n players; each count has its own queue. BOB's queue of two is
// completed by CY, while ANN's queue of three is untouched.
TEST_F(ThreeInLobby, QueuesOfDifferentSizesAreApart) {
  ann->Send("MATCH,3\r");
  EXPECT_TRUE(ann->ExpectLine("WAIT"));
  bob->Send("MATCH,2\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  // ANN, waiting for three, hears nothing of BOB joining the queue of two.
  EXPECT_TRUE(ann->ExpectSilence());
  cy->Send("MATCH,2\r");
  EXPECT_TRUE(cy->ExpectLine("WAIT"));
  auto id = startID(*cy);
  // CY's SEAT lines are drained because only BOB's lines are checked in full.
  drain(*cy);
  EXPECT_TRUE(bob->ExpectLines(started(id, 1, {"BOB", "CY"})));
  // ANN still waits for two more.
  EXPECT_TRUE(ann->ExpectLines({"DEPART,BOB", "DEPART,CY"}));
  ann->Send("WHO\r");
  // A player still in a queue is listed as WAIT and stays in the lobby's view.
  EXPECT_TRUE(ann->ExpectLines({"USER,ANN,WAIT", "USER,BOB,PLAY", "USER,CY,PLAY", "LIST,WHO"}));
}

// A hosted table's id becomes its match id. A TABLE line gives the id, the host, the players so
// far and the table's size. A table is listed only until it starts.
TEST_F(ThreeInLobby, ATableStartsWhenFullWithTheTablesID) {
  cy->Send("TABLES\r");
  EXPECT_TRUE(cy->ExpectLine("LIST,TABLES"));
  ann->Send("HOST,2\r");
  auto id = okID(*ann);
  cy->Send("TABLES\r");
  EXPECT_TRUE(cy->ExpectLines({"TABLE," + id + ",ANN,1,2", "LIST,TABLES"}));
  bob->Send("JOIN," + id + "\r");
  // The host sees JOINED before the START. With HOST,2, the second player fills the table and it
  // starts at once, with the host in seat 1.
  EXPECT_TRUE(ann->ExpectLine("JOINED," + id + ",BOB"));
  EXPECT_TRUE(ann->ExpectLines(started(id, 1, {"ANN", "BOB"})));
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  EXPECT_TRUE(bob->ExpectLines(started(id, 2, {"ANN", "BOB"})));
  EXPECT_TRUE(cy->ExpectLines({"DEPART,ANN", "DEPART,BOB"}));
  cy->Send("TABLES\r");
  EXPECT_TRUE(cy->ExpectLine("LIST,TABLES"));
}

// HOST without a count takes the game's maximum, 8 for CHESS, as the TABLE line shows. BEGIN
// starts the table early, but only from the host and only once the game's minimum of 2 players is
// there.
TEST_F(ThreeInLobby, OnlyTheHostBeginsAndOnlyWithEnoughPlayers) {
  ann->Send("HOST\r");
  auto id = okID(*ann);
  ann->Send("BEGIN\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,12,\"NOT ENOUGH PLAYERS\""));
  bob->Send("JOIN," + id + "\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  EXPECT_TRUE(ann->ExpectLine("JOINED," + id + ",BOB"));
  bob->Send("BEGIN\r");
  EXPECT_TRUE(bob->ExpectLine("ERR,12,\"NOT HOSTING\""));
  cy->Send("TABLES\r");
  EXPECT_TRUE(cy->ExpectLines({"TABLE," + id + ",ANN,2,8", "LIST,TABLES"}));
  ann->Send("BEGIN\r");
  EXPECT_TRUE(ann->ExpectLines(started(id, 1, {"ANN", "BOB"})));
  EXPECT_TRUE(bob->ExpectLines(started(id, 2, {"ANN", "BOB"})));
}

// The host's CANCEL is answered OK after the pending JOINED line, tells each member CLOSED with
// its reason, and removes the table. A later JOIN then finds nothing, and neither player has
// anything left to cancel.
TEST_F(ThreeInLobby, AHostWhoCancelsClosesTheTable) {
  ann->Send("HOST,3\r");
  auto id = okID(*ann);
  bob->Send("JOIN," + id + "\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  ann->Send("CANCEL\r");
  EXPECT_TRUE(ann->ExpectLines({"JOINED," + id + ",BOB", "OK"}));
  EXPECT_TRUE(bob->ExpectLine("CLOSED," + id + ",\"TABLE CLOSED\""));
  cy->Send("JOIN," + id + "\r");
  EXPECT_TRUE(cy->ExpectLine("ERR,30,\"NO SUCH TABLE\""));
  for (auto* c : {ann.get(), bob.get()}) {
    c->Send("CANCEL\r");
    EXPECT_TRUE(c->ExpectLine("ERR,12,\"NOTHING TO CANCEL\""));
  }
}

// A member's CANCEL tells the host nothing; the table simply drops back to one player, as its
// TABLE line shows.
TEST_F(ThreeInLobby, AMemberWhoCancelsLeavesTheTableQuietly) {
  ann->Send("HOST,3\r");
  auto id = okID(*ann);
  bob->Send("JOIN," + id + "\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  EXPECT_TRUE(ann->ExpectLine("JOINED," + id + ",BOB"));
  bob->Send("CANCEL\r");
  EXPECT_TRUE(bob->ExpectLine("OK"));
  EXPECT_TRUE(ann->ExpectSilence());
  cy->Send("TABLES\r");
  EXPECT_TRUE(cy->ExpectLines({"TABLE," + id + ",ANN,1,3", "LIST,TABLES"}));
}

// INVITE answers OK with a new match id and sends the invitee INVITED. The invitee's ACCEPT is
// answered WAIT, and the match then starts with the inviter in seat 1.
TEST_F(ThreeInLobby, AnAcceptedInvitationStartsWithTheInviterInSeatOne) {
  ann->Send("INVITE,BOB\r");
  auto id = okID(*ann);
  EXPECT_TRUE(bob->ExpectLine("INVITED," + id + ",ANN"));
  bob->Send("ACCEPT," + id + "\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  EXPECT_TRUE(bob->ExpectLines(started(id, 2, {"ANN", "BOB"})));
  EXPECT_TRUE(ann->ExpectLines(started(id, 1, {"ANN", "BOB"})));
}

// A second INVITE adds to the same invitation and answers the same id. A decline is passed on to
// the inviter. The match starts only once the last invitee has answered, and those who declined
// are left out.
TEST_F(ThreeInLobby, AnInvitationStartsOnceEveryInviteeHasAnswered) {
  ann->Send("INVITE,BOB\r");
  auto id = okID(*ann);
  ann->Send("INVITE,CY\r");
  EXPECT_TRUE(ann->ExpectLine("OK," + id));
  EXPECT_TRUE(cy->ExpectLine("INVITED," + id + ",ANN"));
  cy->Send("DECLINE," + id + "\r");
  EXPECT_TRUE(cy->ExpectLine("OK"));
  EXPECT_TRUE(ann->ExpectLine("DECLINED," + id + ",CY"));
  EXPECT_TRUE(bob->ExpectLine("INVITED," + id + ",ANN"));
  bob->Send("ACCEPT," + id + "\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  EXPECT_TRUE(bob->ExpectLines(started(id, 2, {"ANN", "BOB"})));
  EXPECT_TRUE(ann->ExpectLines(started(id, 1, {"ANN", "BOB"})));
}

// When every invitee declines, too few remain, so the invitation closes with NOT ENOUGH PLAYERS
// and the inviter is idle again. ExpectLineEventually lets each OK come after the INVITED line
// that precedes it.
TEST_F(ThreeInLobby, AnInvitationEveryoneDeclinesCloses) {
  ann->Send("INVITE,BOB\r");
  auto id = okID(*ann);
  ann->Send("INVITE,CY\r");
  EXPECT_TRUE(ann->ExpectLine("OK," + id));
  bob->Send("DECLINE," + id + "\r");
  EXPECT_TRUE(bob->ExpectLineEventually("OK"));
  cy->Send("DECLINE," + id + "\r");
  EXPECT_TRUE(cy->ExpectLineEventually("OK"));
  EXPECT_TRUE(ann->ExpectLines({"DECLINED," + id + ",BOB", "DECLINED," + id + ",CY",
                                "CLOSED," + id + ",\"NOT ENOUGH PLAYERS\""}));
  ann->Send("CANCEL\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,12,\"NOTHING TO CANCEL\""));
}

// Withdrawing tells those who have accepted with CLOSED. An invitee who has not answered still
// gets its INVITED line, but its ACCEPT then finds no invitation.
TEST_F(ThreeInLobby, AnInviterWhoCancelsWithdrawsTheInvitation) {
  ann->Send("INVITE,BOB\r");
  auto id = okID(*ann);
  ann->Send("INVITE,CY\r");
  EXPECT_TRUE(ann->ExpectLine("OK," + id));
  EXPECT_TRUE(bob->ExpectLine("INVITED," + id + ",ANN"));
  bob->Send("ACCEPT," + id + "\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  ann->Send("CANCEL\r");
  EXPECT_TRUE(ann->ExpectLine("OK"));
  EXPECT_TRUE(bob->ExpectLine("CLOSED," + id + ",\"INVITATION WITHDRAWN\""));
  EXPECT_TRUE(cy->ExpectLine("INVITED," + id + ",ANN"));
  cy->Send("ACCEPT," + id + "\r");
  EXPECT_TRUE(cy->ExpectLine("ERR,30,\"NO SUCH INVITATION\""));
}

// CY's MATCH completes a pair with BOB. Being seated counts as declining, and since CY was the
// only invitee, the invitation closes.
TEST_F(ThreeInLobby, AnInviteeSeatedElsewhereDeclinesByThatAlone) {
  ann->Send("INVITE,CY\r");
  auto id = okID(*ann);
  EXPECT_TRUE(cy->ExpectLine("INVITED," + id + ",ANN"));
  // CY may still queue while invited; being seated withdraws the invitation.
  bob->Send("MATCH\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  cy->Send("MATCH\r");
  EXPECT_TRUE(cy->ExpectLine("WAIT"));
  EXPECT_TRUE(ann->ExpectLines({"DECLINED," + id + ",CY", "CLOSED," + id + ",\"NOT ENOUGH PLAYERS\""}));
  EXPECT_TRUE(cy->ExpectLineEventually("SEAT,2,CY"));
}

// While queued, the invitee's ACCEPT is refused as ALREADY WAITING. Once it cancels the queue, the
// same ACCEPT still succeeds, because the invitation stayed open meanwhile.
TEST_F(ThreeInLobby, AnInviteeMustLeaveItsGroupBeforeAccepting) {
  ann->Send("INVITE,BOB\r");
  auto id = okID(*ann);
  EXPECT_TRUE(bob->ExpectLine("INVITED," + id + ",ANN"));
  bob->Send("MATCH,3\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  bob->Send("ACCEPT," + id + "\r");
  EXPECT_TRUE(bob->ExpectLine("ERR,12,\"ALREADY WAITING\""));
  bob->Send("CANCEL\r");
  EXPECT_TRUE(bob->ExpectLine("OK"));
  bob->Send("ACCEPT," + id + "\r");
  EXPECT_TRUE(bob->ExpectLine("WAIT"));
  EXPECT_TRUE(bob->ExpectLineEventually("SEAT,2,BOB"));
}

// Leaving the hub counts as declining for an invitee and as closing the table for a host. Each
// effect reaches the other players before the DEPART line.
TEST_F(ThreeInLobby, APlayerWhoLeavesTheHubLeavesItsGroups) {
  ann->Send("INVITE,BOB\r");
  auto id = okID(*ann);
  EXPECT_TRUE(bob->ExpectLine("INVITED," + id + ",ANN"));
  // The invitee goes: the inviter hears DECLINED and the invitation closes.
  bob->Send("BYE\r");
  EXPECT_TRUE(bob->ExpectClosed());
  EXPECT_TRUE(ann->ExpectLines({"DECLINED," + id + ",BOB", "CLOSED," + id + ",\"NOT ENOUGH PLAYERS\"",
                                "DEPART,BOB"}));
  // A host goes: the table's members hear CLOSED.
  drain(*cy);
  cy->Send("HOST\r");
  auto table = okID(*cy);
  // With the invitation closed, ANN is idle again and may join CY's table.
  ann->Send("JOIN," + table + "\r");
  EXPECT_TRUE(ann->ExpectLine("WAIT"));
  cy->Send("BYE\r");
  EXPECT_TRUE(cy->ExpectClosed());
  EXPECT_TRUE(ann->ExpectLines({"CLOSED," + table + ",\"TABLE CLOSED\"", "DEPART,CY"}));
}

// Each refusal, from a player idle in the lobby or after the given first line.
struct Refusal {
  // Becomes the instantiated test's name, through the lambda at the end of the instantiation.
  const char* name;
  const char* first;  // sent first, its answers skipped; empty: none
  // The line that must be refused, sent without its terminating \r.
  const char* line;
  // The exact and only answer expected to that line.
  const char* want;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

// Each case gets a fresh hub with ANN and BOB in CHESS. ANN's lines so far are drained, then the
// refused line must get exactly the wanted answer and nothing more within 100 ms.
TEST_P(Refusals, AnswerWithTheirCodeAndText) {
  const auto& r = GetParam();
  TestHub h;
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  ASSERT_TRUE(ann && bob);
  drain(*ann);
  // The first character is NUL only when no first line is given.
  if (*r.first) {
    ann->Send(std::string(r.first) + "\r");
    drain(*ann);
  }
  ann->Send(std::string(r.line) + "\r");
  EXPECT_TRUE(ann->ExpectLine(r.want));
  EXPECT_TRUE(ann->ExpectSilence(100ms));
}

// Player counts are judged against CHESS's 2 to 8, so MATCH,1, MATCH,9 and HOST,12 fall outside.
// Hosting a table counts as waiting, so it also blocks INVITE.
INSTANTIATE_TEST_SUITE_P(
    Lobby, Refusals,
    ::testing::Values(
        Refusal{"MatchBelowMin", "", "MATCH,1", "ERR,10,\"BAD PLAYER COUNT\""},
        Refusal{"MatchAboveMax", "", "MATCH,9", "ERR,10,\"BAD PLAYER COUNT\""},
        Refusal{"MatchNotANumber", "", "MATCH,TWO", "ERR,10,\"BAD PLAYER COUNT\""},
        Refusal{"HostAboveMax", "", "HOST,12", "ERR,10,\"BAD PLAYER COUNT\""},
        Refusal{"JoinNotANumber", "", "JOIN,T1", "ERR,10,\"BAD TABLE\""},
        Refusal{"JoinUnknown", "", "JOIN,999999", "ERR,30,\"NO SUCH TABLE\""},
        Refusal{"InviteBadHandle", "", "INVITE,ABCDEFGHIJKLM", "ERR,10,\"BAD HANDLE\""},
        Refusal{"InviteNobody", "", "INVITE,NOBODY", "ERR,30,\"NO SUCH PLAYER\""},
        Refusal{"InviteSelf", "", "INVITE,ANN", "ERR,12,\"CAN'T INVITE YOURSELF\""},
        Refusal{"InviteTwice", "INVITE,BOB", "INVITE,BOB", "ERR,12,\"ALREADY INVITED\""},
        Refusal{"AcceptNotANumber", "", "ACCEPT,X", "ERR,10,\"BAD MATCH\""},
        Refusal{"AcceptUnknown", "", "ACCEPT,5", "ERR,30,\"NO SUCH INVITATION\""},
        Refusal{"DeclineUnknown", "", "DECLINE,5", "ERR,30,\"NO SUCH INVITATION\""},
        Refusal{"CancelIdle", "", "CANCEL", "ERR,12,\"NOTHING TO CANCEL\""},
        Refusal{"BeginIdle", "", "BEGIN", "ERR,12,\"NOT HOSTING\""},
        Refusal{"BeginInAQueue", "MATCH,3", "BEGIN", "ERR,12,\"NOT HOSTING\""},
        Refusal{"MatchWhileWaiting", "MATCH,3", "MATCH", "ERR,12,\"ALREADY WAITING\""},
        Refusal{"HostWhileWaiting", "MATCH,3", "HOST", "ERR,12,\"ALREADY WAITING\""},
        Refusal{"JoinWhileWaiting", "MATCH,3", "JOIN,1", "ERR,12,\"ALREADY WAITING\""},
        Refusal{"InviteWhileWaiting", "MATCH,3", "INVITE,BOB", "ERR,12,\"ALREADY WAITING\""},
        Refusal{"InviteWhileHosting", "HOST", "INVITE,BOB", "ERR,12,\"ALREADY WAITING\""}),
    [](const auto& info) { return std::string(info.param.name); });

// DUO holds at most two players, so an inviter and one invitee already fill the match. The second
// INVITE is refused as MATCH FULL, and CY never hears of it.
TEST(Groups, AnInvitationCannotGrowPastTheLargestGroup) {
  TestHub h;
  addGame(h, "DUO", 2, 2);
  auto ann = login(h, "ANN", "DUO");
  auto bob = login(h, "BOB", "DUO");
  auto cy = login(h, "CY", "DUO");
  ASSERT_TRUE(ann && bob && cy);
  drain(*ann);
  ann->Send("INVITE,BOB\r");
  EXPECT_FALSE(okID(*ann).empty());
  ann->Send("INVITE,CY\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,31,\"MATCH FULL\""));
  EXPECT_TRUE(cy->ExpectSilence());
}

// With one seat, the inviter alone fills the match, so even the first INVITE is refused before any
// invitation exists.
TEST(Groups, NobodyCanBeInvitedToAGameOfOnePlayer) {
  TestHub h;
  addGame(h, "SOLO", 1, 1);
  auto ann = login(h, "ANN", "SOLO");
  auto bob = login(h, "BOB", "SOLO");
  ASSERT_TRUE(ann && bob);
  drain(*ann);
  ann->Send("INVITE,BOB\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,31,\"MATCH FULL\""));
  EXPECT_TRUE(bob->ExpectSilence());
  // Nothing was created: the inviter is still idle.
  ann->Send("CANCEL\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,12,\"NOTHING TO CANCEL\""));
}

// With a minimum of one, the first player to queue forms a match alone right after WAIT, and
// HOST,1 starts at once after its OK.
TEST(Groups, AOnePlayerGameStartsAtOnceFromTheQueueAndFromATable) {
  TestHub h;
  addGame(h, "SOLO", 1, 4);
  auto ann = login(h, "ANN", "SOLO");
  ASSERT_TRUE(ann);
  ann->Send("MATCH\r");
  EXPECT_TRUE(ann->ExpectLine("WAIT"));
  auto id = startID(*ann);
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(ann->ExpectLine("SEAT,1,ANN"));

  auto bob = login(h, "BOB", "SOLO");
  ASSERT_TRUE(bob);
  bob->Send("HOST,1\r");
  auto table = okID(*bob);
  EXPECT_TRUE(bob->ExpectLines(started(table, 1, {"BOB"})));
}

// Games whose settings forbid forming groups here.
struct NoGroups {
  const char* name;
  // Copied into the game's Kind; the value "world" also makes the test send both players back to
  // the lobby first.
  const char* kind;
  const char* mode;
  // The answer expected for each of MATCH, HOST and INVITE,BOB.
  const char* want;
};

class GroupsRefusedByTheGame : public ::testing::TestWithParam<NoGroups> {};

// Every way of forming a group is refused with the same answer, and BOB, the would-be invitee,
// hears nothing.
TEST_P(GroupsRefusedByTheGame, ForEveryWayOfFormingAMatch) {
  const auto& r = GetParam();
  TestHub h;
  addGame(h, "ODD", 2, 4, r.kind, r.mode);
  auto ann = login(h, "ANN", "ODD");
  auto bob = login(h, "BOB", "ODD");
  ASSERT_TRUE(ann && bob);
  if (std::string_view(r.kind) == "world") {
    // Arriving in a game of only a shared world is entering it: back to the lobby first.
    for (auto* c : {bob.get(), ann.get()}) {
      c->Send("LEAVE\r");
      ASSERT_TRUE(c->ExpectLineEventually("OK"));
    }
    // BOB left first, so he is in the lobby to hear ANN's arrival; that ordering shows both are
    // back before the verbs are sent.
    ASSERT_TRUE(bob->ExpectLineEventually("ARRIVE,ANN"));
  }
  drain(*ann);
  for (const char* line : {"MATCH", "HOST", "INVITE,BOB"}) {
    ann->Send(std::string(line) + "\r");
    EXPECT_TRUE(ann->ExpectLine(r.want)) << line;
  }
  EXPECT_TRUE(bob->ExpectSilence(100ms));
}

// A world-only game refuses groups outright, and a live game in authority mode is refused with NO
// GAME SERVER.
INSTANTIATE_TEST_SUITE_P(Lobby, GroupsRefusedByTheGame,
                         ::testing::Values(NoGroups{"SharedWorldOnly", "world", "authority",
                                                    "ERR,12,\"NO PARTIES IN THIS GAME\""},
                                           NoGroups{"AuthorityWithoutServer", "live", "authority",
                                                    "ERR,51,\"NO GAME SERVER\""}),
                         [](const auto& info) { return std::string(info.param.name); });

// IDBlock is set to 1 and every ReserveIDs call fails, so the hub's stock of match ids is emptied
// before any verb is sent.
TEST(Groups, WithoutMatchIdsNothingIsCreatedAndTheQueueKeepsItsPlayers) {
  runtime::Config cfg;
  cfg.IDBlock = 1;
  TestHub h(cfg);
  // The store stops handing out ids; once the feeder has failed, what it had is drained.
  h.store().setHook([](std::string_view op) -> std::optional<store::Error> {
    if (op == "ReserveIDs") return store::Error::Backend("database down");
    return std::nullopt;
  });
  auto ann = login(h, "ANN");
  auto bob = login(h, "BOB");
  ASSERT_TRUE(ann && bob);
  // Takes every id already reserved until newID gives none.
  while (h.hub().ids().newID()) {
  }
  // The log line shows that the feeder's reservation failed; any id it still held is taken by the
  // next loop.
  ASSERT_TRUE(h.WaitForLog({"reserving match ids"}));
  while (h.hub().ids().newID()) {
  }
  drain(*ann);

  // HOST and INVITE need an id at once, so each answers ERR 50 and nothing is created.
  ann->Send("HOST\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,50,\"TRY AGAIN LATER\""));
  ann->Send("INVITE,BOB\r");
  EXPECT_TRUE(ann->ExpectLine("ERR,50,\"TRY AGAIN LATER\""));
  EXPECT_TRUE(bob->ExpectSilence(100ms));
  // The first of a pair needs no id yet and waits; the second would complete the pair.
  ann->Send("MATCH\r");
  EXPECT_TRUE(ann->ExpectLine("WAIT"));
  bob->Send("MATCH\r");
  // The failed pairing loses no one: WHO still shows ANN as WAIT in the queue, and BOB is back in
  // the LOBBY.
  EXPECT_TRUE(bob->ExpectLine("ERR,50,\"TRY AGAIN LATER\""));
  bob->Send("WHO\r");
  EXPECT_TRUE(bob->ExpectLines({"USER,ANN,WAIT", "USER,BOB,LOBBY", "LIST,WHO"}));
}

}  // namespace
}  // namespace velmora::play
