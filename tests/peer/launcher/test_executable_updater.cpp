// The launcher's update run against a real nginx on loopback: what the
// policy fetches from the server's list (first image of each kind, beta only
// in beta-test mode, plus every local file of the wrong size), what it
// reports, and how it fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "executable_updater.h"
#include "launcher_config.h"
#include "qm_servers.h"
#include "qm_test.h"

namespace {

// The same path serves as the request root and as the folder below www, so a GET for kRoot/name
// maps straight onto the file serve + "/" + name.
const char* const kRoot = "/downloads/brennet_v3";
const char* const kList = "manifest_linux32_executables.txt.gz";

// Each test gets a fresh folder tree, its own nginx and a clean set of the updater's globals. The
// usual order is serve_files(), then install_current() for files already in place, then run(), and
// last fetched() to see what was asked for.
class UpdateRun : public ::testing::Test {
protected:
    qm_test::TempDir dir;
    // These paths build on one another, and members are initialised in the order they are
    // declared, so dir must stay first and exe must stay ahead of manifest and temporary.
    std::string www = dir.file("www");
    std::string serve = www + kRoot;
    std::string exe = dir.file("executables");
    std::string manifest = exe + "/update_manifest.lst";
    std::string temporary = exe + "/download.tmp";
    qm_test::NginxServer nginx;
    // Read while the fixture is constructed, before a test can point the global at its own nginx.
    int saved_port = update_server_port;

    void SetUp() override
    {
        qm_test::run("mkdir -p " + qm_test::shell_quote(serve) + " " + qm_test::shell_quote(exe));
        beta_test_mode = 0;
        verbose_mode = 0;
    }
    // The port and the mode flags are globals that outlive the fixture, so they are put back here,
    // or the next test would start with this one's settings.
    void TearDown() override
    {
        update_server_port = saved_port;
        beta_test_mode = 0;
        verbose_mode = 0;
    }

    // Publishes the names as the server's list and starts nginx on them. A name with ".." is
    // listed but no image is written for it, as it would land outside the served folder. Returns
    // false at the first step that fails; an empty vector still yields a list and a running
    // server.
    bool serve_files(const std::vector<std::string>& names)
    {
        for (const std::string& n : names)
            if (n.find("..") == std::string::npos
                && !qm_test::write_file(serve + "/" + n, "image " + n + "\n"))
                return false;
        if (!qm_test::make_file_list(serve, names, serve + "/" + kList))
            return false;
        if (!nginx.start(www))
            return false;
        // The port is read only after a successful start, and the updater takes it from this
        // global because run() passes no port.
        update_server_port = nginx.port();
        return true;
    }

    // A file already installed as the server has it, listed in the manifest.
    void install_current(const std::string& name)
    {
        // The copy is taken from the served folder, so serve_files() must have run first. A failed
        // assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(qm_test::write_file(exe + "/" + name, qm_test::read_file(serve + "/" + name)));
        char line[1024];
        // A manifest line holds hash, size and name. For c_1.01 the served text is "image c_1.01"
        // plus a newline, 13 bytes, so the size column is 13 padded with eight spaces to ten
        // places.
        snprintf(line, sizeof line, "%s %10d %s\n", qm_test::sha256_of_file(exe + "/" + name).c_str(),
            (int)qm_test::read_file(exe + "/" + name).size(), name.c_str());
        std::string text = qm_test::read_file(manifest);
        // The heading goes in only while the manifest has no text, so further calls just add their
        // line below the earlier ones.
        if (text.empty())
            text = "# installed\n\n";
        ASSERT_TRUE(qm_test::write_file(manifest, text + line));
    }

    int run()
    {
        return run_executable_updater(
            nullptr, "127.0.0.1", kRoot, kList, manifest.c_str(), exe.c_str(), temporary.c_str());
    }

