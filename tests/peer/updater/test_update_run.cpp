// The engine's complete update run against nginx on loopback, and the
// exclude list it honours.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pelu_file_updater.h"
#include "qm_servers.h"
#include "qm_test.h"

namespace {

using qm_test::file_exists;
using qm_test::read_file;
using qm_test::write_file;

// Stands in for the engine's message sink: a test passes a Messages object as user_data and
// collect as the callback, then looks at the lines in the order they arrived.
struct Messages {
    std::vector<std::string> lines;
    // Static, so it fits a plain function pointer; the object comes back through user. A null text
    // is stored as an empty line, because building a std::string from null is undefined.
    static void collect(void* user, const char* text)
    {
        ((Messages*)user)->lines.push_back(text ? text : "");
    }
    // Compares whole lines, so a message with extra text before or after does not count.
    bool has(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l == text)
                return true;
        return false;
    }
    // Ends each line with a newline and gives an empty string when nothing arrived. Tests use it
    // both for exact comparison and as failure output.
    std::string all() const
    {
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }
};

TEST(ExcludeList, ReadingRules)
{
    qm_test::TempDir dir;
    pelu_file_updater engine;
    std::string path = dir.file("exclude.txt");
    // Five lines, two entries: the two comments, one of them indented, and the empty line do not
    // count.
    ASSERT_TRUE(
        write_file(path, "# a comment\n\n   \t  keep me.txt\n  # indented comment\nname with blank \n"));
    EXPECT_EQ(engine.read_exclude_file(path.c_str()), 2);

    pelu_manifest_entry probe;
    probe.clear();
    // Leading blanks are dropped from an entry but trailing ones belong to the name. So "name with
    // blank " matches while the same name without its last blank does not, and "keep me.txt"
    // matches without its indentation.
    const char* names[]
        = {"keep me.txt", "name with blank ", "name with blank", "   \t  keep me.txt", "other"};
    const int excluded[] = {1, 1, 0, 0, 0};
    for (int i = 0; i < 5; i++) {
        probe.name = (char*)names[i];
        EXPECT_EQ(engine.is_excluded(&probe), excluded[i]) << names[i];
    }

    // Reading again replaces the list.
    std::string second = dir.file("second.txt");
    // The CRLF ending must not become part of the name, or the lookup of "other" below would fail.
    ASSERT_TRUE(write_file(second, "other\r\n"));
    EXPECT_EQ(engine.read_exclude_file(second.c_str()), 1);
    probe.name = (char*)"keep me.txt";
    EXPECT_EQ(engine.is_excluded(&probe), 0);
    probe.name = (char*)"other";
    EXPECT_EQ(engine.is_excluded(&probe), 1);

    // A missing file empties the list; the loader reports 0 and says nothing.
    Messages m;
    engine.user_data = &m;
    engine.message_callback = Messages::collect;
    // Verbose is switched on before the missing file is tried, so the silence checked below is not
    // just the quiet default. The load of second.txt at the end proves that the callback does
    // deliver.
    engine.verbose = 1;
    EXPECT_EQ(engine.read_exclude_file(dir.file("missing").c_str()), -1);
    // The probe still carries "other", which was excluded a moment ago, so a 0 here shows that the
    // failed read emptied the list.
    EXPECT_EQ(engine.is_excluded(&probe), 0);
    EXPECT_EQ(engine.load_exclude_manifest_file(dir.file("missing").c_str()), 0);
    EXPECT_TRUE(m.lines.empty());
    EXPECT_EQ(engine.load_exclude_manifest_file(second.c_str()), 1);
    EXPECT_EQ(m.all(), "Loaded 1 entries from current exclude manifest file '" + second + "'.\n");
    // The names were string literals that the probe does not own, so the pointer is cleared before
    // the probe is destroyed.
    probe.name = nullptr;
}

// A server folder with three files and their list, nginx serving it, and an
// engine set up for an empty destination.
class UpdateRun : public testing::Test {
protected:
    // Declared before nginx and therefore destroyed after it, so the folder outlives the server
    // object that serves from it.
    qm_test::TempDir dir;
    qm_test::NginxServer nginx;
    std::string served, dest;
    Messages messages;

