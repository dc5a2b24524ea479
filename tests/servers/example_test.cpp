// The sample game server in examples/ (Python) against a real hub: it logs in over TLS
// with the pinned fingerprint and referees a game of noughts and crosses to its end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servers_fixture.h"

extern char** environ;

namespace velmora::servertest {
namespace {

// The example run as a child process, killed when the test ends.
class Example {
 public:
  explicit Example(const std::vector<std::string>& args) {
    std::string script = std::string(VELMORA_EXAMPLES) + "/noughts_and_crosses/server.py";
    std::vector<std::string> all{"python3", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"VELMORA_SERVER_KEY=dev-key"};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "VELMORA_SERVER_KEY=", 19) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvpe("python3", argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Example() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(ServerExample, NoughtsAndCrossesRefereedByTheSampleServer) {
  ServerHub h;
  addGame(h, "NAC", store::ModeAuthority);
  Example server({"--game", "nac", "--port", std::to_string(h.serverPort()), "--fingerprint", h.fingerprint()});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(h.WaitForLog({"game server logged in", "game=NAC"}, 20s)) << "the example never logged in";

  auto s = matchtest::seatAll(h, "NAC", {{"ANN"}, {"BOB"}});
  ASSERT_EQ(s.c.size(), 2u);
  for (auto& c : s.c) c->Send("READY\r");
  for (auto& c : s.c) {
    EXPECT_TRUE(expectUnpadded(*c, "GO"));
    EXPECT_TRUE(expectUnpadded(*c, "FROM,0,1 2 3"));
    EXPECT_TRUE(expectUnpadded(*c, "FROM,0,\"X TO MOVE\""));
  }
  // X takes the top row while O answers in the middle one; a move out of turn is refused.
  s[1].Send("ALL,5\r");
  EXPECT_TRUE(expectUnpadded(s[1], "FROM,0,\"NOT YOUR TURN\""));
  const std::vector<std::pair<std::size_t, std::string>> moves = {{0, "1"}, {1, "4"}, {0, "2"}, {1, "5"}};
  const std::vector<std::string> rows = {"X 2 3", "X 2 3", "X X 3", "X X 3"};
  for (std::size_t i = 0; i < moves.size(); ++i) {
    s[moves[i].first].Send("ALL," + moves[i].second + "\r");
    for (auto& c : s.c) EXPECT_TRUE(expectUnpadded(*c, "FROM,0," + rows[i]));
  }
  s[0].Send("ALL,3\r");
  for (auto& c : s.c) EXPECT_TRUE(expectUnpadded(*c, "OVER,1,\"ANN WINS\""));
  EXPECT_EQ(matchtest::winsOf(h, "NAC", "ANN"), (matchtest::Wins{1, 0, 0}));
  EXPECT_EQ(matchtest::winsOf(h, "NAC", "BOB"), (matchtest::Wins{0, 1, 0}));
}

}  // namespace
}  // namespace velmora::servertest
