// layer: core
// Cost of the generator's outputs: one multiply-add per step on a private
// state, two steps for integers above 10000, and the lock of the global
// wrappers.
#include <benchmark/benchmark.h>

#include "vorn_random.h"

static void BM_RandomNext(benchmark::State& state)
{
    vorn_random_state s;
    vorn_random_seed(&s, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(vorn_random_next(&s));
}
BENCHMARK(BM_RandomNext);

static void BM_RandomRand(benchmark::State& state)
{
    vorn_random_state s;
    vorn_random_seed(&s, 1);
    int n = (int)state.range(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(vorn_random_rand(&s, n));
}
BENCHMARK(BM_RandomRand)->Arg(6)->Arg(10000)->Arg(1000000);

static void BM_GlobalRand(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(vorn_rand(6));
}
BENCHMARK(BM_GlobalRand)->Threads(1)->Threads(2);

static void BM_RandomText(benchmark::State& state)
{
    vorn_random_state s;
    vorn_random_seed(&s, 1);
    vorn_text_buffer b;
    for (auto _ : state) {
        b.clear();
        vorn_random_text(&s, &b, 64);
        benchmark::DoNotOptimize(b.text[0]);
    }
}
BENCHMARK(BM_RandomText);
