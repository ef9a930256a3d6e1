// layer: net
//
// Throughput of the socket data queue: bytes through append and read_block
// in pieces of several sizes, and text through put_char and get_line. In
// steady use the queue takes its buffers from the pool and allocates nothing.
// BM_LongQueue queues a whole large body at once (a server answering with a
// body supplied in one piece) and reads it out: its bytes per second must not
// fall as the queue grows (compare the 16, 64 and 256 MiB rows).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vorn_data_queue.h"

static void BM_AppendRead(benchmark::State& state)
{
    int piece = (int)state.range(0);
    std::vector<char> in(piece, 'q'), out(piece);
    vorn_socket_data_queue q;
    q.init(-1);
    for (auto _ : state) {
        // Keep about 64 KiB queued so that buffers come and go.
        for (int i = 0; i < 65536 / piece + 1; i++)
            q.append(in.data(), piece);
        while (q.read_block(out.data(), piece) > 0) { }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)(65536 / piece + 1) * piece);
    q.clear();
}
BENCHMARK(BM_AppendRead)->Arg(1)->Arg(64)->Arg(1500)->Arg(16384);

static void BM_Lines(benchmark::State& state)
{
    std::string line = "Content-Type: application/octet-stream\r\n";
    vorn_socket_data_queue q;
    q.init(-1);
    vorn_text_buffer t;
    for (auto _ : state) {
        for (int i = 0; i < 100; i++)
            for (char c : line)
                q.put_char(c);
        t.clear();
        while (q.get_line(&t) > 0) { }
        benchmark::DoNotOptimize(t.text);
    }
    state.SetBytesProcessed(state.iterations() * 100 * (int64_t)line.size());
    q.clear();
}
BENCHMARK(BM_Lines);

static void BM_LongQueue(benchmark::State& state)
{
    int64_t total = state.range(0) << 20;
    std::vector<char> piece(65536, 'q'), out(65536);
    vorn_socket_data_queue q;
    q.init(-1);
    for (auto _ : state) {
        for (int64_t queued = 0; queued < total; queued += (int64_t)piece.size())
            q.append(piece.data(), (int)piece.size());
        while (q.read_block(out.data(), (int)out.size()) > 0) { }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * total);
    q.clear();
}
BENCHMARK(BM_LongQueue)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(2);
