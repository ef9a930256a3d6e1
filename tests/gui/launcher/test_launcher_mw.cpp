// The launcher's window in a real X server with a window manager.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/image.h>

#include "launcher_config.h"
#include "launcher_mw.h"
#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_config_dir.h"

namespace {

using qm_test::pump_until;
using qm_test::RgbImage;
using qm_test::ToolkitDisplay;

::testing::Environment* const display = ::testing::AddGlobalTestEnvironment(new ToolkitDisplay(true));

// The xdotool searches below spell this title out in their patterns, so a change here has to be
// made there too.
const char* kTitle = "Quill Moor Launcher";

using paint_counter = qm_test::PaintCounter;

// Each test gets a new frame that is built but not shown. Tests that need pixels, focus or real
// input call show() first; the others call the main window's methods directly and read the labels
// back.
class MainWindow : public qm_test::ToolkitTest {
protected:
    static void SetUpTestSuite()
    {
        // The PNG handler has to be registered before the picture is decoded. The check avoids
        // adding a second one if something else already did.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        // The picture is loaded once and then shared by the tests, so a test that swaps the
        // pointer has to put it back.
        if (!background_bitmap)
            load_background_bitmap();
    }
    void SetUp() override
    {
        qm_test::ToolkitTest::SetUp();
        // Beta mode and updater_started are globals that outlive the frame. They are reset before
        // and after each test so that no test sees the values of another.
        set_beta_test_mode(0);
        updater_started = 0;
        frame = new launcher_frame(kTitle, wxDefaultPosition, wxSize(480, 300));
        // The main window is a member of the frame, so this pointer is valid only as long as the
        // frame lives and is never deleted on its own.
        mw = &frame->main_window;
    }
    void TearDown() override
    {
        // Destroy() only queues a top-level window for deletion; pumping events afterwards lets
        // the toolkit carry it out before the next test starts.
        frame->Destroy();
        qm_test::pump(30);
        set_beta_test_mode(0);
        updater_started = 0;
        qm_test::ToolkitTest::TearDown();
    }
    // Show the frame centred, as start-up does, and wait until it is on
    // screen with the bar painted.
    void show()
    {
        wx_center_window(frame);
        frame->Show();
        // A drawn_percent of 0 or more is the sign that the bar has painted. A failed ASSERT
        // leaves only this helper, not the calling test, which then goes on with a window that may
        // not be ready.
        ASSERT_TRUE(pump_until([&] { return mw->progress_bar->drawn_percent >= 0 && mapped(); }, 10000));
        qm_test::pump(100);
    }
    bool mapped()
    {
        std::string out = qm_test::run_output(ToolkitDisplay::server()->env()
            + "xdotool search --onlyvisible --name '^Quill Moor Launcher$' 2>/dev/null");
        return !out.empty();
    }
    // Report a percentage from another thread, as the updater does, and wait
    // until the bar has drawn it.
    void progress_from_worker(double percent, int reports = 1)
    {
        // join() blocks the main thread until the last report is made, and only then are events
        // pumped. SetProgress therefore must not wait for the main thread, or this would hang. A
        // burst of reports is also complete before the first one is drawn.
        std::thread worker([&] {
            for (int i = 0; i < reports; i++)
                mw->SetProgress(percent);
        });
        worker.join();
        ASSERT_TRUE(pump_until([&] { return mw->progress_bar->drawn_percent == percent; }));
        qm_test::pump(60);
    }
    RgbImage shot()
    {
        RgbImage image;
        EXPECT_TRUE(ToolkitDisplay::server()->screenshot(&image));
        return image;
    }
    // The lines from top to bottom. GetLabelText() drops the toolkit's mnemonic markup, so the
    // result is what the player reads.
    std::vector<std::string> labels()
    {
        return {std::string(mw->status_text1.GetLabelText().utf8_str()),
            std::string(mw->status_text2.GetLabelText().utf8_str()),
            std::string(mw->status_text3.GetLabelText().utf8_str())};
    }

