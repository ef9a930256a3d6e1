// Back-buffered windows and the progress bar in a real X server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/frame.h>

#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_embedded_window.h"
#include "vorn_progress_bar.h"

namespace {

using qm_test::pump_until;
using qm_test::RgbImage;
using qm_test::ToolkitDisplay;

::testing::Environment* const display = ::testing::AddGlobalTestEnvironment(new ToolkitDisplay(false));

// A window that paints itself in one colour and records what it is asked.
class probe_window : public vorn_embedded_window {
public:
    probe_window(wxWindow* parent, const wxSize& size)
        : vorn_embedded_window(parent, -1, "probe", wxDefaultPosition, size, wxBORDER_NONE)
    {
    }
    void redraw(int full) override
    {
        redraws.push_back(full);
        refresh_without_erase();
    }
    void draw(vorn_bitmap& buffer) override
    {
        draws++;
        buffer.Clear(colour);
    }
    int animation_callback(int elapsed_ms) override
    {
        ticks.push_back(elapsed_ms);
        return keep_animating;
    }
    // With `reports_hidden` the window is on screen and gets its paint
    // events but tells the paint handler it is hidden.
    bool IsShown() const override { return !reports_hidden && vorn_embedded_window::IsShown(); }
    int reports_hidden = 0;
    std::vector<int> redraws;
    std::vector<int> ticks;
    int draws = 0;
    int keep_animating = 1;
    vorn_rgb colour = {200, 40, 10};
};

using paint_counter = qm_test::PaintCounter;

class EmbeddedWindow : public qm_test::ToolkitTest {
protected:
    void SetUp() override
    {
        qm_test::ToolkitTest::SetUp();
        frame = new wxFrame(nullptr, -1, "probe frame", wxPoint(0, 0), wxSize(300, 200), wxBORDER_NONE);
    }
    void TearDown() override
    {
        frame->Destroy();
        qm_test::pump(20);
        qm_test::ToolkitTest::TearDown();
    }
    // Show the frame and wait until `w` has painted at least once.
    void show_and_wait(probe_window* w)
    {
        frame->Show();
        ASSERT_TRUE(pump_until([&] { return w->draws > 0; })) << "never painted";
    }
    wxFrame* frame = nullptr;
};

TEST_F(EmbeddedWindow, DefaultSizeGivesAOnePixelBuffer)
{
    probe_window* w = new probe_window(frame, wxDefaultSize);
    EXPECT_EQ(w->back_buffer->GetWidth(), 1);
    EXPECT_EQ(w->back_buffer->GetHeight(), 1);
    EXPECT_EQ(w->animation_next, nullptr);
    w->set_size(0, 0);
    EXPECT_EQ(w->GetSize(), wxSize(1, 1));
    EXPECT_EQ(w->back_buffer->GetWidth(), 1);
    EXPECT_EQ(w->back_buffer->GetHeight(), 1);
    w->set_size(3, 4, -5, 0);
    EXPECT_EQ(w->GetSize(), wxSize(1, 1));
    EXPECT_EQ(w->GetPosition(), wxPoint(3, 4));
}

TEST_F(EmbeddedWindow, SetSizeMakesANewBufferOnlyForANewSize)
{
    probe_window* w = new probe_window(frame, wxSize(10, 10));
    w->set_size(5, 6, 40, 30);
    EXPECT_EQ(w->redraws, std::vector<int>({1}));
    EXPECT_EQ(w->GetPosition(), wxPoint(5, 6));
    EXPECT_EQ(w->GetSize(), wxSize(40, 30));
    ASSERT_EQ(w->back_buffer->GetWidth(), 40);
    ASSERT_EQ(w->back_buffer->GetHeight(), 30);

    vorn_bitmap* kept = w->back_buffer;
    kept->Clear({1, 2, 3});
    kept->SetPixel(39, 29, 9, 8, 7);
    w->set_size(7, 8, 40, 30);
    EXPECT_EQ(w->back_buffer, kept);
    EXPECT_EQ(w->redraws, std::vector<int>({1, 0}));
    EXPECT_EQ(w->GetPosition(), wxPoint(7, 8));
    EXPECT_EQ(qm_test::read_pixels(*w->back_buffer).at(39, 29), (qm_test::Rgba{9, 8, 7, 255}));

    w->set_size(40, 30);
    EXPECT_EQ(w->back_buffer, kept);
    w->set_size(50, 20);
    EXPECT_EQ(w->redraws, std::vector<int>({1, 0, 0, 1}));
    EXPECT_EQ(w->GetPosition(), wxPoint(7, 8)) << "the two-argument form keeps the position";
    EXPECT_EQ(w->GetSize(), wxSize(50, 20));
    EXPECT_EQ(w->back_buffer->GetWidth(), 50);
    EXPECT_EQ(w->back_buffer->GetHeight(), 20);

    w->redraw_all();
    EXPECT_EQ(w->redraws.back(), 1);
}

TEST_F(EmbeddedWindow, PaintShowsTheBackBufferOnScreen)
{
    probe_window* w = new probe_window(frame, wxSize(10, 10));
    w->set_size(20, 30, 40, 25);
    show_and_wait(w);
    qm_test::pump(50);
    wxPoint at = w->ClientToScreen(wxPoint(0, 0));
    RgbImage shot;
    ASSERT_TRUE(ToolkitDisplay::server()->screenshot(&shot));
    const RgbImage::Px colour = {200, 40, 10};
    for (int y = 0; y < 25; y += 6)
        for (int x = 0; x < 40; x += 7)
            EXPECT_EQ(shot.at(at.x + x, at.y + y), colour) << "at " << x << ", " << y;
    EXPECT_EQ(shot.at(at.x + 39, at.y + 24), colour);
    EXPECT_NE(shot.at(at.x + 40, at.y + 10), colour);
    EXPECT_NE(shot.at(at.x + 10, at.y + 25), colour);
    EXPECT_NE(shot.at(at.x - 1, at.y), colour);

    // A new colour shows after a repaint request.
    w->colour = {0, 90, 250};
    int before = w->draws;
    w->redraw(0);
    ASSERT_TRUE(pump_until([&] { return w->draws > before; }));
    qm_test::pump(50);
    ASSERT_TRUE(ToolkitDisplay::server()->screenshot(&shot));
    EXPECT_EQ(shot.at(at.x + 20, at.y + 12), (RgbImage::Px{0, 90, 250}));
}

// A back buffer of 32768 or more pixels in either direction is more than
// the display can take in one blit: such a size is refused with a log line
// and the window keeps its size and buffer, and goes on painting.
TEST_F(EmbeddedWindow, SizeTheDisplayCannotHoldIsRefused)
{
    // A second child, so the frame does not stretch the probe over itself.
    new wxWindow(frame, -1, wxPoint(250, 150), wxSize(10, 10));
    probe_window* w = new probe_window(frame, wxSize(10, 10));
    w->set_size(5, 6, 40, 30);
    show_and_wait(w);
    vorn_bitmap* kept = w->back_buffer;
    struct Size {
        int width, height;
        bool keep_position;
    } sizes[] = {{32768, 10, false}, {10, 32768, false}, {40000, 40000, false}, {32768, 30, true}};
    for (const Size& c : sizes) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        qm_test::LogCapture log(1);
        size_t redraws = w->redraws.size();
        if (c.keep_position)
            w->set_size(c.width, c.height);
        else
            w->set_size(1, 2, c.width, c.height);
        EXPECT_EQ(w->back_buffer, kept);
        EXPECT_EQ(w->GetSize(), wxSize(40, 30));
        EXPECT_EQ(w->GetPosition(), wxPoint(5, 6));
        EXPECT_EQ(w->redraws.size(), redraws);
        EXPECT_EQ(log.text(),
            "Error in vorn_embedded_window::set_size(), a back buffer of " + std::to_string(c.width) + " x "
                + std::to_string(c.height) + " pixels is refused.\n");
    }
    int before = w->draws;
    w->redraw(1);
    EXPECT_TRUE(pump_until([&] { return w->draws > before; }));

