// Micro-benchmarks of the PETSCII translation: a line's worth of text each way.
#include <benchmark/benchmark.h>

#include <string>

#include "charset/charset.h"

namespace {

using namespace velmora::charset;

// The decode runs take these bytes and the encode runs take the text; each mixes letters with
// symbols outside ASCII.
const std::string kBytes = "\xc8\x45LLO EVERYONE, \xc7OOD LUCK \xa1\xa2\xa3 AND HAVE FUN \x5c\xde";
const std::string kText = "Hello everyone, good luck \u258C\u2584\u2594 and have fun \u00A3\u03C0";

void BM_DecodeMixed(benchmark::State& st) {
  // DoNotOptimize keeps each result, so the compiler cannot drop the call.
  for (auto _ : st) benchmark::DoNotOptimize(Decode('M', kBytes));
  // Throughput is counted in bytes of each run's own input.
  st.SetBytesProcessed(st.iterations() * static_cast<long>(kBytes.size()));
}
BENCHMARK(BM_DecodeMixed);

void BM_DecodeAscii(benchmark::State& st) {
  // Same input as BM_DecodeMixed, so the two runs differ only in the first argument.
  for (auto _ : st) benchmark::DoNotOptimize(Decode('A', kBytes));
  st.SetBytesProcessed(st.iterations() * static_cast<long>(kBytes.size()));
}
BENCHMARK(BM_DecodeAscii);

void BM_EncodeUpper(benchmark::State& st) {
  // kText.size() counts UTF-8 bytes, so multi-byte characters weigh more in the bytes-per-second
  // figure.
  for (auto _ : st) benchmark::DoNotOptimize(Encode('U', kText));
  st.SetBytesProcessed(st.iterations() * static_cast<long>(kText.size()));
}
BENCHMARK(BM_EncodeUpper);

void BM_EncodeMixed(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Encode('M', kText));
  st.SetBytesProcessed(st.iterations() * static_cast<long>(kText.size()));
}
BENCHMARK(BM_EncodeMixed);

void BM_EncodeAscii(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Encode('A', kText));
  st.SetBytesProcessed(st.iterations() * static_cast<long>(kText.size()));
}
BENCHMARK(BM_EncodeAscii);

}  // namespace
