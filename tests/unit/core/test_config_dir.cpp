#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "qm_child.h"
#include "qm_test.h"
#include "vorn_config_dir.h"
#include "vorn_log.h"

namespace {

using qm_test::LogCapture;
using qm_test::TempDir;

// This is a plain pointer, so it can be joined with + only when the other side is a std::string;
// two literals or pointers side by side need one of them wrapped first.
const char* const verbose_check = "Checking config directory: ";

using qm_test::is_dir;
using qm_test::mode_of;

// What one set-up gave, seen from a child process so every case starts with
// no directory chosen, its own HOME and working directory, and the verbose
// log captured.
struct Outcome {
    int status = -1;
    std::string log;
    // "(none)" when the child reported that nothing was chosen, and empty when the child stopped
    // before it wrote its text.
    std::string chosen;
};

// Input for set_up_in_child(). The tests fill in the working directory and the name themselves,
// since the defaults leave both empty.
struct Scenario {
    // Only the pointer is kept, so the string behind it must outlive the run. An empty string is a
    // different case from NULL: HOME is then set, but to nothing.
    const char* home = nullptr; // NULL: HOME unset
    std::string cwd;
    std::string name;
    bool unprivileged = false;
    int calls = 1; // set-up calls in a row (names: name, name + "2", ...)
};

// Packs the log and the chosen path into one text with a \x01 byte between them, then splits it
// again in the parent. A log "L" with the path "/h/.Q" travels as "L", \x01, "/h/.Q". The status
// is the result of the last set-up call.
Outcome set_up_in_child(const Scenario& s)
{
    qm_test::ChildResult r = qm_test::run_in_child(
        [&](std::string& text) {
            if (s.home)
                setenv("HOME", s.home, 1);
            else
                unsetenv("HOME");
            if (chdir(s.cwd.c_str()) != 0)
                return 99;
            int result = 0;
            std::string log;
            {
                LogCapture capture(3);
                for (int i = 0; i < s.calls; i++) {
                    // With name "Q" and two calls the names are "Q" and "Q2".
                    std::string name = i == 0 ? s.name : s.name + std::to_string(i + 1);
                    result = vorn_client_set_up_config_directory(name.c_str());
                }
                // The text has to be copied out while the capture still exists; it ends with this
                // block.
                log = capture.text();
            }
            const char* chosen = vorn_client_get_config_directory();
            text = log + "\x01" + (chosen ? chosen : "(none)");
            return result;
        },
        s.unprivileged);
    Outcome o;
    o.status = r.status;
    size_t cut = r.text.find('\x01');
    // Without a separator `cut` is npos, so the whole text counts as log and `chosen` stays empty.
    o.log = r.text.substr(0, cut);
    if (cut != std::string::npos)
        o.chosen = r.text.substr(cut + 1);
    return o;
}

// A unique base name, so candidates under "/tmp/" never meet another test's.
std::string unique_name(const char* tag)
{
    // The pid separates test processes running at the same time, and the tag separates tests
    // within one process. Call it in the parent and pass the result on, because a child would get
    // a different pid.
    return std::string("qmcfg-") + tag + "-" + std::to_string(getpid());
}

// Removes /tmp/<name> when the test ends, whoever made it.
struct TmpCandidate {
    std::string path;
    explicit TmpCandidate(const std::string& name)
        : path("/tmp/" + name)
    {
        // Also clears the path at the start, in case an earlier process with the same pid left
        // something there. The name goes into a shell command between single quotes, so it must
        // not contain one itself.
        qm_test::run("rm -rf '" + path + "'");
    }
    ~TmpCandidate() { qm_test::run("rm -rf '" + path + "'"); }
};

TEST(ConfigDir, HomeCandidateIsCreatedAndChosen)
{
    TempDir home, cwd;
    Scenario s;
    s.home = home.path().c_str();
    s.cwd = cwd.path();
    s.name = "Quillmoor";
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.chosen, home.path() + "/.Quillmoor");
    EXPECT_TRUE(is_dir(home.file(".Quillmoor")));
    EXPECT_EQ(mode_of(home.file(".Quillmoor")), 0700);
    EXPECT_EQ(o.log,
        verbose_check + home.path() + "/.Quillmoor\n"
            + "vorn_client_set_up_config_directory() - got final config directory '" + home.path()
            + "/.Quillmoor'\n");
    // The search stops at the first candidate that works, so the one in the working directory must
    // not have been created.
    EXPECT_FALSE(qm_test::file_exists(cwd.file(".Quillmoor")));
}

TEST(ConfigDir, ExistingPrivateDirectoryIsKept)
{
    TempDir home, cwd;
    // 0755 lets others read but not write, which is enough to be accepted. The set-up must neither
    // tighten the mode nor touch the file inside.
    ASSERT_EQ(mkdir(home.file(".Q").c_str(), 0755), 0);
    ASSERT_TRUE(qm_test::write_file(home.file(".Q/launcher.cfg"), "keep"));
    Scenario s;
    s.home = home.path().c_str();
    s.cwd = cwd.path();
    s.name = "Q";
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.chosen, home.file(".Q"));
    EXPECT_EQ(mode_of(home.file(".Q")), 0755);
    EXPECT_EQ(qm_test::read_file(home.file(".Q/launcher.cfg")), "keep");
}

TEST(ConfigDir, MissingHomeFailsBeforeAnyCandidate)
{
    TempDir cwd;
    Scenario s;
    s.cwd = cwd.path();
    s.name = "Quillmoor";
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.chosen, "(none)");
    // The error is the whole log: no "Checking" line comes before it, so no candidate was tried.
    EXPECT_EQ(o.log,
        "Error in vorn_client_set_up_config_directory(), unable to fetch home directory - please set "
        "HOME environment variable and restart.\n");
    EXPECT_FALSE(qm_test::file_exists(cwd.file(".Quillmoor")));
}

