// The updater engine stopped at every one of its system calls: one update of
// a home of 64 entries (two images and 62 data files; both images and some
// data files replaced, some files new, the newest image large enough to
// arrive over many reads) from nginx, run again and again in a child, each
// time stopped at the n-th call of one kind (open, write, flush, sync,
// close, rename, unlink, mkdir, rmdir, read): killed there, or the call
// fails with ENOSPC or EIO. n goes up until a run passes its end without
// reaching it.
//
// After each run: every file the manifest on disk lists is there with its
// listed size and digest, an image is listed, and every file that was listed
// before the run and is still one of its versions is listed, unless the kill
// came inside a step that puts files in place (its manifest, ".new", is then
// on disk), and then only the names of that step may be missing. A run that
// was not killed leaves nothing staged; after a kill the next engine set up
// removes what was left.
//
// The calls are caught by functions of the same names in this program, which
// pass every call on unless a child armed them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "pelu_file_updater.h"
#include "qm_child.h"
#include "qm_servers.h"
#include "qm_sha256.h"
#include "qm_test.h"

namespace {

// The kinds of calls a run is stopped at.
enum call_kind {
    CALL_OPEN,
    CALL_WRITE,
    CALL_FLUSH,
    CALL_SYNC,
    CALL_CLOSE,
    CALL_RENAME,
    CALL_UNLINK,
    CALL_MKDIR,
    CALL_RMDIR,
    CALL_READ,
    CALL_KINDS
};
const char* const kind_names[CALL_KINDS]
    = {"open", "fwrite", "fflush", "fsync", "fclose", "rename", "unlink", "mkdir", "rmdir", "read"};

enum stop_action { STOP_KILL, STOP_ENOSPC, STOP_EIO };
const char* const action_names[] = {"kill", "ENOSPC", "EIO"};

enum { KILLED_STATUS = 99 };

// Armed in a child only: the n-th call of `kind` is stopped with `action`.
struct {
    int armed;
    call_kind kind;
    int target;
    stop_action action;
    int seen;
    int reached;
} trap;

// 0: go on with the call. Otherwise the errno the call fails with; a kill
// ends the process here, before the call.
int stop_here(call_kind kind)
{
    if (!trap.armed || kind != trap.kind || ++trap.seen != trap.target)
        return 0;
    trap.reached = 1;
    if (trap.action == STOP_KILL)
        _exit(KILLED_STATUS);
    return trap.action == STOP_ENOSPC ? ENOSPC : EIO;
}

template <typename F> F real(const char* name)
{
    return (F)dlsym(RTLD_NEXT, name);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    static auto next = real<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    if (int e = stop_here(CALL_OPEN)) {
        errno = e;
        return -1;
    }
    return next(path, flags, mode);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f)
{
    static auto next = real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    if (int e = stop_here(CALL_WRITE)) {
        errno = e;
        return 0;
    }
    return next(data, size, count, f);
}

int fflush(FILE* f)
{
    static auto next = real<int (*)(FILE*)>("fflush");
    if (int e = stop_here(CALL_FLUSH)) {
        errno = e;
        return EOF;
    }
    return next(f);
}

int fsync(int fd)
{
    static auto next = real<int (*)(int)>("fsync");
    if (int e = stop_here(CALL_SYNC)) {
        errno = e;
        return -1;
    }
    return next(fd);
}

int fclose(FILE* f)
{
    static auto next = real<int (*)(FILE*)>("fclose");
    int e = stop_here(CALL_CLOSE);
    int r = next(f); // closed either way, as a failing close does
    if (e) {
        errno = e;
        return EOF;
    }
    return r;
}

int rename(const char* from, const char* to)
{
    static auto next = real<int (*)(const char*, const char*)>("rename");
    if (int e = stop_here(CALL_RENAME)) {
        errno = e;
        return -1;
    }
    return next(from, to);
}

int unlink(const char* path)
{
    static auto next = real<int (*)(const char*)>("unlink");
    if (int e = stop_here(CALL_UNLINK)) {
        errno = e;
        return -1;
    }
    return next(path);
}

int unlinkat(int folder, const char* path, int flags)
{
    static auto next = real<int (*)(int, const char*, int)>("unlinkat");
    if (int e = stop_here(CALL_UNLINK)) {
        errno = e;
        return -1;
    }
    return next(folder, path, flags);
}

// ThreadSanitizer makes its report folder with mkdir while it starts, before
// an instrumented function or a lookup may run: unarmed, this is the system
// call alone, uninstrumented.
__attribute__((no_sanitize("thread"))) int mkdir(const char* path, mode_t mode)
{
    if (trap.armed) {
        if (int e = stop_here(CALL_MKDIR)) {
            errno = e;
            return -1;
        }
    }
    return (int)syscall(SYS_mkdirat, AT_FDCWD, path, mode);
}

int rmdir(const char* path)
{
    static auto next = real<int (*)(const char*)>("rmdir");
    if (int e = stop_here(CALL_RMDIR)) {
        errno = e;
        return -1;
    }
    return next(path);
}

ssize_t read(int fd, void* buffer, size_t size)
{
    static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    if (int e = stop_here(CALL_READ)) {
        errno = e;
        return -1;
    }
    return next(fd, buffer, size);
}

} // extern "C"

