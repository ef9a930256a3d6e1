// The in-house frame and window centring in a real X server.
#include <gtest/gtest.h>

#include <wx/frame.h>

#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_frame.h"

namespace {

using qm_test::pump_until;
using qm_test::ToolkitDisplay;

::testing::Environment* const display = ::testing::AddGlobalTestEnvironment(new ToolkitDisplay(false));

const int kScreenW = 1024, kScreenH = 768; // the private server's screen

using Frame = qm_test::FrameTest;

// The default icon bundle is shared by the whole process, so the null check below holds only while
// nothing that ran earlier has added a default icon.
TEST_F(Frame, NamedAfterItsTitleAndGivenTheDefaultIcons)
{
    vorn_frame* f = make("Quill Moor Launcher");
    EXPECT_EQ(f->GetName(), "vorn frame Quill Moor Launcher");
    EXPECT_EQ(f->GetTitle(), "Quill Moor Launcher");
    EXPECT_EQ(make("")->GetName(), "vorn frame ");

    EXPECT_EQ(vorn_get_default_icon_bundle(), nullptr);
    EXPECT_TRUE(f->GetIcons().IsEmpty()) << "no icon was added yet";

    wxBitmap pixels(16, 16, 32);
    wxIcon icon;
    icon.CopyFromBitmap(pixels);
    vorn_add_default_icon(icon);
    ASSERT_NE(vorn_get_default_icon_bundle(), nullptr);
    EXPECT_EQ(vorn_get_default_icon_bundle()->GetIconCount(), 1u);
    // The icons are taken at construction, so only a frame built after the call has one.
    vorn_frame* later = make("later");
    EXPECT_EQ(later->GetIcons().GetIconCount(), 1u);
    EXPECT_TRUE(f->GetIcons().IsEmpty()) << "frames built before keep what they had";
}

TEST_F(Frame, CentredOnTheDisplay)
{
    struct Case {
        int w, h;
        int x, y;
    } cases[] = {
        {480, 300, (kScreenW - 480) / 2, (kScreenH - 300) / 2},
        {kScreenW + 3, 100, 0, (kScreenH - 100) / 2}, // wider than the screen: at its left edge
        {200, kScreenH + 5, (kScreenW - 200) / 2, 0},
        {101, 51, 461, 358},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        qm_test::LogCapture log(2);
        vorn_frame* f = make("centred", wxSize(c.w, c.h));
        wx_center_window(f);
        EXPECT_EQ(f->GetPosition(), wxPoint(c.x, c.y));
        EXPECT_EQ(f->GetSize(), wxSize(c.w, c.h));
        EXPECT_EQ(log.text(), "wx_center_window(), got screen/display size of 1024, 768.\n");
        f->Show();
        // The X server agrees once the window is mapped.
        std::string want = std::to_string(c.x) + "," + std::to_string(c.y);
        ASSERT_TRUE(pump_until([&] {
            std::string out = qm_test::run_output(ToolkitDisplay::server()->env()
                + "xdotool search --onlyvisible --name '^centred$' getwindowgeometry 2>/dev/null");
            return out.find("Position: " + want) != std::string::npos;
        })) << "not mapped at "
            << want;
        f->Destroy();
        made.pop_back();
        qm_test::pump(20);
    }
    qm_test::LogCapture quiet(1);
    wx_center_window(make("quiet"));
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(Frame, CentredOverAnotherWindowAndShown)
{
    // The reference spans 400 x 300 from (100, 50), so its middle is (300, 200). A 200 x 100
    // window around that point starts at (200, 150). The reference itself is never shown.
    vorn_frame* reference = make("reference", wxSize(400, 300));
    reference->SetPosition(wxPoint(100, 50));
    for (bool shown_before : {false, true}) {
        SCOPED_TRACE(shown_before ? "shown before" : "hidden before");
        vorn_frame* w = make("over", wxSize(200, 100));
        if (shown_before)
            w->Show();
        // The call also shows the window, which the pass with a hidden one depends on.
        wx_center_window_over(reference, w);
        EXPECT_EQ(w->GetPosition(), wxPoint(200, 150));
        EXPECT_TRUE(w->IsShown());
    }
}

} // namespace
