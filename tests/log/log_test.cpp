/*
 * Tests the logger's key=value records by sending them to an in-memory sink with a fixed clock, so
 * each record can be compared as exact text. It also checks, case by case, how attribute values
 * are quoted, and how level filtering works with child loggers made by with(), which carry their
 * parents' attributes.
 */
#include "log/log.h"

#include <gtest/gtest.h>

namespace velmora::log {
namespace {

struct Fixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger{sink, Level::Info};
  Fixture() {
    // The clock is fixed so the time field of every record is known, which lets the tests compare
    // whole lines.
    logger.setClock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797221702123)); });
  }
};

TEST(Logger, FormatsOneRecordPerLine) {
  Fixture f;
  f.logger.info("velmora listening", {{"addr", "[::]:6502"}, {"mode", "dev"}, {"n", 3}});
  auto recs = f.sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0],
            "time=2026-12-14T04:15:02.123Z level=INFO msg=\"velmora listening\" addr=[::]:6502 mode=dev n=3\n");
}

// appendAttr writes a leading space, then k=value, and quotes the value when it is empty or holds
// a space, "=", a quote or a control byte. Inside the quotes a quote gets a backslash, a newline
// is written as \n and a NUL byte as \x00.
TEST(Logger, QuotesValuesThatNeedIt) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "k=plain"},
      {"", "k=\"\""},
      {"two words", "k=\"two words\""},
      {"a=b", "k=\"a=b\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"line\nbreak", "k=\"line\\nbreak\""},
      {std::string("nul\0x", 5), "k=\"nul\\x00x\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendAttr(out, "k", c.value);
    EXPECT_EQ(out, " " + c.want) << c.value;
  }
}

TEST(Logger, LevelFiltersAndChildrenCarryAttributes) {
  Fixture f;
  f.logger.debug("hidden");
  auto lobby = f.logger.with({{"game", "CHESS"}});
  auto match = lobby.with({{"match", 501}});
  match.warn("seat dropped", {{"handle", "ANN"}});
  // The level is raised on the parent after the children were made, and lobby's debug record still
  // shows, so children follow the parent's current level. The debug call made before the change
  // stays dropped.
  f.logger.setLevel(Level::Debug);
  lobby.debug("shown");
  auto recs = f.sink->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[0].find("level=WARN msg=\"seat dropped\" game=CHESS match=501 handle=ANN\n"), std::string::npos);
  EXPECT_NE(recs[1].find("level=DEBUG msg=shown game=CHESS\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::log
