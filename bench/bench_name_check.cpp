// layer: updater
// The engine screening a hostile server list before anything is fetched:
// thousands of names of the form x<i>/lock.tmp/lock.tmp/.../y, each folder
// named like one of the engine's own files, so that every one of them is
// looked at by the name check. Against the work the list costs anyway, in
// the same run: inflating the gzip list those names came in (zlib, as the
// list fetch does).
//
//   build/release/bench/bench_name_check
//
// Arguments: name length, number of names. 5916 x 5590 is a list of 93 KB of
// gzip that inflates to 33.5 MB (under the list's bound); 1479 x 22360 is the
// same amount of text in names a quarter as long. A check linear in the
// name's length takes the same time for both.
//
// Counters:
//   check_ms              the engine's screening of the whole list (update_files)
//   inflate_ms            inflating the list's gzip
//   check_vs_inflate      check_ms / inflate_ms
//   check_ns_per_byte     screening time per byte of names
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelu_file_updater.h"
#include "vorn_log.h"

namespace {

std::string hostile_name(int i, size_t length)
{
    std::string name = "x" + std::to_string(i) + "/";
    while (name.size() + 9 + 1 <= length)
        name += "lock.tmp/";
    name.resize(length, 'y');
    return name;
}

std::string gzip_of(const std::string& text)
{
    z_stream s;
    memset(&s, 0, sizeof s);
    deflateInit2(&s, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, text.size()), '\0');
    s.next_in = (Bytef*)text.data();
    s.avail_in = (uInt)text.size();
    s.next_out = (Bytef*)&out[0];
    s.avail_out = (uInt)out.size();
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Inflated bytes of a gzip text, through one 64 KiB output block as the
// list fetch does.
long inflate_all(const std::string& gz)
{
    z_stream s;
    memset(&s, 0, sizeof s);
    inflateInit2(&s, 47);
    s.next_in = (Bytef*)gz.data();
    s.avail_in = (uInt)gz.size();
    static unsigned char out[65536];
    long total = 0;
    for (;;) {
        s.next_out = out;
        s.avail_out = sizeof out;
        int r = inflate(&s, Z_NO_FLUSH);
        total += (long)(sizeof out - s.avail_out);
        if (r != Z_OK)
            break;
    }
    inflateEnd(&s);
    return total;
}

struct Folder {
    std::string path;
    Folder()
    {
        char t[] = "/tmp/qm-bench-names.XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~Folder()
    {
        if (!path.empty())
            system(("rm -rf '" + path + "'").c_str());
    }
};

void BM_HostileListScreened(benchmark::State& state)
{
    vorn_log_disable();
    size_t length = (size_t)state.range(0);
    int count = (int)state.range(1);
    const std::string hash(64, 'a');
    std::vector<pelu_manifest_entry> records((size_t)count);
    std::vector<std::string> names;
    std::string text;
    for (int i = 0; i < count; i++) {
        names.push_back(hostile_name(i, length));
        text += hash + "         10 " + names.back() + "\n";
    }
    vorn_pointer_vector list;
    list.init();
    for (int i = 0; i < count; i++) {
        records[(size_t)i].clear();
        records[(size_t)i].name = &names[(size_t)i][0];
        records[(size_t)i].hash = const_cast<char*>(hash.c_str());
        records[(size_t)i].size = 10;
        list.push_back(&records[(size_t)i]);
    }
    std::string gz = gzip_of(text);

    Folder home;
    std::string exe = home.path + "/executables";
    double check = 0, inflating = 0;
    for (auto _ : state) {
        pelu_file_updater u;
        u.set_destination_path(exe.c_str());
        u.set_temporary_file((exe + "/download.tmp").c_str());
        u.set_lock_file((exe + "/lock.tmp").c_str());
        u.load_manifest_file((exe + "/update_manifest.lst").c_str());
        auto t0 = std::chrono::steady_clock::now();
        u.update_files("127.0.0.1", "/downloads/brennet_v3", &list);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(inflate_all(gz));
        auto t2 = std::chrono::steady_clock::now();
        check += std::chrono::duration<double>(t1 - t0).count();
        inflating += std::chrono::duration<double>(t2 - t1).count();
        if (u.file_failures != count)
            state.SkipWithError("not every hostile name was refused");
    }
    list.dispose();
    for (pelu_manifest_entry& r : records)
        r.clear(); // the strings belong to this function
    double n = (double)state.iterations();
    state.counters["check_ms"] = check / n * 1e3;
    state.counters["inflate_ms"] = inflating / n * 1e3;
    state.counters["check_vs_inflate"] = inflating > 0 ? check / inflating : 0;
    state.counters["check_ns_per_byte"] = check / n * 1e9 / ((double)length * count);
    state.counters["gzip_KB"] = (double)gz.size() / 1e3;
    state.counters["text_MB"] = (double)text.size() / 1e6;
}

} // namespace

BENCHMARK(BM_HostileListScreened)
    ->Args({5916, 5590})
    ->Args({1479, 22360})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
