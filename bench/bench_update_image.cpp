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
//
// Many small files (BM_UpdateManyFiles): an update of 2,500 and of 10,000
// files of about 200 bytes (and of 40,000 replacing ones), new to the folder
// or each replacing a listed older version (those are unlisted for the step
// that puts them in place), against the same GETs alone: the library's
// downloader, one connection per file, into one scratch file (nothing
// verified, synced, renamed or listed), and curl making the same requests,
// one connection each; and against the floor of the disk work, as many
// files of the same sizes written, synced and renamed into place on the same
// disk. A time per file that stays flat from 2,500 to 40,000 replacing files
// shows the manifest's saves growing with the file count, not its square.
//   vs_gets, vs_curl, vs_floor  engine wall / GETs, / curl, / write+fsync+rename
//   engine_s, gets_s, curl_s, floor_s  median wall seconds
//   us_per_file                 engine wall per file, in microseconds
//   saves                       manifest put-in-place steps in one engine run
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

#include <openssl/evp.h>

#include "pelu_file_updater.h"
#include "vorn_http_downloader.h"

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

    // The many small files, made at their first use: root/many/fNNNNN.
    std::vector<std::string> many_names, many_hashes;
    std::vector<int> many_sizes;

    bool make_many(int n)
    {
        if ((int)many_names.size() >= n)
            return true;
        if (system(("mkdir -p " + quote(dir + "/root/many")).c_str()) != 0)
            return false;
        for (int i = (int)many_names.size(); i < n; i++) {
            char name[64];
            snprintf(name, sizeof name, "many/f%05d", i);
            std::string body = "small file " + std::to_string(i) + "\n" + std::string(180, 'a' + i % 26);
            FILE* f = fopen((dir + "/root/" + name).c_str(), "wb");
            if (!f || fwrite(body.data(), 1, body.size(), f) != body.size() || fclose(f) != 0)
                return false;
            many_names.push_back(name);
            many_hashes.push_back(sha256_hex(body));
            many_sizes.push_back((int)body.size());
        }
        return true;
    }

    static std::string sha256_hex(const std::string& data)
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), NULL);
        std::string hex;
        static const char digits[] = "0123456789abcdef";
        for (unsigned int i = 0; i < len; i++) {
            hex += digits[md[i] >> 4];
            hex += digits[md[i] & 15];
        }
        return hex;
    }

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

// The client folder of a many-file run that replaces listed files: each
// file installed with older bytes and listed so in the manifest.
bool install_old_versions(Server* s, int n, const std::string& exe)
{
    if (system(("mkdir -p " + quote(exe + "/many")).c_str()) != 0)
        return false;
    std::string manifest = "# installed\n\n";
    for (int i = 0; i < n; i++) {
        std::string body = "older version " + std::to_string(i) + "\n";
        FILE* f = fopen((exe + "/" + s->many_names[i]).c_str(), "wb");
        if (!f || fwrite(body.data(), 1, body.size(), f) != body.size() || fclose(f) != 0)
            return false;
        char line[256];
        snprintf(line, sizeof line, "%s %10d %s\n", Server::sha256_hex(body).c_str(), (int)body.size(),
            s->many_names[i].c_str());
        manifest += line;
    }
    FILE* f = fopen((exe + "/update_manifest.lst").c_str(), "wb");
    return f && fwrite(manifest.data(), 1, manifest.size(), f) == manifest.size() && fclose(f) == 0;
}

int saves_seen = 0;

void count_saves(void*, const char* text)
{
    if (strncmp(text, "Saving file manifest", 20) == 0)
        saves_seen++;
}

// One engine run of the first n small files into `exe`; 0 when all were
// installed. The number of saves goes to `saves_file`.
int engine_many(Server* s, int n, const std::string& exe, const std::string& saves_file)
{
    std::vector<pelu_manifest_entry*> records;
    vorn_pointer_vector list;
    list.init();
    for (int i = 0; i < n; i++) {
        char head[256];
        snprintf(head, sizeof head, "%s %10d %s", s->many_hashes[i].c_str(), s->many_sizes[i],
            s->many_names[i].c_str());
        pelu_manifest_entry* record = nullptr;
        if (pelu_parse_manifest_line("bench", head, &record) != 1 || !record)
            return 2;
        records.push_back(record);
        list.push_back(record);
    }
    int ok;
    {
        pelu_file_updater u;
        u.server_port = s->port;
        u.use_ssl = 0;
        u.verbose = 1;
        u.message_callback = count_saves;
        u.set_destination_path(exe.c_str());
        u.set_temporary_file((exe + "/download.tmp").c_str());
        u.load_manifest_file((exe + "/update_manifest.lst").c_str());
        ok = u.update_files("127.0.0.1", "", &list) == PELU_UPDATE_OK && u.files_updated == n;
    }
    list.dispose();
    for (pelu_manifest_entry* r : records) {
        r->release();
        delete r;
    }
    FILE* f = fopen(saves_file.c_str(), "w");
    if (f) {
        fprintf(f, "%d\n", saves_seen);
        fclose(f);
    }
    return ok ? 0 : 1;
}

