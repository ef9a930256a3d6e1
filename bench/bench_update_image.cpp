// layer: updater
// The engine fetching, verifying and installing one client image from nginx
// on loopback, against the standard tools making the same bytes durable, in
// one run on the same server and the same image:
//   engine        the updater engine (download, digest, fsync, rename)
//   curl+sync     curl -o FILE, then sync FILE
//   curl+dgst+sync curl -o FILE, then openssl dgst -sha256 FILE, then sync FILE
// Each command runs in a child process of its own, so its wall time, CPU
// time (user + system, from wait4) and peak resident memory are its own.
// One iteration is one paired run of all three (their order turns from one
// pair to the next); the counters are medians over the pairs.
//
//   scripts/bench-update        (builds the release configuration and runs this)
//
// Counters, per image size (16 and 256 MiB):
//   wall_vs_curl_sync, cpu_vs_curl_sync            engine / (curl + sync)
//   wall_vs_curl_dgst_sync, cpu_vs_curl_dgst_sync  engine / (curl + openssl dgst + sync)
//   engine_s, curl_sync_s, curl_dgst_sync_s        median wall seconds
//   engine_peak_rss_MiB                            the engine process's largest resident set
//   rss_over_16MiB_MiB (256 MiB row)               its growth against the 16 MiB image
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pelu_file_updater.h"

namespace {

std::string fixtures()
{
    return std::string(QM_SOURCE_DIR) + "/tests/fixtures/";
}

std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Usage {
    double wall = 0;
    double cpu = 0;
    double rss_mib = 0;
    int status = -1;
};

// Run `fn` in a child process and measure it.
template <typename F> Usage measure(F fn)
{
    Usage u;
    double start = now_s();
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
        u.wall = now_s() - start;
        u.cpu
            = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
        u.rss_mib = ru.ru_maxrss / 1024.0;
        u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return u;
}

// The server side, made once: a folder with one image per size and its
// digest, and nginx serving it.
struct Server {
    std::string dir;
    std::string hash[2]; // of the 16 and the 256 MiB image
    int port = 0;
    pid_t nginx = -1;

    static int index(int mib) { return mib == 16 ? 0 : 1; }

