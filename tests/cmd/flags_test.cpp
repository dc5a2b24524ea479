/*
 * Tests two parsers from cmd/flags. gameFlags::Set reads one ID:MIN:MAX[...] text into a
 * store::Game and appends it to games(); a refused text leaves games() empty and returns error
 * text. FlagSet binds option names to the caller's variables through String, Bool, Int and Var.
 * Parse then fills those variables from an argument list and returns an Ok, Refused or Help
 * outcome with a problem text, and Usage renders the help text for the bound options.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

namespace velmora::cmd {
namespace {

// The tests compare error texts verbatim, so any change to the parser's wording must be made here
// too.
constexpr const char* kGameUsage =
    "want ID:MIN:MAX[:KIND[:MODE]], such as TICTAC:2:2, CHESS:2:2:TURNS or GUESS:1:4:LIVE:AUTHORITY";
constexpr const char* kWorldUsage = "want ID:MIN:MAX:WORLD[:INSTANCE[:PRESENCE]], such as CAVE:1:50:WORLD:BOTH:SERVER";
constexpr const char* kMinMax = "MIN and MAX must be 1-254, with MIN <= MAX";

// The ID is upper-cased and doubles as the Name, while kind and mode come out in lower case.
// Defaults are live and relay. A world forces authority mode and defaults to shared and hub, and
// only a world gets an instance and a presence. IDs of up to 8 characters and MIN/MAX of 1–254 are
// accepted.
TEST(GameFlag, AcceptedValuesBecomeGameRecords) {
  struct Case {
    const char* value;
    const char* id;
    int min, max;
    const char* kind;
    const char* mode;
    const char* instance;
    const char* presence;
  } cases[] = {
      {"tictac:2:2", "TICTAC", 2, 2, "live", "relay", "", ""},
      {"CHESS:2:2:TURNS", "CHESS", 2, 2, "turns", "relay", "", ""},
      {"guess:1:4:live:authority", "GUESS", 1, 4, "live", "authority", "", ""},
      {"Pong:2:2:Live:Observe", "PONG", 2, 2, "live", "observe", "", ""},
      {"ABCDEFGH:1:254", "ABCDEFGH", 1, 254, "live", "relay", "", ""},
      {"G0:254:254:turns:relay", "G0", 254, 254, "turns", "relay", "", ""},
      {"cave:1:50:world", "CAVE", 1, 50, "world", "authority", "shared", "hub"},
      {"cave:1:50:world:both:server", "CAVE", 1, 50, "world", "authority", "both", "server"},
      {"DUNGEON:1:4:WORLD:PARTY", "DUNGEON", 1, 4, "world", "authority", "party", "hub"},
  };
  for (const auto& c : cases) {
    gameFlags f;
    auto s = f.Set(c.value);
    ASSERT_TRUE(s.has_value()) << c.value << ": " << s.error().text;
    ASSERT_EQ(f.games().size(), 1u);
    const store::Game& g = f.games()[0];
    EXPECT_EQ(g.ID, c.id) << c.value;
    EXPECT_EQ(g.Name, c.id) << c.value;
    EXPECT_EQ(g.MinPlayers, c.min) << c.value;
    EXPECT_EQ(g.MaxPlayers, c.max) << c.value;
    EXPECT_EQ(g.Kind, c.kind) << c.value;
    EXPECT_EQ(g.Mode, c.mode) << c.value;
    EXPECT_EQ(g.Instance, c.instance) << c.value;
    EXPECT_EQ(g.Presence, c.presence) << c.value;
    // Everything else is the store's to fill.
    EXPECT_EQ(g.Visibility, "") << c.value;
    EXPECT_EQ(g.Owner, 0) << c.value;
    EXPECT_TRUE(g.Boards.empty()) << c.value;
  }
}

// An ID of 9 characters, an empty ID, a hyphen or a non-ASCII letter gets the usage text. A number
// that is empty, not a number or overflowing gets the MIN/MAX text. Once the fourth field is
// WORLD, problems with the field count or the ID get the world usage text instead.
TEST(GameFlag, RefusedValuesReportTheFirstFailedCheck) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"tictac", kGameUsage},
      {"tictac:2", kGameUsage},
      {"tictac:2:2:live:relay:x", kGameUsage},
      {"ABCDEFGHI:2:2", kGameUsage},
      {":2:2", kGameUsage},
      {"TIC-TAC:2:2", kGameUsage},
      {"TICTÄC:2:2", kGameUsage},
      {"x:0:2", kMinMax},
      {"x:2:255", kMinMax},
      {"x:3:2", kMinMax},
      {"x:a:2", kMinMax},
      {"x::2", kMinMax},
      {"x:2:99999999999999999999", kMinMax},
      {"x:2:2:blitz", "KIND must be LIVE, TURNS or WORLD"},
      {"x:2:2:live:watch", "MODE must be RELAY, OBSERVE or AUTHORITY"},
      {"chess:1:2:turns", "a TURNS game needs MIN 2 or more"},
      // The mode is checked before MIN and MAX, which are checked before the kind.
      {"x:0:2:blitz:watch", "MODE must be RELAY, OBSERVE or AUTHORITY"},
      {"x:0:2:blitz", kMinMax},
      {"cave:1:50:world:both:server:x", kWorldUsage},
      {"ABCDEFGHI:1:50:world", kWorldUsage},
      {"cave:0:50:world", kMinMax},
      {"cave:1:50:world:solo", "a world's INSTANCE must be SHARED, PARTY or BOTH"},
      {"cave:1:50:world:both:client", "a world's PRESENCE must be HUB or SERVER"},
  };
  for (const auto& c : cases) {
    gameFlags f;
    auto s = f.Set(c.value);
    ASSERT_FALSE(s.has_value()) << c.value;
    EXPECT_EQ(s.error().text, c.want) << c.value;
    // A refused value adds nothing to the list.
    EXPECT_TRUE(f.games().empty()) << c.value;
  }
}

TEST(GameFlag, KeepsCommandLineOrder) {
  gameFlags f;
  for (const char* v : {"b:2:2", "a:2:2:turns", "c:1:9:world"}) ASSERT_TRUE(f.Set(v).has_value());
  ASSERT_EQ(f.games().size(), 3u);
  EXPECT_EQ(f.games()[0].ID, "B");
  EXPECT_EQ(f.games()[1].ID, "A");
  EXPECT_EQ(f.games()[2].ID, "C");
  // String lists the records in brackets, separated by spaces and upper-cased. A world shows
  // instance and presence in place of a mode.
  EXPECT_EQ(f.String(), "[B:2:2:LIVE:RELAY A:2:2:TURNS:RELAY C:1:9:WORLD:SHARED:HUB]");
}

// A small option set like the program's, to show how each form is read.
struct Options {
  // The name given here is the one Usage prints in its first line.
  FlagSet fs{"velmora"};
  std::string addr, cert;
  bool dev = false, v = false;
  std::int64_t maxconns = 0;
  gameFlags games;
  Options() {
    fs.String("addr", &addr, ":6502", "address");
    fs.String("cert", &cert, "", "certificate");
    fs.Bool("dev", &dev, false, "development");
    fs.Bool("v", &v, false, "verbose");
    // The last two numbers bound the accepted value to 1–100000, and a value outside them is
    // refused with the nearer bound.
    fs.Int("maxconns", &maxconns, 1000, "most connections", 1, 100000);
    fs.Var("game", &games, "a game");
  }
};

TEST(FlagSet, ReadsEveryFormOfAnOption) {
  Options o;
  // The forms read are -name and --name, with the value either after '=' or in the next argument.
  // A value is split at the first '=' only, so the cert becomes "a=b.pem". A repeated Var flag
  // appends, and a trailing "--" ends the list.
  auto r = o.fs.Parse({"-dev", "--v=true", "-addr", "127.0.0.1:7000", "-cert=a=b.pem", "-maxconns=5", "-game",
                       "x:2:2", "--game", "y:2:3", "--"});
  ASSERT_EQ(r.kind, ParseOutcome::Ok) << r.problem;
  EXPECT_TRUE(o.dev);
  EXPECT_TRUE(o.v);
  EXPECT_EQ(o.addr, "127.0.0.1:7000");
  EXPECT_EQ(o.cert, "a=b.pem");
  EXPECT_EQ(o.maxconns, 5);
  ASSERT_EQ(o.games.games().size(), 2u);
  EXPECT_EQ(o.games.games()[1].ID, "Y");

  Options d;
  // Registration has already stored the defaults. "-addr=" replaces ":6502" with an empty string,
  // and maxconns, which is never given, stays 1000.
  ASSERT_EQ(d.fs.Parse({"-dev=false", "-addr="}).kind, ParseOutcome::Ok);
  EXPECT_FALSE(d.dev);
  EXPECT_EQ(d.addr, "");
  EXPECT_EQ(d.maxconns, 1000);
}

TEST(FlagSet, RefusesWhatItCannotRead) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-maxconns", "ten"}, "invalid value \"ten\" for flag -maxconns: parse error"},
      {{"-maxconns=0"}, "invalid value \"0\" for flag -maxconns: must be 1 or more"},
      {{"-maxconns=-3"}, "invalid value \"-3\" for flag -maxconns: must be 1 or more"},
      {{"-maxconns=100001"}, "invalid value \"100001\" for flag -maxconns: must be 100000 or less"},
      {{"-dev=maybe"}, "invalid value \"maybe\" for flag -dev: parse error"},
      {{"-game", "chess:1:2:turns"}, "invalid value \"chess:1:2:turns\" for flag -game: a TURNS game needs MIN 2 or more"},
      {{"-dev", "extra"}, "unexpected argument \"extra\""},
      {{"-dev", "--", "extra"}, "unexpected argument \"extra\""},
      {{"-"}, "unexpected argument \"-\""},
      {{"---dev"}, "bad flag syntax: ---dev"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = o.fs.Parse(c.args);
    EXPECT_EQ(r.kind, ParseOutcome::Refused) << c.want;
    EXPECT_EQ(r.problem, c.want);
  }
}

TEST(FlagSet, HelpAsksForTheUsageText) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Options o;
    // Help is reported even after other flags, rather than being refused as an undefined flag.
    EXPECT_EQ(o.fs.Parse({"-dev", h}).kind, ParseOutcome::Help) << h;
  }
}

TEST(FlagSet, UsageListsOptionsByNameWithTypesAndDefaults) {
  Options o;
  // Options are listed by name, not in the order they were registered. Each line names its type
  // (string, int or value), and a bool names none. A default is shown only when it is not the zero
  // value, and strings are quoted. A one-letter name such as v keeps its text on the same line
  // after a tab.
  EXPECT_EQ(o.fs.Usage(),
            "Usage of velmora:\n"
            "  -addr string\n"
            "    \taddress (default \":6502\")\n"
            "  -cert string\n"
            "    \tcertificate\n"
            "  -dev\n"
            "    \tdevelopment\n"
            "  -game value\n"
            "    \ta game\n"
            "  -maxconns int\n"
            "    \tmost connections (default 1000)\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace velmora::cmd
