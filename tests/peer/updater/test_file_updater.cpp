// The updater engine against real servers and a bad world: nginx and the
// misbehaving server as the update server, a full tmpfs, a temporary file on
// another file system, a directory where the manifest should be, names that
// try to leave the destination, and a list of 1000 files.
//
// After every case the installed files are either the old ones or new ones
// whose bytes match their hash text, the manifest loads, and the result,
// counters and messages say what happened.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "pelu_file_updater.h"
#include "pelu_remote_list.h"
#include "qm_child.h"
#include "qm_servers.h"
#include "qm_sha256.h"
#include "qm_test.h"

namespace {

using qm_test::FaultServer;
using qm_test::NginxServer;
using qm_test::shell_quote;
using qm_test::TempDir;

// Used twice: as the URL root given to the engine and as the folder below the server's root where
// the offered files are put, so that the two agree.
const char root_path[] = "/downloads/v3";

using qm_test::make_body;

using qm_test::sha256_hex;

std::string sha256_of(const std::string& data, const TempDir&)
{
    return sha256_hex(data);
}

// The names the manifest file at `path` lists whose file below `folder` has
// the listed size and digest; those listed otherwise go to `untrue`.
std::set<std::string> truly_listed(
    const std::string& path, const std::string& folder, std::vector<std::string>* untrue)
{
    std::set<std::string> names;
    pelu_file_manifest m;
    if (m.load(path.c_str()) < 0)
        untrue->push_back("(the manifest does not load)");
    for (pelu_manifest_entry* e = m.entries; e; e = e->next) {
        std::string bytes = qm_test::read_file(folder + "/" + e->name);
        bool present = qm_test::file_exists(folder + "/" + e->name);
        if (present && (int)bytes.size() == e->size && sha256_hex(bytes) == e->hash)
            names.insert(e->name);
        else
            untrue->push_back(e->name);
    }
    return names;
}

// The hash text the manifest file at `path` lists for `name`, "" when none.
std::string listed_hash(const std::string& path, const std::string& name)
{
    pelu_file_manifest m;
    m.load(path.c_str());
    pelu_manifest_entry key;
    key.clear();
    key.name = const_cast<char*>(name.c_str());
    pelu_manifest_entry* e = m.find(&key);
    key.name = nullptr;
    return e && e->hash ? e->hash : "";
}

// The messages an engine sent, in order.
struct Messages {
    // Whole messages, one per callback; has() and count() compare the full text, not a part of it.
    std::vector<std::string> lines;
    bool has(const std::string& text) const
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    int count(const std::string& text) const { return (int)std::count(lines.begin(), lines.end(), text); }
    std::string all() const
    {
        std::string s;
        for (const std::string& l : lines)
            s += l + "\n";
        return s;
    }
};

// The user pointer must be a Messages object that outlives the engine's use of it. The text is
// copied into a string, so the engine's buffer need not last beyond the call.
void keep_message(void* user, const char* text)
{
    static_cast<Messages*>(user)->lines.push_back(text);
}

// Records owned by a test, made by the manifest's own line parser.
class RecordList {
public:
    // The records belong to items; vector holds the same pointers for the engine and gives up just
    // its own storage here. A record's contents are released before the record itself is deleted.
    ~RecordList()
    {
        for (pelu_manifest_entry* e : items) {
            e->release();
            delete e;
        }
        vector.dispose();
    }
    void add(const std::string& hash, int size, const std::string& name)
    {
        char head[128];
        // The word "name" is a placeholder that gives the parser a complete line; the real name is
        // put in afterwards. A negative size or a hash of the wrong length passes through here
        // unchanged, which the tests of bad records depend on.
        snprintf(head, sizeof head, "%s %10d name", hash.c_str(), size);
        pelu_manifest_entry* e = nullptr;
        // A failed ASSERT leaves add() alone, not the calling test, so the list would then be one
        // record short.
        ASSERT_EQ(pelu_parse_manifest_line("test", head, &e), 1);
        ASSERT_NE(e, nullptr);
        // Set directly: a server's list can carry names that no line of a
        // local manifest could (empty ones, control bytes).
        free(e->name);
        // The copy comes from strdup because the name it replaces was released with free, and the
        // record goes on owning its name in the same way.
        e->name = strdup(name.c_str());
        items.push_back(e);
        vector.push_back(e);
    }
    // The engine borrows this pointer, so the RecordList has to live until update_files() has
    // returned.
    vorn_pointer_vector* list() { return &vector; }
    pelu_manifest_entry* operator[](size_t i) { return items[i]; }

private:
    std::vector<pelu_manifest_entry*> items;
    struct Vector : vorn_pointer_vector {
        // The base type needs an explicit init() before use; doing it in a constructor means that
        // a RecordList is usable as soon as it exists.
        Vector() { init(); }
    } vector;
};

// The client's folder, the update server's folder, and the files on both.
class Updater : public ::testing::Test {
protected:
    void SetUp() override
    {
        exe = cfg.file("executables");
        temp = exe + "/download.tmp";
        manifest = exe + "/update_manifest.lst";
        lock = exe + "/lock.tmp";
        // Files are placed below root_path, so a request for root_path plus "/" plus a name finds
        // the file that serve() wrote.
        files = srv.path() + root_path;
        ASSERT_EQ(qm_test::run("mkdir -p " + shell_quote(exe) + " " + shell_quote(files)), 0);
    }

    // A file as the server offers it.
    std::string serve(const std::string& name, const std::string& data)
    {
        // The name may contain folders, which are made first. The returned digest goes straight
        // into a record, so record and served bytes agree unless a test changes one of them on
        // purpose.
        std::string p = files + "/" + name;
        qm_test::run("mkdir -p \"$(dirname " + shell_quote(p) + ")\"");
        qm_test::write_file(p, data);
        return sha256_of(data, scratch);
    }

    // A file as the client has it installed, with its manifest line.
    void install(const std::string& name, const std::string& data)
    {
        // Writes the file and then the whole manifest again with the lines of all installs so far.
        // Installing one name twice would list it twice, so tests that start over clear
        // manifest_lines first.
        std::string p = exe + "/" + name;
        qm_test::run("mkdir -p \"$(dirname " + shell_quote(p) + ")\"");
        qm_test::write_file(p, data);
        char line[256];
        // The same layout that RecordList::add() hands to the line parser: the digest, the size
        // padded to ten columns, and then the name.
        snprintf(line, sizeof line, "%s %10d ", sha256_of(data, scratch).c_str(), (int)data.size());
        manifest_lines += line + name + "\n";
        qm_test::write_file(manifest,
            "# This is an automatically generated file - do not modify\n"
            "# It contains a list of the files currently managed by the\n"
            "# updater.  Changing or deleting it may cause your next\n"
            "# update to download far more things than it needs.\n"
            "\n" + manifest_lines);
    }

    // Prepares an engine as most tests need it. Tests with another destination, or that run the
    // engine in a child process, set the fields themselves. The manifest is loaded here, so
    // install() has to come before.
    void setup(pelu_file_updater& u, int port)
    {
        u.server_port = port;
        u.use_ssl = 0;
        // A short timeout keeps the cases in which the server falls silent from holding up the
        // run.
        u.download_timeout_ms = 100;
        u.message_callback = keep_message;
        u.user_data = &messages;
        ASSERT_EQ(u.set_destination_path(exe.c_str()), 1);
        ASSERT_EQ(u.set_temporary_file(temp.c_str()), 1);
        u.set_lock_file(lock.c_str());
        u.load_manifest_file(manifest.c_str());
    }

