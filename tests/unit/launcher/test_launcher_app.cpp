// Start-up pieces that need no window: the command-line options with their
// messages and their effect on the saved settings, the paths, and where the
// frame goes on a display of a given size.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "executable_updater.h"
#include "launcher_app.h"
#include "launcher_config.h"
#include "launcher_tick.h"
#include "qm_child.h"
#include "qm_servers.h"
#include "qm_test.h"
#include "vorn_config_dir.h"

namespace {

// A configuration directory under a home of its own.
class StartUp : public ::testing::Test {
protected:
    // Must stand before cfg, whose initialiser calls home.path(): members are built in the order
    // of their declaration.
    qm_test::TempDir home;
    std::string cfg = home.path() + "/.Quillmoor";

    void SetUp() override
    {
        // HOME has to name the temporary folder before the set-up, which derives the directory
        // from it.
        setenv("HOME", home.path().c_str(), 1);
        ASSERT_EQ(1, vorn_client_set_up_config_directory(launcher_game_name));
        ASSERT_EQ(cfg, vorn_client_get_config_directory());
        beta_test_mode = 0;
        verbose_mode = 0;
    }
    std::string settings() { return qm_test::read_file(cfg + "/launcher.cfg"); }
};

// An option that took effect gives 1, the help gives 0 and an unknown option -1. The settings are
// saved when the flag changes: "-b", "-u" takes it from 0 to 1 and back and saves twice, while
// "-b", "--beta" saves once because the second option changes nothing.
TEST_F(StartUp, OptionsTakeEffectInOrder)
{
    struct Case {
        std::vector<const char*> args;
        std::vector<int> results;
        int beta, verbose, saves;
        std::string log;
    } cases[] = {
        {{"-b", "-u"}, {1, 1}, 0, 0, 2, "Forcing non-beta test mode.\n"},
        {{"--BETA"}, {1}, 1, 0, 1, "Forcing beta test mode.\n"},
        {{"-b", "--beta"}, {1, 1}, 1, 0, 1, ""},
        {{"-v"}, {1}, 0, 1, 0, "Setting verbose printing mode.\n"},
        {{"-u"}, {1}, 0, 0, 0, "Forcing non-beta test mode.\n"},
        {{"-x"}, {-1}, 0, 0, 0, "Sorry, unknown command line option '-x'.  Use '-h' for a list.\n"},
        {{"-b", "-h"}, {1, 0}, 1, 0, 1,
            "Syntax:\nlauncher [-h] [-b] [-u] [-v]\n\nOptions are:\n  -h   - this help screen\n"
            "  -b   - switch to beta test mode\n  -u   - switch out of beta test mode\n"
            "  -v   - more verbose debug printing\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        beta_test_mode = 0;
        verbose_mode = 0;
        // Puts flag 0 into the file for the cases that save nothing. It comes before the capture
        // so that its own trace is not counted.
        save_system_config_file();
        // Level 3 is needed for the line about saving, which is counted below.
        qm_test::LogCapture log(3);
        for (size_t i = 0; i < c.args.size(); i++)
            EXPECT_EQ(c.results[i], apply_command_line_option(c.args[i], "launcher"));
        EXPECT_EQ(c.beta, beta_test_mode);
        EXPECT_EQ(c.verbose, verbose_mode);
        std::string text = log.text();
        int saves = 0;
        // A save logs this line once, so the number of finds is the number of saves; at + 1 steps
        // past the last find.
        for (size_t at = text.find("Saving system config"); at != std::string::npos;
             at = text.find("Saving system config", at + 1))
            saves++;
        EXPECT_EQ(c.saves, saves) << text;
        EXPECT_NE(std::string::npos, text.find(c.log)) << text;
        // The file must agree with the flag in memory once the last option is done.
        EXPECT_NE(std::string::npos,
            settings().find("<beta_test_enable>" + std::to_string(c.beta) + "</beta_test_enable>"));
    }
}

TEST_F(StartUp, PathsLieUnderTheConfigurationDirectory)
{
    // Cleared first, so that the texts checked below must come from this call.
    local_manifest_path.clear();
    executables_dir.clear();
    crash_detect_path.clear();
    updater_lock_path.clear();
    fill_launcher_paths(cfg.c_str());
    EXPECT_EQ(cfg + "/executables/update_manifest.lst", local_manifest_path.text);
    EXPECT_EQ(cfg + "/executables", executables_dir.text);
    EXPECT_EQ(cfg + "/bootname.txt", crash_detect_path.text);
    EXPECT_EQ(cfg + "/executables/lock.tmp", updater_lock_path.text);
}

// Only what can never be the launcher's own file there (a folder, a pipe,
// and at the lock, which is never opened through a link, a link) is moved
// aside, and only in a private folder: regular files, other links (and what
// they name) and other names stay as they are, and nothing is removed.
TEST(LeftoversAtTheUpdatersFiles, OnlyFoldersPipesAndLinksAtTheLockInAPrivateFolderAreMovedAside)
{
    struct Case {
        const char* what;
        const char* name;
        std::string make; // shell command run in the folder; P is the player's file
        int folder_mode;
        int moved;
    } cases[] = {
        {"a folder", "update_manifest.lst", "mkdir update_manifest.lst && echo kept >update_manifest.lst/x",
            0700, 1},
        {"a pipe", "download.tmp", "mkfifo download.tmp", 0700, 1},
        {"a regular file", "lock.tmp", "echo kept >lock.tmp", 0700, 0},
        {"a link to the player's file", "download.tmp", "ln -s P download.tmp", 0700, 0},
        {"a link to a folder at the lock", "lock.tmp", "mkdir d && ln -s d lock.tmp", 0700, 1},
        {"a dangling link at the lock", "lock.tmp", "ln -s nowhere/planted lock.tmp", 0700, 1},
        {"a link to a folder at the download", "download.tmp", "mkdir d && ln -s d download.tmp", 0700, 0},
        {"a folder of another name", "quillmoor_client_1.00", "mkdir quillmoor_client_1.00", 0700, 0},
        {"a folder in a folder others can write", "lock.tmp", "mkdir lock.tmp", 0777, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qm_test::TempDir dir;
        std::string exe = dir.file("executables");
        std::string player = dir.file("notes.txt");
        ASSERT_TRUE(qm_test::write_file(player, "the player's own notes\n"));
        ASSERT_EQ(0, mkdir(exe.c_str(), 0700));
        std::string make = c.make;
        for (size_t at = make.find(" P "); at != std::string::npos; at = make.find(" P ", at))
            make.replace(at + 1, 1, player);
        ASSERT_EQ(0, qm_test::run("cd '" + exe + "' && " + make));
        ASSERT_EQ(0, chmod(exe.c_str(), (mode_t)c.folder_mode));
        std::string before = qm_test::run_output("cd '" + exe + "' && ls -la --time-style=+ | sort");

        qm_test::LogCapture log(1);
        EXPECT_EQ(c.moved, move_aside_leftovers(exe.c_str()));
        std::string after = qm_test::run_output("cd '" + exe + "' && ls -A");
        std::string at = exe + "/" + c.name;
        if (c.moved) {
            EXPECT_FALSE(qm_test::file_exists(at));
            EXPECT_NE(std::string::npos,
                log.text().find("'" + at + "' is no regular file and was moved aside to '" + at + ".moved."))
                << log.text();
            EXPECT_EQ(0,
                qm_test::run("cd '" + exe + "' && test -e " + c.name + ".moved.*/x -o -p " + c.name
                    + ".moved.*/" + c.name + " -o -L " + c.name + ".moved.*/" + c.name))
                << after;
            EXPECT_FALSE(qm_test::file_exists(exe + "/nowhere")) << "a link was followed";
        } else {
            EXPECT_EQ(before, qm_test::run_output("cd '" + exe + "' && ls -la --time-style=+ | sort"));
            EXPECT_EQ("", log.text());
        }
        EXPECT_EQ("the player's own notes\n", qm_test::read_file(player));
        chmod(exe.c_str(), 0700);
    }
    EXPECT_EQ(0, move_aside_leftovers("/nonexistent/executables"));
}

// In the configuration directory only a folder at the settings file or the
// crash-detection file is moved aside: the next save replaces anything else.
TEST(LeftoversAtTheUpdatersFiles, FoldersAtTheSettingsFilesAreMovedAside)
{
    struct Case {
        const char* name;
        std::string make;
        int moved;
    } cases[] = {
        {"launcher.cfg", "mkdir launcher.cfg && echo kept >launcher.cfg/x", 1},
        {"bootname.txt", "mkdir bootname.txt && echo kept >bootname.txt/x", 1},
        {"launcher.cfg", "mkfifo launcher.cfg", 0},
        {"launcher.cfg", "mkdir d && ln -s d launcher.cfg", 0},
        {"launcher.cfg", "echo kept >launcher.cfg", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        qm_test::TempDir dir;
        std::string cfg = dir.file("cfg");
        ASSERT_EQ(0, mkdir(cfg.c_str(), 0700));
        ASSERT_EQ(0, qm_test::run("cd '" + cfg + "' && " + c.make));
        qm_test::LogCapture log(1);
        EXPECT_EQ(c.moved, move_aside_config_leftovers(cfg.c_str()));
        std::string at = cfg + "/" + c.name;
        if (c.moved) {
            EXPECT_FALSE(qm_test::file_exists(at));
            EXPECT_EQ(0, qm_test::run("cd '" + cfg + "' && test -e " + c.name + ".moved.*/x"));
            EXPECT_NE(std::string::npos,
                log.text().find("'" + at + "' is no regular file and was moved aside to '"))
                << log.text();
        } else {
            EXPECT_EQ("", log.text());
        }
    }
}

// Every name the launcher builds under its configuration directory fits the
// room the directory's choice leaves for it.
TEST(StartUpNames, FitTheRoomLeftUnderTheConfigurationDirectory)
{
    const char* const names[] = {"/launcher.cfg.XXXXXX", "/bootname.txt.XXXXXX", "/brennet_launcher_log.txt",
        "/executables/download.tmp", "/executables/lock.tmp.moved.XXXXXX/lock.tmp",
        "/executables/update_manifest.lst.tmp.XXXXXX",
        "/executables/update_manifest.lst.tmp.moved.XXXXXX/update_manifest.lst.tmp",
        "/launcher.cfg.moved.XXXXXX/launcher.cfg", "/bootname.txt.moved.XXXXXX/bootname.txt"};
    for (const char* name : names)
        EXPECT_LE(strlen(name), (size_t)VORN_CONFIG_DIR_NAME_ROOM) << name;
}

// A leftover that cannot be moved is reported with the reason and left as
// it is, and the empty folder made for it goes again: a mount point (rename
// gives EBUSY, in a mount namespace of the test's own) and a folder the
// launcher may not write to (no room can be made beside the leftover).
class LeftoversThatStay : public qm_test::UnprivilegedDirTest { };

TEST_F(LeftoversThatStay, AreReportedAndLeftAsTheyAre)
{
    struct Case {
        const char* what;
        bool mount_point;
        bool read_only;
        const char* reason;
    } cases[] = {
        {"a mount point", true, false, "Device or resource busy"},
        {"in a read-only folder", false, true, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Private to whoever runs the child: nobody for the read-only case.
        std::string exe = c.read_only ? owned(std::string("exe-") + (c.mount_point ? "m" : "r"))
                                      : dir.file(std::string("exe-") + (c.mount_point ? "m" : "r"));
        if (!c.read_only) {
            ASSERT_EQ(0, mkdir(exe.c_str(), 0700));
        }
        std::string leftover = exe + "/lock.tmp";
        ASSERT_EQ(0, mkdir(leftover.c_str(), 0700));
        if (c.read_only) {
            ASSERT_EQ(0, chmod(exe.c_str(), 0500));
        }
        qm_test::ChildResult r = qm_test::run_in_child(
            [&](std::string& text) {
                if (c.mount_point
                    && (!qm_test::enter_private_mount_namespace() || !qm_test::mount_tmpfs(leftover, 64)))
                    return 77;
                qm_test::LogCapture log(1);
                int moved = move_aside_leftovers(exe.c_str());
                text = std::to_string(moved) + "\n" + log.text()
                    + qm_test::run_output("ls -A " + qm_test::shell_quote(exe));
                return 0;
            },
            c.read_only);
        if (r.status == 77)
            QM_SKIP_MISSING("no private mount namespace here");
        ASSERT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(r.text,
            "0\nUnable to move aside '" + leftover + "', which is no regular file (" + c.reason
                + ").\nlock.tmp\n");
        EXPECT_TRUE(qm_test::is_dir(leftover));
        chmod(exe.c_str(), 0700);
    }
}

// The frame is centred on the client area wherever it lies (a second
// monitor to the left, a panel at the top or left); where the area is
// smaller than the frame, the frame starts at the area's edge.
TEST(WindowPosition, CentredOnTheClientAreaWithBogusSizesReplaced)
{
    struct Case {
        int left, top, width, height, x, y;
        bool bogus_x, bogus_y;
    } cases[] = {
        {0, 0, 1024, 768, 272, 234, false, false},
        {0, 0, 0, 0, 80, 90, true, true},
        {0, 0, -5, 768, 80, 234, true, false},
        {0, 0, 1024, 0, 272, 90, false, true},
        {0, 0, 481, 301, 0, 0, false, false},
        {0, 0, 480, 300, 0, 0, false, false},
        {800, 0, 1024, 768, 1072, 234, false, false},
        {300, 0, 724, 768, 422, 234, false, false},
        {0, 60, 1024, 708, 272, 264, false, false},
        {-1024, 0, 1024, 768, -752, 234, false, false},
        {0, 0, 320, 240, 0, 0, false, false},
        {0, 0, 400, 600, 0, 150, false, false},
        {100, 40, 479, 299, 100, 40, false, false},
        {100, 40, 0, 0, 180, 130, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.left << ", " << c.top);
        qm_test::LogCapture log(2);
        int x = -1, y = -1;
        launcher_window_position(c.left, c.top, c.width, c.height, &x, &y);
        EXPECT_EQ(c.x, x);
        EXPECT_EQ(c.y, y);
        std::string text = log.text();
        EXPECT_EQ(c.bogus_x,
            text.find("Error in OnInit(), got bogus screen/display xsize of " + std::to_string(c.width)
                + ".  Setting to 640.\n")
                != std::string::npos);
        EXPECT_EQ(c.bogus_y,
            text.find("Error in OnInit(), got bogus screen/display ysize of " + std::to_string(c.height)
                + ".  Setting to 480.\n")
                != std::string::npos);
        EXPECT_NE(std::string::npos, text.find("OnInit(), got screen/display size of ")) << text;
    }
}

} // namespace