    // A window built at such a size gets the smallest buffer instead.
    qm_test::LogCapture log(1);
    probe_window* big = new probe_window(frame, wxSize(40000, 10));
    EXPECT_EQ(big->back_buffer->GetWidth(), 1);
    EXPECT_EQ(big->back_buffer->GetHeight(), 1);
    EXPECT_EQ(log.text(),
        "Error in vorn_embedded_window::vorn_embedded_window(), a back buffer of 40000 x 10 pixels is "
        "refused.\n");
    big->set_size(0, 0, 20, 20);
    EXPECT_EQ(big->back_buffer->GetWidth(), 20);
    before = big->draws;
    big->redraw(1);
    EXPECT_TRUE(pump_until([&] { return big->draws > before; }));
}

TEST_F(EmbeddedWindow, HiddenWindowIsNotDrawn)
{
    probe_window* w = new probe_window(frame, wxSize(10, 10));
    w->set_size(0, 0, 30, 30);
    show_and_wait(w);
    w->Hide();
    int before = w->draws;
    w->redraw(1);
    qm_test::pump(200);
    EXPECT_EQ(w->draws, before);

    // The toolkit sends a hidden window no paint at all; the paint handler's
    // own check shows when a paint does reach a window that counts as
    // hidden: the paint is taken, nothing is drawn.
    w->Show();
    ASSERT_TRUE(pump_until([&] { return w->draws > before; }));
    paint_counter counter(w);
    w->reports_hidden = 1;
    before = w->draws;
    w->redraw(1);
    ASSERT_TRUE(pump_until([&] { return counter.paints > 0; })) << "no paint arrived";
    qm_test::pump(50);
    EXPECT_EQ(w->draws, before);
}

