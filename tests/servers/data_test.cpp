// A game server's data ops over its TLS connection reach the same data services as the
// players' data verbs: what the server saves for a player is there when it reads it back,
// and a player deleted before the server logs in is in the first page of forget events.
#include <string>

#include <gtest/gtest.h>

#include "servers_fixture.h"

namespace velmora::servertest {
namespace {

TEST(ServerData, SavedDataAndTheForgetPageGoThroughTheDataServices) {
  ServerHub h;
  addGame(h, "DATA", store::ModeAuthority);
  auto ann = h.Login("ANN", "DATA");
  auto bob = h.Login("BOB", "DATA");
  ASSERT_TRUE(ann && bob);
  const std::int64_t annID = h.PlayerID("ANN");
  const std::int64_t bobID = h.PlayerID("BOB");
  // BOB's account goes while no server is connected; the game has him noted as a player.
  bob->Close();
  ASSERT_TRUE(h.mem().DeletePlayer(ctx(), bobID));

  auto g = h.LoggedIn("DATA");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->Expect(R"({"ev":"forget","player":)" + std::to_string(bobID) + "}"));

  const std::string scope = "player:" + std::to_string(annID);
  g->Send(R"({"op":"kv_put","id":1,"key":"slot","scope":")" + scope + R"(","value":"aGVsbG8="})");
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":1,"ok":true})"));
  g->Send(R"({"op":"kv_get","id":2,"key":"SLOT","scope":")" + scope + R"("})");
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":2,"ok":true,"value":"aGVsbG8="})"));
  // A data op for a player who is gone is answered, and the connection stays.
  g->Send(R"({"op":"kv_get","id":3,"key":"slot","scope":"player:)" + std::to_string(bobID) + R"("})");
  EXPECT_TRUE(g->Expect(R"({"ev":"reply","id":3,"ok":false,"error":"no_player","text":"no such player"})"));
}

}  // namespace
}  // namespace velmora::servertest
