// layer: updater
// The engine fetching and installing one 256 MiB client image from nginx on
// loopback, against curl -o followed by sha256sum on the same server in the
// same run. Each side runs in a child process of its own, so its wall time,
// CPU time (user + system, from wait4) and peak resident memory are its own.
//
//   scripts/bench-update        (builds the release configuration and runs this)
//
// Counters: wall_ratio and cpu_ratio are engine / (curl + sha256sum);
// engine_peak_rss_MiB is the engine process's maximum resident set.
// QM_BENCH_IMAGE_MIB sets another image size.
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

#include <string>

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

// The server side, made once: a folder with the image and its list line,
// and nginx serving it.
struct Server {
    std::string dir;
    std::string hash;
    int size_mib = 256;
    int port = 0;
    pid_t nginx = -1;

    bool start()
    {
        const char* mib = getenv("QM_BENCH_IMAGE_MIB");
        if (mib && atoi(mib) > 0)
            size_mib = atoi(mib);
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qmbench.XXXXXX";
        char buf[4096];
        snprintf(buf, sizeof buf, "%s", pattern.c_str());
        if (!mkdtemp(buf))
            return false;
        dir = buf;
        std::string root = dir + "/root";
        if (system(("mkdir -p " + quote(root) + " && head -c " + std::to_string(size_mib)
                + "M /dev/urandom > " + quote(root + "/client.img"))
                       .c_str())
            != 0)
            return false;
        FILE* p = popen(("sha256sum < " + quote(root + "/client.img")).c_str(), "r");
        char h[128] = "";
        if (!p || !fgets(h, sizeof h, p))
            return false;
        pclose(p);
        hash.assign(h, 64);
        p = popen(("python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); "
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
int engine_run(Server* s, const std::string& exe)
{
    std::string temp = exe + "/download.tmp";
    std::string manifest = exe + "/update_manifest.lst";
    char head[128];
    snprintf(head, sizeof head, "%s %10d client.img", s->hash.c_str(), s->size_mib * 1024 * 1024);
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

void BM_UpdateImage(benchmark::State& state)
{
    Server* s = server();
    if (!s) {
        state.SkipWithError("nginx or the image could not be set up");
        return;
    }
    Usage engine_sum, curl_sum, sha_sum;
    double peak = 0;
    int runs = 0;
    for (auto _ : state) {
        std::string exe = s->dir + "/client-" + std::to_string(runs);
        std::string copy = s->dir + "/curl.img";
        Usage e = measure([&] { return engine_run(s, exe); });
        std::string url = "http://127.0.0.1:" + std::to_string(s->port) + "/client.img";
        Usage c = measure(
            [&] { return execlp("curl", "curl", "-sSf", "-o", copy.c_str(), url.c_str(), (char*)NULL); });
        Usage h = measure([&] {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            return execlp("sha256sum", "sha256sum", copy.c_str(), (char*)NULL);
        });
        if (e.status != 0 || c.status != 0 || h.status != 0) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(e.wall);
        engine_sum.wall += e.wall;
        engine_sum.cpu += e.cpu;
        curl_sum.wall += c.wall + h.wall;
        curl_sum.cpu += c.cpu + h.cpu;
        peak = e.rss_mib > peak ? e.rss_mib : peak;
        runs++;
        if (system(("rm -rf " + quote(exe) + " " + quote(copy)).c_str()) != 0)
            break;
    }
    if (runs == 0)
        return;
    state.counters["engine_wall_s"] = engine_sum.wall / runs;
    state.counters["curl_sha256sum_wall_s"] = curl_sum.wall / runs;
    state.counters["wall_ratio"] = engine_sum.wall / curl_sum.wall;
    state.counters["engine_cpu_s"] = engine_sum.cpu / runs;
    state.counters["curl_sha256sum_cpu_s"] = curl_sum.cpu / runs;
    state.counters["cpu_ratio"] = curl_sum.cpu > 0 ? engine_sum.cpu / curl_sum.cpu : 0;
    state.counters["engine_peak_rss_MiB"] = peak;
    state.counters["image_MiB"] = s->size_mib;
}
BENCHMARK(BM_UpdateImage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
