// velmora: the game hub server. See README.md for the modes and options.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"

int main(int argc, char** argv) {
  // A peer that goes away must cost a write error, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto write = [](std::FILE* f) {
    return [f](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), f);
      std::fflush(f);
    };
  };
  return velmora::cmd::run(args, write(stdout), write(stderr));
}
