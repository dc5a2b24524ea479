// The load generator's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::load {

enum class Scenario { idle, logins, chat, live, turns };

struct Options {
  Scenario scenario = Scenario::idle;
  std::string host = "127.0.0.1";  // where the hub listens; loopback only
  std::uint16_t port = 6502;
  int sessions = 1000;             // sessions held (logins: connections in flight)
  std::vector<std::string> games;  // game ids, sessions spread over them in turn
  double duration = 20;            // seconds of the run, ramp-up included
  double warmup = 2;               // seconds after everyone is up before measuring
  double report = 5;               // seconds between progress reports
  int pid = 0;                     // the hub's process id, for CPU and memory
  double connect_rate = 5000;      // new connections per second while ramping up
  int inflight = 0;                // most connections between connect and login (0: 256, IRC: all)
  int per_addr = 1;                // sessions sharing one source address (at most 4)
  double nop = 10;                 // idle: seconds between one session's NOPs
  double rate = -1;                // chat SAY / live ALL lines per second per session (-1: default)
  double frames = 0;               // live: frames per second per session (needs the B option)
  int seats = 0;                   // live and turns: seats per match (0: default)
  int size = 0;                    // payload bytes (stamp plus padding)
  double match_secs = 0;           // live: end each match with END after this long (0: never)
  double think = 0.2;              // turns: seconds before a seat makes its move
  int moves = 50;                  // turns: moves before the seats report END 0
  double tick_ms = 1;              // the pacing tick
  bool spin = false;               // poll without sleeping: the generator's core never idles
  bool irc = false;                // speak IRC to a chat server instead of the hub's protocol
  bool selftest = false;
  double stalls = 0;               // --stalls S: only measure this core's stalls for S seconds
};

// Parses argv; on a bad or missing value, fills err and returns false. "--help"
// sets err to the usage text.
bool parse_options(int argc, char** argv, Options& o, std::string& err);
std::string usage();
const char* scenario_name(Scenario s);

}  // namespace velmora::load
