// Micro-benchmarks of the line protocol: parsing a player's line, encoding a line for one
// client, the payload check, and the relay of one ALL line to one receiver (the check
// plus the encoding), which must cost no heap allocation beyond the encoded line.
//
// The "allocs" counter is the number of heap allocations per iteration (alloc_counter.h).
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "proto/proto.h"

namespace {

using namespace velmora::proto;
using velmora::bench::AllocCounter;

void BM_ParseHello(benchmark::State& st) {
  const std::string line = "hello,1,chess,0123456789abcdef,MBL";
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(Parse(line, 'U'));
}
BENCHMARK(BM_ParseHello);

void BM_ParseAll(benchmark::State& st) {
  const std::string line = "ALL,MOVE,12,34,\"KNIGHT TO F3\",CHECK,1";
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(Parse(line, 'U'));
}
BENCHMARK(BM_ParseAll);

void BM_ParseShort(benchmark::State& st) {
  const std::string line = "JOIN,5";
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(Parse(line, 'U'));
}
BENCHMARK(BM_ParseShort);

void BM_ParseSayMixed(benchmark::State& st) {
  const std::string line = "SAY,\"\xc8\x45LLO EVERYONE, \xc7OOD LUCK AND HAVE FUN \xda\xda\"";
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(Parse(line, 'M'));
}
BENCHMARK(BM_ParseSayMixed);

void BM_EncodeErr(benchmark::State& st) {
  const Line line = ErrLine(err::HubBusy);
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(EncodeLimit(line, 'U', false, 6, 80));
}
BENCHMARK(BM_EncodeErr);

void BM_EncodeFrom(benchmark::State& st) {
  const Line line = L("FROM", 2).WithPayload("MOVE,12,34,\"KNIGHT TO F3\",CHECK,1");
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(EncodeLimit(line, 'U', false, 0, 160));
}
BENCHMARK(BM_EncodeFrom);

void BM_EncodeTextCut(benchmark::State& st) {
  const Line line = L("FROM", 0).WithText(std::string(120, 'q') + " \u2500\u2500 \u00A3");
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(EncodeLimit(line, 'M', true, 6, 80));
}
BENCHMARK(BM_EncodeTextCut);

void BM_CheckPayload(benchmark::State& st) {
  const std::string payload = "MOVE,12,34,\"KNIGHT TO F3\",CHECK,1";
  AllocCounter c(st);
  for (auto _ : st) benchmark::DoNotOptimize(CheckPayload("FROM,2", payload, 0, 80));
}
BENCHMARK(BM_CheckPayload);

// One ALL line relayed to one receiver: the FROM line is built once per relay; each
// receiver costs the check against its options and its own encoding.
void BM_RelayAllOneReceiver(benchmark::State& st) {
  const std::string payload = "MOVE,12,34,\"KNIGHT TO F3\",CHECK";
  const Line from = L("FROM", 2).WithPayload(payload);
  const ClientFlags receiver{};
  AllocCounter c(st);
  for (auto _ : st) {
    auto bad = CheckPayload("FROM,2", payload, receiver.fields, receiver.limit());
    benchmark::DoNotOptimize(bad);
    benchmark::DoNotOptimize(EncodeLimit(from, receiver.charset, receiver.lf, receiver.fields, receiver.limit()));
  }
}
BENCHMARK(BM_RelayAllOneReceiver);

}  // namespace