TEST(ConfigDir, NullNameDoesNothing)
{
    qm_test::ChildResult r = qm_test::run_in_child([](std::string& text) {
        LogCapture capture(3);
        int result = vorn_client_set_up_config_directory(nullptr);
        text = capture.text();
        // The 10 is added if a directory was chosen, so a status of 0 covers both the refused call
        // and the absence of a path.
        return result + (vorn_client_get_config_directory() ? 10 : 0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
}

// A candidate that exists but is not the user's own private directory is
// refused, and the next one is taken.
TEST(ConfigDir, CandidateThatIsNotPrivateIsRefused)
{
    // Each `prepare` puts one kind of unsuitable object at the candidate path. `elsewhere` is a
    // free path in the same home, needed by the link case as its target.
    const struct {
        const char* what;
        void (*prepare)(const std::string& candidate, const std::string& elsewhere);
    } cases[] = {
        {"a link to a good directory",
            [](const std::string& c, const std::string& e) {
                ASSERT_EQ(mkdir(e.c_str(), 0700), 0);
                ASSERT_EQ(symlink(e.c_str(), c.c_str()), 0);
            }},
        {"writable by others",
            [](const std::string& c, const std::string&) {
                ASSERT_EQ(mkdir(c.c_str(), 0700), 0);
                // Set separately because mkdir applies the umask: 0777 under a umask of 022 would
                // come out as 0755 and be accepted.
                ASSERT_EQ(chmod(c.c_str(), 0777), 0);
            }},
        {"writable by the group",
            [](const std::string& c, const std::string&) {
                ASSERT_EQ(mkdir(c.c_str(), 0700), 0);
                ASSERT_EQ(chmod(c.c_str(), 0770), 0);
            }},
        {"owned by someone else",
            [](const std::string& c, const std::string&) {
                ASSERT_EQ(mkdir(c.c_str(), 0700), 0);
                if (qm_test::running_as_root()) {
                    // The child keeps running as root in this test, so a directory given to the
                    // unprivileged id belongs to someone else from its point of view.
                    ASSERT_EQ(chown(c.c_str(), qm_test::UNPRIVILEGED_ID, qm_test::UNPRIVILEGED_ID), 0);
                }
            }},
        {"a regular file",
            [](const std::string& c, const std::string&) { ASSERT_TRUE(qm_test::write_file(c, "")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (strcmp(c.what, "owned by someone else") == 0 && !qm_test::running_as_root())
            continue; // only root can give a directory away
        TempDir home, cwd;
        std::string candidate = home.file(".Q");
        c.prepare(candidate, home.file("elsewhere"));
        Scenario s;
        s.home = home.path().c_str();
        s.cwd = cwd.path();
        s.name = "Q";
        Outcome o = set_up_in_child(s);
        EXPECT_EQ(o.status, 1);
        // The second candidate is relative to the working directory and is reported in that form,
        // not as a full path.
        EXPECT_EQ(o.chosen, ".Q");
        // Position 0 requires the refusal to be the first thing logged, ahead of the line for the
        // candidate that is taken.
        EXPECT_EQ(o.log.find(verbose_check + candidate + " [FAIL]\n"), 0u) << o.log;
        EXPECT_NE(o.log.find(std::string(verbose_check) + ".Q\n"), std::string::npos) << o.log;
        EXPECT_TRUE(is_dir(cwd.file(".Q")));
        // Only the link case creates this directory. It must still be empty, which shows that
        // nothing was left in it by way of the link.
        if (is_dir(home.file("elsewhere"))) {
            EXPECT_EQ(qm_test::run_output("ls -A '" + home.file("elsewhere") + "'"), "")
                << "probed through the link";
        }
    }
}

TEST(ConfigDir, CheckOneCandidate)
{
    TempDir dir;
    LogCapture capture(3);
    // "a" does not exist yet, so the check has to create the parent as well as the directory
    // itself.
    EXPECT_EQ(vorn_client_check_config_directory(dir.file("a/b").c_str()), 1);
    EXPECT_TRUE(is_dir(dir.file("a/b")));
    ASSERT_TRUE(qm_test::write_file(dir.file("file"), ""));
    // A regular file stands where a parent directory would be needed, so nothing can be created
    // below it.
    EXPECT_EQ(vorn_client_check_config_directory(dir.file("file/sub").c_str()), 0);
    EXPECT_EQ(capture.text(),
        verbose_check + dir.file("a/b") + "\n" + verbose_check + dir.file("file/sub") + " [FAIL]\n");
    // At the normal level the checks are silent.
    LogCapture quiet(1);
    EXPECT_EQ(vorn_client_check_config_directory(dir.file("c").c_str()), 1);
    EXPECT_EQ(quiet.text(), "");
}

// A candidate must leave room for the longest name kept under it: one of
// PATH_MAX - 1 - VORN_CONFIG_DIR_NAME_ROOM characters passes, one more is
// refused before anything is made.
TEST(ConfigDir, CandidateLeavesRoomForTheNamesUnderIt)
{
    TempDir dir;
    const size_t longest = PATH_MAX - 1 - VORN_CONFIG_DIR_NAME_ROOM;
    std::string base = dir.path();
    while (base.size() + 202 < longest)
        base += "/" + std::string(200, 'd');
    std::string fits = base + "/" + std::string(longest - base.size() - 1, 'e');
    std::string over = fits + "f";
    ASSERT_EQ(fits.size(), longest);
    EXPECT_EQ(vorn_client_check_config_directory(fits.c_str()), 1);
    EXPECT_EQ(vorn_client_check_config_directory(over.c_str()), 0);
    EXPECT_FALSE(qm_test::file_exists(over));
}

// Unwritable directories: as root everything is writable, so these run in a
// child dropped to the unprivileged user, in folders it can reach.
using ConfigDirUnprivileged = qm_test::UnprivilegedDirTest;

TEST_F(ConfigDirUnprivileged, ReadOnlyHomeFallsBackToWorkingDirectory)
{
    std::string home = read_only("home");
    std::string cwd = owned("cwd");
    Scenario s;
    s.home = home.c_str();
    s.cwd = cwd;
    s.name = unique_name("ro");
    s.unprivileged = true;
    TmpCandidate tmp(s.name);
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.chosen, "." + s.name);
    // The log ends at the second candidate; the one under /tmp is not tried once the working
    // directory has worked.
    EXPECT_EQ(o.log,
        verbose_check + home + "/." + s.name + " [FAIL]\n" + verbose_check + "." + s.name + "\n"
            + "vorn_client_set_up_config_directory() - got final config directory '." + s.name + "'\n");
    EXPECT_TRUE(is_dir(cwd + "/." + s.name));
}

TEST_F(ConfigDirUnprivileged, EmptyHomeMeansTheRootDirectory)
{
    std::string cwd = owned("cwd");
    Scenario s;
    // The first candidate is HOME, then "/.", then the name, so an empty HOME gives a path
    // directly in the root directory. The unprivileged child cannot create it there and moves on
    // to the working directory.
    s.home = "";
    s.cwd = cwd;
    s.name = unique_name("empty");
    s.unprivileged = true;
    TmpCandidate tmp(s.name);
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.log.find(verbose_check + std::string("/.") + s.name + " [FAIL]\n"), 0u) << o.log;
    EXPECT_EQ(o.chosen, "." + s.name);
}

// Every candidate fails: the home and the working directory are read-only,
// and "/tmp/" + name was prepared by another user (who might later swap the
// client images in it).
TEST_F(ConfigDirUnprivileged, NoCandidateGivesUp)
{
    std::string home = read_only("home");
    std::string cwd = read_only("cwd");
    Scenario s;
    s.home = home.c_str();
    s.cwd = cwd;
    s.name = unique_name("none");
    s.unprivileged = true;
    TmpCandidate tmp(s.name);
    // Open to everyone, so only its owner and mode stand in the way.
    ASSERT_EQ(mkdir(tmp.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp.path.c_str(), 0777), 0);
    if (!qm_test::running_as_root())
        QM_SKIP_MISSING("needs a second user to own the /tmp candidate");
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.chosen, "(none)");
    EXPECT_EQ(o.log,
        verbose_check + home + "/." + s.name + " [FAIL]\n" + verbose_check + "." + s.name + " [FAIL]\n"
            + verbose_check + tmp.path + " [FAIL]\n" + verbose_check + s.name + " [FAIL]\n"
            + "Config directory '" + home + "/." + s.name
            + "' refused: it cannot be created (Permission denied).\n" + "Config directory '." + s.name
            + "' refused: it cannot be created (Permission denied).\n" + "Config directory '" + tmp.path
            + "' refused: it belongs to another user.\n" + "Config directory '" + s.name
            + "' refused: it cannot be created (Permission denied).\n"
            + "vorn_client_set_up_config_directory() - Giving up.  Cannot create config directory.\n");
}

// Each refused candidate is reported once the caller asks (after it has
// named its log), at the normal level, with the reason and the folder
// chosen instead. A candidate in a folder that others can write without the
// sticky bit is refused (they could swap it after the check), and so is one
// too long for the files kept under it.
TEST_F(ConfigDirUnprivileged, RefusedCandidatesAreReportedWithTheirReason)
{
    if (!qm_test::running_as_root())
        QM_SKIP_MISSING("needs a second user");
    const int id = qm_test::UNPRIVILEGED_ID;
    struct Case {
        const char* what;
        // Prepares the home, the working folder, the home's candidate `q`
        // and HOME; returns the reason that candidate is refused for.
        std::function<std::string(
            const std::string& home, const std::string& cwd, const std::string& q, std::string* home_var)>
            prepare;
        const char* cwd_reason; // why the working folder's candidate is refused too (NULL: it is not)
    };
    const Case cases[] = {
        {"mode 0770",
            [&](const std::string&, const std::string&, const std::string& q, std::string*) {
                EXPECT_EQ(mkdir(q.c_str(), 0700), 0);
                EXPECT_EQ(chown(q.c_str(), id, id), 0);
                EXPECT_EQ(chmod(q.c_str(), 0770), 0);
                return std::string("others can write it");
            },
            nullptr},
        {"mode 0500",
            [&](const std::string&, const std::string&, const std::string& q, std::string*) {
                EXPECT_EQ(mkdir(q.c_str(), 0500), 0);
                EXPECT_EQ(chown(q.c_str(), id, id), 0);
                return std::string("no file can be created in it (Permission denied)");
            },
            nullptr},
        {"a read-only home",
            [&](const std::string& h, const std::string&, const std::string&, std::string*) {
                EXPECT_EQ(chown(h.c_str(), 0, 0), 0);
                EXPECT_EQ(chmod(h.c_str(), 0755), 0);
                return std::string("it cannot be created (Permission denied)");
            },
            nullptr},
        {"a link",
            [&](const std::string& h, const std::string&, const std::string& q, std::string*) {
                EXPECT_EQ(mkdir((h + "/real").c_str(), 0700), 0);
                EXPECT_EQ(chown((h + "/real").c_str(), id, id), 0);
                EXPECT_EQ(symlink("real", q.c_str()), 0);
                return std::string("it is a symbolic link");
            },
            nullptr},
        {"a plain file",
            [&](const std::string&, const std::string&, const std::string& q, std::string*) {
                EXPECT_TRUE(qm_test::write_file(q, ""));
                return std::string("it is no folder");
            },
            nullptr},
        {"another user's folder",
            [&](const std::string&, const std::string&, const std::string& q, std::string*) {
                EXPECT_EQ(mkdir(q.c_str(), 0700), 0);
                return std::string("it belongs to another user");
            },
            nullptr},
        {"HOME naming a file",
            [&](const std::string& h, const std::string&, const std::string&, std::string* var) {
                EXPECT_TRUE(qm_test::write_file(h + "/file", ""));
                *var = h + "/file";
                return std::string("it cannot be created (Not a directory)");
            },
            nullptr},
        {"HOME near PATH_MAX",
            [&](const std::string& h, const std::string&, const std::string&, std::string* var) {
                // The candidate is about 4050 characters: it and its parents
                // can be made, but not every file kept in it named.
                std::string v = h;
                while (v.size() + 201 < 4000)
                    v += "/" + std::string(200, 'd');
                v += "/" + std::string(4000 - v.size() - 1, 'e');
                *var = v;
                return std::string("its path is too long for the files kept in it");
            },
            nullptr},
        {"a home others can write without the sticky bit",
            [&](const std::string& h, const std::string&, const std::string&, std::string*) {
                EXPECT_EQ(chmod(h.c_str(), 0777), 0);
                return "its folder '" + h + "' can be written by others and has no sticky bit";
            },
            nullptr},
        {"a working folder others can write without the sticky bit",
            [&](const std::string& h, const std::string& c, const std::string&, std::string*) {
                EXPECT_EQ(chown(h.c_str(), 0, 0), 0);
                EXPECT_EQ(chmod(h.c_str(), 0755), 0);
                EXPECT_EQ(chown(c.c_str(), 0, 0), 0);
                EXPECT_EQ(chmod(c.c_str(), 0777), 0);
                return std::string("it cannot be created (Permission denied)");
            },
            "its folder '.' can be written by others and has no sticky bit"},
        {"a working folder another user owns",
            [&](const std::string& h, const std::string& c, const std::string&, std::string*) {
                EXPECT_EQ(chown(h.c_str(), 0, 0), 0);
                EXPECT_EQ(chmod(h.c_str(), 0755), 0);
                EXPECT_EQ(chown(c.c_str(), id - 1, id - 1), 0);
                EXPECT_EQ(chmod(c.c_str(), 0755), 0);
                return std::string("it cannot be created (Permission denied)");
            },
            "its folder '.' belongs to another user"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string home = owned("home" + std::to_string(n));
        std::string cwd = owned("cwd" + std::to_string(n));
        n++;
        std::string name = unique_name("why") + "-" + std::to_string(n);
        TmpCandidate tmp(name);
        std::string home_var = home;
        std::string reason = c.prepare(home, cwd, home + "/." + name, &home_var);
        qm_test::ChildResult r = qm_test::run_in_child(
            [&](std::string& text) {
                setenv("HOME", home_var.c_str(), 1);
                if (chdir(cwd.c_str()) != 0)
                    return 99;
                int result;
                {
                    LogCapture quiet(1);
                    result = vorn_client_set_up_config_directory(name.c_str());
                    text = quiet.text();
                }
                LogCapture capture(1);
                int lines = vorn_client_log_config_directory_refusals();
                text += "\x01" + capture.text() + "\x01" + std::to_string(lines);
                return result;
            },
            true);
        EXPECT_EQ(r.status, 1);
        std::string chosen = c.cwd_reason ? tmp.path : "." + name;
        std::string expected = std::string("\x01") + "Config directory '" + home_var + "/." + name
            + "' refused: " + reason + "; using '" + chosen + "' instead.\n";
        if (c.cwd_reason)
            expected += "Config directory '." + name + "' refused: " + c.cwd_reason + "; using '" + chosen
                + "' instead.\n";
        expected += "\x01" + std::string(c.cwd_reason ? "2" : "1");
        EXPECT_EQ(r.text, expected);
        if (c.cwd_reason) {
            EXPECT_FALSE(qm_test::file_exists(cwd + "/." + name));
        }
    }
}

// Which folder is chosen past those two refusals: the next candidate.
TEST_F(ConfigDirUnprivileged, LongHomeAndSwappableWorkingFolderAreNotChosen)
{
    if (!qm_test::running_as_root())
        QM_SKIP_MISSING("needs a second user");
    {
        SCOPED_TRACE("HOME near PATH_MAX");
        std::string cwd = owned("cwd-long");
        std::string home = owned("home-long");
        while (home.size() + 201 < 4050)
            home += "/" + std::string(200, 'd');
        Scenario s;
        s.home = home.c_str();
        s.cwd = cwd;
        s.name = unique_name("long");
        s.unprivileged = true;
        TmpCandidate tmp(s.name);
        Outcome o = set_up_in_child(s);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.chosen, "." + s.name);
    }
    {
        SCOPED_TRACE("working folder others can write without the sticky bit");
        std::string home = read_only("home-shared");
        std::string cwd = dir.file("cwd-shared");
        ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
        ASSERT_EQ(chmod(cwd.c_str(), 0777), 0);
        Scenario s;
        s.home = home.c_str();
        s.cwd = cwd;
        s.name = unique_name("shared");
        s.unprivileged = true;
        TmpCandidate tmp(s.name);
        Outcome o = set_up_in_child(s);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.chosen, tmp.path);
        EXPECT_FALSE(qm_test::file_exists(cwd + "/." + s.name));
    }
}

// A working folder that others can write but that has the sticky bit (as
// /tmp has) is taken: no other user can rename what is in it.
TEST_F(ConfigDirUnprivileged, StickyWorkingFolderIsTaken)
{
    if (!qm_test::running_as_root())
        QM_SKIP_MISSING("needs a second user");
    std::string home = read_only("home");
    std::string cwd = dir.file("cwd");
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    ASSERT_EQ(chmod(cwd.c_str(), 01777), 0);
    Scenario s;
    s.home = home.c_str();
    s.cwd = cwd;
    s.name = unique_name("sticky");
    s.unprivileged = true;
    TmpCandidate tmp(s.name);
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.chosen, "." + s.name);
}

// A third party: neither root nor the player (UNPRIVILEGED_ID) of these tests.
const int other_user = qm_test::UNPRIVILEGED_ID - 1;

// Runs `fn` in a child as `other_user` (uid, gid and groups).
int as_other_user(const std::function<int()>& fn)
{
    return qm_test::run_in_child([&](std::string&) {
        gid_t gid = other_user;
        if (setgroups(1, &gid) != 0 || setgid(other_user) != 0 || setuid(other_user) != 0)
            return 126;
        return fn();
    }).status;
}

// What the other user does to take a player's settings over: swap the
// deepest folder on `path` he can rename for a link to a tree of his own
// that holds his launcher.cfg at the same place. 1 when a swap was made.
int swap_for_own_tree(const std::string& path, const std::string& own)
{
    for (size_t end = path.size(); end > 1; end = path.rfind('/', end - 1)) {
        std::string folder = path.substr(0, end);
        if (folder.empty() || rename(folder.c_str(), (folder + ".old").c_str()) != 0)
            continue;
        std::string rest = path.substr(end);
        std::string tree = own + "/" + std::to_string(end);
        if (qm_test::run("mkdir -p '" + tree + rest + "'") != 0
            || !qm_test::write_file(tree + rest + "/launcher.cfg", "the other user's settings")
            || symlink(tree.c_str(), folder.c_str()) != 0)
            return 2;
        return 1;
    }
    return 0;
}

// Every folder from the root down to the home's candidate counts, not only
// the home and the folder holding it: a folder above it that another user
// owns, or that others can write without the sticky bit, lets him swap the
// home for a link to his own while the launcher starts. Such a candidate is
// refused before anything is made in it, with the folder and the reason in
// the log, and the next candidate is taken. Whatever folder is chosen, the
// other user can then swap nothing on its path.
TEST_F(ConfigDirUnprivileged, EveryFolderAboveTheCandidateMustBeSafe)
{
    if (!qm_test::running_as_root())
        QM_SKIP_MISSING("needs a second and a third user");
    const int player = qm_test::UNPRIVILEGED_ID;
    struct Case {
        const char* what;
        // Prepares the folders above the home under `top` (made by root, mode
        // 0755) and the home, owned by the player; gives HOME, and the reason
        // the home's candidate is refused for ("" when it is chosen).
        std::function<std::string(const std::string& top, std::string* reason)> prepare;
    };
    auto home_in = [&](const std::string& folder) {
        std::string home = folder + "/home";
        EXPECT_EQ(mkdir(home.c_str(), 0755), 0);
        EXPECT_EQ(chown(home.c_str(), player, player), 0);
        return home;
    };
    auto shared = [](const std::string& top, int mode, int group) {
        EXPECT_EQ(chmod(top.c_str(), mode), 0);
        EXPECT_EQ(chown(top.c_str(), 0, group), 0);
    };
    auto link_by = [&](const std::string& top, const std::string& target, int owner) {
        std::string link = top + "/link";
        EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(lchown(link.c_str(), owner, owner), 0);
        return link;
    };
    const Case cases[] = {
        {"root's folders", [&](const std::string& top, std::string*) { return home_in(top); }},
        {"writable by all without the sticky bit",
            [&](const std::string& top, std::string* why) {
                shared(top, 0777, 0);
                *why = "its folder '" + top + "' can be written by others and has no sticky bit";
                return home_in(top);
            }},
        {"writable by another user's group without the sticky bit",
            [&](const std::string& top, std::string* why) {
                shared(top, 0775, other_user);
                *why = "its folder '" + top + "' can be written by others and has no sticky bit";
                return home_in(top);
            }},
        {"writable by all with the sticky bit",
            [&](const std::string& top, std::string*) {
                shared(top, 01777, 0);
                return home_in(top);
            }},
        {"owned by another user",
            [&](const std::string& top, std::string* why) {
                EXPECT_EQ(chown(top.c_str(), other_user, other_user), 0);
                *why = "its folder '" + top + "' belongs to another user";
                return home_in(top);
            }},
        {"writable by all two folders up",
            [&](const std::string& top, std::string* why) {
                shared(top, 0777, 0);
                EXPECT_EQ(mkdir((top + "/mid").c_str(), 0755), 0);
                *why = "its folder '" + top + "' can be written by others and has no sticky bit";
                return home_in(top + "/mid");
            }},
        {"a link another user planted in a sticky folder",
            [&](const std::string& top, std::string* why) {
                shared(top, 01777, 0);
                home_in(top);
                *why = "'" + top + "/link' on its path is a link of another user";
                return link_by(top, "home", other_user);
            }},
        {"a link root made",
            [&](const std::string& top, std::string*) {
                home_in(top);
                return link_by(top, top + "/home", 0);
            }},
        {"a link the player made in a sticky folder",
            [&](const std::string& top, std::string*) {
                shared(top, 01777, 0);
                home_in(top);
                return link_by(top, "home", player);
            }},
        {"'..' in HOME, then a folder writable by all",
            [&](const std::string& top, std::string* why) {
                EXPECT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
                std::string bad = top + "/bad";
                EXPECT_EQ(mkdir(bad.c_str(), 0755), 0);
                shared(bad, 0777, 0);
                home_in(bad);
                *why = "its folder '" + bad + "' can be written by others and has no sticky bit";
                return top + "/sub/../bad/home";
            }},
        {"a loop of links root made",
            [&](const std::string& top, std::string* why) {
                *why = "the links on its path cannot be followed";
                return link_by(top, "link", 0) + "/home";
            }},
        {"root's link to another user's folder",
            [&](const std::string& top, std::string* why) {
                std::string theirs = top + "/theirs";
                EXPECT_EQ(mkdir(theirs.c_str(), 0755), 0);
                EXPECT_EQ(chown(theirs.c_str(), other_user, other_user), 0);
                home_in(theirs);
                *why = "its folder '" + theirs + "' belongs to another user";
                return link_by(top, "theirs", 0) + "/home";
            }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tag = std::to_string(n++);
        std::string box = dir.file("box" + tag);
        ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
        std::string top = box + "/top";
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        std::string cwd = owned("cwd" + tag);
        std::string own = dir.file("own" + tag);
        ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
        ASSERT_EQ(chown(own.c_str(), other_user, other_user), 0);
        std::string reason;
        std::string home = c.prepare(top, &reason);
        std::string name = unique_name("above") + "-" + tag;
        TmpCandidate tmp(name);

        qm_test::ChildResult r = qm_test::run_in_child(
            [&](std::string& text) {
                setenv("HOME", home.c_str(), 1);
                if (chdir(cwd.c_str()) != 0)
                    return 99;
                int result;
                {
                    LogCapture quiet(1);
                    result = vorn_client_set_up_config_directory(name.c_str());
                }
                LogCapture capture(1);
                vorn_client_log_config_directory_refusals();
                const char* chosen = vorn_client_get_config_directory();
                text = std::string(chosen ? chosen : "(none)") + "\x01" + capture.text();
                return result;
            },
            true);
        EXPECT_EQ(r.status, 1);
        std::string candidate = home + "/." + name;
        std::string chosen = reason.empty() ? candidate : "." + name;
        std::string log = reason.empty() ? ""
                                         : "Config directory '" + candidate + "' refused: " + reason
                + "; using '" + chosen + "' instead.\n";
        EXPECT_EQ(r.text, chosen + "\x01" + log);
        if (!reason.empty()) {
            EXPECT_FALSE(qm_test::file_exists(candidate)) << "made where it was refused";
        }

        // Whatever was chosen in fact.
        std::string taken = r.text.substr(0, r.text.find('\x01'));
        std::string where = taken[0] == '/' ? taken : cwd + "/" + taken;
        as_other_user([&] { return swap_for_own_tree(where, own); });
        EXPECT_NE(qm_test::read_file(where + "/launcher.cfg"), "the other user's settings");
    }
}

// In a user namespace that leaves the machine's root unmapped (a sandbox, or
// the tests' own network namespace run by a user), root's folders show as
// owned by the overflow uid: they pass as root's there. Where root is mapped
// (no namespace, or one mapping root alone) that uid is an ordinary other
// user.
TEST_F(ConfigDirUnprivileged, RootShownAsTheOverflowOwnerInAUserNamespace)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "only a process of one thread can enter a new user namespace, and ThreadSanitizer "
                    "runs a thread of its own in every child";
#endif
    if (!qm_test::running_as_root())
        QM_SKIP_MISSING("needs a second user");
    const int id = qm_test::UNPRIVILEGED_ID;
    const struct {
        const char* what;
        bool unprivileged; // the set-up runs as UNPRIVILEGED_ID (else as root)
        const char* map;   // the uid map of a new user namespace; NULL: none
        bool taken;        // the home's candidate, below a folder of uid 65534, is taken
    } cases[] = {
        {"a namespace leaving root unmapped", true, "0 65534 1", true},
        {"no namespace", false, nullptr, false},
        {"a namespace mapping root alone", false, "0 0 1", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tag = std::to_string(n++);
        // The home lies in a folder of uid 65534, itself in root's folders.
        std::string top = dir.file("top" + tag);
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(chown(top.c_str(), id, id), 0);
        std::string home = top + "/home";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        if (c.unprivileged) {
            ASSERT_EQ(chown(home.c_str(), id, id), 0);
        }
        std::string cwd = c.unprivileged ? owned("cwd" + tag) : dir.file("cwd" + tag);
        if (!c.unprivileged) {
            ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
        }
        std::string name = unique_name("userns") + "-" + tag;
        TmpCandidate tmp(name);
        qm_test::ChildResult r = qm_test::run_in_child(
            [&](std::string& text) {
                if (c.map) {
                    // Dropping to the unprivileged user left the process
                    // undumpable, its /proc files root's: its own uid map
                    // could not be written.
                    if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0) {
                        text = "unshare: " + std::string(strerror(errno));
                        return 77;
                    }
                    if (!qm_test::write_file("/proc/self/uid_map", c.map) || geteuid() != 0) {
                        text = "no uid map";
                        return 77;
                    }
                }
                setenv("HOME", home.c_str(), 1);
                if (chdir(cwd.c_str()) != 0)
                    return 99;
                int result = vorn_client_set_up_config_directory(name.c_str());
                const char* chosen = vorn_client_get_config_directory();
                text = chosen ? chosen : "(none)";
                return result;
            },
            c.unprivileged);
        if (r.status == 77)
            QM_SKIP_MISSING("no user namespace here: " << r.text);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.text, c.taken ? home + "/." + name : "." + name);
    }
}