// The floor of the disk work of an update: n files of the small files'
// sizes, each written to a temporary file, synced, closed and renamed to its
// own name in `folder`, as the engine does for each file it installs.
int floor_many(Server* s, int n, const std::string& folder)
{
    if (system(("mkdir -p " + quote(folder)).c_str()) != 0)
        return 2;
    std::string temporary = folder + "/floor.tmp";
    for (int i = 0; i < n; i++) {
        std::string body(s->many_sizes[i], 'f');
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return 1;
        bool ok = write(fd, body.data(), body.size()) == (ssize_t)body.size() && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        char name[32];
        snprintf(name, sizeof name, "/f%05d", i);
        if (!ok || rename(temporary.c_str(), (folder + name).c_str()) != 0)
            return 1;
    }
    return 0;
}

// The same n GETs with the library's downloader, one connection each, into
// one scratch file.
int gets_many(Server* s, int n, const std::string& scratch)
{
    for (int i = 0; i < n; i++) {
        vorn_http_downloader d;
        d.set_connection("127.0.0.1", s->port, 0);
        if (!d.download("127.0.0.1", ("/" + s->many_names[i]).c_str(), scratch.c_str()))
            return 1;
    }
    return 0;
}

void BM_UpdateManyFiles(benchmark::State& state)
{
    int n = (int)state.range(0);
    bool replace = state.range(1) != 0;
    Server* s = server();
    if (!s || !s->make_many(n)) {
        state.SkipWithError("nginx or the small files could not be set up");
        return;
    }
    std::string curl_config = s->dir + "/many-" + std::to_string(n) + ".curl";
    {
        FILE* f = fopen(curl_config.c_str(), "w");
        if (!f) {
            state.SkipWithError("could not write curl's configuration");
            return;
        }
        for (int i = 0; i < n; i++)
            fprintf(f, "url = \"http://127.0.0.1:%d/%s\"\noutput = \"/dev/null\"\n", s->port,
                s->many_names[i].c_str());
        fclose(f);
    }
    std::string scratch = s->dir + "/gets.tmp";
    std::string saves_file = s->dir + "/saves.txt";
    std::string floor_folder = s->dir + "/floor";
    std::vector<double> e_wall, g_wall, c_wall, f_wall, vs_gets, vs_curl, vs_floor;
    int saves = 0;
    int pair = 0;
    for (auto _ : state) {
        std::string exe = s->dir + "/many-client-" + std::to_string(pair);
        if (replace && !install_old_versions(s, n, exe)) {
            state.SkipWithError("could not install the older versions");
            return;
        }
        Usage e, g, c, fl;
        for (int k = 0; k < 4; k++) {
            switch ((k + pair) % 4) {
            case 0:
                e = measure([&] { return engine_many(s, n, exe, saves_file); });
                break;
            case 1:
                g = measure([&] { return gets_many(s, n, scratch); });
                break;
            case 2:
                // "Connection: close" makes curl open one connection per file too.
                c = run_tools({{"curl", "-sSf", "-H", "Connection: close", "-K", curl_config}});
                break;
            case 3:
                fl = measure([&] { return floor_many(s, n, floor_folder); });
                break;
            }
        }
        if (system(("rm -rf " + quote(exe) + " " + quote(scratch) + " " + quote(floor_folder)).c_str())
            != 0) {
            state.SkipWithError("could not clean up");
            return;
        }
        if (e.status != 0 || g.status != 0 || c.status != 0 || fl.status != 0) {
            state.SkipWithError("a run failed");
            return;
        }
        FILE* f = fopen(saves_file.c_str(), "r");
        if (f) {
            if (fscanf(f, "%d", &saves) != 1)
                saves = -1;
            fclose(f);
        }
        state.SetIterationTime(e.wall);
        e_wall.push_back(e.wall);
        g_wall.push_back(g.wall);
        c_wall.push_back(c.wall);
        vs_gets.push_back(e.wall / g.wall);
        vs_curl.push_back(e.wall / c.wall);
        f_wall.push_back(fl.wall);
        vs_floor.push_back(e.wall / fl.wall);
        pair++;
    }
    if (pair == 0)
        return;
    state.counters["engine_s"] = median(e_wall);
    state.counters["gets_s"] = median(g_wall);
    state.counters["curl_s"] = median(c_wall);
    state.counters["vs_gets"] = median(vs_gets);
    state.counters["vs_curl"] = median(vs_curl);
    state.counters["floor_s"] = median(f_wall);
    state.counters["vs_floor"] = median(vs_floor);
    state.counters["us_per_file"] = median(e_wall) / n * 1e6;
    state.counters["saves"] = saves;
}
BENCHMARK(BM_UpdateManyFiles)
    ->Args({2500, 0})
    ->Args({10000, 0})
    ->Args({2500, 1})
    ->Args({10000, 1})
    ->Args({40000, 1})
    ->ArgNames({"files", "replacing"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
