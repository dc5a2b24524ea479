/*
 * Runs a program under fork and execve with standard output and standard error on pipes, and
 * collects both into strings in memory. argv and envp are built before forking, so the child only
 * rewires descriptors and execs, and it exits 127 if exec fails. pump is the only reader; waitFor
 * and wait loop on it up to a deadline, so output grows only while one of them runs. status_
 * caches the reaped exit code, which stops signal and the destructor from touching that pid again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmora::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecretEnv = "VELMORA_DEV_API_SECRET";

void readInto(const pollfd& p, int& fd, std::string& into) {
  // A closed pipe can report POLLHUP or POLLERR with no POLLIN, so those bits also trigger the
  // read that then sees end of file.
  if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // End of file or a read error closes the pipe and sets the descriptor to -1, which pump then
  // skips.
  if (n <= 0) {
    ::close(fd);
    fd = -1;
    return;
  }
  into.append(buf, static_cast<size_t>(n));
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    // Compares only the name's length, so any entry that starts with that name is dropped.
    if (std::strncmp(*e, kSecretEnv, std::strlen(kSecretEnv)) != 0) envs.emplace_back(*e);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool ChildProcess::waitFor(std::string_view piece, std::chrono::milliseconds limit, std::size_t from) {
  auto deadline = Clock::now() + limit;
  // Also keeps reading while `from` lies beyond what has arrived so far.
  while (err_.size() < from || err_.find(piece, from) == std::string::npos) {
    if (!pump(deadline)) return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (pump(deadline)) {
  }
  while (!status_ && Clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; a child ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    ::usleep(5000);
  }
  return status_;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ChildProcess::pump(Clock::time_point deadline) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // A timeout or poll error counts as progress while time remains, so the callers keep looping.
  if (::poll(fds, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
  readInto(fds[0], outFd_, out_);
  readInto(fds[1], errFd_, err_);
  return true;
}

std::string logRecord(const std::string& log, std::string_view msg) {
  std::string key = "msg=\"" + std::string(msg) + "\"";
  size_t at = log.find(key);
  if (at == std::string::npos) return "";
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  // With no newline after the match, find gives npos and substr takes the rest of the log.
  return log.substr(start, log.find('\n', at) - start);
}

std::string logAttr(const std::string& rec, std::string_view key) {
  std::string k = " " + std::string(key) + "=";
  size_t at = rec.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  // For the record ` err="no row" n=2`, key err gives no row and key n gives 2.
  if (rec[at] == '"') return rec.substr(at + 1, rec.find('"', at + 1) - at - 1);
  return rec.substr(at, rec.find_first_of(" \n", at) - at);
}

}  // namespace velmora::testsupport
