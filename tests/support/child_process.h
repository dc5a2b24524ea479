// A program run as a child process for tests, with its standard output and standard
// error captured.
//
//   ChildProcess c(VELMORA_BINARY, {"-dev", "-addr", "127.0.0.1:0"});
//   ASSERT_TRUE(c.waitFor("msg=\"velmora listening\""));   // on standard error
//   c.signal(SIGTERM);
//   EXPECT_EQ(c.wait(), 0);
//
// The child gets the test's environment without VELMORA_DEV_API_SECRET, plus `env`.
// A child still running when the object goes is killed (SIGKILL) and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testsupport {

class ChildProcess {
 public:
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until standard error holds `piece` (after `from`); false when the deadline
  // passes or the output ends first.
  bool waitFor(std::string_view piece, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::size_t from = 0);
  // Waits for the exit status (128 + the signal's number for a child ended by a signal),
  // reading all output; none when it does not end in time.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  void signal(int sig);
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// The log record (one line of standard error) with this message, or "".
std::string logRecord(const std::string& log, std::string_view msg);
// The value of `key` in a record ("" when absent; quotes taken off a quoted value).
std::string logAttr(const std::string& rec, std::string_view key);

}  // namespace velmora::testsupport