// Every mkdir of the test program passes through here, the set-up's among
// them, so that a test can act at the moment a folder is about to be made:
// armed with a path, the hook runs once when that folder is made.
std::string mkdir_armed_at;
std::function<void()> mkdir_armed_hook;
int mkdir_armed; // mkdir_armed_at is set

void mkdir_run_hook(const char* path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == mkdir_armed_at) {
        mkdir_armed_at.clear();
        mkdir_armed = 0;
        mkdir_armed_hook();
    }
}

} // namespace

// ThreadSanitizer makes its report folder with mkdir while it starts, before
// an instrumented function may run: unarmed, this is the system call alone,
// uninstrumented.
extern "C" __attribute__((no_sanitize("thread"))) int mkdir(const char* path, mode_t mode) __THROW
{
    if (mkdir_armed)
        mkdir_run_hook(path);
    return (int)syscall(SYS_mkdirat, AT_FDCWD, path, mode);
}

namespace {

// Between the first look at a candidate and its making, another user plants
// a link to his own folder at a name on its path that is not there yet (in
// a sticky folder, as /tmp is). The choice rests on the walk made after the
// making, so the candidate is refused and the next one taken; nothing of
// the player's is left in the other user's folder.
TEST_F(ConfigDirUnprivileged, LinkPlantedWhileTheCandidateIsMadeIsRefused)
{
    if (!qm_test::running_as_root())
        QM_SKIP_MISSING("needs a second user");
    const struct {
        const char* what;
        const char* planted; // below the sticky folder, where the link is planted
        const char* home;    // HOME, below the sticky folder ("": the sticky folder)
        const char* reason;  // STICKY stands for the sticky folder
    } cases[] = {
        {"at the candidate", ".Q", "", "it is a symbolic link"},
        {"at the home on the way", "newhome", "newhome",
            "'STICKY/newhome' on its path is a link of another user"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tag = std::to_string(n++);
        std::string sticky = dir.file("sticky" + tag);
        ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
        ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
        std::string theirs = owned("theirs" + tag); // the other user's folder
        std::string cwd = dir.file("cwd" + tag);
        ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
        std::string home = *c.home ? sticky + "/" + c.home : sticky;
        std::string planted = sticky + "/" + c.planted;
        qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
            mkdir_armed_at = planted;
            mkdir_armed = 1;
            mkdir_armed_hook = [&] {
                qm_test::run_in_child(
                    [&](std::string&) { return symlink(theirs.c_str(), planted.c_str()) == 0 ? 0 : 1; },
                    true);
            };
            setenv("HOME", home.c_str(), 1);
            if (chdir(cwd.c_str()) != 0)
                return 99;
            int result;
            {
                LogCapture quiet(1);
                result = vorn_client_set_up_config_directory("Q");
            }
            LogCapture capture(1);
            vorn_client_log_config_directory_refusals();
            text = capture.text();
            return result;
        });
        EXPECT_EQ(r.status, 1);
        std::string reason = c.reason;
        if (reason.find("STICKY") != std::string::npos)
            reason.replace(reason.find("STICKY"), 6, sticky);
        EXPECT_EQ(
            r.text, "Config directory '" + home + "/.Q' refused: " + reason + "; using '.Q' instead.\n");
        EXPECT_TRUE(qm_test::is_dir(cwd + "/.Q"));
        struct stat st;
        EXPECT_EQ(lstat(planted.c_str(), &st), 0) << "the link was not planted";
        EXPECT_EQ(qm_test::run_output("find '" + theirs + "' -mindepth 1 -name 'xx*'"), "")
            << "a probe left in the other user's folder";
    }
}