    void SetUp() override
    {
        served = dir.file("www/dl");
        dest = dir.file("dest");
        ASSERT_EQ(qm_test::run("mkdir -p '" + served + "' '" + dest + "'"), 0);
        ASSERT_TRUE(write_file(served + "/a.bin", std::string(70000, 'a')));
        ASSERT_TRUE(write_file(served + "/b.bin", "bee\n"));
        ASSERT_TRUE(write_file(served + "/c.bin", std::string(3000, 'c')));
        // The list describes the files as they are now, so it is made after all three are written.
        // A test that changes a served file has to make it again.
        ASSERT_TRUE(qm_test::make_file_list(served, {"a.bin", "b.bin", "c.bin"}, served + "/list.gz"));
        ASSERT_TRUE(nginx.start(dir.file("www")));
    }

    // Points an engine at the running server and the destination. It needs nginx.port(), so it
    // belongs after SetUp. Engines prepared in one test share the same messages, which is why
    // tests clear them between runs.
    void prepare(pelu_file_updater& engine, bool load = true)
    {
        engine.server_port = nginx.port();
        engine.use_ssl = 0;
        engine.user_data = &messages;
        engine.message_callback = Messages::collect;
        ASSERT_EQ(engine.set_destination_path(dest.c_str()), 1);
        ASSERT_EQ(engine.set_temporary_file((dest + "/download.tmp").c_str()), 1);
        // On a first run this file does not exist yet. The call is still needed, because it gives
        // the engine its manifest name; without one the update stops with
        // PELU_UPDATE_NO_MANIFEST_FILE.
        if (load)
            engine.load_manifest_file((dest + "/update_manifest.lst").c_str());
    }
};