    launcher_frame* frame = nullptr;
    launcher_mw* mw = nullptr;
};

// The toolkit's own assertion handler would put a dialog in front of the
// player; once the launcher's window exists they go to the debug log.
int other_handler_calls = 0;
void other_handler(const wxString&, int, const wxString&, const wxString&, const wxString&)
{
    other_handler_calls++;
}

// This test does without the fixture, whose SetUp would build the frame too early: other_handler
// has to be installed first, so that zero calls to it show that building the window replaced it.
TEST(LauncherWindow, RoutesToolkitAssertionsToTheDebugLog)
{
    wxAssertHandler_t saved = wxSetAssertHandler(other_handler);
    other_handler_calls = 0;
    qm_test::LogCapture log(1);
    launcher_frame* frame = new launcher_frame(kTitle, wxDefaultPosition, wxSize(480, 300));
    // Read after the frame is built, so an assertion raised during construction does not disturb
    // the count.
    int before = vorn_toolkit_assert_count();
    wxFAIL_MSG("probe after the launcher window was built");
    EXPECT_EQ(other_handler_calls, 0);
    EXPECT_EQ(vorn_toolkit_assert_count(), before + 1);
    EXPECT_NE(log.text().find("Toolkit assertion failed: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("probe after the launcher window was built"), std::string::npos) << log.text();
    frame->Destroy();
    qm_test::pump(30);
    // Building the frame changed the handler for the whole process, so the one found at the start
    // is put back.
    wxSetAssertHandler(saved);
}

TEST_F(MainWindow, BuiltAsTheLayoutSays)
{
    EXPECT_EQ(launcher_mw_constructed, 1);
    EXPECT_EQ(frame->GetName(), "vorn frame Quill Moor Launcher");
    EXPECT_EQ(mw->options_shown, 0);
    EXPECT_EQ(mw->elapsed_ms, 0);
    EXPECT_TRUE(mw->timer.IsRunning());
    EXPECT_EQ(mw->timer.GetInterval(), 20);
    EXPECT_EQ(mw->timer.GetId(), 1);
    EXPECT_FALSE(mw->progress_timer.IsRunning());
    EXPECT_EQ(mw->progress_timer.GetId(), 2);
    EXPECT_EQ(mw->GetBackgroundColour(), *wxBLACK);

    EXPECT_EQ(mw->progress_bar->GetName(), "Downloader progress bar");
    EXPECT_EQ(mw->progress_bar->GetPosition(), wxPoint(10, 280));
    EXPECT_EQ(mw->progress_bar->GetSize(), wxSize(460, 10));
    // The three lines are 15 pixels high and touch each other, from row 230 to row 274. Rows 275
    // to 279 stay free above the bar, which starts at 280.
    struct Line {
        wxStaticText* text;
        int y;
    } lines[] = {{&mw->status_text1, 230}, {&mw->status_text2, 245}, {&mw->status_text3, 260}};
    for (const Line& l : lines) {
        EXPECT_EQ(l.text->GetPosition(), wxPoint(10, l.y));
        EXPECT_EQ(l.text->GetSize(), wxSize(460, 15));
        EXPECT_EQ(l.text->GetName(), "staticText");
        // Without this flag a line would shrink or grow to fit each new label and lose its width
        // of 460.
        EXPECT_TRUE(l.text->HasFlag(wxST_NO_AUTORESIZE));
    }
    // Before the first status update every line shows the title.
    EXPECT_EQ(labels(), std::vector<std::string>(3, kTitle));
}

// On the 1024 x 768 screen the centred corner is (1024 - 480) / 2 = 272 and (768 - 300) / 2 = 234.
TEST_F(MainWindow, MapsUndecorated480By300AtTheCentreWithFocus)
{
    show();
    std::string id = qm_test::run_output(ToolkitDisplay::server()->env()
        + "xdotool search --onlyvisible --name '^Quill Moor Launcher$' | head -n 1");
    ASSERT_FALSE(id.empty());
    // The command's output ends in a newline, which would cut the later command lines short if it
    // stayed in the id.
    id = id.substr(0, id.find('\n'));
    std::string geometry
        = qm_test::run_output(ToolkitDisplay::server()->env() + "xdotool getwindowgeometry " + id);
    // The private screen is 1024 x 768 with no panels.
    EXPECT_NE(geometry.find("Position: 272,234"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 480x300"), std::string::npos) << geometry;
    // The window manager drew no border around it.
    std::string extents
        = qm_test::run_output(ToolkitDisplay::server()->env() + "xprop -id " + id + " _NET_FRAME_EXTENTS");
    EXPECT_NE(extents.find("= 0, 0, 0, 0"), std::string::npos) << extents;
    EXPECT_EQ(frame->GetClientSize(), wxSize(480, 300));
    EXPECT_EQ(mw->GetSize(), wxSize(480, 300));
    EXPECT_EQ(mw->GetPosition(), wxPoint(0, 0));
    // Key-down events reach the main window.
    EXPECT_TRUE(pump_until([&] { return wxWindow::FindFocus() == mw; }));
}

// The colours on screen of the bar (10..469, 280..289 of the window) at a
// percentage, and the black band around the texts.
TEST_F(MainWindow, ScreenshotShowsTheBarAndTheBlackBand)
{
    show();
    const RgbImage::Px filled = {128, 128, 128}, empty = {32, 32, 32}, black = {0, 0, 0};
    // The bar is 460 pixels wide, so 50 % fills 230 columns: x 10 to 239 are filled and 240 to 469
    // are empty.
    struct Case {
        double percent;
        int columns;
    } cases[] = {{0.0, 0}, {50.0, 230}, {100.0, 460}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.percent << " %");
        if (c.percent > 0)
            progress_from_worker(c.percent);
        // The screenshot covers the whole screen, so window coordinates are shifted by this corner
        // before a pixel is looked up.
        wxPoint at = mw->ClientToScreen(wxPoint(0, 0));
        ASSERT_EQ(at, wxPoint(272, 234));
        RgbImage image = shot();
        // Every wrong pixel is counted but only the first three are reported one by one, since a
        // misdrawn bar could otherwise print thousands of failures.
        int wrong = 0;
        for (int y = 280; y < 290; y++)
            for (int x = 10; x < 470; x++) {
                RgbImage::Px want = x - 10 < c.columns ? filled : empty;
                if (image.at(at.x + x, at.y + y) != want && wrong++ < 3)
                    ADD_FAILURE() << "bar pixel " << x << ", " << y;
            }
        EXPECT_EQ(wrong, 0);
        // Black under the artwork: the margins, the gap above the bar and
        // the rows below it.
        for (int y = 208; y < 300; y++) {
            EXPECT_EQ(image.at(at.x + 3, at.y + y), black) << "row " << y;
            EXPECT_EQ(image.at(at.x + 476, at.y + y), black) << "row " << y;
        }
        // Rows 215, 277 and 295 miss both the text lines (230 to 274) and the bar (280 to 289), so
        // black is expected across the full width.
        for (int x = 0; x < 480; x += 5) {
            EXPECT_EQ(image.at(at.x + x, at.y + 277), black) << "column " << x;
            EXPECT_EQ(image.at(at.x + x, at.y + 295), black) << "column " << x;
            EXPECT_EQ(image.at(at.x + x, at.y + 215), black) << "column " << x;
        }
        if (c.percent == 50.0) {
            EXPECT_TRUE(
                ToolkitDisplay::server()->screenshot_png(qm_test::binary_dir() + "/launcher_window_50.png"));
        }
    }
}

TEST_F(MainWindow, PictureIsCopiedWithItsAlpha)
{
    show();
    ASSERT_NE(background_bitmap, nullptr);
    qm_test::Pixels picture = qm_test::read_pixels(*background_bitmap);
    ASSERT_EQ(picture.width, 480);
    ASSERT_EQ(picture.height, 300);
    RgbImage image = shot();
    wxPoint at = mw->ClientToScreen(wxPoint(0, 0));
    int compared = 0;
    for (int y = 0; y < 200; y += 9)
        for (int x = 0; x < 480; x += 13) {
            const qm_test::Rgba& p = picture.at(x, y);
            // The picture is blended over black with a shift instead of a division by 255, so even
            // an opaque pixel gets slightly darker: 200 at alpha 255 becomes 51000 >> 8 = 199.
            // Alpha 0 gives black.
            RgbImage::Px want = {(p.r * p.a) >> 8, (p.g * p.a) >> 8, (p.b * p.a) >> 8};
            EXPECT_EQ(image.at(at.x + x, at.y + y), want) << "at " << x << ", " << y;
            compared++;
        }
    // The grid has 23 rows of 37 columns, 851 points. The check keeps the test from passing on a
    // loop that compared next to nothing.
    EXPECT_GT(compared, 500);
}

TEST_F(MainWindow, UndecodablePicturePaintsBlack)
{
    qm_test::LogCapture log(1);
    // The data begins with the PNG signature, so looking at the signature alone would not reject
    // it; the decoding itself has to fail.
    static const unsigned char garbage[] = "\x89PNG\r\n\x1a\nthis is no picture";
    EXPECT_EQ(decode_background_bitmap(garbage, sizeof garbage), nullptr);
    EXPECT_EQ(log.text(), "Error in load_background_bitmap(), unable to decode the title picture.\n");
    EXPECT_EQ(decode_background_bitmap(garbage, 0), nullptr);

    // The pointer is null before the window first paints and is restored only after the
    // screenshot. Nothing in between may leave the test early, or later tests in this process
    // would have no picture.
    vorn_bitmap* kept = background_bitmap;
    background_bitmap = nullptr;
    show();
    RgbImage image = shot();
    background_bitmap = kept;
    wxPoint at = mw->ClientToScreen(wxPoint(0, 0));
    for (int y = 0; y < 220; y += 7)
        for (int x = 0; x < 480; x += 11)
            EXPECT_EQ(image.at(at.x + x, at.y + y), (RgbImage::Px{0, 0, 0})) << "at " << x << ", " << y;
}

TEST_F(MainWindow, StatusTextsOfEachView)
{
    const std::string dir = "Config Dir: (null)"; // no configuration directory in this case
    const std::string version = "Launcher Version: 1.098-gtk-rc4";
    // The options view decides the third line first, whatever the progress. Otherwise a percent
    // above 0 reads as downloading, and only at 0 or below does updater_started choose between
    // "Checking for updates..." and an empty line. Any nonzero beta value counts as on. 12.25
    // prints as 12.2 because the exact tie rounds to the even digit.
    struct Case {
        int options, beta, started;
        double percent;
        std::vector<std::string> lines;
    } cases[] = {
        {0, 0, 0, 0.0, {"", "(press 'escape' for options)", ""}},
        {0, 0, 1, 0.0, {"", "(press 'escape' for options)", "Checking for updates..."}},
        {0, 0, 1, 37.5, {"", "(press 'escape' for options)", "Downloading - 37.5%"}},
        {0, 0, 0, 100.0, {"", "(press 'escape' for options)", "Downloading - 100.0%"}},
        {0, 0, 1, -3.0, {"", "(press 'escape' for options)", "Checking for updates..."}},
        {0, 0, 1, 0.04, {"", "(press 'escape' for options)", "Downloading - 0.0%"}},
        {0, 1, 1, 0.0, {dir, "(beta test mode - press 'escape' for options)", "Checking for updates..."}},
        {0, 2, 0, 12.25, {dir, "(beta test mode - press 'escape' for options)", "Downloading - 12.2%"}},
        {1, 0, 1, 50.0, {"", version, "Press 'escape' to continue, 'b' to enter BETA TEST mode."}},
        {1, 1, 0, 0.0,
            {dir, version + " - beta test mode enabled",
                "Press 'escape' to continue, 'b' to leave BETA TEST mode."}},
    };
    // The "(null)" in the expected lines rests on this: no earlier test in the same process may
    // have set up a configuration directory.
    ASSERT_EQ(vorn_client_get_config_directory(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << c.options << " beta " << c.beta << " started "
                                        << c.started << " percent " << c.percent);
        mw->options_shown = c.options;
        set_beta_test_mode(c.beta);
        updater_started = c.started;
        mw->progress_bar->store_percent(c.percent);
        mw->UpdateStatusTexts();
        EXPECT_EQ(labels(), c.lines);
        EXPECT_EQ(mw->status_text1.GetForegroundColour(), *wxWHITE);
        EXPECT_EQ(mw->status_text3.GetForegroundColour(), *wxWHITE);
    }
}

TEST_F(MainWindow, TogglingTheOptionsTwiceGivesTheNormalViewBack)
{
    // With the updater marked as started, the third line of the normal view has text at any
    // percent, so the comparison at the end is not between empty strings.
    updater_started = 1;
    mw->UpdateStatusTexts();
    std::vector<std::string> normal = labels();
    mw->ToggleOptions();
    EXPECT_EQ(mw->options_shown, 1);
    EXPECT_EQ(labels()[2], "Press 'escape' to continue, 'b' to enter BETA TEST mode.");
    mw->ToggleOptions();
    EXPECT_EQ(mw->options_shown, 0);
    EXPECT_EQ(labels(), normal);
}

// HOME with an ampersand and letters outside ASCII: the line shows the
// directory transliterated, with the ampersand visible.
TEST_F(MainWindow, ConfigDirectoryLineIsPrintableAscii)
{
    qm_test::TempDir tmp;
    // The literal is split after \xA9 because a hex escape takes in every hex digit that follows,
    // and the next letter, e, is one.
    std::string home = tmp.path()
        + "/Ren\xC3\xA9"
          "e & Co \xE2\x80\x94 \xE4\xB8\xAD";
    ASSERT_EQ(qm_test::run("mkdir -p '" + home + "'"), 0);
    const char* saved = getenv("HOME");
    // The value is copied before setenv() runs, since the pointer from getenv() may not survive
    // the change.
    std::string saved_home = saved ? saved : "";
    setenv("HOME", home.c_str(), 1);
    int ok = vorn_client_set_up_config_directory("Quillmoor");
    if (saved)
        setenv("HOME", saved_home.c_str(), 1);
    // Checked only after HOME is put back, so a failure here does not leave the temporary
    // directory in the environment.
    ASSERT_EQ(ok, 1);

    set_beta_test_mode(1);
    mw->UpdateStatusTexts();
    // The accented letter becomes e, the dash a hyphen and the last character a full stop. The
    // single ampersand shows that the label holds it escaped; a bare one would be taken as a
    // mnemonic mark and vanish.
    EXPECT_EQ(labels()[0], "Config Dir: " + tmp.path() + "/Renee & Co - ./.Quillmoor");
}

// A click on any part of the window (the bar, a status line, the picture)
// leaves the keys working: Esc still toggles the options view and B the
// beta-test mode.
TEST_F(MainWindow, KeysWorkWhicheverChildWasClicked)
{
    // The handler must be bound only once. OnKeyDown passes the event on, so a second binding
    // would flip the state back and the key would seem not to have arrived.
    mw->Bind(wxEVT_KEY_DOWN, &launcher_mw::OnKeyDown, mw);
    show();
    const std::string env = ToolkitDisplay::server()->env();
    std::string id = qm_test::run_output(
        env + "xdotool search --onlyvisible --name '^Quill Moor Launcher$' | head -n 1");
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    // --sync waits until the window is active, and timeout ends that wait after 10 seconds if it
    // never is.
    qm_test::run(env + "timeout 10 xdotool windowactivate --sync " + id + " >/dev/null 2>&1");
    ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == mw; }, 10000));
    struct Click {
        const char* what;
        int x, y; // in the main window
    } clicks[] = {{"the progress bar", 240, 285}, {"a status line", 240, 250}, {"the picture", 240, 100}};
    for (const Click& c : clicks) {
        SCOPED_TRACE(c.what);
        qm_test::run(env + "xdotool mousemove --window " + id + " " + std::to_string(c.x) + " "
            + std::to_string(c.y) + " click 1");
        qm_test::pump(100);
        struct Key {
            const char* name;
            std::function<int()> state;
        } keys[]
            = {{"Escape", [&] { return mw->options_shown; }}, {"b", [] { return get_beta_test_mode(); }}};
        for (const Key& k : keys) {
            SCOPED_TRACE(k.name);
            // Only a change is checked, not a fixed value, because the states carry over from one
            // click to the next: the options view goes 1, 0, 1 over the three passes.
            int before = k.state();
            qm_test::run(env + "xdotool key --clearmodifiers " + k.name);
            EXPECT_TRUE(pump_until([&] { return k.state() != before; })) << "the key did not arrive";
        }
    }
}

TEST_F(MainWindow, BurstOfEqualProgressRepaintsTheBarOnce)
{
    show();
    // Attached after show(), so the first painting of the window is not counted.
    paint_counter counter(mw->progress_bar);
    // 200 reports of one new value: the bar is repainted once.
    progress_from_worker(50.0, 200);
    qm_test::pump(100);
    EXPECT_EQ(counter.paints, 1);
    EXPECT_EQ(labels()[2], "Downloading - 50.0%");
    // 200 more of the value already shown: no repaint at all, the labels
    // are still set from every report.
    mw->status_text3.SetLabelText("cleared");
    // The helper above would not do here: it waits for drawn_percent to reach 50, which it already
    // has. The cleared label is waited for instead, and its return shows that the reports were
    // handled.
    std::thread worker([&] {
        for (int i = 0; i < 200; i++)
            mw->SetProgress(50.0);
    });
    worker.join();
    ASSERT_TRUE(pump_until([&] { return labels()[2] == "Downloading - 50.0%"; }));
    qm_test::pump(100);
    // Update() carries out a pending repaint at once, so an unwanted one would be counted before
    // the final check.
    mw->progress_bar->Update();
    qm_test::pump(30);
    EXPECT_EQ(counter.paints, 1);
}

} // namespace