    // The invariant of every case: each file named here is absent or holds
    // one of its allowed versions, and the manifest loads and describes
    // files that are really there.
    void expect_sound(const std::map<std::string, std::vector<std::string>>& allowed)
    {
        // An absent file passes, so a test that needs a file to be present has to check that
        // separately.
        for (const auto& f : allowed) {
            std::string p = exe + "/" + f.first;
            if (!qm_test::file_exists(p))
                continue;
            std::string h = qm_test::sha256_of_file(p);
            EXPECT_NE(std::find(f.second.begin(), f.second.end(), h), f.second.end()) << f.first;
        }
        // A negative result of load() fails the check. After prune() the remaining entries are
        // compared with the bytes on disk, which catches a manifest that promises a version other
        // than the one installed.
        pelu_file_manifest m;
        EXPECT_GE(m.load(manifest.c_str()), 0);
        m.prune(exe.c_str());
        for (pelu_manifest_entry* e = m.entries; e; e = e->next)
            EXPECT_EQ(qm_test::sha256_of_file(exe + "/" + e->name), e->hash) << e->name;
        // The name with .tmp added is where a manifest is written before it takes the real name,
        // so a leftover would mean an unfinished save.
        EXPECT_FALSE(qm_test::file_exists(manifest + ".tmp"));
    }

    std::string manifest_hash(const std::string& name) { return listed_hash(manifest, name); }

