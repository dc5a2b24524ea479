// End to end: the velmora program in development mode and the sample game server of
// examples/ (Python), each a process of its own. The sample pins the certificate
// fingerprint the hub logged, logs in over TLS and referees noughts and crosses between
// two players to its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servers_fixture.h"

extern char** environ;

namespace velmora::servertest {
namespace {

using Clock = std::chrono::steady_clock;

// A child process; its standard error is kept when `capture` is set. Killed at the end
// unless it was waited for.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        bool capture) {
    int err[2] = {-1, -1};
    if (capture && ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (capture) ::dup2(err[1], 2);
      ::execvpe(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (capture) {
      ::close(err[1]);
      errFd_ = err[0];
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }

  // Reads standard error until it holds `piece`.
  bool waitFor(std::string_view piece, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (err_.find(piece) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{errFd_, POLLIN, 0};
      if (errFd_ < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      auto n = ::read(errFd_, buf, sizeof buf);
      if (n <= 0) return false;
      err_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::optional<int> stop(int sig) {
    ::kill(pid_, sig);
    waitFor("\x01", 10s);  // reads everything until the output ends
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  bool started() const { return pid_ > 0; }
  const std::string& err() const { return err_; }

  // The value of `key` in the log record with message `msg`.
  std::string attr(std::string_view msg, const std::string& key) const {
    auto at = err_.find("msg=\"" + std::string(msg) + "\"");
    if (at == std::string::npos) return "";
    auto end = err_.find('\n', at);
    auto k = err_.find(" " + key + "=", at);
    if (k == std::string::npos || k > end) return "";
    k += key.size() + 2;
    return err_.substr(k, err_.find_first_of(" \n", k) - k);
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  std::optional<int> status_;
};

std::uint16_t portOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST(ServerExample, NoughtsAndCrossesRefereedByTheSampleServer) {
  Child hub(VELMORA_BINARY,
            {"-dev", "-addr", "127.0.0.1:0", "-api", "off", "-servers", "127.0.0.1:0", "-game",
             "NAC:2:2:LIVE:AUTHORITY"},
            {{"VELMORA_DEV_API_SECRET", "a-development-secret-for-tests"}}, true);
  ASSERT_TRUE(hub.started());
  ASSERT_TRUE(hub.waitFor("msg=\"velmora listening\"")) << hub.err();
  ASSERT_TRUE(hub.waitFor("\n", 5s));
  const std::string fingerprint = hub.attr("game servers' port listening", "certificate");
  const auto serverPort = portOf(hub.attr("game servers' port listening", "addr"));
  const auto playerPort = portOf(hub.attr("velmora listening", "addr"));
  ASSERT_EQ(fingerprint.size(), 95u) << hub.err();

  Child sample("python3",
               {std::string(VELMORA_EXAMPLES) + "/noughts_and_crosses/server.py", "--game", "nac", "--port",
                std::to_string(serverPort), "--fingerprint", fingerprint},
               {{"VELMORA_SERVER_KEY", "dev-key"}}, false);
  ASSERT_TRUE(sample.started());
  ASSERT_TRUE(hub.waitFor("msg=\"game server logged in\" game=NAC")) << "the sample never logged in\n" << hub.err();

  std::vector<std::unique_ptr<TestClient>> p;
  for (std::string who : {"ANN", "BOB"}) {
    p.push_back(TestClient::Connect(playerPort));
    ASSERT_TRUE(p.back());
    p.back()->Send("HELLO,1,NAC," + who + ",A\r");
    ASSERT_TRUE(expectUnpadded(*p.back(), "OK," + who));
  }
  // ANN queues first, so she takes seat 1 and plays X.
  p[0]->Send("MATCH,2\r");
  ASSERT_TRUE(expectUnpadded(*p[0], "WAIT"));
  p[1]->Send("MATCH,2\r");
  for (auto& c : p) {
    ASSERT_TRUE(expectUnpadded(*c, "SEAT,2,BOB"));
    c->Send("READY\r");
  }
  for (auto& c : p) {
    EXPECT_TRUE(expectUnpadded(*c, "GO"));
    EXPECT_TRUE(expectUnpadded(*c, "FROM,0,1 2 3"));
    EXPECT_TRUE(expectUnpadded(*c, "FROM,0,\"X TO MOVE\""));
  }
  // X takes the top row while O answers in the middle one; a move out of turn is refused.
  p[1]->Send("ALL,5\r");
  EXPECT_TRUE(expectUnpadded(*p[1], "FROM,0,\"NOT YOUR TURN\""));
  const std::vector<std::pair<std::size_t, std::string>> moves = {{0, "1"}, {1, "4"}, {0, "2"}, {1, "5"}};
  const std::vector<std::string> rows = {"X 2 3", "X 2 3", "X X 3", "X X 3"};
  for (std::size_t i = 0; i < moves.size(); ++i) {
    p[moves[i].first]->Send("ALL," + moves[i].second + "\r");
    for (auto& c : p) EXPECT_TRUE(expectUnpadded(*c, "FROM,0," + rows[i]));
  }
  p[0]->Send("ALL,3\r");
  for (auto& c : p) EXPECT_TRUE(expectUnpadded(*c, "OVER,1,\"ANN WINS\""));

  // The hub stops cleanly, telling its game server.
  EXPECT_EQ(hub.stop(SIGTERM), 0) << hub.err();
  EXPECT_NE(hub.err().find("msg=\"game server gone\" game=NAC"), std::string::npos) << hub.err();
}

}  // namespace
}  // namespace velmora::servertest
