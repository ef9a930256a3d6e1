// The boot side of the launcher: which installed images are candidates and
// in what order, the crash-detection file, and the boot step itself with
// real execs (in a forked child, so a successful exec replaces the child).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "executable_updater.h"
#include "launcher_config.h"
#include "launcher_tick.h"
#include "qm_child.h"
#include "qm_test.h"

namespace {

// Path of the client program that add_client() copies, byte for byte, into the executables folder.
std::string client_binary()
{
    return qm_test::binary_dir() + "/programs/qm_client_image";
}

// A configuration directory with an executables folder, pointed at by the
// launcher's paths for the fixture's life.
class BootWorld : public ::testing::Test {
protected:
    // Must stay the first member: exe_dir is initialised from dir.file(), and members are
    // initialised in the order they are declared.
    qm_test::TempDir dir;
    std::string exe_dir = dir.file("executables");
    // Grows with each add(), which then rewrites the whole manifest from it, so entries keep the
    // order of the calls.
    std::string manifest_lines;

    // The paths, beta_test_mode and the record of tried images are globals of the launcher that
    // outlive a test, so each is reset here. The path buffers are cleared first because append()
    // adds to what they hold.
    void SetUp() override
    {
        mkdir(exe_dir.c_str(), 0700);
        local_manifest_path.clear();
        local_manifest_path.append((exe_dir + "/update_manifest.lst").c_str());
        executables_dir.clear();
        executables_dir.append(exe_dir.c_str());
        crash_detect_path.clear();
        crash_detect_path.append(dir.file("bootname.txt").c_str());
        beta_test_mode = 0;
        forget_boot_attempts();
    }
    void TearDown() override
    {
        boot_candidates.dispose();
        forget_boot_attempts();
        beta_test_mode = 0;
    }

    // List `name` in the manifest with `listed` bytes (-1: the size of
    // `data`) and write `data` as its file unless `present` is false.
    void add(const std::string& name, const std::string& data, int listed = -1, bool present = true)
    {
        if (present) {
            ASSERT_TRUE(qm_test::write_file(exe_dir + "/" + name, data));
        }
        // Each entry carries the same first field, so entries differ in size and name alone. A
        // call with data "abc" and `listed` 10 writes a 3-byte file that the manifest claims has
        // 10.
        char line[2048];
        snprintf(line, sizeof line, "%s %10d %s\n", "0123456789abcdef",
            listed < 0 ? (int)data.size() : listed, name.c_str());
        manifest_lines += line;
        ASSERT_TRUE(qm_test::write_file(exe_dir + "/update_manifest.lst", "# m\n\n" + manifest_lines));
    }

    // A real client image under `name`.
    void add_client(const std::string& name)
    {
        // A failed ASSERT leaves just this helper, not the calling test, which would then go on
        // without the image.
        std::string bytes = qm_test::read_file(client_binary());
        ASSERT_FALSE(bytes.empty());
        add(name, bytes);
    }

    // Loads the global list and copies the names out, so a result stays valid when a later load or
    // TearDown() changes boot_candidates.
    std::vector<std::string> candidates()
    {
        load_boot_candidates(nullptr);
        std::vector<std::string> out;
        for (int i = 0; i < boot_candidates.count; i++)
            out.push_back((const char*)boot_candidates.data[i]);
        return out;
    }
};

TEST_F(BootWorld, CandidatesAreNewestFirstAndBetaOnlyInBetaMode)
{
    // Listed as 1.05, 1.06_beta, 1.06. Neither that order nor its reverse matches the beta case,
    // so the list has to be sorted and not just read backwards.
    add("client_1.05", "five");
    add("client_1.06_beta", "six beta");
    add("client_1.06", "six");
    struct Case {
        int beta;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {"client_1.06", "client_1.05"}},
        {1, {"client_1.06_beta", "client_1.06", "client_1.05"}},
    };
    // Both cases use the same manifest. The second expects exactly three names, so a load has to
    // replace the earlier list and not add to it.
    for (const Case& c : cases) {
        beta_test_mode = c.beta;
        EXPECT_EQ(c.expected, candidates()) << "beta " << c.beta;
    }
}