    bool make_image(int mib)
    {
        std::string path = dir + "/root/client" + std::to_string(mib) + ".img";
        if (system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + quote(path)).c_str()) != 0)
            return false;
        FILE* p = popen(("openssl dgst -sha256 -r " + quote(path)).c_str(), "r");
        char h[256] = "";
        if (!p || !fgets(h, sizeof h, p))
            return false;
        pclose(p);
        hash[index(mib)].assign(h, 64);
        return true;
    }

    bool start()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qmbench.XXXXXX";
        char buf[4096];
        snprintf(buf, sizeof buf, "%s", pattern.c_str());
        if (!mkdtemp(buf))
            return false;
        dir = buf;
        std::string root = dir + "/root";
        if (system(("mkdir -p " + quote(root)).c_str()) != 0 || !make_image(16) || !make_image(256))
            return false;
        FILE* p = popen(("python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); "
                         "print(s.getsockname()[1])'"),
            "r");
        char line[32] = "";
        if (!p || !fgets(line, sizeof line, p))
            return false;
        pclose(p);
        port = atoi(line);
        std::string script = fixtures() + "qm_nginx.sh";
        if (system((quote(script) + " conf " + quote(dir + "/nginx") + " " + quote(root) + " "
                + std::to_string(port))
                       .c_str())
            != 0)
            return false;
        nginx = fork();
        if (nginx == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::string d = dir + "/nginx";
            execl(script.c_str(), script.c_str(), "run", d.c_str(), (char*)NULL);
            _exit(127);
        }
        for (int i = 0; i < 200; i++) {
            if (system(("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/").c_str()) == 0)
                return true;
            usleep(50000);
        }
        return false;
    }

    ~Server()
    {
        if (nginx > 0) {
            kill(nginx, SIGTERM);
            waitpid(nginx, NULL, 0);
        }
        if (!dir.empty() && system(("rm -rf " + quote(dir)).c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

// Made at the first use, ended (nginx stopped, files removed) at exit.
Server* server()
{
    static Server s;
    static int state = 0;
    if (state == 0)
        state = s.start() ? 1 : -1;
    return state == 1 ? &s : nullptr;
}

// One engine run into a fresh client folder: 0 when the image was installed.
int engine_run(Server* s, int mib, const std::string& exe)
{
    std::string temp = exe + "/download.tmp";
    std::string manifest = exe + "/update_manifest.lst";
    std::string name = "client" + std::to_string(mib) + ".img";
    char head[256];
    snprintf(head, sizeof head, "%s %10d %s", s->hash[Server::index(mib)].c_str(), mib * 1024 * 1024,
        name.c_str());
    pelu_manifest_entry* record = nullptr;
    if (pelu_parse_manifest_line("bench", head, &record) != 1 || !record)
        return 2;
    vorn_pointer_vector list;
    list.init();
    list.push_back(record);
    int ok;
    {
        pelu_file_updater u;
        u.server_port = s->port;
        u.use_ssl = 0;
        u.set_destination_path(exe.c_str());
        u.set_temporary_file(temp.c_str());
        u.load_manifest_file(manifest.c_str());
        ok = u.update_files("127.0.0.1", "", &list) == PELU_UPDATE_OK && u.files_updated == 1;
    }
    list.dispose();
    record->release();
    delete record;
    return ok ? 0 : 1;
}

// Standard tools one after the other, each in its own child: the sums.
Usage run_tools(const std::vector<std::vector<std::string>>& commands)
{
    Usage total;
    total.status = 0;
    for (const std::vector<std::string>& argv : commands) {
        Usage u = measure([&] {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            return 127;
        });
        total.wall += u.wall;
        total.cpu += u.cpu;
        if (u.status != 0)
            total.status = u.status;
    }
    return total;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double peak_rss_16 = -1; // of the 16 MiB rows, for the growth counter

void BM_UpdateImage(benchmark::State& state)
{
    int mib = (int)state.range(0);
    Server* s = server();
    if (!s) {
        state.SkipWithError("nginx or the images could not be set up");
        return;
    }
    std::string url
        = "http://127.0.0.1:" + std::to_string(s->port) + "/client" + std::to_string(mib) + ".img";
    std::string copy = s->dir + "/curl.img";
    std::vector<double> e_wall, c_wall, d_wall, wall_c, wall_d, cpu_c, cpu_d;
    double peak = 0;
    int pair = 0;
    for (auto _ : state) {
        std::string exe = s->dir + "/client-" + std::to_string(pair);
        Usage e, c, d;
        // The order turns, so that no side always runs first or last.
        for (int k = 0; k < 3; k++) {
            switch ((k + pair) % 3) {
            case 0:
                e = measure([&] { return engine_run(s, mib, exe); });
                break;
            case 1:
                c = run_tools({{"curl", "-sSf", "-o", copy, url}, {"sync", copy}});
                break;
            case 2:
                d = run_tools({{"curl", "-sSf", "-o", copy, url}, {"openssl", "dgst", "-sha256", copy},
                    {"sync", copy}});
                break;
            }
            // Nothing of one run is left for the next to write back.
            if (system(("rm -rf " + quote(exe) + " " + quote(copy)).c_str()) != 0) {
                state.SkipWithError("could not clean up");
                return;
            }
        }
        if (e.status != 0 || c.status != 0 || d.status != 0) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(e.wall);
        e_wall.push_back(e.wall);
        c_wall.push_back(c.wall);
        d_wall.push_back(d.wall);
        wall_c.push_back(e.wall / c.wall);
        wall_d.push_back(e.wall / d.wall);
        cpu_c.push_back(c.cpu > 0 ? e.cpu / c.cpu : 0);
        cpu_d.push_back(d.cpu > 0 ? e.cpu / d.cpu : 0);
        peak = e.rss_mib > peak ? e.rss_mib : peak;
        pair++;
    }
    if (pair == 0)
        return;
    state.counters["engine_s"] = median(e_wall);
    state.counters["curl_sync_s"] = median(c_wall);
    state.counters["curl_dgst_sync_s"] = median(d_wall);
    state.counters["wall_vs_curl_sync"] = median(wall_c);
    state.counters["wall_vs_curl_dgst_sync"] = median(wall_d);
    state.counters["cpu_vs_curl_sync"] = median(cpu_c);
    state.counters["cpu_vs_curl_dgst_sync"] = median(cpu_d);
    state.counters["engine_peak_rss_MiB"] = peak;
    if (mib == 16)
        peak_rss_16 = peak;
    else if (peak_rss_16 >= 0)
        state.counters["rss_over_16MiB_MiB"] = peak - peak_rss_16;
}
BENCHMARK(BM_UpdateImage)
    ->Arg(16)
    ->Arg(256)
    ->ArgName("MiB")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace
