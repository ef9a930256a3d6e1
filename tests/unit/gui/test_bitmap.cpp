// Drawing on bitmaps in memory: no display is needed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_bitmap.h"

// An allocation that cannot be met fails (returns NULL) in this program, as
// it does without the sanitizer, instead of ending it: the toolkit's answer
// to that failure is what the tests look at. (Read by AddressSanitizer at
// start-up; ASAN_OPTIONS still adds to it.)
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

using qm_test::Pixels;
using qm_test::read_pixels;
using qm_test::Rgba;

const Rgba kGrey = {10, 20, 30, 77};
const vorn_rgb kRed = {200, 0, 0};

class Bitmap : public qm_test::ToolkitTest { };

// A bitmap whose every pixel is `fill`, built independently of the code
// under test (alpha survives the toolkit's conversion).
vorn_bitmap make_bitmap(int w, int h, Rgba fill)
{
    return vorn_bitmap(qm_test::filled_image(w, h, fill));
}

// Every pixel equals `inside` where `in(x, y)` holds, else `outside`.
void expect_pixels(const Pixels& p, std::function<bool(int, int)> in, Rgba inside, Rgba outside)
{
    int wrong = 0;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            Rgba want = in(x, y) ? inside : outside;
            if (p.at(x, y) != want && wrong++ < 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << p.at(x, y) << ", want " << want;
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(Bitmap, NewBitmapHasItsSizeAndOpaqueAlpha)
{
    vorn_bitmap b(7, 5);
    ASSERT_TRUE(b.IsOk());
    EXPECT_EQ(b.GetWidth(), 7);
    EXPECT_EQ(b.GetHeight(), 5);
    Pixels p = read_pixels(b);
    for (const Rgba& px : p.px)
        EXPECT_EQ(px.a, 255);

    vorn_bitmap d;
    EXPECT_EQ(d.GetWidth(), 16);
    EXPECT_EQ(d.GetHeight(), 16);
    // The overrides answer through the toolkit base as well.
    const wxBitmap& base = b;
    EXPECT_EQ(base.GetWidth(), 7);
}

TEST_F(Bitmap, SetPixelChangesColourInsideOnlyAndKeepsAlpha)
{
    struct Case {
        int x, y;
        bool inside;
    } cases[] = {
        {0, 0, true},
        {5, 3, true},
        {2, 1, true},
        {6, 0, false},
        {0, 4, false},
        {-1, 0, false},
        {0, -1, false},
        {6, 4, false},
        {-2147483647 - 1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.x << ", " << c.y);
        vorn_bitmap b = make_bitmap(6, 4, kGrey);
        b.SetPixel(c.x, c.y, kRed);
        expect_pixels(
            read_pixels(b), [&](int x, int y) { return c.inside && x == c.x && y == c.y; },
            {200, 0, 0, kGrey.a}, kGrey);
    }
    // Only the low 8 bits of each component are stored.
    vorn_bitmap b = make_bitmap(2, 2, kGrey);
    b.SetPixel(1, 1, 256 + 10, -1, 511);
    EXPECT_EQ(read_pixels(b).at(1, 1), (Rgba{10, 255, 255, kGrey.a}));
}

TEST_F(Bitmap, ClearAndClearAlpha)
{
    vorn_bitmap b = make_bitmap(5, 3, kGrey);
    b.ClearAlpha();
    expect_pixels(read_pixels(b), [](int, int) { return true; }, {10, 20, 30, 255}, {});
    vorn_bitmap c = make_bitmap(5, 3, kGrey);
    c.Clear({1, 2, 3});
    expect_pixels(read_pixels(c), [](int, int) { return true; }, {1, 2, 3, 255}, {});
}

TEST_F(Bitmap, FilledRectangleOrdersCornersAndClips)
{
    const int W = 12, H = 8;
    struct Case {
        const char* what;
        int x1, y1, x2, y2;
        int left, top, right, bottom; // expected pixels; left > right for none
    } cases[] = {
        {"in order", 2, 1, 5, 4, 2, 1, 5, 4},
        {"corners swapped", 5, 4, 2, 1, 2, 1, 5, 4},
        {"mixed corners", 2, 4, 5, 1, 2, 1, 5, 4},
        {"one pixel", 3, 3, 3, 3, 3, 3, 3, 3},
        {"wholly left", -5, 1, -1, 4, 1, 0, 0, 0},
        {"wholly above", 1, -9, 4, -1, 1, 0, 0, 0},
        {"wholly right", 12, 0, 20, 4, 1, 0, 0, 0},
        {"wholly below", 0, 8, 4, 30, 1, 0, 0, 0},
        {"crosses left and top", -3, -2, 1, 2, 0, 0, 1, 2},
        {"crosses right and bottom", 9, 6, 40, 40, 9, 6, 11, 7},
        {"right edge just past the last column", 9, 2, 12, 3, 9, 2, 11, 3},
        // Past the last row lies memory of no row: only a sanitizer sees it.
        {"bottom edge just past the last row", 2, 6, 4, 8, 2, 6, 4, 7},
        {"covers everything", -100, -100, 100, 100, 0, 0, 11, 7},
        {"touches the last column", 11, 0, 11, 0, 11, 0, 11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_bitmap b = make_bitmap(W, H, kGrey);
        b.DrawFilledRectangle(c.x1, c.y1, c.x2, c.y2, kRed);
        expect_pixels(
            read_pixels(b),
            [&](int x, int y) { return x >= c.left && x <= c.right && y >= c.top && y <= c.bottom; },
            {200, 0, 0, 255}, kGrey);
    }
}

// Row widths of a disc, read back from the bitmap: for each row the count
// of painted pixels, and that they are centred on cx.
std::vector<int> disc_rows(const Pixels& p, int cx, Rgba painted)
{
    std::vector<int> rows;
    for (int y = 0; y < p.height; y++) {
        int n = 0, sum = 0;
        for (int x = 0; x < p.width; x++)
            if (p.at(x, y) == painted) {
                n++;
                sum += x;
            }
        if (n) {
            EXPECT_EQ(sum, n * cx) << "row " << y << " not centred";
            rows.push_back(n);
        }
    }
    return rows;
}

TEST_F(Bitmap, FilledCircleRows)
{
    struct Case {
        int radius;
        std::vector<int> rows;
    } cases[] = {
        {-3, {1}},
        {0, {1}},
        {1, {3, 3, 3}},
        {2, {3, 5, 5, 5, 3}},
        {3, {3, 5, 7, 7, 7, 5, 3}},
    };
    const Rgba painted = {200, 0, 0, 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius);
        vorn_bitmap b = make_bitmap(15, 15, kGrey);
        b.DrawFilledCircle(7, 7, c.radius, kRed);
        Pixels p = read_pixels(b);
        EXPECT_EQ(disc_rows(p, 7, painted), c.rows);
        int first_row = 7 - (c.radius > 0 ? c.radius : 0);
        int first_x = 0;
        while (first_x < 15 && p.at(first_x, first_row) != painted)
            first_x++;
        EXPECT_EQ(first_x, 7 - (int)(c.rows[0] / 2));
    }
}

TEST_F(Bitmap, FilledCircleIsCutAtTheEdges)
{
    vorn_bitmap b = make_bitmap(6, 6, kGrey);
    b.DrawFilledCircle(0, 0, 2, kRed);
    // Rows 0..2 of the radius-2 disc, cut at x = 0 and y = 0: 3, 3, 2 pixels.
    Pixels p = read_pixels(b);
    expect_pixels(
        p, [](int x, int y) { return (y <= 1 && x <= 2) || (y == 2 && x <= 1); }, {200, 0, 0, 255}, kGrey);

    vorn_bitmap outside = make_bitmap(6, 6, kGrey);
    outside.DrawFilledCircle(3, -3, 2, kRed);
    outside.DrawFilledCircle(3, 9, 3, kRed);
    outside.DrawFilledCircle(-4, 3, 2, kRed);
    outside.DrawFilledCircle(9, 3, 2, kRed);
    expect_pixels(
        read_pixels(outside), [](int, int) { return false; }, {}, kGrey);
    // A radius so big its square overflows an int still covers everything.
    vorn_bitmap huge = make_bitmap(6, 6, kGrey);
    huge.DrawFilledCircle(3, 3, 2000000000, kRed);
    expect_pixels(read_pixels(huge), [](int, int) { return true; }, {200, 0, 0, 255}, {});
}

// A 4 x 5 source whose pixel (x, y) is (x, y, 100 + x + 10 y, 50 + x + y).
vorn_bitmap numbered_source()
{
    wxImage image(4, 5);
    image.InitAlpha();
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 4; x++) {
            image.SetRGB(x, y, x, y, 100 + x + 10 * y);
            image.SetAlpha(x, y, 50 + x + y);
        }
    return vorn_bitmap(image);
}

Rgba numbered(int sx, int sy)
{
    return {sx, sy, 100 + sx + 10 * sy, 50 + sx + sy};
}

TEST_F(Bitmap, IgnoreAlphaCopiesWholePixelsInsideBoth)
{
    struct Case {
        int x, y;
    } cases[] = {{0, 0}, {-2, -3}, {1, 2}, {5, 4}, {-3, 3}, {6, 0}, {0, 6}, {-4, 0}, {0, -5}, {100, 100}};
    vorn_bitmap src = numbered_source();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "placed at " << c.x << ", " << c.y);
        vorn_bitmap dst = make_bitmap(6, 6, kGrey);
        dst.DrawBitmapIgnoreAlpha(src, c.x, c.y);
        Pixels p = read_pixels(dst);
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 6; x++) {
                int sx = x - c.x, sy = y - c.y;
                bool from_src = sx >= 0 && sx < 4 && sy >= 0 && sy < 5;
                EXPECT_EQ(p.at(x, y), from_src ? numbered(sx, sy) : kGrey) << "at " << x << ", " << y;
            }
    }
}

