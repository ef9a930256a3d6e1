// Start-up pieces that need no window: the command-line options with their
// messages and their effect on the saved settings, the paths, and where the
// frame goes on a display of a given size.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "executable_updater.h"
#include "launcher_app.h"
#include "launcher_config.h"
#include "launcher_tick.h"
#include "qm_test.h"
#include "vorn_config_dir.h"

namespace {

// A configuration directory under a home of its own.
class StartUp : public ::testing::Test {
protected:
    qm_test::TempDir home;
    std::string cfg = home.path() + "/.Quillmoor";

    void SetUp() override
    {
        setenv("HOME", home.path().c_str(), 1);
        ASSERT_EQ(1, vorn_client_set_up_config_directory(launcher_game_name));
        ASSERT_EQ(cfg, vorn_client_get_config_directory());
        beta_test_mode = 0;
        verbose_mode = 0;
    }
    std::string settings() { return qm_test::read_file(cfg + "/launcher.cfg"); }
};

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
        save_system_config_file();
        qm_test::LogCapture log(3);
        for (size_t i = 0; i < c.args.size(); i++)
            EXPECT_EQ(c.results[i], apply_command_line_option(c.args[i], "launcher"));
        EXPECT_EQ(c.beta, beta_test_mode);
        EXPECT_EQ(c.verbose, verbose_mode);
        std::string text = log.text();
        int saves = 0;
        for (size_t at = text.find("Saving system config"); at != std::string::npos;
             at = text.find("Saving system config", at + 1))
            saves++;
        EXPECT_EQ(c.saves, saves) << text;
        EXPECT_NE(std::string::npos, text.find(c.log)) << text;
        EXPECT_NE(std::string::npos,
            settings().find("<beta_test_enable>" + std::to_string(c.beta) + "</beta_test_enable>"));
    }
}

TEST_F(StartUp, PathsLieUnderTheConfigurationDirectory)
{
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

TEST(WindowPosition, CentredOnTheClientAreaWithBogusSizesReplaced)
{
    struct Case {
        int width, height, x, y;
        bool bogus_x, bogus_y;
    } cases[] = {
        {1024, 768, 272, 234, false, false},
        {0, 0, 80, 90, true, true},
        {-5, 768, 80, 234, true, false},
        {1024, 0, 272, 90, false, true},
        {481, 301, 0, 0, false, false},
        {400, 200, -40, -50, false, false},
    };
    for (const Case& c : cases) {
        qm_test::LogCapture log(2);
        int x = -1, y = -1;
        launcher_window_position(c.width, c.height, &x, &y);
        EXPECT_EQ(c.x, x) << c.width;
        EXPECT_EQ(c.y, y) << c.height;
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