TEST_F(ConfigDirUnprivileged, TmpCandidateOfTheUserIsTaken)
{
    std::string home = read_only("home");
    std::string cwd = read_only("cwd");
    Scenario s;
    s.home = home.c_str();
    s.cwd = cwd;
    s.name = unique_name("tmp");
    s.unprivileged = true;
    TmpCandidate tmp(s.name);
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 1);
    // Third in the order, and created by the child itself, so it belongs to the right user and has
    // the private mode 0700.
    EXPECT_EQ(o.chosen, tmp.path);
    EXPECT_EQ(mode_of(tmp.path), 0700);
}

TEST_F(ConfigDirUnprivileged, SecondSetUpReplacesOrKeepsThePath)
{
    std::string home = owned("home");
    std::string cwd = read_only("cwd");
    // The first call passes in HOME; the second one's name can only be made
    // under "/tmp/", which another user holds: it fails and the path stays.
    Scenario s;
    s.home = home.c_str();
    s.cwd = cwd;
    s.name = unique_name("again");
    s.unprivileged = true;
    s.calls = 2;
    TmpCandidate tmp(s.name + "2");
    if (qm_test::running_as_root()) {
        ASSERT_EQ(mkdir(tmp.path.c_str(), 0755), 0);
        ASSERT_EQ(chmod(home.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home + "/." + s.name).c_str(), 0700), 0);
        ASSERT_EQ(
            chown((home + "/." + s.name).c_str(), qm_test::UNPRIVILEGED_ID, qm_test::UNPRIVILEGED_ID), 0);
        ASSERT_EQ(chown(home.c_str(), 0, 0), 0); // now read-only for the child
    } else {
        QM_SKIP_MISSING("needs a second user");
    }
    Outcome o = set_up_in_child(s);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.chosen, home + "/." + s.name);
    std::string expected_misuse = "Error in vorn_client_set_up_config_directory(), attempt to change config "
                                  "directory path after initial configuration.\nOld path '"
        + home + "/." + s.name + "', new base name '" + s.name + "2'\n";
    EXPECT_NE(o.log.find(expected_misuse), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("Giving up"), std::string::npos);
}

