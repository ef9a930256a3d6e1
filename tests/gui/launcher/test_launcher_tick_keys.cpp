// The main window's tick, keys and beta toggle, called directly on a real
// window in a private X server: the tick is counted, not timed, so the
// boot at the 51st tick and the give-up at 3020 ms are exact.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <wx/app.h>

#include "executable_updater.h"
#include "launcher_app.h"
#include "launcher_config.h"
#include "launcher_mw.h"
#include "launcher_tick.h"
#include "qm_servers.h"
#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_config_dir.h"
#include "vorn_file.h"

namespace {

using qm_test::LogCapture;
using qm_test::pump_until;
using qm_test::ToolkitDisplay;

::testing::Environment* const display = ::testing::AddGlobalTestEnvironment(new ToolkitDisplay(true));

// Another launcher: a child process that holds the updater lock until it is
// released (lock-file locks belong to a process, so this one cannot hold
// the lock against itself).
class OtherLauncher {
public:
    bool hold(const std::string& path)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return false;
        fflush(NULL);
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            // System calls only: the toolkit's state is the parent's.
            close(ready[0]);
            close(release[1]);
            int fd = vorn_lock_file_open(path.c_str());
            char c = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            if (read(release[0], &c, 1) < 0)
                _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char c = 0;
        bool held = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        return held;
    }
    void release()
    {
        if (pid_ <= 0)
            return;
        close(release_fd_);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    ~OtherLauncher() { release(); }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

// A configuration directory with an empty executables folder under a fresh
// HOME, the launcher's paths pointing into it, an update server that knows
// no list, and the main window, never shown to the tick of its timer.
class Tick : public qm_test::ToolkitTest {
protected:
    void SetUp() override
    {
        qm_test::ToolkitTest::SetUp();
        const char* home = getenv("HOME");
        saved_home = home ? home : "";
        setenv("HOME", home_dir.path().c_str(), 1);
        {
            LogCapture quiet;
            ASSERT_EQ(vorn_client_set_up_config_directory(launcher_game_name), 1);
            config = vorn_client_get_config_directory();
            ASSERT_EQ(mkdir((config + "/executables").c_str(), 0700), 0);
            local_manifest_path.clear();
            executables_dir.clear();
            crash_detect_path.clear();
            updater_lock_path.clear();
            fill_launcher_paths(config.c_str());
            set_beta_test_mode(0);
        }
        ASSERT_TRUE(nginx.start(server_root.path()));
        saved_host = update_server_host;
        saved_port = update_server_port;
        update_server_host = "127.0.0.1";
        update_server_port = nginx.port();
        updater_started = 0;
        frame = new launcher_frame(launcher_window_title, wxDefaultPosition, wxSize(480, 300));
        mw = &frame->main_window;
        // Our own lock, as start-up takes it, and a run going on.
        updater_lock_fd = vorn_lock_file_open(updater_lock_path.text);
        ASSERT_GE(updater_lock_fd, 0);
        updater_done = 0;
    }
    // A launcher that closed stays closed for the process: its ticks do
    // nothing. ctest runs each test in a process of its own; a run of the
    // whole program skips the tick tests after the first close.
    static bool& closed_in_this_process()
    {
        static bool closed = false;
        return closed;
    }
    bool ticks_count() { return !closed_in_this_process(); }
    void TearDown() override
    {
        // A started run ends on its own: the server has no list.
        if (updater_started) {
            EXPECT_TRUE(pump_until([] { return updater_done == 1; }, 30000)) << "the updater run did not end";
        }
        if (updater_lock_fd >= 0)
            vorn_lock_file_close(updater_lock_fd);
        updater_lock_fd = -1;
        if (frame && closing())
            closed_in_this_process() = true;
        else if (frame)
            frame->Destroy();
        qm_test::pump(30);
        update_server_host = saved_host;
        update_server_port = saved_port;
        updater_started = 0;
        setenv("HOME", saved_home.c_str(), 1);
        qm_test::ToolkitTest::TearDown();
    }
    void tick(int n)
    {
        wxTimerEvent event(mw->timer);
        for (int i = 0; i < n; i++)
            mw->OnTimer(event);
    }
    // The frame was handed to the toolkit for destruction.
    bool closing() { return wxPendingDelete.Member(frame) || !wxTopLevelWindows.Find(frame); }
    // Let the toolkit destroy the closing frame.
    void wait_until_closed()
    {
        closed_in_this_process() = true;
        EXPECT_TRUE(pump_until([&] { return !wxTopLevelWindows.Find(frame); }));
        frame = nullptr;
    }
    std::string options_line()
    {
        mw->options_shown = 1;
        mw->UpdateStatusTexts();
        std::string line(mw->status_text3.GetLabelText().utf8_str());
        mw->options_shown = 0;
        mw->UpdateStatusTexts();
        return line;
    }

    qm_test::TempDir home_dir, server_root;
    qm_test::NginxServer nginx;
    std::string saved_home, config;
    const char* saved_host = nullptr;
    int saved_port = 0;
    launcher_frame* frame = nullptr;
    launcher_mw* mw = nullptr;
};

const char* const kNoImages = "\nSorry, no executables found - cannot start game.\n"
                              "This launcher will attempt to download one if you restart it.\n"
                              "If this message continues to occur, please notify the game admin.\n\n";

// The boot step runs on the tick that takes the time past 1000 ms, once the
// run has ended and while the options view is closed; here it finds no
// image, says so and closes the launcher.
TEST_F(Tick, BootStepRunsOnTheFiftyFirstTickAfterTheRunWithTheOptionsClosed)
{
    if (!ticks_count())
        GTEST_SKIP() << "the launcher already closed in this process; run one test per process";
    const struct Case {
        int done;
        int options;
        bool boots;
    } cases[] = {{0, 0, false}, {1, 1, false}, {1, 0, true}}; // the last one closes the launcher
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "done " << c.done << " options " << c.options);
        LogCapture log(1);
        mw->elapsed_ms = 0;
        updater_done = c.done;
        mw->options_shown = c.options;
        tick(50);
        EXPECT_EQ(mw->elapsed_ms, 1000);
        EXPECT_EQ(log.text(), "");
        tick(1);
        if (!c.boots) {
            tick(100);
            EXPECT_EQ(log.text(), "");
            EXPECT_FALSE(closing());
            continue;
        }
        EXPECT_EQ(log.text().find(kNoImages), 0u) << log.text();
        EXPECT_TRUE(closing());
        wait_until_closed();
    }
}