    // Three separate folders for client, server and helper files. Hashing in scratch leaves no
    // traces in cfg, whose listing one test compares before and after a run.
    TempDir cfg, srv, scratch;
    std::string exe, temp, manifest, lock, files;
    // Grows with each install() and is the source from which the manifest file is written again.
    std::string manifest_lines;
    Messages messages;
};

// Each file is listed on disk as soon as it is in place (the manifest is
// small), so a stop during a later file leaves no listed file with other
// bytes: the manifest on disk already lists client-1's new version while
// b.bin arrives.
TEST_F(Updater, InstallsVerifiedFilesAndListsEachOnceInPlace)
{
    install("client-1", "old client");
    std::string a = make_body(1000, 1), b = make_body(3000, 2);
    RecordList records;
    records.add(serve("client-1", a), 1000, "client-1");
    records.add(serve("data/sub/b.bin", b), 3000, "data/sub/b.bin");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));

    struct Overall {
        double done = -1, total = -1, most = 0;
    } overall;
    pelu_file_updater u;
    setup(u, nginx.port());
    u.verbose = 1;
    static Overall* seen;
    seen = &overall;
    u.overall_progress_callback = [](void*, double done, double total) {
        seen->done = done;
        seen->total = total;
        seen->most = std::max(seen->most, done);
    };
    static std::string manifest_file, listed_during_b;
    manifest_file = manifest;
    listed_during_b.clear();
    u.file_progress_callback = [](void*, int received, int expected) {
        if (expected == 3000 && received < expected && listed_during_b.empty())
            listed_during_b = listed_hash(manifest_file, "client-1");
    };
    EXPECT_EQ(u.needs_update(records[0]), 1);
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_EQ(u.files_to_update, 2);
    EXPECT_EQ(u.files_updated, 2);
    EXPECT_EQ(u.download_failures + u.file_failures, 0);
    EXPECT_EQ(qm_test::read_file(exe + "/client-1"), a);
    EXPECT_EQ(qm_test::read_file(exe + "/data/sub/b.bin"), b);
    struct stat st;
    ASSERT_EQ(stat((exe + "/data/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(qm_test::file_exists(temp));
    EXPECT_EQ(overall.done, 4000);
    EXPECT_EQ(overall.total, 4000);
    EXPECT_LE(overall.most, 4000);
    EXPECT_EQ(listed_during_b, records[0]->hash);
    // One step for client-1, one for b.bin; nothing is left for the end.
    EXPECT_EQ(messages.count("Saving file manifest."), 2) << messages.all();
    EXPECT_EQ(messages.count("Saving file manifest due to completion."), 0);
    EXPECT_EQ(manifest_hash("client-1"), records[0]->hash);
    EXPECT_EQ(manifest_hash("data/sub/b.bin"), records[1]->hash);
    expect_sound({{"client-1", {records[0]->hash}}, {"data/sub/b.bin", {records[1]->hash}}});
    EXPECT_NE(nginx.access_log().find("GET /downloads/v3/data/sub/b.bin 200 3000"), std::string::npos);

    // A second engine finds nothing to do.
    pelu_file_updater again;
    setup(again, nginx.port());
    EXPECT_EQ(again.needs_update(records[0]), 0);
    EXPECT_EQ(again.needs_update(records[1]), 0);
}

// A symbolic link standing at the temporary file's name, put there before the
// engine is set up or between set-up and the run, is replaced: the file it
// points to keeps its bytes and the update goes through.
TEST_F(Updater, LinkAtTheTemporaryFileIsNeverWrittenThrough)
{
    std::string a = make_body(5000, 3);
    RecordList records;
    records.add(serve("client-1", a), 5000, "client-1");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    std::string victim = scratch.file("players-file");
    // The two passes share the folders, so the installed file, the manifest and the temporary file
    // are removed first; otherwise the second pass would start from the result of the first.
    for (bool before_setup : {true, false}) {
        SCOPED_TRACE(before_setup ? "planted before set-up" : "planted before the run");
        unlink(temp.c_str());
        unlink((exe + "/client-1").c_str());
        unlink(manifest.c_str());
        ASSERT_TRUE(qm_test::write_file(victim, "the player's own file"));
        pelu_file_updater u;
        if (before_setup) {
            ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
        }
        setup(u, nginx.port());
        EXPECT_TRUE(qm_test::read_file(victim) == "the player's own file");
        // Set-up may already have created the temporary file, so it is removed before the link is
        // made; symlink fails if the name is taken.
        if (!before_setup) {
            unlink(temp.c_str());
            ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
        }
        EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
        EXPECT_EQ(u.files_updated, 1) << messages.all();
        EXPECT_TRUE(qm_test::read_file(victim) == "the player's own file");
        EXPECT_TRUE(qm_test::read_file(exe + "/client-1") == a);
        // lstat looks at the name itself and not at what a link points to, so a link left behind
        // would be noticed here.
        struct stat st;
        EXPECT_NE(lstat(temp.c_str(), &st), 0);
    }
}

// The fault matrix of the server side: every way a transfer can go wrong
// leaves the old file and its manifest entry; every framing that is right
// installs the new file.
struct ServerCase {
    // The mode is a name that FaultServer understands; installs tells whether the new file must be
    // in place after the run.
    const char* mode;
    bool installs;
};

class UpdaterServerFault : public Updater, public ::testing::WithParamInterface<ServerCase> { };

TEST_P(UpdaterServerFault, OldFileOrNewVerifiedFile)
{
    const ServerCase& c = GetParam();
    install("client-1", "old client");
    std::string old_hash = sha256_of("old client", scratch);
    std::string a = make_body(200000, 3), b = make_body(5000, 4);
    RecordList records;
    records.add(serve("client-1", a), (int)a.size(), "client-1");
    records.add(serve("b.bin", b), (int)b.size(), "b.bin");
    FaultServer server;
    // The fault hits the first file only; the second is served well.
    ASSERT_TRUE(server.start(srv.path(), "ok", {std::string(root_path) + "/client-1=" + c.mode}, 30));

    pelu_file_updater u;
    setup(u, server.port());
    static double most;
    most = 0;
    u.overall_progress_callback = [](void*, double done, double total) {
        most = std::max(most, done);
        EXPECT_LE(done, total);
    };
    // A file that fails does not change the result of the run. Such failures show in the counters
    // and messages, and the engine goes on to the next record.
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_FALSE(qm_test::file_exists(temp));
    EXPECT_EQ(qm_test::read_file(exe + "/b.bin"), b);
    if (c.installs) {
        EXPECT_EQ(u.files_updated, 2);
        EXPECT_EQ(qm_test::read_file(exe + "/client-1"), a);
        EXPECT_EQ(manifest_hash("client-1"), records[0]->hash);
        // With verbose left off, a run without failures says nothing at all.
        EXPECT_TRUE(messages.lines.empty()) << messages.all();
    } else {
        EXPECT_EQ(u.files_updated, 1);
        EXPECT_EQ(u.download_failures, 1);
        EXPECT_EQ(qm_test::read_file(exe + "/client-1"), "old client");
        EXPECT_EQ(manifest_hash("client-1"), old_hash);
        EXPECT_TRUE(messages.has("Unable to update file 'client-1' - download failed.")) << messages.all();
    }
    // The sum is 200000 + 5000 = 205000 in both outcomes: the share of a failed file counts as
    // done too, so the progress reaches its total even when a download is given up.
    EXPECT_EQ(u.bytes_done, a.size() + b.size());
    expect_sound({{"client-1", {old_hash, records[0]->hash}}, {"b.bin", {records[1]->hash}}});
}

// The modes with true still deliver the complete body, though in unusual framing or slowly. The
// others end early, stall, send wrong bytes or give no usable answer.
const ServerCase server_cases[] = {
    {"ok", true},
    {"chunked-trailers", true},
    {"http10", true},
    {"lone-lf", true},
    {"continue", true},
    {"cl-chunked", true},
    {"truncated", false},
    {"reset", false},
    {"silent", false},
    {"silent-mid-body", false},
    {"close-early", false},
    {"wrong-bytes", false},
    {"404", false},
    {"slow-body", true},
    {"continue-many", false},
    {"continue-forever", false},
    {"continue-slow", false},
};

INSTANTIATE_TEST_SUITE_P(Modes, UpdaterServerFault, ::testing::ValuesIn(server_cases),
    [](const ::testing::TestParamInfo<ServerCase>& info) {
        // Test names may hold letters, digits and underscores, so the dashes are replaced:
        // "lone-lf" becomes "mlone_lf" and "404" becomes "m404".
        std::string name;
        for (const char* p = info.param.mode; *p; p++)
            name += (*p == '-') ? '_' : *p;
        return "m" + name;
    });

// The body matches its hash text but is longer than the list says: the
// download stops at the listed size, also when that size is 0.
TEST_F(Updater, LargerBodyThanListedIsRefused)
{
    install("client-1", "old client");
    struct Case {
        int listed;
        size_t served;
    } cases[] = {{1000, 4000}, {0, 5}};
    for (const Case& c : cases) {
        RecordList records;
        records.add(serve("client-1", make_body(c.served, 5)), c.listed, "client-1");
        for (const char* mode : {"ok", "chunked-trailers"}) {
            SCOPED_TRACE(std::string(mode) + ", listed " + std::to_string(c.listed));
            FaultServer server;
            ASSERT_TRUE(server.start(srv.path(), mode));
            pelu_file_updater u;
            setup(u, server.port());
            u.overall_progress_callback = [](void*, double done, double total) { EXPECT_LE(done, total); };
            EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
            EXPECT_EQ(u.download_failures, 1);
            EXPECT_EQ(qm_test::read_file(exe + "/client-1"), "old client");
            EXPECT_FALSE(qm_test::file_exists(temp));
        }
    }
}

// A digest that OpenSSL names but cannot compute here (MD4 lives in the
// legacy provider, which is not loaded): the record looks usable, but its
// download fails before anything is asked of the server.
TEST_F(Updater, DigestThatCannotBeComputedFailsBeforeAnyRequest)
{
    EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    if (md4) {
        EVP_MD_free(md4);
        GTEST_SKIP() << "this OpenSSL computes MD4";
    }
    ASSERT_NE(EVP_get_digestbyname("MD4"), nullptr);
    install("client-1", "old client");
    serve("client-1", "new client");
    RecordList records;
    records.add(std::string(32, 'a'), 10, "client-1");
    FaultServer server;
    ASSERT_TRUE(server.start(srv.path(), "ok"));
    pelu_file_updater u;
    setup(u, server.port());
    snprintf(u.digest_algorithm, sizeof u.digest_algorithm, "%s", "MD4");
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_EQ(server.requests(), ""); // read before stop(), which removes the log
    EXPECT_EQ(u.download_failures, 1);
    EXPECT_TRUE(messages.has("Unable to update file 'client-1' - download failed.")) << messages.all();
    EXPECT_EQ(qm_test::read_file(exe + "/client-1"), "old client");
}

TEST_F(Updater, UnsafeNamesAreRefusedBeforeAnythingIsFetched)
{
    install("client-1", "old client");
    const char* names[] = {"../escape", "a/../../escape", "..", "sub/..", "..\\escape", "a\\..\\..\\escape",
        "sub/", "sub\\", "", "bad\x01name", "bad\nname", "bad\x7fname", "download.tmp", "./download.tmp",
        "//download.tmp", "update_manifest.lst", "update_manifest.lst.tmp", "lock.tmp", "x/./../lock.tmp",
        // The staging folder, the files in it, and a step's manifest.
        "download.tmp.staged", "download.tmp.staged/0", "download.tmp.staged\\1", "update_manifest.lst.new",
        "update_manifest.lst.new.tmp", "update_manifest.lst.new/x",
        // The engine's own files as folders on the way.
        "update_manifest.lst.tmp/x", "update_manifest.lst/x", "lock.tmp/x", "download.tmp/x", "lock.tmp\\x",
        "./update_manifest.lst.tmp//x/y",
        // The same, spelt with '\\' and "." components the folder maker reads alike.
        ".\\update_manifest.lst\\x", "\\update_manifest.lst\\x", ".\\download.tmp\\x",
        ".\\update_manifest.lst.tmp\\x", "sub\\.\\x",
        // Second spellings of one file: an empty or "." component.
        "./client-1", "/client-1", "\\client-1", "sub//client-1", "sub/./client-1", "sub\\\\client-1"};
    RecordList records;
    for (const char* n : names)
        records.add(std::string(64, 'a'), 10, n);
    ASSERT_TRUE(qm_test::write_file(lock, "lock"));
    FaultServer server;
    ASSERT_TRUE(server.start(srv.path(), "ok"));
    pelu_file_updater u;
    setup(u, server.port());
    std::string before = qm_test::run_output("cd " + shell_quote(cfg.path()) + " && find . | sort");
    std::string manifest_before = qm_test::read_file(manifest);
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_EQ(u.file_failures, (int)(sizeof names / sizeof names[0]));
    EXPECT_EQ(u.files_updated, 0);
    for (const char* n : names)
        EXPECT_TRUE(messages.has(std::string("Unable to update file '") + n + "' - unsafe file name.")) << n;
    EXPECT_EQ(server.requests(), ""); // read before stop(), which removes the log
    EXPECT_EQ(qm_test::run_output("cd " + shell_quote(cfg.path()) + " && find . | sort"), before);
    EXPECT_EQ(qm_test::read_file(manifest), manifest_before);
    EXPECT_EQ(qm_test::read_file(lock), "lock");
}

// The destination reached through a link while the engine's own files are
// named by their real folder: the names that would make those files folders
// are still refused, and names that only resemble them install.
TEST_F(Updater, OwnFilesStayFilesWhenTheDestinationIsReachedThroughALink)
{
    std::string link = cfg.file("exe-link");
    ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
    const char* refused[]
        = {"update_manifest.lst/x", "update_manifest.lst.tmp\\x", "lock.tmp/x", "download.tmp/x"};
    const char* installed[] = {"Lock.tmp/x", "lock.tmp2/x", "sub/lock.tmp/x", "update_manifest.lsx/x"};
    std::string body = make_body(100, 6);
    RecordList records;
    for (const char* n : refused)
        records.add(std::string(64, 'a'), 100, n);
    for (const char* n : installed)
        records.add(serve(n, body), 100, n);
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    pelu_file_updater u;
    setup(u, nginx.port());
    ASSERT_EQ(u.set_destination_path(link.c_str()), 1);
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    for (const char* n : refused)
        EXPECT_TRUE(messages.has(std::string("Unable to update file '") + n + "' - unsafe file name.")) << n;
    for (const char* n : installed)
        EXPECT_EQ(qm_test::read_file(exe + "/" + n), body) << n;
    EXPECT_EQ(u.files_updated, 4) << messages.all();
    for (const char* own : {"update_manifest.lst", "update_manifest.lst.tmp", "lock.tmp", "download.tmp"})
        EXPECT_FALSE(qm_test::is_dir(exe + "/" + own)) << own;
}

// The engine's own files in folders below the destination: names that pass
// through them, with either separator, are refused; names beside them, or
// alike but for a separator, install.
TEST_F(Updater, OwnFilesInFoldersBelowTheDestinationStayFiles)
{
    std::string body = make_body(100, 7);
    const char* refused[] = {"tmp/download.tmp/x", "tmp\\download.tmp\\x", "tmp/download.tmp.staged/0",
        "locks/lock.tmp/x", "locks\\lock.tmp/x"};
    RecordList records;
    for (const char* n : refused)
        records.add(std::string(64, 'a'), 100, n);
    records.add(serve("tmp/other/x", body), 100, "tmp/other/x");
    records.add(serve("tmp-download.tmp/x", body), 100, "tmp-download.tmp/x");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    pelu_file_updater u;
    setup(u, nginx.port());
    ASSERT_EQ(u.set_temporary_file((exe + "/tmp/download.tmp").c_str()), 1);
    u.set_lock_file((exe + "/locks/lock.tmp").c_str());
    ASSERT_EQ(qm_test::run("mkdir -p " + shell_quote(exe + "/locks")), 0);
    ASSERT_TRUE(qm_test::write_file(exe + "/locks/lock.tmp", ""));
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    for (const char* n : refused)
        EXPECT_TRUE(messages.has(std::string("Unable to update file '") + n + "' - unsafe file name.")) << n;
    EXPECT_EQ(u.files_updated, 2) << messages.all();
    EXPECT_EQ(qm_test::read_file(exe + "/tmp/other/x"), body);
    EXPECT_EQ(qm_test::read_file(exe + "/tmp-download.tmp/x"), body);
    EXPECT_FALSE(qm_test::is_dir(exe + "/tmp/download.tmp"));
    EXPECT_FALSE(qm_test::is_dir(exe + "/locks/lock.tmp"));
}

// A name of `length` characters below the folder `top`, in parts of at most
// `part` characters.
std::string long_name(const std::string& top, size_t length, size_t part = 200)
{
    std::string name = top;
    while (name.size() < length) {
        size_t left = length - name.size();
        if (left == 1) {
            name += "p"; // the last part one longer
            break;
        }
        name += "/";
        name += std::string(std::min(part, left - 1), 'p');
    }
    return name;
}

// Names the manifest could not read back whole (its line longer than the
// 1023 characters the loader reads), and paths or parts of a path longer
// than the system takes, are refused before any folder is made or anything
// fetched; names just within each limit install and load back whole.
TEST_F(Updater, NamesBeyondTheManifestsOrTheSystemsLimitsAreSkippedBeforeAnythingIsMade)
{
    // A destination so deep that a short name reaches the path limit.
    std::string deep = long_name(cfg.file("deep"), 3400);
    ASSERT_EQ(qm_test::run("mkdir -p " + shell_quote(deep)), 0);
    std::string deep_fits = long_name("path-fits", 4095 - deep.size() - 1);
    struct Case {
        const char* what;
        std::string destination, name;
        const char* refusal; // NULL: installs
    } cases[] = {
        // hash (64) + blank + size (10) + blank + name: 1023 characters, then 1024.
        {"manifest line of 1023 characters", exe, long_name("line-fits", 947), NULL},
        {"manifest line of 1024 characters", exe, long_name("line-cut", 948),
            "its line in the manifest would be longer than 1023 characters."},
        {"part of 255 characters", exe, "part-fits/" + std::string(255, 'n'), NULL},
        {"part of 256 characters", exe, "part-cut/" + std::string(256, 'n'),
            "its name has a part longer than the system allows."},
        {"part of 256 characters as a folder", exe, "folder-cut/" + std::string(256, 'n') + "/x",
            "its name has a part longer than the system allows."},
        {"path of 4095 characters", deep, deep_fits, NULL},
        {"path of 4096 characters", deep, "path-cut" + deep_fits.substr(9) + "pp",
            "its path is longer than the system allows."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        messages.lines.clear();
        std::string body = make_body(300, 5);
        RecordList records;
        records.add(serve(c.name, body), 300, c.name);
        FaultServer server;
        ASSERT_TRUE(server.start(srv.path(), "ok"));
        pelu_file_updater u;
        setup(u, server.port());
        ASSERT_EQ(u.set_destination_path(c.destination.c_str()), 1);
        std::string top = c.name.substr(0, c.name.find('/'));
        EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
        server.stop();
        if (c.refusal) {
            EXPECT_TRUE(messages.has("Record for file '" + c.name + "' skipped, " + c.refusal))
                << messages.all();
            EXPECT_EQ(u.file_failures, 1);
            EXPECT_EQ(server.requests(), "");
            EXPECT_FALSE(qm_test::file_exists(c.destination + "/" + top));
        } else {
            EXPECT_EQ(u.files_updated, 1) << messages.all();
            EXPECT_EQ(qm_test::read_file(c.destination + "/" + c.name), body);
            EXPECT_EQ(manifest_hash(c.name), records[0]->hash);
        }
    }
}

// Records that could never be installed are refused before anything is
// fetched: a hash text that is no SHA-256 digest in lower-case hex, a
// negative size, a size that did not fit 32 bits (the line parser saturates
// it). The good record among them is installed.
TEST_F(Updater, RecordsThatCannotBeInstalledAreNotFetched)
{
    std::string good = make_body(500, 8);
    std::string digest = serve("good", good);
    serve("bad", good);
    std::string upper = digest.substr(0, 10);
    for (char ch : digest.substr(10))
        upper += (char)toupper((unsigned char)ch);
    struct Case {
        std::string hash;
        int size;
    } cases[] = {
        {digest.substr(0, 40), 500},
        {digest + "0", 500},
        {upper, 500},
        {digest.substr(0, 63) + "g", 500},
        {digest, -1},
        {digest, INT32_MAX},
    };
    RecordList records;
    for (const Case& c : cases)
        records.add(c.hash, c.size, "bad");
    records.add(digest, 500, "good");
    FaultServer server;
    ASSERT_TRUE(server.start(srv.path(), "ok"));
    pelu_file_updater u;
    setup(u, server.port());
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_EQ(u.files_updated, 1) << messages.all();
    EXPECT_EQ(u.download_failures, 0);
    EXPECT_EQ(qm_test::read_file(exe + "/good"), good);
    EXPECT_FALSE(qm_test::file_exists(exe + "/bad"));
    std::string requests = server.requests();
    EXPECT_NE(requests.find("/good "), std::string::npos) << requests;
    EXPECT_EQ(requests.find("/bad "), std::string::npos) << requests;
    EXPECT_EQ(messages.count(
                  "Record for file 'bad' skipped, its hash text cannot be a digest of the configured kind."),
        4)
        << messages.all();
    EXPECT_EQ(messages.count("Record for file 'bad' skipped, its size is negative or too large."), 2);
}

// A list that names one file many times: the file is fetched once, by its
// first record, and the progress total counts it once.
TEST_F(Updater, NameListedManyTimesIsFetchedOnce)
{
    std::string a = make_body(700, 9);
    std::string digest = serve("client-1", a);
    RecordList records;
    for (int i = 0; i < 3000; i++)
        records.add(digest, 700, "client-1");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    pelu_file_updater u;
    setup(u, nginx.port());
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_EQ(u.files_updated, 1);
    EXPECT_EQ(u.files_to_update, 1);
    // Counting every record would give 3000 * 700 = 2100000 bytes; the repeated names must add
    // nothing.
    EXPECT_EQ(u.bytes_total, 700);
    EXPECT_EQ(qm_test::read_file(exe + "/client-1"), a);
    EXPECT_TRUE(messages.has("2999 records named a file listed before them; each file is fetched once."))
        << messages.all();
    std::string log = nginx.access_log();
    // The access log has one line per request, so this counts real downloads and does not rely on
    // the engine's own counters.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// With an empty destination the files go to the current folder, by their
// names alone: a name from the server that begins with '/' would then be a
// path anywhere on the machine. It is refused; relative names still install.
TEST_F(Updater, EmptyDestinationRefusesAbsoluteNames)
{
    TempDir elsewhere;
    std::string victim = elsewhere.file("victim");
    ASSERT_TRUE(qm_test::write_file(victim, "not the server's"));
    std::string evil = make_body(100, 3), good = make_body(200, 4);
    RecordList records;
    // The file is offered below the URL root under the victim's path without its first slash, so
    // the request would succeed. The refusal has to come from the name, not from a missing file.
    records.add(serve(victim.substr(1), evil), 100, victim);
    records.add(serve("inside.bin", good), 200, "inside.bin");
    FaultServer server;
    ASSERT_TRUE(server.start(srv.path(), "ok"));

    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The current folder belongs to the whole process, so the old one is remembered and restored
    // before the results are checked.
    ASSERT_EQ(chdir(exe.c_str()), 0);
    pelu_file_updater u;
    u.server_port = server.port();
    u.download_timeout_ms = 100;
    u.message_callback = keep_message;
    u.user_data = &messages;
    EXPECT_EQ(u.set_destination_path(""), 1);
    // The temporary file has an absolute path and so does not depend on the current folder.
    EXPECT_EQ(u.set_temporary_file(temp.c_str()), 1);
    u.load_manifest_file(manifest.c_str());
    // The result is kept in a variable and not asserted here, so that a bad one cannot keep the
    // test from changing the folder back.
    pelu_update_result r = u.update_files("127.0.0.1", root_path, records.list());
    ASSERT_EQ(chdir(here), 0);

    EXPECT_EQ(r, PELU_UPDATE_OK);
    EXPECT_EQ(qm_test::read_file(victim), "not the server's");
    EXPECT_TRUE(messages.has("Unable to update file '" + victim + "' - unsafe file name.")) << messages.all();
    EXPECT_EQ(u.file_failures, 1);
    EXPECT_EQ(u.files_updated, 1);
    EXPECT_EQ(qm_test::read_file(exe + "/inside.bin"), good);
}

TEST_F(Updater, UrlPathsJoinRootAndNameWithOneSlash)
{
    struct {
        const char* root;
        const char* name;
        const char* request;
    } cases[] = {
        {"/downloads/v3", "a.bin", "GET /downloads/v3/a.bin "},
        {"/downloads/v3", "/a.bin", "GET /downloads/v3/a.bin "},
        {"", "a.bin", "GET /a.bin "},
        {"", "/a.bin", "GET /a.bin "},
    };
    serve("a.bin", "A");
    qm_test::write_file(srv.file("a.bin"), "A");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " + " + c.name);
        FaultServer server;
        ASSERT_TRUE(server.start(srv.path(), "ok"));
        pelu_file_updater u;
        setup(u, server.port());
        // A name that begins with '/' is no name update_files() installs (it
        // is a second spelling of the name without it), but a download of it
        // still asks for one URL path.
        EXPECT_EQ(u.download_file("127.0.0.1", c.root, c.name), 1);
        EXPECT_EQ(server.requests().find(c.request), 0u) << server.requests();
    }
}

TEST_F(Updater, SetupFailuresStopBeforeAnyDownload)
{
    // An ordinary file cannot serve as a folder, so paths below it fail for any user, even one
    // whom file permissions do not stop.
    std::string plain_file = cfg.file("plain");
    qm_test::write_file(plain_file, "x");
    RecordList records;
    records.add(std::string(64, 'a'), 1, "a");
    struct {
        const char* temp;
        const char* dest;
        pelu_update_result result;
        const char* message;
    } cases[] = {
        {nullptr, "d", PELU_UPDATE_NO_TEMP_FILE, "No temporary download filename set."},
        {"plain/t", "d", PELU_UPDATE_UNWRITEABLE, "Temporary file unwriteable."},
        {"t", nullptr, PELU_UPDATE_NO_DESTINATION, "No destination path set to store downloaded files."},
        {"t", "plain/d", PELU_UPDATE_UNWRITEABLE, "Download base path appears to be unwriteable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Messages m;
        pelu_file_updater u;
        u.message_callback = keep_message;
        u.user_data = &m;
        // A null entry means that the setter is not called, which leaves the engine in its initial
        // state for that setting.
        if (c.temp)
            u.set_temporary_file(cfg.file(c.temp).c_str());
        if (c.dest)
            u.set_destination_path(cfg.file(c.dest).c_str());
        EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), c.result);
        // Comparing the whole list shows that the first problem ends the run with a single
        // message.
        EXPECT_EQ(m.lines, std::vector<std::string>{c.message});
        EXPECT_EQ(u.files_to_update, 0);
    }
}

// An empty list, or none at all (NULL), is nothing to do.
TEST_F(Updater, EmptyListWritesNothing)
{
    RecordList records;
    for (vorn_pointer_vector* list : {records.list(), (vorn_pointer_vector*)nullptr}) {
        SCOPED_TRACE(list ? "empty list" : "NULL list");
        messages.lines.clear();
        pelu_file_updater u;
        setup(u, 1);
        EXPECT_EQ(u.update_files("127.0.0.1", root_path, list), PELU_UPDATE_OK);
        EXPECT_EQ(u.files_to_update, 0);
        EXPECT_EQ(u.file_failures + u.download_failures, 0);
        EXPECT_EQ(messages.all(), "");
        EXPECT_FALSE(qm_test::file_exists(manifest));
    }
}

// With standard input closed the temporary file may get descriptor 0: it is
// made all the same, and so is each download into it.
TEST_F(Updater, TemporaryFileOnDescriptorZero)
{
    std::string a = make_body(2000, 11);
    RecordList records;
    records.add(serve("client-1", a), (int)a.size(), "client-1");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
        close(0);
        Messages m;
        pelu_file_updater u;
        u.server_port = nginx.port();
        u.message_callback = keep_message;
        u.user_data = &m;
        u.set_destination_path(exe.c_str());
        u.load_manifest_file(manifest.c_str());
        text = "set " + std::to_string(u.set_temporary_file(temp.c_str()));
        int result = u.update_files("127.0.0.1", root_path, records.list());
        text += " result " + std::to_string(result) + " updated " + std::to_string(u.files_updated) + "\n"
            + m.all();
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "set 1 result 0 updated 1\n");
    EXPECT_EQ(qm_test::read_file(exe + "/client-1"), a);
}

