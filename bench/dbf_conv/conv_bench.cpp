// c4doubleToText side by side with snprintf("%*.*f") of the same values,
// then the double reader, the integer writer and the stored-date reader. Run:
//   build/<b>/bin/bench_dbf_conv --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "dbf/convert.h"
#include "dbf/date.h"

namespace {

struct Value {
  double v;
  int16_t width;
  int16_t decimals;
};

// A spread of field-like values: money, small fractions, large counts.
const std::vector<Value>& values() {
  // Built once on the first call, which each caller makes before its timed loop; the fixed seed
  // gives all of them the same values.
  static const std::vector<Value> vs = [] {
    std::vector<Value> out;
    unsigned seed = 12345;
    for (int i = 0; i < 1024; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The unsigned product wraps modulo 2^32, so mag lies between 0 and 999999.99 in steps of a
      // hundredth.
      double mag = static_cast<double>(seed % 100000000u) / 100.0;
      if (i % 3 == 1) mag /= 1000.0;
      if (i % 5 == 0) mag = -mag;
      // Widths run from 12 to 17 and decimals from 0 to 4, so even 999999.9900, 11 characters,
      // fits the narrowest field. For i = 10 the value is scaled down and negated, with width 16
      // and no decimals.
      out.push_back({mag, static_cast<int16_t>(12 + i % 6), static_cast<int16_t>(i % 5)});
    }
    return out;
  }();
  return vs;
}

void BM_c4doubleToText(benchmark::State& state) {
  const auto& vs = values();
  char area[32];
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division; it works because the table holds exactly 1024
    // values, a power of two.
    const Value& x = vs[i++ & 1023];
    c4doubleToText(x.v, area, x.width, x.decimals);
    benchmark::DoNotOptimize(area);
  }
}
BENCHMARK(BM_c4doubleToText);

void BM_snprintf_fixed(benchmark::State& state) {
  const auto& vs = values();
  char area[64];
  size_t i = 0;
  for (auto _ : state) {
    const Value& x = vs[i++ & 1023];
    snprintf(area, sizeof area, "%*.*f", x.width, x.decimals, x.v);
    benchmark::DoNotOptimize(area);
  }
}
BENCHMARK(BM_snprintf_fixed);

void BM_c4readDouble(benchmark::State& state) {
  std::vector<std::vector<char>> texts;
  for (const Value& x : values()) {
    // Exactly width bytes, so t.size() later serves as the field length for the reader.
    std::vector<char> t(static_cast<size_t>(x.width));
    c4doubleToText(x.v, t.data(), x.width, x.decimals);
    texts.push_back(std::move(t));
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& t = texts[i++ & 1023];
    benchmark::DoNotOptimize(c4readDouble(t.data(), static_cast<int16_t>(t.size())));
  }
}
BENCHMARK(BM_c4readDouble);

void BM_c4ltoa45(benchmark::State& state) {
  char area[12];
  int32_t v = -123456;
  for (auto _ : state) {
    c4ltoa45(v, area, 11);
    benchmark::DoNotOptimize(area);
    v = v * 7 + 13;
  }
}
BENCHMARK(BM_c4ltoa45);

void BM_day4julian(benchmark::State& state) {
  std::vector<std::string> dates;
  for (int i = 0; i < 1024; ++i) {
    char d[9];
    // Days stop at 28, so every month gets a valid date; i = 59 gives 19591204.
    snprintf(d, sizeof d, "%04d%02d%02d", 1900 + i % 200, 1 + i % 12, 1 + i % 28);
    dates.emplace_back(d, 8);
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(day4julian(dates[i++ & 1023].c_str()));
}
BENCHMARK(BM_day4julian);

}  // namespace

BENCHMARK_MAIN();