TEST_F(Bitmap, UseAlphaScalesByShiftAndKeepsDestinationAlpha)
{
    struct Case {
        Rgba src;
        Rgba want; // over a destination of kGrey
    } cases[] = {
        {{255, 255, 255, 255}, {254, 254, 254, kGrey.a}},
        {{255, 255, 255, 0}, {0, 0, 0, kGrey.a}},
        {{0, 255, 0, 2}, {0, 1, 0, kGrey.a}},
        {{200, 100, 1, 128}, {100, 50, 0, kGrey.a}},
        {{1, 2, 3, 255}, {0, 1, 2, kGrey.a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << c.src);
        vorn_bitmap dst = make_bitmap(3, 3, kGrey);
        dst.DrawBitmapUseAlpha(make_bitmap(2, 2, c.src), 1, 1);
        expect_pixels(
            read_pixels(dst), [](int x, int y) { return x >= 1 && y >= 1; }, c.want, kGrey);
    }
    // The same placement rule as the whole-pixel copy.
    vorn_bitmap dst = make_bitmap(6, 6, kGrey);
    dst.DrawBitmapUseAlpha(numbered_source(), -2, -3);
    Rgba s = numbered(2, 3);
    EXPECT_EQ(
        read_pixels(dst).at(0, 0), (Rgba{(s.r * s.a) >> 8, (s.g * s.a) >> 8, (s.b * s.a) >> 8, kGrey.a}));
    EXPECT_EQ(read_pixels(dst).at(2, 0), kGrey);
    EXPECT_EQ(read_pixels(dst).at(0, 2), kGrey);
}

TEST_F(Bitmap, CopiesOwnTheirPixels)
{
    vorn_bitmap original = numbered_source();
    vorn_bitmap copy(original);
    ASSERT_EQ(copy.GetWidth(), 4);
    ASSERT_EQ(copy.GetHeight(), 5);
    EXPECT_EQ(read_pixels(copy).px, read_pixels(original).px);
    copy.Clear({9, 9, 9});
    vorn_bitmap assigned(1, 1);
    assigned = original;
    assigned.DrawFilledRectangle(0, 0, 1, 1, kRed);
    assigned = assigned; // self-assignment keeps the pixels
    EXPECT_EQ(read_pixels(assigned).at(0, 0), (Rgba{200, 0, 0, 255}));
    EXPECT_EQ(read_pixels(original).px, read_pixels(numbered_source()).px);
    EXPECT_EQ(read_pixels(copy).at(3, 4), (Rgba{9, 9, 9, 255}));
}

TEST_F(Bitmap, RefusedPixelAccessReportsAndChangesNothing)
{
    qm_test::LogCapture log(2);
    vorn_bitmap invalid{wxImage()};
    EXPECT_FALSE(invalid.IsOk());
    EXPECT_EQ(invalid.GetWidth(), 0);
    vorn_bitmap good = make_bitmap(3, 3, kGrey);
    // A bitmap of 24 bits without alpha: the toolkit refuses 32-bit access.
    vorn_bitmap no_alpha{wxImage(3, 3)};
    ASSERT_TRUE(no_alpha.IsOk());
    ASSERT_FALSE(no_alpha.HasAlpha());

    struct Case {
        std::function<void()> op;
        const char* line;
    } cases[] = {
        {[&] { invalid.ClearAlpha(); }, "Error in vorn_bitmap::ClearAlpha(), pixel data failed?\n"},
        {[&] { invalid.Clear(kRed); }, "Error in vorn_bitmap::Clear(), pixel data failed?\n"},
        {[&] { no_alpha.DrawFilledRectangle(0, 0, 2, 2, kRed); },
            "Error in vorn_bitmap::DrawFilledRectangle(), pixel data failed?\n"},
        {[&] { invalid.DrawFilledCircle(1, 1, 1, kRed); },
            "Error in vorn_bitmap::DrawFilledCircle(), pixel data failed?\n"},
        {[&] { invalid.DrawBitmapIgnoreAlpha(no_alpha, 0, 0); },
            "Error in vorn_bitmap::DrawBitmapIgnoreAlpha(), pixel data dest failed?\n"},
        {[&] { good.DrawBitmapIgnoreAlpha(no_alpha, 0, 0); },
            "Error in vorn_bitmap::DrawBitmapIgnoreAlpha(), pixel data src failed?\n"},
        {[&] { no_alpha.DrawBitmapUseAlpha(invalid, 0, 0); },
            "Error in vorn_bitmap::DrawBitmapUseAlpha(), pixel data dest failed?\n"},
        {[&] { good.DrawBitmapUseAlpha(invalid, 0, 0); },
            "Error in vorn_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n"},
        {[&] { invalid.SetPixel(0, 0, kRed); }, ""},
        {[&] { vorn_bitmap zero(0, 5); }, "Error in vorn_bitmap::ClearAlpha(), pixel data failed?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        c.op();
        EXPECT_EQ(log.text(), c.line);
    }
    EXPECT_EQ(read_pixels(good).px, read_pixels(make_bitmap(3, 3, kGrey)).px);

    // Below level 2 the refusals are silent.
    qm_test::LogCapture quiet(1);
    invalid.Clear(kRed);
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(Bitmap, CopyOfAnInvalidBitmapIsInvalid)
{
    vorn_bitmap invalid{wxImage()};
    vorn_bitmap copy(invalid);
    EXPECT_FALSE(copy.IsOk());
    vorn_bitmap assigned(2, 2);
    assigned = invalid;
    EXPECT_FALSE(assigned.IsOk());
}

// Pixels the toolkit cannot allocate make no bitmap: the bitmap is invalid
// (so every drawing operation refuses it) and the refusal is logged, instead
// of a bitmap that claims to be valid and has no pixels behind it.
TEST_F(Bitmap, PixelsTheToolkitCannotAllocateGiveAnInvalidBitmap)
{
    qm_test::LogCapture log(1);
    vorn_bitmap b(100000, 100000);
    EXPECT_FALSE(b.IsOk());
    EXPECT_EQ(b.GetWidth(), 0);
    EXPECT_EQ(b.GetHeight(), 0);
    EXPECT_NE(
        log.text().find("Error in vorn_bitmap::vorn_bitmap(), unable to allocate 100000 x 100000 pixels."),
        std::string::npos)
        << log.text();
    b.Clear(kRed);
    b.SetPixel(0, 0, kRed);
    EXPECT_FALSE(b.IsOk());
}

} // namespace
