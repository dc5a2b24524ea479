// Achievements and game pages. Game servers write them; the website reads them here,
// and administrators delete an achievement or a page.
#include "api/handlers.h"
#include "api/json_out.h"
#include "api/views.h"

namespace velmora::api {

// The player is read first, so an unknown id ends with the store's error before any award is
// fetched; the game filter goes to PlayerAwards as given, empty when absent.
asio::awaitable<Reply> Api::playerAchievements(Req& r) {
  auto id = pathID(r.params);
  if (!id) co_return id.error();
  auto p = co_await call([&] { return store().Player(r.ctx, *id); });
  if (!p) co_return p.error();
  const std::string game(r.query.get("game"));
  auto awards = co_await call([&] { return store().PlayerAwards(r.ctx, *id, game); });
  if (!awards) co_return awards.error();
  // Lives across the loop and is handed to cachedGame with every award, so awards naming the same
  // game share one map.
  std::map<std::string, std::optional<store::Game>> games;
  json::array list;
  for (const auto& a : *awards) {
    auto g = co_await cachedGame(r, a.Game, games);
    if (!g) co_return g.error();
    if (!*g) continue;  // the game is gone: its awards are not shown
    list.emplace_back(playerAwardJSON(a, **g));
  }
  json::object o;
  o["achievements"] = std::move(list);
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::gameAchievements(Req& r) {
  // Only upper-cased here; nothing else about the game is checked before the store is asked.
  const std::string game = pathGame(r.params);
  // From 0 to 200, default 20; 0 skips the RecentAwards call and answers an empty recent array.
  auto recent = queryInt(r.query, "recent", 20, 0, 200);
  if (!recent) co_return recent.error();
  auto achievements = co_await call([&] { return store().Achievements(r.ctx, game); });
  if (!achievements) co_return achievements.error();
  json::array awards;
  if (*recent > 0) {
    auto list = co_await call([&] { return store().RecentAwards(r.ctx, game, *recent); });
    if (!list) co_return list.error();
    awards = arrayOf(*list, awardJSON);
  }
  json::object o;
  o["game"] = game;
  o["achievements"] = arrayOf(*achievements, achievementJSON);
  o["recent"] = std::move(awards);
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::deleteAchievement(Req& r) {
  const std::string game = pathGame(r.params);
  // The achievement is taken exactly as decoded from the path, without the upper-casing the game
  // gets.
  const std::string achievement(r.params.get("achievement"));
  auto st = co_await call([&] { return store().DeleteAchievement(r.ctx, game, achievement); });
  if (!st) co_return st.error();
  co_return noContent();
}

asio::awaitable<Reply> Api::getPage(Req& r) {
  const std::string game = pathGame(r.params);
  auto page = co_await call([&] { return store().Page(r.ctx, game); });
  if (!page) co_return page.error();
  json::object o;
  o["game"] = game;
  o["text"] = page->Text;
  // The page's time goes through stampOrNull, so this field may be null rather than a stamp.
  o["at"] = stampOrNull(page->At);
  co_return jsonAnswer(200, o);
}

asio::awaitable<Reply> Api::deletePage(Req& r) {
  const std::string game = pathGame(r.params);
  // A page is deleted by setting its text to empty, not by a separate store operation.
  auto st = co_await call([&] { return store().SetPage(r.ctx, game, ""); });
  if (!st) co_return st.error();
  co_return noContent();
}

}  // namespace velmora::api