TEST(ConfigDir, SecondSetUpChoosesAgain)
{
    TempDir home, cwd;
    qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
        setenv("HOME", home.path().c_str(), 1);
        if (chdir(cwd.path().c_str()) != 0)
            return 99;
        LogCapture capture(3);
        // Each step returns its own number, so a failing status tells which expectation broke; 0
        // means that all of them held.
        if (vorn_client_get_config_directory() != nullptr)
            return 2;
        if (!vorn_client_set_up_config_directory("First"))
            return 3;
        const char* first = vorn_client_get_config_directory();
        // Repeated reads must give the same pointer, equal to the public variable, and not a fresh
        // copy per call.
        if (first != vorn_client_get_config_directory() || first != vorn_client_config_directory)
            return 4;
        // Keeps the characters themselves, so that the comparison after the second set-up notices
        // if the old buffer was overwritten.
        std::string first_copy = first;
        if (!vorn_client_set_up_config_directory("Second"))
            return 5;
        // The earlier string stays readable for whoever still holds it.
        if (first_copy != first)
            return 6;
        // The path goes first because the log has line breaks of its own; the parent cuts at the
        // first one.
        text = std::string(vorn_client_get_config_directory()) + "\n" + capture.text();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.text;
    std::string first = home.path() + "/.First";
    std::string second = home.path() + "/.Second";
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), second);
    EXPECT_NE(
        r.text.find("Error in vorn_client_set_up_config_directory(), attempt to change config directory path "
                    "after initial configuration.\nOld path '"
            + first + "', new base name 'Second'\n" + verbose_check + second + "\n"),
        std::string::npos)
        << r.text;
}

