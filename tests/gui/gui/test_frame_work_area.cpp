// Window centring when the display's client area does not start at the
// screen's corner: the window manager (openbox) keeps a strip of the screen
// for a window that reserves it, as a panel does.
#include <gtest/gtest.h>

#include <string>

#include <wx/display.h>
#include <wx/frame.h>

#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_frame.h"

namespace {

using qm_test::pump_until;
using qm_test::ToolkitDisplay;

::testing::Environment* const display = ::testing::AddGlobalTestEnvironment(new ToolkitDisplay(true));

const int kScreenW = 1024, kScreenH = 768; // the private server's screen

class WorkArea : public qm_test::FrameTest {
protected:
    std::string x(const std::string& command)
    {
        return qm_test::run_output(ToolkitDisplay::server()->env() + command + " 2>/dev/null");
    }
};

// A panel window reserves 100 pixels on the left and 40 at the top; the
// client area is then 924 x 728 at (100, 40). The window is centred on that
// area, its position added; a window wider or higher than the area starts at
// the area's edge, never off the screen.
TEST_F(WorkArea, CentredOnTheClientAreaItself)
{
    vorn_frame* panel = make("qm panel", wxSize(50, 20));
    panel->Show();
    std::string id;
    ASSERT_TRUE(pump_until([&] {
        id = x("xdotool search --onlyvisible --name '^qm panel$' | head -n 1");
        return !id.empty();
    })) << "the panel was never mapped";
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    ASSERT_EQ(qm_test::run(ToolkitDisplay::server()->env() + "xprop -id " + id
                  + " -f _NET_WM_STRUT 32c -set _NET_WM_STRUT '100, 0, 40, 0'"),
        0);
    const wxRect area(100, 40, kScreenW - 100, kScreenH - 40);
    ASSERT_TRUE(pump_until([&] { return wxDisplay(0u).GetClientArea() == area; }, 10000))
        << "client area " << wxDisplay(0u).GetClientArea().x << "," << wxDisplay(0u).GetClientArea().y << " "
        << wxDisplay(0u).GetClientArea().width << "x" << wxDisplay(0u).GetClientArea().height << "; root "
        << x("xprop -root _NET_WORKAREA");

    struct Case {
        int w, h, x, y;
    } cases[] = {
        {480, 300, 100 + 222, 40 + 214},
        {101, 51, 100 + 411, 40 + 338},
        {area.width, area.height, 100, 40},
        {area.width + 1, 100, 100, 40 + 314},
        {200, area.height + 3, 100 + 362, 40},
        {kScreenW + 3, kScreenH + 3, 100, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        qm_test::LogCapture log(2);
        vorn_frame* f = make("centred", wxSize(c.w, c.h));
        wx_center_window(f);
        EXPECT_EQ(f->GetPosition(), wxPoint(c.x, c.y));
        EXPECT_EQ(f->GetSize(), wxSize(c.w, c.h));
        EXPECT_EQ(log.text(),
            "wx_center_window(), got screen/display size of " + std::to_string(area.width) + ", "
                + std::to_string(area.height) + ".\n");
    }
}

} // namespace
