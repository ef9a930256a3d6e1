// The progress bar's painting, on a bitmap in memory: no display is needed.
#include <gtest/gtest.h>

#include <math.h>

#include "qm_wx_test.h"
#include "vorn_progress_bar.h"

namespace {

using qm_test::Rgba;

class ProgressBarPaint : public qm_test::ToolkitTest { };

// The number of filled columns is 460 * percent / 100, cut to a whole number and kept within 0 to
// 460: 0.25 gives 1.15 and so 1, 99.99 gives 459.95 and so 459. NaN counts as empty.
TEST_F(ProgressBarPaint, FilledColumnsByPercentage)
{
    const vorn_rgb bar = {128, 128, 128};
    const vorn_rgb background = {32, 32, 32};
    struct Case {
        double percent;
        int filled;
    } cases[] = {
        {50.0, 230},
        {33.3, 153}, // 153.18 truncated
        {0.0, 0},
        {0.1, 0},
        {0.25, 1},
        {99.99, 459},
        {100.0, 460},
        {150.0, 460},
        {-5.0, 0},
        {1e300, 460},
        {-1e300, 0},
        {INFINITY, 460},
        {NAN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.percent << " %");
        // Two rows higher than the painted 10: rows 10 and 11 must keep their colour and alpha,
        // while painted pixels get alpha 255.
        vorn_bitmap buffer(qm_test::filled_image(460, 12, {1, 2, 3, 40}));
        EXPECT_EQ(vorn_progress_bar_paint(buffer, 460, 10, c.percent, bar, background), c.filled);
        qm_test::Pixels p = qm_test::read_pixels(buffer);
        int wrong = 0;
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 460; x++) {
                Rgba want = y >= 10 ? Rgba{1, 2, 3, 40}
                    : x < c.filled  ? Rgba{128, 128, 128, 255}
                                    : Rgba{32, 32, 32, 255};
                // wrong grows just on a mismatch, so a case reports at most three of its 5520
                // pixels.
                if (p.at(x, y) != want && wrong++ < 3)
                    ADD_FAILURE() << "pixel " << x << ", " << y << " is " << p.at(x, y) << ", want " << want;
            }
    }
}

} // namespace