TEST_F(Updater, DirtyManifestIsSavedWhenTenSecondsHavePassed)
{
    // A manifest of 128 files is saved once per 4 installed files, so the
    // two files below leave it dirty.
    for (int i = 0; i < 128; i++)
        install("f" + std::to_string(i), "x");
    RecordList records;
    records.add(serve("a", "first"), 5, "a");
    records.add(serve("b", "second"), 6, "b");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    pelu_file_updater u;
    setup(u, nginx.port());
    u.verbose = 1;
    // The clock is moved back instead of waiting: during the second file the
    // manifest (dirty since the first) is older than ten seconds.
    static pelu_file_updater* engine;
    static bool moved;
    engine = &u;
    moved = false;
    u.file_progress_callback = [](void*, int, int) {
        if (engine->manifest_dirty && !moved) {
            engine->last_save = time(NULL) - 11;
            moved = true;
        }
    };
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_EQ(messages.count("Saving file manifest."), 1) << messages.all();
    EXPECT_EQ(messages.count("Saving file manifest due to completion."), 1);
    expect_sound({{"a", {records[0]->hash}}, {"b", {records[1]->hash}}});
}

TEST_F(Updater, ManyEntriesAreCountedAloud)
{
    for (int n : {100, 101}) {
        SCOPED_TRACE(n);
        // Without this the second pass would add its 101 lines to the 100 of the first, and names
        // would appear twice.
        manifest_lines.clear();
        for (int i = 0; i < n; i++)
            install("f" + std::to_string(i), "x");
        Messages m;
        pelu_file_updater u;
        u.message_callback = keep_message;
        u.user_data = &m;
        u.set_destination_path(exe.c_str());
        EXPECT_EQ(u.load_manifest_file(manifest.c_str()), 1);
        EXPECT_EQ(u.entries_kept, n);
        EXPECT_EQ(m.has("Checking 101 files for updates..."), n == 101);
    }
}