TEST_F(UpdateRun, FetchesWhatDiffersAndSkipsExcluded)
{
    ASSERT_TRUE(write_file(dir.file("exclude.txt"), "b.bin\n"));
    ASSERT_TRUE(write_file(dest + "/b.bin", "old local bee\n")); // excluded: must stay as it is
    pelu_file_updater engine;
    prepare(engine);
    ASSERT_EQ(engine.load_exclude_manifest_file(dir.file("exclude.txt").c_str()), 1);

    EXPECT_EQ(engine.update_from_remote("127.0.0.1", "/dl", "list.gz"), PELU_UPDATE_OK) << messages.all();
    // The list's three records split into one skipped file, b.bin, and two to update, a.bin and
    // c.bin.
    EXPECT_EQ(engine.records_fetched, 3);
    EXPECT_EQ(engine.files_skipped, 1);
    EXPECT_EQ(engine.files_to_update, 2);
    // Sent even though the engine is not verbose.
    EXPECT_TRUE(messages.has("Skipping file 'b.bin'.")) << messages.all();
    EXPECT_TRUE(messages.has("2 files to update.")) << messages.all();

    EXPECT_EQ(read_file(dest + "/a.bin"), read_file(served + "/a.bin"));
    EXPECT_EQ(read_file(dest + "/c.bin"), read_file(served + "/c.bin"));
    EXPECT_EQ(read_file(dest + "/b.bin"), "old local bee\n");
    std::string manifest = read_file(dest + "/update_manifest.lst");
    // The blank before and the newline after pin the name as the last field of its line. The check
    // for b.bin below has no such anchors, so it rejects the name anywhere in the manifest.
    EXPECT_NE(manifest.find(" a.bin\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(" c.bin\n"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("b.bin"), std::string::npos) << manifest;
    EXPECT_NE(nginx.access_log().find("GET /dl/list.gz"), std::string::npos) << nginx.access_log();
}

TEST_F(UpdateRun, UpToDateRunTouchesNothing)
{
    {
        // The first engine lives in its own block. The second one starts without its memory and
        // can learn what is installed only from the destination folder.
        pelu_file_updater first;
        prepare(first);
        ASSERT_EQ(first.update_from_remote("127.0.0.1", "/dl", "list.gz"), PELU_UPDATE_OK) << messages.all();
        EXPECT_TRUE(messages.has("3 files to update.")) << messages.all();
    }
    struct stat before;
    ASSERT_EQ(stat((dest + "/update_manifest.lst").c_str(), &before), 0);
    messages.lines.clear();

    pelu_file_updater engine;
    prepare(engine);
    engine.verbose = 1;
    EXPECT_EQ(engine.update_from_remote("127.0.0.1", "/dl", "list.gz"), PELU_UPDATE_OK);
    EXPECT_EQ(engine.files_to_update, 0);
    EXPECT_TRUE(messages.has("Retrieved 3 records from remote server.")) << messages.all();
    EXPECT_TRUE(messages.has("Everything appears to be up to date already.")) << messages.all();
    struct stat after;
    ASSERT_EQ(stat((dest + "/update_manifest.lst").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino); // not replaced
    // A rewrite in place would keep the inode, so the modification time is compared as well.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(UpdateRun, OneChangedFile)
{
    {
        pelu_file_updater first;
        prepare(first);
        ASSERT_EQ(first.update_from_remote("127.0.0.1", "/dl", "list.gz"), PELU_UPDATE_OK);
    }
    ASSERT_TRUE(write_file(served + "/b.bin", "a new bee\n"));
    // Without a new list the server would still describe the old b.bin, and the engine would have
    // no reason to fetch it.
    ASSERT_TRUE(qm_test::make_file_list(served, {"a.bin", "b.bin", "c.bin"}, served + "/list.gz"));
    messages.lines.clear();
    pelu_file_updater engine;
    prepare(engine);
    EXPECT_EQ(engine.update_from_remote("127.0.0.1", "/dl", "list.gz"), PELU_UPDATE_OK);
    // A single file has its own wording; other counts read like "2 files to update."
    EXPECT_TRUE(messages.has("One file to update.")) << messages.all();
    EXPECT_EQ(read_file(dest + "/b.bin"), "a new bee\n");
}

TEST_F(UpdateRun, MissingSettingsAreCheckedInOrderBeforeAnyFetch)
{
    // Each row leaves out one or more settings and names the one that must be reported: manifest
    // first, then temporary file, then destination. With all three missing, for instance, the
    // manifest is the one reported.
    const struct Case {
        bool manifest, temporary, destination;
        pelu_update_result result;
        const char* message;
    } cases[] = {
        {false, false, false, PELU_UPDATE_NO_MANIFEST_FILE, "No manifest filename set."},
        {false, true, true, PELU_UPDATE_NO_MANIFEST_FILE, "No manifest filename set."},
        {true, false, false, PELU_UPDATE_NO_TEMP_FILE, "No temporary download filename set."},
        {true, false, true, PELU_UPDATE_NO_TEMP_FILE, "No temporary download filename set."},
        {true, true, false, PELU_UPDATE_NO_DESTINATION, "No destination path set to store downloaded files."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SCOPED_TRACE(testing::Message() << "manifest " << c.manifest << ", temporary " << c.temporary
                                        << ", destination " << c.destination);
        messages.lines.clear();
        pelu_file_updater engine;
        engine.user_data = &messages;
        engine.message_callback = Messages::collect;
        engine.server_port = nginx.port();
        if (c.manifest)
            engine.load_manifest_file((dest + "/update_manifest.lst").c_str());
        if (c.temporary) {
            ASSERT_EQ(engine.set_temporary_file((dest + "/download.tmp").c_str()), 1);
        }
        if (c.destination) {
            ASSERT_EQ(engine.set_destination_path(dest.c_str()), 1);
        }
        // Cleared a second time because the setup calls above may send messages of their own, and
        // the comparison below takes the whole text.
        messages.lines.clear();
        EXPECT_EQ(engine.update_from_remote("127.0.0.1", "/dl", "list.gz"), c.result);
        EXPECT_EQ(messages.all(), std::string(c.message) + "\n");
        // All cases share one nginx, so an empty log also covers the rows before this one.
        EXPECT_EQ(nginx.access_log(), "");
    }
}

TEST_F(UpdateRun, ListFetchFailureAndUrlPaths)
{
    // One engine makes both runs, so the second also shows that a failed list fetch does not stop
    // a later update.
    pelu_file_updater engine;
    prepare(engine);
    EXPECT_EQ(engine.update_from_remote("127.0.0.1", "/dl", "missing.gz"), PELU_UPDATE_FETCH_FAILED);
    EXPECT_TRUE(messages.has("Error fetching update file 'missing.gz' from remote server, aborting update."))
        << messages.all();
    // Nothing was fetched or installed after the failed list.
    EXPECT_EQ(nginx.access_log().find("a.bin"), std::string::npos) << nginx.access_log();
    EXPECT_FALSE(file_exists(dest + "/a.bin"));
    EXPECT_FALSE(file_exists(dest + "/update_manifest.lst"));
    // A list name that starts with "/" keeps the joining slash; nginx reads
    // the doubled slash as one, so the run goes on and installs the files.
    EXPECT_EQ(engine.update_from_remote("127.0.0.1", "/dl", "/list.gz"), PELU_UPDATE_OK) << messages.all();
    // The log shows the path as it was requested, with both slashes, which proves that the engine
    // did not join them.
    EXPECT_NE(nginx.access_log().find("GET /dl//list.gz"), std::string::npos) << nginx.access_log();
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(dest + "/" + name), read_file(served + "/" + name));
    }
}

} // namespace