    // Rebuilds the list of downloaded images from nginx's access log, in request order and with
    // repeats kept. Comparing the result with an expected vector therefore checks order and number
    // as well as names.
    std::vector<std::string> fetched()
    {
        std::vector<std::string> out;
        std::string log = nginx.access_log();
        size_t at = 0;
        std::string prefix = std::string("GET ") + kRoot + "/";
        // For "GET /downloads/brennet_v3/c_1.01 HTTP/1.1" the match ends after the last slash and
        // the name runs to the next space, giving c_1.01.
        while ((at = log.find(prefix, at)) != std::string::npos) {
            size_t end = log.find(' ', at + prefix.size());
            std::string name = log.substr(at + prefix.size(), end - at - prefix.size());
            // Each run asks for the list too; it is left out so that only images are compared.
            if (name != kList)
                out.push_back(name);
            at = end;
        }
        return out;
    }
};

TEST_F(UpdateRun, PolicyFetchesTheFirstImageOfEachKind)
{
    struct Case {
        const char* what;
        std::vector<std::string> listed;
        std::vector<std::string> current; // installed as served
        std::vector<std::string> wrong_size;
        int beta;
        std::vector<std::string> expected;
        const char* message;
    } cases[] = {
        {"beta first, normal mode", {"c_1.02_beta", "c_1.01", "c_1.00"}, {}, {}, 0, {"c_1.01"},
            "One file to update.\n"},
        {"beta first, beta mode", {"c_1.02_beta", "c_1.01", "c_1.00"}, {}, {}, 1, {"c_1.02_beta", "c_1.01"},
            "2 files to update.\n"},
        {"two betas, beta mode", {"c_1.03_beta", "c_1.02_beta", "c_1.01"}, {}, {}, 1,
            {"c_1.03_beta", "c_1.01"}, "2 files to update.\n"},
        {"first up to date, second missing", {"c_1.01", "c_1.00"}, {"c_1.01"}, {}, 0, {},
            "Everything appears to be up to date already.\n"},
        {"older image of the wrong size", {"c_1.01", "c_1.00"}, {"c_1.01"}, {"c_1.00"}, 0, {"c_1.00"},
            "One file to update.\n"},
        {"empty list", {}, {}, {}, 1, {}, "Everything appears to be up to date already.\n"},
        {"unsafe names are passed over", {"../c_9", "../../c_8", "c_1.01"}, {}, {}, 0, {"c_1.01"},
            "One file to update.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateRun::TearDown();
        nginx.stop();
        qm_test::run("rm -rf " + qm_test::shell_quote(www) + " " + qm_test::shell_quote(exe) + " && mkdir -p "
            + qm_test::shell_quote(serve) + " " + qm_test::shell_quote(exe));
        // The escaping names reach files next to the served folder.
        ASSERT_TRUE(qm_test::write_file(www + "/downloads/c_9", "nine\n"));
        ASSERT_TRUE(qm_test::write_file(www + "/c_8", "eight\n"));
        ASSERT_TRUE(serve_files(c.listed));
        for (const std::string& n : c.current)
            install_current(n);
        for (const std::string& n : c.wrong_size)
            ASSERT_TRUE(qm_test::write_file(exe + "/" + n, "short"));
        beta_test_mode = c.beta;

        qm_test::LogCapture log;
        EXPECT_EQ(1, run());
        EXPECT_EQ(c.expected, fetched());
        EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
        for (const std::string& n : c.expected)
            EXPECT_EQ(qm_test::read_file(serve + "/" + n), qm_test::read_file(exe + "/" + n)) << n;
        EXPECT_FALSE(qm_test::file_exists(dir.file("c_9")));
    }
}

TEST_F(UpdateRun, VerboseRunExplainsEachRecord)
{
    ASSERT_TRUE(serve_files({"c_1.02_beta", "c_1.01", "c_1.00"}));
    verbose_mode = 1;
    qm_test::LogCapture log(3);
    EXPECT_EQ(1, run());
    std::string text = log.text();
    for (const std::string& line :
        {std::string("Filesystem updater -------\n"), std::string("Server name:       127.0.0.1\n"),
            std::string("Retrieved 3 records from remote server.\n"),
            "No backing file for '" + exe + "/c_1.01'.\n", std::string("Found first file 'c_1.01'.\n")})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "in:\n" << text;
    EXPECT_EQ(std::string::npos, text.find("Found first beta file")) << "beta mode is off";
}

// Every failure must return 0, log its own reason and leave the image uninstalled.
TEST_F(UpdateRun, AbortedRunsSayWhy)
{
    ASSERT_TRUE(serve_files({"c_1.01"}));
    struct Case {
        const char* what;
        int port_offset; // 0: nginx; otherwise a port nothing listens on
        std::string destination, temporary_path, message;
    } cases[] = {
        {"server down", -1, exe, temporary,
            std::string("Error fetching update file '") + kList + "' from remote server, aborting update.\n"},
        {"destination is a file", 0, dir.file("plain_file"), temporary,
            "Unable to set download target directory, to '" + dir.file("plain_file")
                + "', aborting update.\n"},
        {"temporary file unusable", 0, exe, dir.file("plain_file") + "/download.tmp",
            "Unable to access temporary download file '" + dir.file("plain_file") + "/download.tmp"
                + "', aborting update.\n"},
    };
    // One regular file serves two cases: as the destination it is not a directory, and as the
    // parent of download.tmp it makes that path impossible to open.
    ASSERT_TRUE(qm_test::write_file(dir.file("plain_file"), "x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.port_offset) {
            // Starting a second nginx and stopping it yields a port that was just in use and now
            // refuses connections.
            qm_test::NginxServer gone;
            ASSERT_TRUE(gone.start(www));
            update_server_port = gone.port();
            gone.stop();
        } else {
            // Set in each case, since the "server down" case leaves the global on the dead port.
            update_server_port = nginx.port();
        }
        qm_test::LogCapture log;
        EXPECT_EQ(0,
            run_executable_updater(nullptr, "127.0.0.1", kRoot, kList, manifest.c_str(),
                c.destination.c_str(), c.temporary_path.c_str()));
        EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
        EXPECT_FALSE(qm_test::file_exists(exe + "/c_1.01"));
    }
}

// A name listed twice: the first record decides. Its file is up to date, so
// nothing is fetched, even though the second record lists another size
// (which, for a record of its own, would force a download).
TEST_F(UpdateRun, LaterRecordsOfANameArePassedOver)
{
    ASSERT_TRUE(serve_files({"c_1.01"}));
    install_current("c_1.01");
    std::string image = serve + "/c_1.01";
    int size = (int)qm_test::read_file(image).size();
    char lines[512];
    snprintf(lines, sizeof lines, "%s %10d c_1.01\n%s %10d c_1.01\n", qm_test::sha256_of_file(image).c_str(),
        size, std::string(64, 'a').c_str(), size + 1);
    ASSERT_TRUE(qm_test::write_file(dir.file("list.txt"), lines));
    ASSERT_EQ(0,
        qm_test::run("gzip -n -c " + qm_test::shell_quote(dir.file("list.txt")) + " >"
            + qm_test::shell_quote(serve + "/" + kList)));

    qm_test::LogCapture log;
    EXPECT_EQ(1, run());
    EXPECT_EQ(std::vector<std::string>{}, fetched());
    EXPECT_NE(std::string::npos, log.text().find("Everything appears to be up to date already.\n"))
        << log.text();
    EXPECT_NE(
        std::string::npos, log.text().find("Records passed over because their name was listed before: 1.\n"))
        << log.text();
    EXPECT_EQ(qm_test::read_file(image), qm_test::read_file(exe + "/c_1.01"));
}

// SetUp makes the executables folder but no manifest, so the run starts without one and must still
// record what it installed.
TEST_F(UpdateRun, MissingManifestIsCreated)
{
    ASSERT_TRUE(serve_files({"c_1.01"}));
    qm_test::LogCapture log;
    EXPECT_EQ(1, run());
    EXPECT_NE(std::string::npos,
        log.text().find("Unable to load local manifest file '" + manifest + "', creating new.\n"));
    // The leading space and the newline tie the match to the name column at the end of a record.
    EXPECT_NE(std::string::npos, qm_test::read_file(manifest).find(" c_1.01\n"));
}

TEST(UpdateProgress, PercentLinesAtMostOncePerSecond)
{
    verbose_mode = 0;
    qm_test::LogCapture log;
    progress_print_time = 0;
    updater_overall_progress_callback(nullptr, 25, 100);
    updater_overall_progress_callback(nullptr, 50, 100); // same second: no line
    EXPECT_EQ(" 25.0% complete.\n", log.text());
    log.clear();
    progress_print_time = 0;
    updater_overall_progress_callback(nullptr, 0.5, 0); // no total: done x 100
    EXPECT_EQ(" 50.0% complete.\n", log.text());
    log.clear();
    progress_print_time = 0;
    updater_overall_progress_callback(nullptr, 3000, 3000);
    EXPECT_EQ("100.0% complete.\n", log.text());
    // A verbose run prints dots for each file instead, and no percentage
    // even when a second has passed.
    log.clear();
    verbose_mode = 1;
    progress_print_time = 0;
    updater_overall_progress_callback(nullptr, 25, 100);
    verbose_mode = 0;
    EXPECT_EQ("", log.text());
}

} // namespace
