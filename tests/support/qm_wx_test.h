// Helpers for tests of the window and drawing layer (header only: only the
// tests that link the toolkit include it).
//
// ToolkitTest routes toolkit assertions into the debug log and fails the
// test when any was raised. Pixels are read back through the toolkit's own
// image conversion, independently of the drawing code under test.
// ToolkitDisplay starts a private X server and the toolkit on it for the
// whole test program; pump() and pump_until() run its events.
#ifndef QM_WX_TEST_H
#define QM_WX_TEST_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/toplevel.h>

#include "qm_test.h"
#include "qm_xserver.h"
#include "vorn_frame.h"

namespace qm_test {

struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    bool operator!=(const Rgba& o) const { return !(*this == o); }
};

inline std::ostream& operator<<(std::ostream& out, const Rgba& p)
{
    return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// All pixels of a bitmap, row by row; alpha 255 when it has none.
struct Pixels {
    int width = 0, height = 0;
    std::vector<Rgba> px;
    const Rgba& at(int x, int y) const { return px[(size_t)y * width + x]; }
};

inline Pixels read_pixels(const wxBitmap& bitmap)
{
    Pixels out;
    wxImage image = bitmap.ConvertToImage();
    out.width = image.GetWidth();
    out.height = image.GetHeight();
    const unsigned char* rgb = image.GetData();
    const unsigned char* alpha = image.HasAlpha() ? image.GetAlpha() : nullptr;
    for (int i = 0; i < out.width * out.height; i++)
        out.px.push_back({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alpha ? alpha[i] : 255});
    return out;
}

// An image with an alpha channel, every pixel `fill`.
inline wxImage filled_image(int width, int height, Rgba fill)
{
    wxImage image(width, height);
    image.InitAlpha();
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            image.SetRGB(x, y, fill.r, fill.g, fill.b);
            image.SetAlpha(x, y, fill.a);
        }
    return image;
}

class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vorn_route_toolkit_asserts();
        asserts_before_ = vorn_toolkit_assert_count();
    }
    void TearDown() override
    {
        EXPECT_EQ(vorn_toolkit_assert_count(), asserts_before_) << "the toolkit raised an assertion";
    }

private:
    int asserts_before_ = 0;
};

// The toolkit on a private X server for the whole test program. Register
// it once per test file:
//   static auto* display = ::testing::AddGlobalTestEnvironment(new qm_test::ToolkitDisplay(false));
class ToolkitDisplay : public ::testing::Environment {
public:
    explicit ToolkitDisplay(bool window_manager)
        : window_manager_(window_manager)
    {
    }
    void SetUp() override
    {
        server_ = new XServer(window_manager_);
        instance() = server_;
        // GoogleTest runs no test after a failed or skipped set-up and yet
        // reports them passed: the program ends here instead, skipped as
        // ctest reads it, or failed under CI.
        if (!server_->ok())
            end_program_for_want_of("no X server for the toolkit: " + server_->error());
        server_->export_display();
        static int argc = 1;
        static char name[] = "qm_gui_test";
        static char* argv[] = {name, nullptr};
        wxApp::SetInstance(new wxApp());
        ASSERT_TRUE(wxEntryStart(argc, argv)) << "the toolkit did not start";
        ASSERT_TRUE(wxTheApp->CallOnInit());
        vorn_route_toolkit_asserts();
        loop_ = new wxGUIEventLoop();
        wxEventLoopBase::SetActive(loop_);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_) {
            for (wxWindow* w : wxTopLevelWindows)
                w->Destroy();
            for (int i = 0; i < 10; i++) {
                while (loop_->Pending())
                    loop_->Dispatch();
                wxTheApp->ProcessPendingEvents();
                wxTheApp->ProcessIdle();
            }
            wxEventLoopBase::SetActive(nullptr);
            delete loop_;
            wxEntryCleanup();
        }
        instance() = nullptr;
        delete server_;
    }
    // The server of the running program (NULL outside it).
    static XServer* server() { return instance(); }

private:
    static XServer*& instance()
    {
        static XServer* s = nullptr;
        return s;
    }
    bool window_manager_;
    bool started_ = false;
    XServer* server_ = nullptr;
    wxGUIEventLoop* loop_ = nullptr;
};

inline long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Handle every event that is waiting now: X events, queued events of the
// toolkit's handlers, idle processing.
inline void pump_once()
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    for (int i = 0; loop && i < 1000 && loop->Pending(); i++)
        loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

// Run events for `ms` milliseconds.
inline void pump(int ms)
{
    long long until = monotonic_ms() + ms;
    do {
        pump_once();
        usleep(2000);
    } while (monotonic_ms() < until);
}

// A toolkit test that makes in-house frames; each one made is destroyed
// after the test.
class FrameTest : public ToolkitTest {
protected:
    void TearDown() override
    {
        for (wxWindow* w : made)
            w->Destroy();
        pump(20);
        ToolkitTest::TearDown();
    }
    vorn_frame* make(const wxString& title, wxSize size = wxSize(120, 80))
    {
        vorn_frame* f = new vorn_frame(nullptr, -1, title, wxDefaultPosition, size, wxBORDER_NONE);
        made.push_back(f);
        return f;
    }
    std::vector<wxWindow*> made;
};

// Run events until `done` holds, at most `timeout_ms`; whether it held.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000)
{
    long long until = monotonic_ms() + timeout_ms;
    for (;;) {
        pump_once();
        if (done())
            return true;
        if (monotonic_ms() >= until)
            return false;
        usleep(2000);
    }
}

// Counts the paint events a window gets and lets them go on to it; pushed
// onto the window's handler stack for the object's life.
class PaintCounter : public wxEvtHandler {
public:
    explicit PaintCounter(wxWindow* window)
        : window_(window)
    {
        Bind(wxEVT_PAINT, &PaintCounter::on_paint, this);
        window_->PushEventHandler(this);
    }
    ~PaintCounter() { window_->RemoveEventHandler(this); }
    int paints = 0;

private:
    void on_paint(wxPaintEvent& event)
    {
        paints++;
        event.Skip();
    }
    wxWindow* window_;
};

} // namespace qm_test

#endif