// The three records stand for a file that is current, one that differs and one that is missing;
// the answers are asked first without a filter and then with one.
TEST_F(Updater, NeedsUpdateAsksTheFilterOnlyForDifferingFiles)
{
    install("same", "content");
    RecordList records;
    records.add(sha256_of("content", scratch), 7, "same");
    records.add(sha256_of("other", scratch), 5, "same");
    records.add(sha256_of("new", scratch), 3, "missing");
    pelu_file_updater u;
    u.set_destination_path(exe.c_str());
    u.load_manifest_file(manifest.c_str());
    // The file's contents do not matter, only the manifest.
    qm_test::write_file(exe + "/same", "CONTENT");
    EXPECT_EQ(u.needs_update(records[0]), 0);
    EXPECT_EQ(u.needs_update(records[1]), 1);
    EXPECT_EQ(u.needs_update(records[2]), 1);
    // A filter that returns 0 turns down an update the engine would otherwise ask for, for the
    // differing file as well as for the missing one.
    u.update_filter_callback = [](const char*, pelu_manifest_entry*) { return 0; };
    EXPECT_EQ(u.needs_update(records[1]), 0);
    EXPECT_EQ(u.needs_update(records[2]), 0);
}

// A manifest with a bad line still answers for what it read before it, but
// only for files that are really there.
TEST_F(Updater, BrokenManifestVouchesOnlyForFilesOnDisk)
{
    install("present", "here");
    install("gone", "was here");
    ASSERT_EQ(unlink((exe + "/gone").c_str()), 0);
    // The bad line goes after both good ones, so the two entries have been read by the time the
    // parser meets it.
    qm_test::write_file(manifest, qm_test::read_file(manifest) + "not a manifest line\n");
    RecordList records;
    records.add(sha256_of("here", scratch), 4, "present");
    records.add(sha256_of("was here", scratch), 8, "gone");
    pelu_file_updater u;
    u.set_destination_path(exe.c_str());
    // The result is 0 for a manifest with a bad line, against 1 for a good one, but the entries
    // read so far stay usable.
    EXPECT_EQ(u.load_manifest_file(manifest.c_str()), 0);
    // Of the two entries read, the one whose file was deleted is dropped; that is why
    // needs_update() asks for it again below although its digest matches.
    EXPECT_EQ(u.entries_kept, 1);
    EXPECT_EQ(u.needs_update(records[0]), 0);
    EXPECT_EQ(u.needs_update(records[1]), 1);
}