// Changing into the chosen directory.
TEST(ConfigDir, ChangeIntoTheDirectory)
{
    TempDir home, cwd;
    const struct {
        const char* what;
        void (*spoil)(const std::string& chosen); // what happens to it after the set-up
        int result;
        const char* message;
    } cases[] = {
        {"kept", [](const std::string&) {}, 1, ""},
        {"removed", [](const std::string& c) { qm_test::run("rm -rf '" + c + "'"); }, 0,
            "Error in vorn_client_cd_to_config_directory(), target path does not exist.\n"},
        {"now a file",
            [](const std::string& c) {
                qm_test::run("rm -rf '" + c + "'");
                qm_test::write_file(c, "");
            },
            0, "Error in vorn_client_cd_to_config_directory(), target path is not a directory.\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The home is shared by the rounds, so each gets a new name (C0, C1, C2) and does not meet
        // what the previous one left behind.
        std::string name = "C" + std::to_string(n++);
        std::string chosen = home.path() + "/." + name;
        qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
            setenv("HOME", home.path().c_str(), 1);
            if (chdir(cwd.path().c_str()) != 0)
                return 99;
            LogCapture capture(1);
            // With nothing chosen the call must return 0, and quietly: the capture is already
            // running, and the "kept" case expects an empty log at the end.
            if (vorn_client_cd_to_config_directory() != 0)
                return 98; // nothing chosen yet
            if (!vorn_client_set_up_config_directory(name.c_str()))
                return 97;
            c.spoil(chosen);
            int result = vorn_client_cd_to_config_directory();
            char buf[4096];
            // The working directory is reported together with the log, so a failed change can be
            // shown to have left the process where it was.
            text = std::string(getcwd(buf, sizeof buf) ? buf : "?") + "\n" + capture.text();
            return result;
        });
        EXPECT_EQ(r.status, c.result);
        char real[4096];
        // getcwd gives a path with links resolved, so the expected one goes through realpath too;
        // otherwise a temporary folder reached through a link would not match. On success it is
        // the chosen directory, on failure the starting one.
        std::string where = c.result ? (realpath(chosen.c_str(), real) ? real : "?")
                                     : (realpath(cwd.path().c_str(), real) ? real : "?");
        EXPECT_EQ(r.text, where + "\n" + c.message);
    }
}

TEST_F(ConfigDirUnprivileged, ChangeIntoAnUnreachableDirectory)
{
    std::string home = owned("home");
    std::string cwd = owned("cwd");
    qm_test::ChildResult r = qm_test::run_in_child(
        [&](std::string& text) {
            setenv("HOME", home.c_str(), 1);
            if (chdir(cwd.c_str()) != 0)
                return 99;
            LogCapture capture(1);
            if (!vorn_client_set_up_config_directory("Locked"))
                return 97;
            // Mode 0 takes the search permission from the owner as well, so chdir is refused. Root
            // would get in regardless, which is why the child runs unprivileged.
            if (chmod((home + "/.Locked").c_str(), 0) != 0)
                return 96;
            int result = vorn_client_cd_to_config_directory();
            text = capture.text();
            return result;
        },
        true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "Error in vorn_client_cd_to_config_directory(), failed due to access permissions.\n");
}

} // namespace