// Counts the events of one window that its own handlers passed on: the
// toolkit offers an event that no handler of the window took to the
// application object last.
class passed_on_counter {
public:
    explicit passed_on_counter(wxWindow* window)
        : window_(window)
    {
        wxTheApp->Bind(wxEVT_SIZE, &passed_on_counter::on_size, this);
        wxTheApp->Bind(wxEVT_ERASE_BACKGROUND, &passed_on_counter::on_erase, this);
    }
    ~passed_on_counter()
    {
        wxTheApp->Unbind(wxEVT_SIZE, &passed_on_counter::on_size, this);
        wxTheApp->Unbind(wxEVT_ERASE_BACKGROUND, &passed_on_counter::on_erase, this);
    }
    int sizes = 0;
    int erases = 0;

private:
    void on_size(wxSizeEvent& event)
    {
        if (event.GetEventObject() == window_)
            sizes++;
        event.Skip();
    }
    void on_erase(wxEraseEvent& event)
    {
        if (event.GetEventObject() == window_)
            erases++;
        event.Skip();
    }
    wxWindow* window_;
};

// Counts the size and erase events a window gets and lets them go on to it.
class size_erase_counter : public wxEvtHandler {
public:
    explicit size_erase_counter(wxWindow* window)
        : window_(window)
    {
        Bind(wxEVT_SIZE, [this](wxSizeEvent& e) { sizes++, e.Skip(); });
        Bind(wxEVT_ERASE_BACKGROUND, [this](wxEraseEvent& e) { erases++, e.Skip(); });
        window_->PushEventHandler(this);
    }
    ~size_erase_counter() { window_->RemoveEventHandler(this); }
    int sizes = 0;
    int erases = 0;

private:
    wxWindow* window_;
};

// The window takes its size and erase events itself: the toolkit neither
// lays it out nor erases its background before the back buffer is shown.
TEST_F(EmbeddedWindow, SizeAndEraseEventsAreNotPassedOn)
{
    new wxWindow(frame, -1, wxPoint(250, 150), wxSize(10, 10));
    probe_window* w = new probe_window(frame, wxSize(10, 10));
    w->set_size(0, 0, 30, 30);
    show_and_wait(w);
    size_erase_counter got(w);
    passed_on_counter passed(w);
    for (int i = 0; i < 3; i++) {
        w->set_size(0, 0, 40 + i, 30 + i);
        int before = w->draws;
        ASSERT_TRUE(pump_until([&] { return w->draws > before; }));
    }
    qm_test::pump(50);
    EXPECT_GT(got.sizes, 0) << "no size event arrived";
    EXPECT_GT(got.erases, 0) << "no erase event arrived";
    EXPECT_EQ(passed.sizes, 0);
    EXPECT_EQ(passed.erases, 0);
}

TEST_F(EmbeddedWindow, AnimationList)
{
    qm_test::LogCapture log(1);
    probe_window* a = new probe_window(frame, wxSize(5, 5));
    probe_window* b = new probe_window(frame, wxSize(5, 5));
    ASSERT_EQ(vorn_animation_list, nullptr);
    vorn_animation_tick(20); // an empty list: nothing happens

    EXPECT_EQ(vorn_animation_add(a), nullptr);
    EXPECT_EQ(vorn_animation_add(b), nullptr);
    EXPECT_EQ(vorn_animation_add(a), a) << "already listed";
    EXPECT_EQ(vorn_animation_list, b);
    EXPECT_EQ(b->animation_next, a);
    EXPECT_EQ(a->animation_next, nullptr);

    vorn_animation_tick(20);
    EXPECT_EQ(a->ticks, std::vector<int>({20}));
    EXPECT_EQ(b->ticks, std::vector<int>({20}));

    // A callback answering 0 leaves the list and is not called again.
    b->keep_animating = 0;
    vorn_animation_tick(20);
    vorn_animation_tick(40);
    EXPECT_EQ(b->ticks, std::vector<int>({20, 20}));
    EXPECT_EQ(a->ticks, std::vector<int>({20, 20, 40}));
    EXPECT_EQ(vorn_animation_list, a);
    EXPECT_EQ(b->animation_next, nullptr);

    vorn_animation_remove(b); // not listed: nothing changes
    EXPECT_EQ(vorn_animation_list, a);
    vorn_animation_remove(a);
    EXPECT_EQ(vorn_animation_list, nullptr);
    EXPECT_EQ(log.text(), "");
}