TEST_F(BootWorld, OnlyPresentImagesOfTheListedSizeWithSafeNamesAreCandidates)
{
    add("client_2", "good");
    add("client_3_missing", "", 4, false);
    add("client_4_short", "abc", 10);
    ASSERT_TRUE(qm_test::write_file(dir.file("outside"), "outside"));
    add("../outside", "", 7, false);
    add("lock.tmp", "");
    add("download.tmp", "");
    add("sub/", "", 0, false);
    EXPECT_EQ(std::vector<std::string>({"client_2"}), candidates());
}

TEST_F(BootWorld, NoManifestOrAnEmptyOneGivesNoCandidates)
{
    // SetUp() makes the folder but no manifest, so the first call meets a missing file and the
    // second one with nothing but a comment line.
    EXPECT_TRUE(candidates().empty());
    ASSERT_TRUE(qm_test::write_file(exe_dir + "/update_manifest.lst", "# nothing\n"));
    EXPECT_TRUE(candidates().empty());
}

TEST(ImageNames, SafeAndUnsafe)
{
    struct Case {
        const char* name;
        int safe;
    } cases[] = {
        {"client_1.06", 1},
        {"sub/client", 1},
        {"a..b", 1},
        {"..x", 1},
        {".x", 1},
        {"sub/.a/b", 1},
        {"", 0},
        {"..", 0},
        {"../client", 0},
        {"sub/../../client", 0},
        {"sub/..", 0},
        {"/etc/passwd", 0},
        {"\\x", 0},
        {"sub\\..\\x", 0},
        {"dir/", 0},
        {"bad\nname", 0},
        {"tab\tname", 0},
        {"del\x7f", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.safe, image_name_is_safe(c.name)) << c.name;
    EXPECT_EQ(0, image_name_is_safe(nullptr));
}

TEST_F(BootWorld, CrashDetectionFileHoldsOneNameALine)
{
    char previous[1024];
    // The buffer starts uninitialised, so the empty string shows that reading a missing file still
    // sets it.
    read_crash_detect_file(previous, sizeof previous);
    EXPECT_STREQ("", previous);
    ASSERT_EQ(1, write_crash_detect_file("client_1.06"));
    // The writer ends the name with a newline and the reader strips it again.
    EXPECT_EQ("client_1.06\n", qm_test::read_file(dir.file("bootname.txt")));
    read_crash_detect_file(previous, sizeof previous);
    EXPECT_STREQ("client_1.06", previous);

    // Opening a file in a folder that does not exist fails, which must give 0 and a log line.
    crash_detect_path.clear();
    crash_detect_path.append(dir.file("no/such/folder/bootname.txt").c_str());
    qm_test::LogCapture log;
    EXPECT_EQ(0, write_crash_detect_file("client_1.06"));
    EXPECT_NE(std::string::npos, log.text().find("write_crash_detect_file(), unable to open file '"));
}

// The step in a child: a successful exec turns it into the client image,
// which records what it got; its exit status is then the client's (0).
TEST_F(BootWorld, BootStepExecsTheChosenImageWithItsArguments)
{
    add_client("client_1.05");
    add_client("client_1.06");
    std::string record = dir.file("record.txt");
    // `previous` is the content of bootname.txt, null for no file. A name found there counts as a
    // failed boot and is passed over: with 1.06 named, 1.05 is booted; with 1.05 named, 1.06 is
    // still the newest one left.
    struct Case {
        const char* previous;
        const char* booted;
    } cases[] = {
        {nullptr, "client_1.06"},
        {"client_1.06\n", "client_1.05"},
        {"client_1.05\n", "client_1.06"},
    };
    for (const Case& c : cases) {
        // Without this the files of the previous case would remain, and its bootname.txt would
        // make the null case skip an image.
        unlink(record.c_str());
        unlink(dir.file("bootname.txt").c_str());
        if (c.previous) {
            ASSERT_TRUE(qm_test::write_file(dir.file("bootname.txt"), c.previous));
        }
        // The variable is set in the child alone and survives the exec, which is how the client
        // image learns where to write its record.
        qm_test::ChildResult r = qm_test::run_in_child([&](std::string&) {
            setenv("QM_RECORD_FILE", record.c_str(), 1);
            run_boot_step(nullptr);
            return 7; // only when nothing was booted
        });
        EXPECT_EQ(0, r.status);
        std::string got = qm_test::read_file(record);
        // argv[0] is the bare image name, without the folder.
        EXPECT_NE(std::string::npos,
            got.find(std::string("argc=3\nargv[0]=") + c.booted + "\nargv[1]=-l\nargv[2]=1.098-gtk-rc4\n"))
            << got;
        // The name has to be stored before the exec, as no launcher code runs after a successful
        // one.
        EXPECT_EQ(std::string(c.booted) + "\n", qm_test::read_file(dir.file("bootname.txt")));
    }
}

// Images that cannot be exec'ed: each is tried once in an update run, the
// one named in bootname.txt last, and then the step says to close.
TEST_F(BootWorld, FailedExecsMoveOnAndEachImageIsTriedOncePerRun)
{
    // Plain text cannot be exec'ed, so run_boot_step() returns and the test needs no child
    // process.
    add("client_1.05", "not a program at all\n");
    add("client_1.06", "not a program either\n");
    add("client_1.07", "nor this\n");
    ASSERT_TRUE(qm_test::write_file(dir.file("bootname.txt"), "client_1.07\n"));
    qm_test::LogCapture log(3);

    EXPECT_EQ(0, run_boot_step(nullptr)) << "client_1.07 was skipped, not tried";
    std::string first = log.text();
    EXPECT_NE(std::string::npos,
        first.find("Previous boot of image 'client_1.07' failed.\nSkipping, will try older images.\n"));
    EXPECT_NE(std::string::npos, first.find("/client_1.06' failed.\n"));
    EXPECT_NE(std::string::npos, first.find("/client_1.05' failed.\n"));
    // The skip message names client_1.07 too, so the search is for the text logged by an actual
    // attempt.
    EXPECT_EQ(std::string::npos, first.find("Trying executable '" + exe_dir + "/client_1.07'"));
    EXPECT_EQ("client_1.05\n", qm_test::read_file(dir.file("bootname.txt")));

    log.clear();
    // Just client_1.07 is still untried. Once it has failed nothing is left, and the result
    // changes from 0 to 1.
    EXPECT_EQ(1, run_boot_step(nullptr));
    std::string second = log.text();
    EXPECT_NE(std::string::npos, second.find("Trying executable '" + exe_dir + "/client_1.07'"));
    EXPECT_EQ(std::string::npos, second.find("Trying executable '" + exe_dir + "/client_1.06'"));
    EXPECT_NE(std::string::npos, second.find("Sorry, no valid executables found - cannot start game.\n"));

    log.clear();
    EXPECT_EQ(1, run_boot_step(nullptr));
    EXPECT_EQ(std::string::npos, log.text().find("Trying executable")) << "no exec retried in the same run";

    forget_boot_attempts();
    log.clear();
    EXPECT_EQ(0, run_boot_step(nullptr));
    EXPECT_NE(std::string::npos, log.text().find("Trying executable")) << "a new run tries again";
}

// The named image is normally skipped, but as the sole candidate it is tried at once, and its
// failure gives 1 in the first call.
TEST_F(BootWorld, SingleImageNamedInBootnameIsRetried)
{
    add("client_1.05", "not a program\n");
    ASSERT_TRUE(qm_test::write_file(dir.file("bootname.txt"), "client_1.05\n"));
    qm_test::LogCapture log(3);
    EXPECT_EQ(1, run_boot_step(nullptr));
    EXPECT_NE(std::string::npos,
        log.text().find("Previous boot of image 'client_1.05' failed.\nNo other images, retrying.\n"));
    EXPECT_NE(std::string::npos, log.text().find("Trying executable '" + exe_dir + "/client_1.05'"));
}

TEST_F(BootWorld, NoImagesAtAllSaysSoAndCloses)
{
    qm_test::LogCapture log;
    EXPECT_EQ(1, run_boot_step(nullptr));
    EXPECT_NE(std::string::npos,
        log.text().find("\nSorry, no executables found - cannot start game.\n"
                        "This launcher will attempt to download one if you restart it.\n"));
    // No boot was attempted, so no name may be left for the next start to take as a failed one.
    EXPECT_FALSE(qm_test::file_exists(dir.file("bootname.txt")));
}

} // namespace