// Another launcher keeps the lock: every tick tries again, nothing is booted
// meanwhile, and the tick that brings the time to 3020 ms gives up.
TEST_F(Tick, LockHeldElsewhereIsGivenUpAt3020Ms)
{
    if (!ticks_count())
        GTEST_SKIP() << "the launcher already closed in this process; run one test per process";
    vorn_lock_file_close(updater_lock_fd);
    OtherLauncher other;
    ASSERT_TRUE(other.hold(updater_lock_path.text));
    updater_lock_fd = -1;
    updater_done = 1;
    LogCapture log(3);
    tick(150);
    EXPECT_EQ(mw->elapsed_ms, 3000);
    EXPECT_EQ(updater_lock_fd, -1);
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(closing());
    tick(1);
    EXPECT_EQ(log.text(),
        "\nSorry, it looks like there's another version of the launcher downloading\n"
        "updates right now.  Please try again when it's finished.\n\n");
    EXPECT_TRUE(closing());
    EXPECT_EQ(updater_started, 0);
    wait_until_closed();
}

// Once the other launcher lets the lock go, the next tick takes it and
// starts the updater run, which the boot then waits for.
TEST_F(Tick, LockTakenLateStartsTheUpdaterThread)
{
    if (!ticks_count())
        GTEST_SKIP() << "the launcher already closed in this process; run one test per process";
    vorn_lock_file_close(updater_lock_fd);
    OtherLauncher other;
    ASSERT_TRUE(other.hold(updater_lock_path.text));
    updater_lock_fd = -1;
    updater_done = 1;
    LogCapture log(2);
    tick(60);
    EXPECT_EQ(updater_lock_fd, -1);
    EXPECT_EQ(log.text(), "");
    other.release();
    tick(1);
    EXPECT_EQ(log.text().rfind("OnTimer(), late start of updater thread.\n", 0), 0u) << log.text();
    EXPECT_GE(updater_lock_fd, 0);
    EXPECT_EQ(updater_started, 1);
    // The run asks the server for its list, and ends. (nginx may note the
    // request a moment after the client has its answer.)
    ASSERT_TRUE(pump_until([] { return updater_done == 1; }, 30000));
    const std::string request = std::string("GET ") + update_root_path + "/" + update_remote_list_name;
    EXPECT_TRUE(pump_until([&] { return nginx.access_log().find(request) != std::string::npos; }, 10000))
        << nginx.access_log();
}