// A window that keeps the base callback.
class plain_window : public vorn_embedded_window {
public:
    explicit plain_window(wxWindow* parent)
        : vorn_embedded_window(parent, -1, "plain", wxDefaultPosition, wxSize(5, 5), 0)
    {
    }
    void redraw(int) override { }
    void draw(vorn_bitmap&) override { }
};

TEST_F(EmbeddedWindow, BaseCallbackLogsAndLeavesTheList)
{
    plain_window* w = new plain_window(frame);
    probe_window* other = new probe_window(frame, wxSize(5, 5));
    vorn_animation_add(other);
    vorn_animation_add(w);
    {
        qm_test::LogCapture log(1);
        vorn_animation_tick(20);
        EXPECT_EQ(log.text(),
            "Error in vorn_embedded_window::animation_callback(), this handler should never be called.\n");
    }
    EXPECT_EQ(vorn_animation_list, other) << "the plain window left, the next one was still ticked";
    EXPECT_EQ(other->ticks, std::vector<int>({20}));
    {
        qm_test::LogCapture log(0);
        vorn_animation_add(w);
        vorn_animation_tick(20);
        EXPECT_EQ(log.text(), "");
    }
    vorn_animation_remove(other);
}

TEST_F(EmbeddedWindow, DestroyedWindowLeavesTheList)
{
    probe_window* a = new probe_window(frame, wxSize(5, 5));
    probe_window* b = new probe_window(frame, wxSize(5, 5));
    probe_window* c = new probe_window(frame, wxSize(5, 5));
    vorn_animation_add(a);
    vorn_animation_add(b);
    vorn_animation_add(c);
    delete b; // in the middle of the list
    EXPECT_EQ(vorn_animation_list, c);
    EXPECT_EQ(c->animation_next, a);
    vorn_animation_tick(20);
    EXPECT_EQ(a->ticks.size(), 1u);
    delete c; // at the head
    EXPECT_EQ(vorn_animation_list, a);
    delete a;
    EXPECT_EQ(vorn_animation_list, nullptr);
}

// A window that destroys itself from its own tick.
class self_destroying_window : public probe_window {
public:
    using probe_window::probe_window;
    int animation_callback(int) override
    {
        delete this;
        return 0;
    }
};

TEST_F(EmbeddedWindow, CallbackMayDestroyItsOwnWindow)
{
    probe_window* a = new probe_window(frame, wxSize(5, 5));
    self_destroying_window* s = new self_destroying_window(frame, wxSize(5, 5));
    vorn_animation_add(a);
    vorn_animation_add(s);
    vorn_animation_tick(20);
    EXPECT_EQ(vorn_animation_list, a);
    EXPECT_EQ(a->ticks, std::vector<int>({20}));
    vorn_animation_remove(a);
}

class ProgressBar : public EmbeddedWindow { };