TEST_F(Updater, FailedSaveEndsTheRunAndSaysSoOnce)
{
    pelu_file_updater u;
    u.message_callback = keep_message;
    u.user_data = &messages;
    u.bail_out();
    u.bail_out();
    EXPECT_EQ(u.save_failed, 1);
    EXPECT_EQ(messages.all(), "Error - unable to save manifest file.  Bailing out.\n");
}

// A directory stands where the manifest should be: the file is installed
// (verified, and listed nowhere), the save fails, the run ends as failed,
// and nothing of the directory or a half-written manifest is left changed.
TEST_F(Updater, DirectoryWhereTheManifestShouldBe)
{
    ASSERT_EQ(mkdir(manifest.c_str(), 0700), 0);
    qm_test::write_file(manifest + "/keep", "k");
    std::string a = make_body(3000, 6);
    RecordList records;
    records.add(serve("client-1", a), (int)a.size(), "client-1");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    pelu_file_updater u;
    setup(u, nginx.port());
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_SAVE_FAILED);
    EXPECT_EQ(messages.all(), "Error - unable to save manifest file.  Bailing out.\n");
    EXPECT_EQ(qm_test::read_file(exe + "/client-1"), a);
    EXPECT_EQ(qm_test::read_file(manifest + "/keep"), "k");
    EXPECT_FALSE(qm_test::file_exists(manifest + ".tmp"));
    EXPECT_FALSE(qm_test::file_exists(temp));
}

// A manifest too large to be saved after every file: 96 listed files, each
// replaced by a new version. Whenever a download starts, every file the
// manifest on disk lists holds the bytes it is listed with, and the run
// saves the manifest far fewer times than it installs files.
TEST_F(Updater, LargeManifestStaysTrueWithFewerSavesThanFiles)
{
    const int n = 96;
    static std::vector<std::string> olds, news, old_hashes, new_hashes;
    olds.clear();
    news.clear();
    old_hashes.clear();
    new_hashes.clear();
    RecordList records;
    for (int i = 0; i < n; i++) {
        std::string name = "f" + std::to_string(i);
        olds.push_back("old " + name);
        news.push_back("new version of " + name);
        install(name, olds.back());
        old_hashes.push_back(sha256_of(olds.back(), scratch));
        new_hashes.push_back(serve(name, news.back()));
        records.add(new_hashes.back(), (int)news.back().size(), name);
    }
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    pelu_file_updater u;
    setup(u, nginx.port());
    u.verbose = 1;
    static std::string folder, manifest_file;
    static int checks, untrue;
    folder = exe;
    manifest_file = manifest;
    checks = untrue = 0;
    u.file_progress_callback = [](void*, int received, int) {
        if (received != 0)
            return;
        checks++;
        pelu_file_manifest m;
        if (m.load(manifest_file.c_str()) < 0)
            untrue++;
        for (pelu_manifest_entry* e = m.entries; e; e = e->next) {
            int i = atoi(e->name + 1);
            std::string bytes = qm_test::read_file(folder + "/" + e->name);
            std::string hash = bytes == olds[i] ? old_hashes[i] : bytes == news[i] ? new_hashes[i] : "";
            if (hash != e->hash || (int)bytes.size() != e->size)
                untrue++;
        }
    };
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_EQ(u.files_updated, n) << messages.all();
    EXPECT_EQ(checks, n);
    EXPECT_EQ(untrue, 0);
    int saves
        = messages.count("Saving file manifest.") + messages.count("Saving file manifest due to completion.");
    EXPECT_GT(saves, 0);
    EXPECT_LE(saves, n * 2 / 3) << messages.all();
    for (int i = 0; i < n; i++)
        EXPECT_EQ(manifest_hash("f" + std::to_string(i)), new_hashes[i]);
}

// The server's body has the digest the list gives but is shorter than the
// listed size: installed, it would be recorded with the listed size and
// passed over by every boot. It is a failed download instead.
TEST_F(Updater, BodyOfAnotherSizeThanListedIsAFailedDownload)
{
    for (int missing : {100, 1}) {
        SCOPED_TRACE(missing);
        manifest_lines.clear();
        messages.lines.clear();
        install("client-1", "old client");
        std::string old_hash = sha256_of("old client", scratch);
        std::string a = make_body(16654, 11);
        RecordList records;
        records.add(serve("client-1", a), 16654 + missing, "client-1");
        NginxServer nginx;
        ASSERT_TRUE(nginx.start(srv.path()));
        pelu_file_updater u;
        setup(u, nginx.port());
        EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
        EXPECT_EQ(u.download_failures, 1);
        EXPECT_EQ(u.files_updated, 0);
        EXPECT_EQ(messages.all(),
            "Unable to update file 'client-1' - the server sent 16654 bytes, the list gives "
                + std::to_string(16654 + missing)
                + ".\nUnable to update file 'client-1' - download failed.\n");
        EXPECT_TRUE(qm_test::read_file(exe + "/client-1") == "old client");
        EXPECT_EQ(manifest_hash("client-1"), old_hash);
        EXPECT_FALSE(qm_test::file_exists(temp));
        expect_sound({{"client-1", {old_hash}}});
    }
}

