// Micro-benchmarks of the game servers' op codec: decoding a typical send op, encoding the
// msg event that carries a player's line (or frame) to the game server, a reply, and the
// refusal of a 65,536-byte line of nested arrays, which must cost no more than a short one.
// Decoding and encoding must each stay under 1 µs; encoding allocates only the line.
//
// The "allocs" counter is the number of heap allocations per iteration (alloc_counter.h).
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "opproto/opproto.h"

namespace {

using namespace velmora::opproto;
using velmora::bench::AllocCounter;

void BM_DecodeSend(benchmark::State& st) {
  const std::string line = R"({"op":"send","id":12,"match":1234,"to":"all","line":"MOVE,E2,E4,\"KNIGHT\""})";
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(Decode(line));
}
BENCHMARK(BM_DecodeSend);

// A send with text to a list of seats, its `to` read too.
void BM_DecodeSendToSeats(benchmark::State& st) {
  const std::string line =
      R"({"op":"send","match":1234,"to":[1,3],"text":"Your move, the clock is running: 30 seconds left."})";
  AllocCounter c(st);
  for (auto _ : st) {
    auto op = Decode(line);
    benchmark::DoNotOptimize(ParseTo(*op));
  }
}
BENCHMARK(BM_DecodeSendToSeats);

void BM_EncodeMsg(benchmark::State& st) {
  const std::string payload = "MOVE,12,34,\"KNIGHT TO F3\",CHECK,1";
  AllocCounter c(st);
  for (auto _ : st) {
    benchmark::DoNotOptimize(Encode(ev::Msg{.Match = 1234, .Seat = 2, .To = {.All = true}, .Bytes = payload}));
  }
}
BENCHMARK(BM_EncodeMsg);

void BM_EncodeMsgFrame(benchmark::State& st) {
  const std::string frame(64, '\x5A');
  AllocCounter c(st);
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        Encode(ev::Msg{.Match = 1234, .Seat = 2, .To = {.Seat = 0}, .Bytes = frame, .Frame = true}));
  }
}
BENCHMARK(BM_EncodeMsgFrame);

void BM_ReplySent(benchmark::State& st) {
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(Reply(12, Results::Sent(2)));
}
BENCHMARK(BM_ReplySent);

void BM_DecodeDeepNesting(benchmark::State& st) {
  const std::string prefix = R"({"op":"send","to":)";
  const std::string line = prefix + std::string(65536 - prefix.size(), '[');
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(Decode(line));
}
BENCHMARK(BM_DecodeDeepNesting);

}  // namespace