namespace {

using qm_test::shell_quote;
using qm_test::TempDir;

const char root_path[] = "/downloads/v3";
const char manifest_head[] = "# This is an automatically generated file - do not modify\n"
                             "# It contains a list of the files currently managed by the\n"
                             "# updater.  Changing or deleting it may cause your next\n"
                             "# update to download far more things than it needs.\n"
                             "\n";

using qm_test::sha256_hex;

struct Version {
    std::string old_bytes; // as installed before the run ("" with `fresh`)
    std::string new_bytes; // as served; "" when not in the list
    bool fresh;            // not installed before the run
};

class UpdateStops : public ::testing::Test {
protected:
    TempDir cfg, srv;
    std::string exe = cfg.file("executables"), pristine = cfg.file("pristine");
    std::string manifest = exe + "/update_manifest.lst", temp = exe + "/download.tmp";
    std::map<std::string, Version> files;
    std::vector<std::string> order; // of the list
    qm_test::NginxServer nginx;

    void SetUp() override
    {
        std::string text = manifest_head;
        auto add = [&](const std::string& name, const std::string& old_bytes, const std::string& new_bytes) {
            files[name] = {old_bytes, new_bytes, old_bytes.empty()};
            if (!old_bytes.empty()) {
                std::string p = pristine + "/" + name;
                qm_test::run("mkdir -p \"$(dirname " + shell_quote(p) + ")\"");
                qm_test::write_file(p, old_bytes);
                char line[128];
                snprintf(line, sizeof line, "%s %10d ", sha256_hex(old_bytes).c_str(), (int)old_bytes.size());
                text += line + name + "\n";
            }
            if (!new_bytes.empty()) {
                std::string p = srv.path() + root_path + "/" + name;
                qm_test::run("mkdir -p \"$(dirname " + shell_quote(p) + ")\"");
                qm_test::write_file(p, new_bytes);
                order.push_back(name);
            }
        };
        qm_test::run("mkdir -p " + shell_quote(pristine));
        // The list's order: the newest image, two data files, the older
        // image, two new files and one more replaced data file.
        add("client_1.01", qm_test::make_body(4000, 1), qm_test::make_body(300 * 1024, 2));
        add("data/d0", "data 0", "new data 0");
        add("data/d1", "data 1", "new data 1 is longer");
        add("client_1.00", qm_test::make_body(3000, 3), qm_test::make_body(9000, 4));
        add("data/new/n0", "", "a new file");
        add("n1", "", "another new file");
        add("data/d2", "data 2", "new data 2");
        for (int i = 3; i < 62; i++)
            add("data/d" + std::to_string(i), "data " + std::to_string(i), "");
        qm_test::write_file(pristine + "/update_manifest.lst", text);
    }

    bool reset()
    {
        return qm_test::run("rm -rf " + shell_quote(exe) + " && cp -a " + shell_quote(pristine) + " "
                   + shell_quote(exe))
            == 0;
    }

    void setup(pelu_file_updater& u)
    {
        u.server_port = nginx.port();
        u.download_timeout_ms = 2000;
        u.set_destination_path(exe.c_str());
        u.set_temporary_file(temp.c_str());
        u.set_lock_file((exe + "/lock.tmp").c_str());
        u.load_manifest_file(manifest.c_str());
    }

    // One run in a child, stopped at the n-th call of `kind`. The child's
    // status: KILLED_STATUS, or 0 with "reached" or "complete".
    qm_test::ChildResult run_stopped(call_kind kind, int n, stop_action action)
    {
        return qm_test::run_in_child([&](std::string& text) {
            pelu_file_updater u;
            setup(u);
            vorn_pointer_vector list;
            list.init();
            std::vector<pelu_manifest_entry> records(order.size());
            for (size_t i = 0; i < order.size(); i++) {
                const Version& v = files[order[i]];
                records[i].clear();
                records[i].name = const_cast<char*>(order[i].c_str());
                records[i].hash = strdup(sha256_hex(v.new_bytes).c_str());
                records[i].size = (int32_t)v.new_bytes.size();
                list.push_back(&records[i]);
            }
            trap = {1, kind, n, action, 0, 0};
            u.update_files("127.0.0.1", root_path, &list);
            trap.armed = 0;
            text = trap.reached ? "reached" : "complete";
            // Every file is put in place or counted as failed; after a
            // failed save the files not yet tried are neither.
            int accounted = u.files_updated + u.download_failures + u.file_failures;
            if (u.save_failed ? accounted > u.files_to_update : accounted != u.files_to_update)
                text += ", but " + std::to_string(accounted) + " of " + std::to_string(u.files_to_update)
                    + " files accounted for";
            return 0;
        });
    }