TEST_F(ProgressBar, StartsEmptyGreenOnBlackAndAsksForAFirstPaint)
{
    vorn_progress_bar* bar = new vorn_progress_bar(frame, -1, "Downloader progress bar");
    EXPECT_EQ(bar->GetName(), "Downloader progress bar");
    EXPECT_EQ(bar->GetSize(), wxSize(20, 20));
    EXPECT_EQ(bar->back_buffer->GetWidth(), 20);
    EXPECT_EQ(bar->drawn_percent, -1.0);
    EXPECT_EQ(bar->get_percent(), 0.0);
    EXPECT_EQ(bar->bar_colour.g, 255);
    EXPECT_EQ(bar->background_colour.r + bar->background_colour.g + bar->background_colour.b, 0);
    EXPECT_TRUE(bar->HasFlag(wxBORDER_NONE));

    // The first paint shows 0 %: black all along; from then on the drawn
    // value is the stored one, and 100 % is green all along.
    new wxWindow(frame, -1, wxPoint(250, 150), wxSize(10, 10)); // keeps the frame from stretching the bar
    paint_counter counter(bar);
    bar->redraw_if_changed();
    frame->Show();
    ASSERT_TRUE(pump_until([&] { return counter.paints > 0 && bar->drawn_percent == 0.0; }));
    auto columns_of = [&](RgbImage::Px want) {
        RgbImage shot;
        EXPECT_TRUE(ToolkitDisplay::server()->screenshot(&shot));
        wxPoint at = bar->ClientToScreen(wxPoint(0, 0));
        int n = 0;
        for (int x = 0; x < 20; x++)
            n += shot.at(at.x + x, at.y + 10) == want;
        return n;
    };
    EXPECT_EQ(columns_of(RgbImage::Px{0, 0, 0}), 20);
    bar->store_percent(100.0);
    bar->redraw_if_changed();
    ASSERT_TRUE(pump_until([&] { return bar->drawn_percent == 100.0; }));
    qm_test::pump(30);
    EXPECT_EQ(columns_of(RgbImage::Px{0, 255, 0}), 20);
}

// A shown bar of 200 x 10 at (0, 0) of the frame, painted once.
class ShownBar : public ProgressBar {
protected:
    void SetUp() override
    {
        ProgressBar::SetUp();
        // A second child, so the frame does not stretch the bar over itself.
        new wxWindow(frame, -1, wxPoint(250, 150), wxSize(10, 10));
        bar = new vorn_progress_bar(frame, -1, "Downloader progress bar");
        bar->set_bar_colour(250, 200, 0);
        bar->set_background_colour(0, 0, 160);
        bar->set_size(0, 0, 200, 10);
        counter = new paint_counter(bar);
        frame->Show();
        ASSERT_TRUE(pump_until([&] { return counter->paints > 0 && bar->drawn_percent == 0.0; }));
        qm_test::pump(50);
    }
    void TearDown() override
    {
        delete counter;
        ProgressBar::TearDown();
    }
    // Handle a pending repaint now, as the next frame of the display would.
    int paints_after_update()
    {
        bar->Update();
        qm_test::pump(30);
        return counter->paints;
    }
    // Columns of the bar on screen showing the bar colour.
    int filled_on_screen()
    {
        RgbImage shot;
        EXPECT_TRUE(ToolkitDisplay::server()->screenshot(&shot));
        wxPoint at = bar->ClientToScreen(wxPoint(0, 0));
        int filled = 0;
        for (int x = 0; x < 200; x++) {
            RgbImage::Px p = shot.at(at.x + x, at.y + 5);
            if (p == RgbImage::Px{250, 200, 0})
                filled++;
            else
                EXPECT_EQ(p, (RgbImage::Px{0, 0, 160})) << "column " << x;
        }
        return filled;
    }
    vorn_progress_bar* bar = nullptr;
    paint_counter* counter = nullptr;
};

TEST_F(ShownBar, RepaintsOnlyWhenThePercentageChanged)
{
    EXPECT_EQ(filled_on_screen(), 0);
    int paints = counter->paints;
    // The drawn value again: no repaint.
    bar->store_percent(0.0);
    bar->redraw_if_changed();
    EXPECT_EQ(paints_after_update(), paints);

    bar->store_percent(50.0);
    EXPECT_EQ(paints_after_update(), paints) << "storing alone never repaints";
    bar->redraw_if_changed();
    ASSERT_TRUE(pump_until([&] { return bar->drawn_percent == 50.0; }));
    EXPECT_EQ(filled_on_screen(), 100);
    paints = counter->paints;
    for (int i = 0; i < 20; i++) {
        bar->store_percent(50.0);
        bar->redraw_if_changed();
        EXPECT_EQ(paints_after_update(), paints);
    }

    bar->set_percent(12.5);
    ASSERT_TRUE(pump_until([&] { return bar->drawn_percent == 12.5; }));
    EXPECT_EQ(filled_on_screen(), 25);
    bar->set_percent(250.0);
    ASSERT_TRUE(pump_until([&] { return bar->drawn_percent == 250.0; }));
    EXPECT_EQ(filled_on_screen(), 200);
}

TEST_F(ShownBar, ColourChangesWaitForTheNextPaint)
{
    bar->set_bar_colour(1, 1, 1);
    bar->set_background_colour(2, 2, 2);
    int paints = counter->paints;
    EXPECT_EQ(paints_after_update(), paints);
}

} // namespace