// Esc and B act; every other key, those next to them included, changes
// nothing; each key event is passed on to the toolkit.
TEST_F(Tick, KeysEscAndBActAndEveryKeyIsPassedOn)
{
    updater_done = 0; // an update run goes on: B only flips the flag
    const struct Case {
        int code;
        int options;
        int beta;
    } cases[] = {
        {27, 1, 0},
        {27, 0, 0},
        {66, 0, 1},
        {66, 0, 0},
        {65, 0, 0}, // A
        {67, 0, 0}, // C
        {98, 0, 0}, // the code of b, which the toolkit reports as B
        {80, 0, 0}, // P
        {82, 0, 0}, // R
        {26, 0, 0},
        {28, 0, 0},
        {13, 0, 0},
        {WXK_F1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        wxKeyEvent event(wxEVT_KEY_DOWN);
        event.m_keyCode = c.code;
        std::string cfg_before = qm_test::read_file(config + "/launcher.cfg");
        mw->OnKeyDown(event);
        EXPECT_TRUE(event.GetSkipped());
        EXPECT_EQ(mw->options_shown, c.options);
        EXPECT_EQ(get_beta_test_mode(), c.beta);
        if (c.code != 66) {
            EXPECT_EQ(qm_test::read_file(config + "/launcher.cfg"), cfg_before);
        }
        EXPECT_EQ(updater_started, 0);
    }
}

// B flips the flag and saves it. After an ended run it also takes the lock
// and starts a fresh run; with the lock held elsewhere the ticks take over.
TEST_F(Tick, ToggleBetaModeStartsAFreshRunOnlyAfterTheLastOneEnded)
{
    const std::string enter = "Press 'escape' to continue, 'b' to enter BETA TEST mode.";
    const std::string leave = "Press 'escape' to continue, 'b' to leave BETA TEST mode.";
    const struct Case {
        const char* name;
        int done;
        bool held_elsewhere;
        bool starts;
    } cases[] = {
        {"run going on", 0, false, false},
        {"run ended", 1, false, true},
        {"run ended, lock held elsewhere", 1, true, false},
    };
    int beta = 0;
    vorn_lock_file_close(updater_lock_fd);
    updater_lock_fd = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (updater_lock_fd >= 0)
            vorn_lock_file_close(updater_lock_fd);
        OtherLauncher other;
        if (c.held_elsewhere) {
            ASSERT_TRUE(other.hold(updater_lock_path.text));
            updater_lock_fd = -1;
        } else if (!c.done) {
            // The running update holds the lock.
            updater_lock_fd = vorn_lock_file_open(updater_lock_path.text);
            ASSERT_GE(updater_lock_fd, 0);
        } else {
            updater_lock_fd = -1; // the ended run let it go
        }
        int fd_before = updater_lock_fd;
        updater_done = c.done;
        updater_started = 0;
        EXPECT_EQ(options_line(), beta ? leave : enter);
        LogCapture log(2);
        mw->ToggleBetaMode();
        beta = !beta;
        EXPECT_EQ(get_beta_test_mode(), beta);
        EXPECT_NE(qm_test::read_file(config + "/launcher.cfg")
                      .find("<beta_test_enable>" + std::to_string(beta) + "</beta_test_enable>"),
            std::string::npos);
        EXPECT_EQ(options_line(), beta ? leave : enter);
        EXPECT_EQ(updater_started, c.starts ? 1 : 0);
        if (c.starts) {
            EXPECT_GE(updater_lock_fd, 0);
            // The fresh run logs too (its fetch fails here): let it end,
            // then the toggle's own line comes first.
            ASSERT_TRUE(pump_until([] { return updater_done == 1; }, 30000));
            const std::string started = "OnTimer(), late start of updater thread.\n";
            EXPECT_EQ(log.text().substr(0, started.size()), started) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
            EXPECT_EQ(updater_lock_fd, c.done ? -1 : fd_before);
            EXPECT_EQ((int)updater_done, c.done);
        }
        other.release();
    }
}

} // namespace