// A list made before the server's file changed: the failure names both
// digests, so a stale list shows as one. A failure of the next download
// (a 404) and a good file say nothing of digests.
TEST_F(Updater, DigestMismatchNamesTheDigestGotAndTheOneListed)
{
    install("client-1", "old client");
    std::string old_hash = sha256_of("old client", scratch);
    std::string listed = make_body(7000, 5), served = make_body(7000, 6), good = make_body(300, 7);
    serve("client-1", served);
    RecordList records;
    records.add(sha256_of(listed, scratch), 7000, "client-1");
    records.add(sha256_of(good, scratch), 300, "missing.bin");
    records.add(serve("good.bin", good), 300, "good.bin");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    pelu_file_updater u;
    setup(u, nginx.port());
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, records.list()), PELU_UPDATE_OK);
    EXPECT_EQ(u.download_failures, 2);
    EXPECT_EQ(u.files_updated, 1);
    EXPECT_EQ(messages.all(),
        "Unable to update file 'client-1' - its SHA256 digest is " + sha256_of(served, scratch)
            + ", the list gives " + sha256_of(listed, scratch)
            + ".\nUnable to update file 'client-1' - download failed.\n"
              "Unable to update file 'missing.bin' - download failed.\n");
    EXPECT_TRUE(qm_test::read_file(exe + "/client-1") == "old client");
    EXPECT_EQ(manifest_hash("client-1"), old_hash);
    expect_sound({{"client-1", {old_hash}}, {"good.bin", {records[2]->hash}}});
}

// The temporary file lives on another file system: rename cannot move it,
// so the old file stays and the failure is counted.
TEST_F(Updater, TemporaryFileOnAnotherFileSystem)
{
    install("client-1", "old client");
    std::string old_hash = sha256_of("old client", scratch);
    std::string a = make_body(3000, 7);
    RecordList records;
    records.add(serve("client-1", a), (int)a.size(), "client-1");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    std::string other = cfg.file("other-fs");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
        if (!qm_test::enter_private_mount_namespace() || !qm_test::mount_tmpfs(other, 1024))
            return 77;
        Messages m;
        pelu_file_updater u;
        u.server_port = nginx.port();
        u.message_callback = keep_message;
        u.user_data = &m;
        u.set_destination_path(exe.c_str());
        std::string t = other + "/download.tmp";
        u.set_temporary_file(t.c_str());
        u.load_manifest_file(manifest.c_str());
        int result = u.update_files("127.0.0.1", root_path, records.list());
        text = m.all() + "result " + std::to_string(result) + " failures " + std::to_string(u.file_failures)
            + " temp " + (qm_test::file_exists(t) ? "left" : "gone") + "\n";
        return 0;
    });
    if (r.status == 77)
        QM_SKIP_MISSING("no private mount namespace here");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text,
        "Unable to update file 'client-1' - cannot write new version.\nresult 0 failures 1 temp gone\n");
    EXPECT_EQ(qm_test::read_file(exe + "/client-1"), "old client");
    expect_sound({{"client-1", {old_hash}}});
    EXPECT_EQ(manifest_hash("client-1"), old_hash);
}

// The client's folder is a small tmpfs. The first file fits, the second
// does not: the first is installed, the second's partial download goes, the
// manifest records the first. Then the disk is filled to the last byte once
// the new a.bin has arrived: the save that must come before it replaces the
// listed one fails, the run ends as failed (the process goes on), the old
// a.bin stays and the old manifest, still whole, lists it.
TEST_F(Updater, FullDiskLeavesWholeFilesAndAWholeManifest)
{
    std::string a = make_body(300 * 1024, 8), b = make_body(700 * 1024, 9);
    RecordList records;
    records.add(serve("a.bin", a), (int)a.size(), "a.bin");
    records.add(serve("b.bin", b), (int)b.size(), "b.bin");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    std::string ha = records[0]->hash, hb = records[1]->hash;
    std::string old_a = make_body(100 * 1024, 10);
    std::string h_old_a = sha256_of(old_a, scratch);
    std::string manifest_copy = scratch.file("manifest-after");

    qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
        if (!qm_test::enter_private_mount_namespace() || !qm_test::mount_tmpfs(exe, 800))
            return 77;
        install("a.bin", old_a);
        std::string report;
        // First run: a fits (over its old version), b does not.
        {
            Messages m;
            pelu_file_updater u;
            u.server_port = nginx.port();
            u.message_callback = keep_message;
            u.user_data = &m;
            u.set_destination_path(exe.c_str());
            u.set_temporary_file(temp.c_str());
            u.load_manifest_file(manifest.c_str());
            int result = u.update_files("127.0.0.1", root_path, records.list());
            report += m.all() + "result " + std::to_string(result) + " updated "
                + std::to_string(u.files_updated) + " failed " + std::to_string(u.download_failures) + "\n";
            report += std::string("a ") + (qm_test::sha256_of_file(exe + "/a.bin") == ha ? "new" : "other")
                + "\n";
            report
                += std::string("b ") + (qm_test::file_exists(exe + "/b.bin") ? "present" : "absent") + "\n";
            report += std::string("temp ") + (qm_test::file_exists(temp) ? "left" : "gone") + "\n";
        }
        // Second run: a is old again; the disk is filled once the new a has
        // arrived, before anything is saved or renamed.
        qm_test::write_file(exe + "/a.bin", old_a);
        manifest_lines.clear();
        install("a.bin", old_a);
        {
            // What is free once the new a.bin has arrived: nothing.
            struct statvfs fs;
            if (statvfs(exe.c_str(), &fs) != 0)
                return 2;
            long long spare = (long long)fs.f_bavail * (long long)fs.f_bsize - 300 * 1024;
            if (spare < 0)
                return 3;
            qm_test::run("dd if=/dev/zero of=" + shell_quote(exe + "/filler")
                + " bs=4096 count=" + std::to_string(spare / 4096) + " 2>/dev/null");
            Messages m;
            pelu_file_updater u;
            u.server_port = nginx.port();
            u.message_callback = keep_message;
            u.user_data = &m;
            u.set_destination_path(exe.c_str());
            u.set_temporary_file(temp.c_str());
            u.load_manifest_file(manifest.c_str());
            RecordList only_a;
            only_a.add(ha, (int)(300 * 1024), "a.bin");
            int result = u.update_files("127.0.0.1", root_path, only_a.list());
            report += m.all() + "second run result " + std::to_string(result) + "\n";
        }
        report += std::string("manifest ")
            + (qm_test::file_exists(manifest + ".tmp") ? "pending left" : "whole") + "\n";
        qm_test::write_file(manifest_copy, qm_test::read_file(manifest));
        report += std::string("a ") + (qm_test::sha256_of_file(exe + "/a.bin") == ha ? "new" : "old") + "\n";
        text = report;
        return 0;
    });
    if (r.status == 77)
        QM_SKIP_MISSING("no private mount namespace here");
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text,
        "Unable to update file 'b.bin' - download failed.\n"
        "result 0 updated 1 failed 1\n"
        "a new\n"
        "b absent\n"
        "temp gone\n"
        "Error - unable to save manifest file.  Bailing out.\n"
        "Unable to update file 'a.bin' - the manifest could not be saved.\n"
        "second run result 6\n"
        "manifest whole\n"
        "a old\n");
    // The manifest left by the failed save is the old one, whole.
    pelu_file_manifest m;
    EXPECT_EQ(m.load(manifest_copy.c_str()), 1);
    ASSERT_NE(m.entries, nullptr);
    EXPECT_STREQ(m.entries->hash, h_old_a.c_str());
}