    // What is wrong with the disk after a run; "" when nothing.
    std::string faults(bool killed)
    {
        std::string out;
        pelu_file_manifest m;
        if (m.load(manifest.c_str()) < 0)
            return "the manifest does not load\n";
        std::set<std::string> listed;
        for (pelu_manifest_entry* e = m.entries; e; e = e->next) {
            std::string p = exe + "/" + e->name;
            std::string bytes = qm_test::read_file(p);
            if (!qm_test::file_exists(p) || (int)bytes.size() != e->size || sha256_hex(bytes) != e->hash)
                out += std::string(e->name) + " is not as listed\n";
            else
                listed.insert(e->name);
        }
        if (!listed.count("client_1.01") && !listed.count("client_1.00"))
            out += "no image is listed\n";
        // Names a step's manifest would list again: the only ones that may
        // be missing, and only after a kill.
        std::set<std::string> in_step;
        pelu_file_manifest step;
        bool stepping = killed && qm_test::file_exists(manifest + ".new")
            && step.load((manifest + ".new").c_str()) >= 0;
        for (pelu_manifest_entry* e = stepping ? step.entries : nullptr; e; e = e->next)
            if (!listed.count(e->name))
                in_step.insert(e->name);
        for (const auto& f : files) {
            std::string p = exe + "/" + f.first;
            if (!qm_test::file_exists(p))
                continue;
            std::string bytes = qm_test::read_file(p);
            bool intact = (!f.second.fresh && bytes == f.second.old_bytes)
                || (!f.second.new_bytes.empty() && bytes == f.second.new_bytes);
            if (!intact)
                out += f.first + " is neither of its versions\n";
            else if (!listed.count(f.first) && !(f.second.fresh && !killed) && !in_step.count(f.first))
                out += f.first + " is there but not listed\n";
        }
        // (A folder left empty by a failed rmdir holds nothing.)
        if (!killed
            && (!qm_test::run_output("ls -A " + shell_quote(temp + ".staged") + " 2>/dev/null").empty()
                || qm_test::file_exists(manifest + ".new")))
            out += "staged files or a step's manifest left\n";
        return out;
    }
};

TEST_F(UpdateStops, EveryCallOfTheEngineKilledOrFailedLeavesWhatIsListedTrueAndAnImageToBoot)
{
    ASSERT_TRUE(nginx.start(srv.path()));
    // One whole run first: everything is put in place and listed.
    ASSERT_TRUE(reset());
    qm_test::ChildResult whole = run_stopped(CALL_KINDS, 1, STOP_KILL);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.text, "complete");
    ASSERT_EQ(faults(false), "");
    {
        pelu_file_manifest m;
        ASSERT_EQ(m.load(manifest.c_str()), 66);
        for (const std::string& name : order) {
            pelu_manifest_entry key;
            key.clear();
            key.name = const_cast<char*>(name.c_str());
            pelu_manifest_entry* e = m.find(&key);
            key.name = nullptr;
            ASSERT_NE(e, nullptr) << name;
            EXPECT_EQ(e->hash, sha256_hex(files[name].new_bytes)) << name;
        }
    }

    int runs = 0;
    std::map<std::string, int> reached; // stops per kind
    for (int kind = 0; kind < CALL_KINDS; kind++) {
        for (stop_action action : {STOP_KILL, STOP_ENOSPC, STOP_EIO}) {
            for (int n = 1;; n++) {
                std::string what
                    = std::string(action_names[action]) + " at " + kind_names[kind] + " " + std::to_string(n);
                SCOPED_TRACE(what);
                ASSERT_TRUE(reset());
                qm_test::ChildResult r = run_stopped((call_kind)kind, n, action);
                runs++;
                bool killed = r.status == KILLED_STATUS;
                ASSERT_TRUE(killed || (r.status == 0 && (r.text == "reached" || r.text == "complete")))
                    << r.status << " " << r.text;
                if (r.text == "complete")
                    break;
                reached[kind_names[kind]]++;
                std::string wrong = faults(killed);
                ASSERT_EQ(wrong, "") << qm_test::read_file(manifest);
                if (killed) {
                    // The next engine removes what the killed run left.
                    pelu_file_updater next;
                    setup(next);
                    EXPECT_FALSE(qm_test::file_exists(temp + ".staged"));
                    EXPECT_FALSE(qm_test::file_exists(manifest + ".new"));
                }
            }
        }
    }
    // Each kind of call was met by the runs.
    for (const char* name : {"open", "fwrite", "fflush", "fsync", "fclose", "rename", "unlink", "read"})
        EXPECT_GT(reached[name], 0) << name;
    printf("%d runs stopped at %d kinds of call\n", runs, (int)reached.size());
}

} // namespace