// A home of 64 entries, two images and 62 data files; the server has new
// bytes for both images. The run is killed while the second image arrives
// (after several reads of it): the manifest on disk lists both images as
// they are, so the next start, offline too, has an image to boot. The next
// engine set up removes what the killed run had staged.
TEST_F(Updater, KillDuringTheSecondImageOfASixtyFourEntryHomeLeavesBothImagesListed)
{
    for (int i = 0; i < 62; i++)
        install("data/d" + std::to_string(i), "data " + std::to_string(i));
    install("client_1.00", make_body(5000, 1));
    install("client_1.01", make_body(5000, 2));
    RecordList records;
    std::string new_1 = make_body(200 * 1024, 3), new_0 = make_body(200 * 1024, 4);
    records.add(serve("client_1.01", new_1), (int)new_1.size(), "client_1.01");
    records.add(serve("client_1.00", new_0), (int)new_0.size(), "client_1.00");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    qm_test::ChildResult r = qm_test::run_in_child([&](std::string&) {
        pelu_file_updater u;
        setup(u, nginx.port());
        static int starts;
        starts = 0;
        u.file_progress_callback = [](void*, int received, int expected) {
            if (received == 0)
                starts++;
            if (starts == 2 && received > 64 * 1024 && received < expected)
                _exit(9);
        };
        u.update_files("127.0.0.1", root_path, records.list());
        return 0;
    });
    ASSERT_EQ(r.status, 9) << "the run was not stopped during the second image";
    std::vector<std::string> untrue;
    std::set<std::string> listed = truly_listed(manifest, exe, &untrue);
    EXPECT_EQ(untrue, std::vector<std::string>{});
    EXPECT_EQ(listed.count("client_1.01"), 1u);
    EXPECT_EQ(listed.count("client_1.00"), 1u);
    EXPECT_EQ(listed.size(), 64u);

    pelu_file_updater next;
    setup(next, nginx.port());
    EXPECT_FALSE(qm_test::file_exists(temp + ".staged"));
    EXPECT_FALSE(qm_test::file_exists(manifest + ".new"));
}

// A home of 320 entries, ten images (16 KiB) and 310 empty data files, on a
// disk with little room; the list gives the ten images new bytes (32 KiB).
// At every amount of free space from 140 to 260 KiB: every image is there in
// one of its versions and listed as it is, every listed file is as listed,
// and nothing staged is left.
TEST_F(Updater, NearlyFullDiskNeverLeavesTheImagesOfAThreeHundredTwentyEntryHomeUnlisted)
{
    std::string pristine = scratch.file("pristine");
    RecordList records;
    std::vector<std::string> olds, news;
    for (int i = 0; i < 10; i++) {
        std::string name = "client_1.0" + std::to_string(i);
        olds.push_back(make_body(16 * 1024, 20 + i));
        news.push_back(make_body(32 * 1024, 40 + i));
        records.add(serve(name, news.back()), (int)news.back().size(), name);
    }
    for (int i = 0; i < 310; i++)
        install("data/d" + std::to_string(i), "");
    for (int i = 0; i < 10; i++)
        install("client_1.0" + std::to_string(i), olds[i]);
    ASSERT_EQ(qm_test::run("cp -a " + shell_quote(exe) + " " + shell_quote(pristine)), 0);
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));
    qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
        if (!qm_test::enter_private_mount_namespace() || !qm_test::mount_tmpfs(exe, 2048))
            return 77;
        for (int free_kib = 140; free_kib <= 260; free_kib += 4) {
            std::string at = "with " + std::to_string(free_kib) + " KiB free: ";
            qm_test::run("rm -rf " + shell_quote(exe) + "/* && cp -a " + shell_quote(pristine) + "/. "
                + shell_quote(exe));
            struct statvfs fs;
            if (statvfs(exe.c_str(), &fs) != 0)
                return 2;
            long long spare = (long long)fs.f_bavail * (long long)fs.f_bsize - free_kib * 1024LL;
            if (spare < 0)
                return 3;
            qm_test::run("dd if=/dev/zero of=" + shell_quote(exe + "/filler")
                + " bs=4096 count=" + std::to_string(spare / 4096) + " 2>/dev/null");
            Messages m;
            pelu_file_updater u;
            u.server_port = nginx.port();
            u.download_timeout_ms = 1000;
            u.message_callback = keep_message;
            u.user_data = &m;
            u.set_destination_path(exe.c_str());
            u.set_temporary_file(temp.c_str());
            u.set_lock_file(lock.c_str());
            u.load_manifest_file(manifest.c_str());
            u.update_files("127.0.0.1", root_path, records.list());
            std::vector<std::string> untrue;
            std::set<std::string> listed = truly_listed(manifest, exe, &untrue);
            for (const std::string& name : untrue)
                text += at + name + " is not as listed\n";
            for (int i = 0; i < 10; i++) {
                std::string name = "client_1.0" + std::to_string(i);
                std::string bytes = qm_test::read_file(exe + "/" + name);
                if (bytes != olds[i] && bytes != news[i])
                    text += at + name + " is neither version\n";
                else if (!listed.count(name))
                    text += at + name + " is not listed\n";
            }
            if (qm_test::file_exists(temp + ".staged") || qm_test::file_exists(manifest + ".new"))
                text += at + "staged files or a step's manifest left\n";
        }
        return 0;
    });
    if (r.status == 77)
        QM_SKIP_MISSING("no private mount namespace here");
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "");
}

TEST_F(Updater, ThousandFilesFromAFetchedList)
{
    const int n = 1000;
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
        // The names spread over ten folders and contain a space, such as "dir3/file 13", so the
        // list, the requests and the manifest all have to carry a space correctly.
        names.push_back("dir" + std::to_string(i % 10) + "/file " + std::to_string(i));
        std::string p = files + "/" + names.back();
        qm_test::run("mkdir -p \"$(dirname " + shell_quote(p) + ")\"");
        qm_test::write_file(p, "content of " + std::to_string(i));
    }
    ASSERT_TRUE(qm_test::make_file_list(files, names, srv.file("list.gz")));
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(srv.path()));

    http_fetch_remote_manifest_data list;
    // The fetch returns the number of records it read, so a list that lost some would be noticed
    // before the update starts.
    ASSERT_EQ(list.fetch("127.0.0.1", nginx.port(), 0, "/list.gz"), n);
    pelu_file_updater u;
    setup(u, nginx.port());
    vorn_pointer_vector todo;
    todo.init();
    for (pelu_manifest_entry* e = list.records; e; e = e->next)
        if (u.needs_update(e))
            todo.push_back(e);
    EXPECT_EQ(todo.count, n);
    EXPECT_EQ(u.update_files("127.0.0.1", root_path, &todo), PELU_UPDATE_OK);
    todo.dispose();
    EXPECT_EQ(u.files_updated, n);
    EXPECT_EQ(u.download_failures + u.file_failures, 0) << messages.all();

    Messages m;
    pelu_file_updater again;
    again.message_callback = keep_message;
    again.user_data = &m;
    again.set_destination_path(exe.c_str());
    EXPECT_EQ(again.load_manifest_file(manifest.c_str()), 1);
    EXPECT_EQ(again.entries_kept, n);
    EXPECT_TRUE(m.has("Checking 1000 files for updates..."));
    int differ = 0;
    // Each answer is 0 or 1, so the sum is the number of files that the second engine would still
    // fetch.
    for (pelu_manifest_entry* e = list.records; e; e = e->next)
        differ += again.needs_update(e);
    EXPECT_EQ(differ, 0);
    // One allowed version per name: there was no older file to fall back to, so what is on disk
    // has to match the list.
    std::map<std::string, std::vector<std::string>> allowed;
    for (pelu_manifest_entry* e = list.records; e; e = e->next)
        allowed[e->name] = {e->hash};
    expect_sound(allowed);
}

} // namespace
