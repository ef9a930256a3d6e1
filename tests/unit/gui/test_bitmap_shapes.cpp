// Lines, gradients and polygons, drawn on bitmaps in memory: no display.
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_bitmap.h"
#include "vorn_bitmap_shapes.h"

namespace {

using qm_test::Pixels;
using qm_test::read_pixels;
using qm_test::Rgba;

// The alpha of 77 is neither 0 nor 255, and every expected pixel colour below carries it over, so
// a drawing call that writes alpha as well as colour fails the comparisons.
const Rgba kBack = {10, 20, 30, 77};
const vorn_rgb kInk = {200, 100, 50};
const Rgba kInkPx = {200, 100, 50, kBack.a};

class BitmapShapes : public qm_test::ToolkitTest { };

// A set ignores the order in which points were found and merges repeats, so lines walked from
// either end compare equal when they cover the same pixels.
typedef std::set<std::pair<int, int>> PointSet;

vorn_bitmap make_bitmap(int w, int h, Rgba fill = kBack)
{
    return vorn_bitmap(qm_test::filled_image(w, h, fill));
}

// The plain line walk, point by point over the whole line, as a reference
// for the drawing (which walks only what lies on the bitmap).
std::vector<std::pair<int64_t, int64_t>> reference_line(int64_t x1, int64_t y1, int64_t x2, int64_t y2)
{
    std::vector<std::pair<int64_t, int64_t>> out;
    // A line of no length is one point. It is handled here because neither walk below needs to
    // cope with both distances being 0.
    if (x1 == x2 && y1 == y2) {
        out.push_back({x1, y1});
        return out;
    }
    int64_t ax = llabs(x1 - x2), ay = llabs(y1 - y2);
    // The longer axis is walked one step at a time. A tie goes to the y branch, and
    // reference_gradient breaks ties the same way.
    if (ax > ay) {
        // Walking always runs towards the larger major coordinate, so both orders of the same two
        // ends give the same points even where the rounding of a half step would depend on the
        // direction.
        if (x1 > x2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        // err starts at half the major length and loses the minor length at each point; falling
        // below 0 moves the minor coordinate. For 0,0 to 3,1 it starts at 1, is 0 after x = 0 and
        // -1 after x = 1, so y becomes 1 from x = 2 on: 0,0 1,0 2,1 3,1.
        int64_t step = y2 > y1 ? 1 : -1, err = ax / 2, y = y1;
        for (int64_t x = x1; x <= x2; x++) {
            out.push_back({x, y});
            err -= ay;
            if (err < 0) {
                y += step;
                err += ax;
            }
        }
    } else {
        if (y1 > y2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        int64_t step = x2 > x1 ? 1 : -1, err = ay / 2, x = x1;
        for (int64_t y = y1; y <= y2; y++) {
            out.push_back({x, y});
            err -= ax;
            if (err < 0) {
                x += step;
                err += ay;
            }
        }
    }
    return out;
}

PointSet on_bitmap(const std::vector<std::pair<int64_t, int64_t>>& points, int w, int h)
{
    PointSet s;
    // The range check is done on the 64-bit values, so the casts to int that follow cannot lose
    // anything.
    for (auto& p : points)
        if (p.first >= 0 && p.second >= 0 && p.first < w && p.second < h)
            s.insert({(int)p.first, (int)p.second});
    return s;
}

// Which pixels differ from kBack (the ink must be kInkPx there).
PointSet painted(const Pixels& p, Rgba ink = kInkPx)
{
    PointSet s;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++)
            if (p.at(x, y) != kBack) {
                // A pixel of the wrong colour fails here but is still recorded, so the caller's
                // comparison of points reports only misplaced pixels and not the same fault twice.
                EXPECT_EQ(p.at(x, y), ink) << "pixel " << x << ", " << y;
                s.insert({x, y});
            }
    return s;
}

TEST_F(BitmapShapes, LinePoints)
{
    // The points are written out by hand, so this test does not depend on reference_line. The
    // first two cases are one line with its ends exchanged and must give the same set; the last
    // two cover a partly visible line and one wholly outside.
    struct Case {
        int x1, y1, x2, y2;
        PointSet points;
    } cases[] = {
        {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {3, 1, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {2, 2, 2, 2, {{2, 2}}},
        {0, 0, 2, 2, {{0, 0}, {1, 1}, {2, 2}}},
        {0, 0, 1, 3, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
        {3, 0, 0, 1, {{0, 1}, {1, 1}, {2, 0}, {3, 0}}},
        {4, 0, 4, 3, {{4, 0}, {4, 1}, {4, 2}, {4, 3}}},
        {-2, 1, 1, 1, {{0, 1}, {1, 1}}},
        {-5, -5, -1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2);
        vorn_bitmap b = make_bitmap(6, 5);
        b.DrawLine(c.x1, c.y1, c.x2, c.y2, kInk);
        EXPECT_EQ(painted(read_pixels(b)), c.points);
    }
}

// Lines that cross the bitmap from far outside: the clipped walk must hit
// exactly the points of the whole walk that lie on the bitmap.
TEST_F(BitmapShapes, ClippedLinesMatchTheWholeWalk)
{
    // The reference visits every point of the line, so the ends stay within a range that is cheap
    // to walk: the longest case here has 200001 points.
    const int W = 40, H = 30;
    struct Case {
        int x1, y1, x2, y2;
    } cases[] = {
        {-1000, -300, 1200, 900},
        {1200, 900, -1000, -300},
        {-100000, 37, 100000, 7},
        {100000, -3, -100000, 29},
        {17, -90000, 3, 90000},
        {-50, 80, 90, -70},
        {-7, 200, 45, -200},
        {39, -1, 39, 30},
        {-30, 15, 10, 15},
        {20, 29, 200, 29},
        {-300, -200, 300, 200},
        {5, 5, 200000, 100001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2);
        vorn_bitmap b = make_bitmap(W, H);
        b.DrawLine(c.x1, c.y1, c.x2, c.y2, kInk);
        EXPECT_EQ(painted(read_pixels(b)), on_bitmap(reference_line(c.x1, c.y1, c.x2, c.y2), W, H));
    }
}

// Ends at the limits of an int: the walk costs the bitmap's size, not the
// line's length, and nothing overflows.
TEST_F(BitmapShapes, LinesWithExtremeEnds)
{
    const int W = 12, H = 9;
    // Builds the expected set from a condition on x and y. reference_line is no use here, because
    // a line from INT_MIN to INT_MAX has 2^32 points.
    auto all = [&](auto in) {
        PointSet s;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                if (in(x, y))
                    s.insert({x, y});
        return s;
    };
    // In the case from INT_MIN, INT_MAX to INT_MAX, INT_MIN, x + y is -1 at every point, so no
    // point has both coordinates at 0 or above and the expected set is empty.
    struct Case {
        int x1, y1, x2, y2;
        PointSet points;
    } cases[] = {
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX, all([](int x, int y) { return x == y; })},
        {INT_MAX, INT_MAX, INT_MIN, INT_MIN, all([](int x, int y) { return x == y; })},
        {INT_MIN, 4, INT_MAX, 4, all([](int, int y) { return y == 4; })},
        {7, INT_MAX, 7, INT_MIN, all([](int x, int) { return x == 7; })},
        {INT_MIN, INT_MAX, INT_MAX, INT_MIN, {}}, // passes below the bitmap
        {INT_MIN, INT_MIN, INT_MIN, INT_MAX, {}},
        {INT_MAX, 0, INT_MAX, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2);
        vorn_bitmap b = make_bitmap(W, H);
        b.DrawLine(c.x1, c.y1, c.x2, c.y2, kInk);
        EXPECT_EQ(painted(read_pixels(b)), c.points);
        // Equal colours make every channel step 0, so all points must be plain ink. The cases are
        // level, upright, exactly diagonal or a single point, where the direction of the walk
        // cannot change the points, so the set for DrawLine serves here too.
        vorn_bitmap g = make_bitmap(W, H);
        g.DrawGradientLine(c.x1, c.y1, c.x2, c.y2, kInk, kInk);
        // A gradient between equal colours is one step short of nothing.
        EXPECT_EQ(painted(read_pixels(g), kInkPx), c.points);
    }
}

// The gradient walk over the whole line, as a reference: first point
// `from`, each channel stepping by (to - from) * 256 / (M + 1).
std::vector<std::pair<std::pair<int64_t, int64_t>, Rgba>> reference_gradient(
    int64_t x1, int64_t y1, int64_t x2, int64_t y2, vorn_rgb from, vorn_rgb to)
{
    std::vector<std::pair<std::pair<int64_t, int64_t>, Rgba>> out;
    int64_t ax = llabs(x2 - x1), ay = llabs(y2 - y1);
    bool xm = ax > ay;
    int64_t M = xm ? ax : ay, m = xm ? ay : ax;
    int64_t ma = xm ? x1 : y1, mi = xm ? y1 : x1;
    // These two directions follow the order of the ends. Unlike reference_line, nothing is
    // swapped, because the colours must run from the first end to the second.
    int64_t ma_dir = (xm ? x2 : y2) >= ma ? 1 : -1;
    int64_t mi_dir = (xm ? y2 : x2) > mi ? 1 : -1;
    // Channels are held as value * 256, which leaves 8 bits for the fraction that builds up from
    // one point to the next.
    int64_t v[3] = {(int64_t)from.r * 256, (int64_t)from.g * 256, (int64_t)from.b * 256};
    int64_t t[3] = {(int64_t)to.r * 256, (int64_t)to.g * 256, (int64_t)to.b * 256};
    int64_t s[3];
    // Dividing by M + 1 means the last point stops one step short of `to`, and a single point (M =
    // 0) does not divide by zero. Black to white over 4 points steps by 65280 / 4 = 16320, which
    // shows as 0, 63, 127, 191.
    for (int i = 0; i < 3; i++)
        s[i] = (t[i] - v[i]) / (M + 1);
    // This is reference_line's error term with its sign turned, so a walk towards larger major
    // coordinates gives the same points. The other way can differ: 0,0 to 2,1 passes 1,0, while
    // 2,1 to 0,0 passes 1,1.
    int64_t err = -(M / 2);
    for (int64_t k = 0; k <= M; k++) {
        // The mask keeps the low byte of components outside 0 to 255: 300 starts as 44 and -20 as
        // 236.
        Rgba px = {(int)((v[0] >> 8) & 255), (int)((v[1] >> 8) & 255), (int)((v[2] >> 8) & 255), kBack.a};
        out.push_back({xm ? std::make_pair(ma, mi) : std::make_pair(mi, ma), px});
        err += m;
        if (err > 0) {
            mi += mi_dir;
            err -= M;
        }
        ma += ma_dir;
        for (int i = 0; i < 3; i++)
            v[i] += s[i];
    }
    return out;
}

TEST_F(BitmapShapes, GradientLineColours)
{
    const vorn_rgb black = {0, 0, 0}, white = {255, 255, 255};
    struct Case {
        int x1, y1, x2, y2;
        // The number of greys is also the number of points on the line, which the loop below uses
        // to find each point's position.
        std::vector<int> greys; // along the line from its first end
    } cases[] = {
        {0, 0, 1, 0, {0, 127}},
        {0, 0, 3, 0, {0, 63, 127, 191}},
        {3, 0, 0, 0, {0, 63, 127, 191}}, // from its first end, whichever way
        {0, 3, 0, 0, {0, 63, 127, 191}},
        {2, 2, 2, 2, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2);
        vorn_bitmap b = make_bitmap(5, 5);
        b.DrawGradientLine(c.x1, c.y1, c.x2, c.y2, black, white);
        Pixels p = read_pixels(b);
        int n = (int)c.greys.size();
        for (int k = 0; k < n; k++) {
            // The cases are level or upright with one grey per point, so this division is exact. A
            // single point has n - 1 = 0 and must skip it.
            int x = c.x1 + (n > 1 ? (c.x2 - c.x1) * k / (n - 1) : 0);
            int y = c.y1 + (n > 1 ? (c.y2 - c.y1) * k / (n - 1) : 0);
            int g = c.greys[k];
            EXPECT_EQ(p.at(x, y), (Rgba{g, g, g, kBack.a})) << "point " << k;
        }
    }
}

TEST_F(BitmapShapes, ClippedGradientLinesMatchTheWholeWalk)
{
    // Clipping must also advance the colour over the skipped points. From -100 to 99 the step is
    // 65280 / 200 = 326, so x = 0 is point 100 and shows 32600 / 256 = 127; drawn from the other
    // end it is point 99 and shows 126.
    const int W = 30, H = 20;
    struct Case {
        int x1, y1, x2, y2;
        vorn_rgb from, to;
    } cases[] = {
        {-100, 3, 99, 3, {0, 0, 0}, {255, 255, 255}}, {99, 3, -100, 3, {0, 0, 0}, {255, 255, 255}},
        {-500, -200, 600, 300, {255, 0, 10}, {0, 255, 200}},
        {600, 300, -500, -200, {255, 0, 10}, {0, 255, 200}},
        {5, -1000, 20, 1000, {12, 34, 56}, {250, 10, 128}},
        {20, 1000, 5, -1000, {12, 34, 56}, {250, 10, 128}}, {-40, 60, 60, -40, {0, 0, 0}, {255, 255, 255}},
        {1, 1, 7, 19, {300, -20, 255}, {-45, 700, 0}}, // components out of range: low bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2);
        vorn_bitmap b = make_bitmap(W, H);
        b.DrawGradientLine(c.x1, c.y1, c.x2, c.y2, c.from, c.to);
        Pixels p = read_pixels(b);
        // The whole bitmap is compared, not only the line, so the grid starts as background and a
        // stray pixel off the line fails as well.
        std::vector<std::vector<Rgba>> want(H, std::vector<Rgba>(W, kBack));
        for (auto& pt : reference_gradient(c.x1, c.y1, c.x2, c.y2, c.from, c.to)) {
            int64_t x = pt.first.first, y = pt.first.second;
            if (x >= 0 && y >= 0 && x < W && y < H)
                want[y][x] = pt.second;
        }
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                EXPECT_EQ(p.at(x, y), want[y][x]) << "pixel " << x << ", " << y;

        // Drawn from the end with the smaller major coordinate, the points
        // are those of the plain line.
        int64_t ax = llabs((int64_t)c.x2 - c.x1), ay = llabs((int64_t)c.y2 - c.y1);
        // The condition uses the same choice of major axis as the reference, ties going to y.
        // Lines drawn the other way are left out because half steps may then round to the other
        // neighbour.
        bool forward = ax > ay ? c.x1 <= c.x2 : c.y1 <= c.y2;
        if (forward) {
            vorn_bitmap plain = make_bitmap(W, H);
            plain.DrawLine(c.x1, c.y1, c.x2, c.y2, kInk);
            PointSet gradient_points;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    if (p.at(x, y) != kBack)
                        gradient_points.insert({x, y});
            EXPECT_EQ(gradient_points, painted(read_pixels(plain)));
        }
    }
}

std::vector<Rgba> row_of(const Pixels& p, int y)
{
    std::vector<Rgba> r;
    for (int x = 0; x < p.width; x++)
        r.push_back(p.at(x, y));
    return r;
}

std::vector<Rgba> column_of(const Pixels& p, int x)
{
    std::vector<Rgba> c;
    for (int y = 0; y < p.height; y++)
        c.push_back(p.at(x, y));
    return c;
}

TEST_F(BitmapShapes, GradientRectangles)
{
    const vorn_rgb black = {0, 0, 0}, red = {255, 0, 0};
    // Three columns: the end colours lie one column outside the rectangle.
    {
        // With 3 columns the colour range is divided by 4 and the first column is already one step
        // in: 65280 / 4 = 16320 gives 63, 127, 191. The fourth column and the second row must stay
        // background.
        vorn_bitmap b = make_bitmap(4, 2);
        b.DrawXGradientRectangle(0, 0, 2, 0, black, red);
        Pixels p = read_pixels(b);
        EXPECT_EQ(row_of(p, 0), (std::vector<Rgba>{{63, 0, 0, 77}, {127, 0, 0, 77}, {191, 0, 0, 77}, kBack}));
        EXPECT_EQ(row_of(p, 1), std::vector<Rgba>(4, kBack));
    }
    {
        // Exchanging the corners does not exchange the colours: the first colour still belongs to
        // the smaller y, so the column again runs 63, 127, 191 downwards.
        vorn_bitmap b = make_bitmap(2, 4);
        b.DrawYGradientRectangle(0, 2, 0, 0, black, red); // corners in any order
        Pixels p = read_pixels(b);
        EXPECT_EQ(
            column_of(p, 0), (std::vector<Rgba>{{63, 0, 0, 77}, {127, 0, 0, 77}, {191, 0, 0, 77}, kBack}));
        EXPECT_EQ(column_of(p, 1), std::vector<Rgba>(4, kBack));
    }
    // One column wide: the mean of the two colours, in every row covered.
    {
        // One column divides the range by 2 and takes one step, which is the mean: 10 to 30 gives
        // 20, 20 to 60 gives 40, 30 to 90 gives 60.
        vorn_bitmap b = make_bitmap(3, 3);
        b.DrawXGradientRectangle(1, 0, 1, 2, {10, 20, 30}, {30, 60, 90});
        Pixels p = read_pixels(b);
        EXPECT_EQ(column_of(p, 1), std::vector<Rgba>(3, (Rgba{20, 40, 60, 77})));
        EXPECT_EQ(column_of(p, 0), std::vector<Rgba>(3, kBack));
    }
    // Wholly outside: nothing.
    for (int v = 0; v < 2; v++) {
        vorn_bitmap b = make_bitmap(3, 3);
        if (v)
            b.DrawYGradientRectangle(-5, 0, -1, 2, black, red);
        else
            b.DrawXGradientRectangle(0, 3, 2, 9, black, red);
        for (const Rgba& px : read_pixels(b).px)
            EXPECT_EQ(px, kBack);
    }
}

// A rectangle cut by any edge shows the colours its own columns (rows) have
// where they are visible, as if the bitmap were larger.
TEST_F(BitmapShapes, CutGradientRectanglesKeepTheirColours)
{
    const vorn_rgb from = {0, 40, 250}, to = {255, 200, 5};
    struct Case {
        int x1, y1, x2, y2;
    } cases[] = {{-7, 1, 12, 3}, {3, -9, 5, 14}, {-20, -20, 40, 40}, {2, 2, 25, 4}, {0, 0, 0, 0}};
    // Adding PAD brings the left and top edge of every case onto the large bitmap (-20 becomes
    // 10), so its colours are counted from a visible start and can be compared with those of the
    // cut rectangle.
    const int W = 10, H = 8, PAD = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2);
        for (int vertical = 0; vertical < 2; vertical++) {
            vorn_bitmap small = make_bitmap(W, H);
            vorn_bitmap large = make_bitmap(W + 2 * PAD, H + 2 * PAD);
            if (vertical) {
                small.DrawYGradientRectangle(c.x1, c.y1, c.x2, c.y2, from, to);
                large.DrawYGradientRectangle(c.x1 + PAD, c.y1 + PAD, c.x2 + PAD, c.y2 + PAD, from, to);
            } else {
                small.DrawXGradientRectangle(c.x1, c.y1, c.x2, c.y2, from, to);
                large.DrawXGradientRectangle(c.x1 + PAD, c.y1 + PAD, c.x2 + PAD, c.y2 + PAD, from, to);
            }
            Pixels s = read_pixels(small), l = read_pixels(large);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    EXPECT_EQ(s.at(x, y), l.at(x + PAD, y + PAD))
                        << (vertical ? "vertical " : "") << "pixel " << x << ", " << y;
        }
    }
    // The full range of an int: no overflow; the step rounds to nothing.
    vorn_bitmap b = make_bitmap(4, 4);
    // The rectangle is 2^32 columns wide, a count that does not fit an int. The largest channel
    // difference, 254 * 256 = 65024, divided by that is 0, so every visible pixel keeps the first
    // colour.
    b.DrawXGradientRectangle(INT_MIN, INT_MIN, INT_MAX, INT_MAX, {1, 2, 3}, {255, 255, 255});
    b.DrawYGradientRectangle(INT_MIN, INT_MIN, INT_MAX, INT_MAX, {1, 2, 3}, {255, 255, 255});
    for (const Rgba& px : read_pixels(b).px)
        EXPECT_EQ(px, (Rgba{1, 2, 3, 77}));
}

TEST_F(BitmapShapes, RefusedPixelAccessIsReportedAtLevelTwo)
{
    // The braces matter: with round brackets this line would declare a function taking a function,
    // not a bitmap made from an empty image.
    vorn_bitmap bad{wxImage()};
    ASSERT_FALSE(bad.IsOk());
    for (int level = 1; level <= 2; level++) {
        // A new capture for each level keeps the text of the two passes apart.
        qm_test::LogCapture log(level);
        bad.DrawXGradientRectangle(0, 0, 1, 1, {0, 0, 0}, {255, 255, 255});
        bad.DrawYGradientRectangle(0, 0, 1, 1, {0, 0, 0}, {255, 255, 255});
        bad.DrawLine(0, 0, 5, 5, kInk);
        bad.DrawGradientLine(0, 0, 5, 5, kInk, kInk);
        // The points form a valid triangle, so the polygon call is not turned away for its point
        // count. It and both line calls are expected to add nothing to the log even at level 2.
        int pts[] = {0, 0, 4, 0, 0, 4};
        bad.DrawPolygon(3, pts, 0, 0, kInk, kInk);
        EXPECT_EQ(log.text(),
            level == 2 ? "Error in vorn_bitmap::DrawXGradientRectangle(), pixel data failed?\n"
                         "Error in vorn_bitmap::DrawYGradientRectangle(), pixel data failed?\n"
                       : "");
    }
}

// Paint the reference of a polygon: spans on scanlines, then the outline.
// Spans are given per row as [from, to] inclusive.
std::vector<std::vector<Rgba>> expected_polygon(int w, int h,
    const std::vector<std::pair<int, std::pair<int, int>>>& spans, const std::vector<int>& pts, int dx,
    int dy, Rgba fill, Rgba outline)
{
    std::vector<std::vector<Rgba>> want(h, std::vector<Rgba>(w, kBack));
    // Spans may reach past the bitmap, so each pixel is checked before it is written; callers can
    // pass the spans of the whole polygon.
    for (auto& s : spans)
        for (int x = s.second.first; x <= s.second.second; x++)
            if (x >= 0 && x < w && s.first >= 0 && s.first < h)
                want[s.first][x] = fill;
    int n = (int)pts.size() / 2;
    // The outline is laid over the fill, so it wins wherever both touch a pixel. Point 0 is joined
    // to the last point, which closes the shape. The offsets are added as int, so this helper
    // needs coordinates whose sums fit one.
    for (int i = 0; i < n; i++) {
        int j = i == 0 ? n - 1 : i - 1;
        for (auto& p :
            reference_line(pts[2 * i] + dx, pts[2 * i + 1] + dy, pts[2 * j] + dx, pts[2 * j + 1] + dy))
            if (p.first >= 0 && p.second >= 0 && p.first < w && p.second < h)
                want[p.second][p.first] = outline;
    }
    return want;
}

// Compares every pixel but prints only the first 8 differences, so a badly wrong picture stays
// readable. The && raises the count only for pixels that differ, and the final check gives the
// total. The grid must be at least as large as the bitmap.
void expect_grid(const Pixels& p, const std::vector<std::vector<Rgba>>& want)
{
    int wrong = 0;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++)
            if (p.at(x, y) != want[y][x] && wrong++ < 8)
                ADD_FAILURE() << "pixel " << x << ", " << y << " is " << p.at(x, y) << ", want "
                              << want[y][x];
    EXPECT_EQ(wrong, 0);
}

const vorn_rgb kFill = {1, 200, 3};
const Rgba kFillPx = {1, 200, 3, kBack.a};
const vorn_rgb kLine = {250, 250, 0};
const Rgba kLinePx = {250, 250, 0, kBack.a};

TEST_F(BitmapShapes, TriangleIsFilledBelowItsTopAndOutlined)
{
    std::vector<int> pts = {0, 0, 10, 0, 0, 10};
    std::vector<std::pair<int, std::pair<int, int>>> spans;
    // Row 0 has no span because a side is only taken up on its top row and used from the next one.
    // The slanted side moves left by 1 per row, so row 4 is filled from 0 to 6.
    for (int y = 1; y <= 10; y++)
        spans.push_back({y, {0, 10 - y}});
    struct Case {
        int dx, dy;
    } cases[] = {{0, 0}, {3, 2}, {-4, -3}, {6, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.dx << ", " << c.dy);
        std::vector<std::pair<int, std::pair<int, int>>> moved;
        for (auto& s : spans)
            moved.push_back({s.first + c.dy, {s.second.first + c.dx, s.second.second + c.dx}});
        // The offsets place the triangle, 11 pixels wide and high, inside the 13 x 12 bitmap, then
        // over its right and bottom edges by one pixel, over the left and top, and well over the
        // right and bottom.
        vorn_bitmap b = make_bitmap(13, 12);
        b.DrawPolygon(3, pts.data(), c.dx, c.dy, kLine, kFill);
        expect_grid(read_pixels(b), expected_polygon(13, 12, moved, pts, c.dx, c.dy, kFillPx, kLinePx));
    }
}

TEST_F(BitmapShapes, PolygonsOfOneRowAreOnlyOutlined)
{
    // All three points have y = 2, so every side is horizontal and none bounds a scanline. The
    // expected spans are therefore empty and only the outline shows.
    std::vector<int> pts = {1, 2, 8, 2, 4, 2};
    vorn_bitmap b = make_bitmap(10, 5);
    b.DrawPolygon(3, pts.data(), 0, 0, kLine, kFill);
    expect_grid(read_pixels(b), expected_polygon(10, 5, {}, pts, 0, 0, kFillPx, kLinePx));
}

TEST_F(BitmapShapes, PolygonPointCountLimits)
{
    struct Case {
        int count;
        int level;
        std::string message;
    } cases[] = {
        {2, 1, "Error in vorn_bitmap::DrawPolygon(), only got 2 points, need a minimum of 3.\n"},
        {0, 1, "Error in vorn_bitmap::DrawPolygon(), only got 0 points, need a minimum of 3.\n"},
        {-4, 1, "Error in vorn_bitmap::DrawPolygon(), only got -4 points, need a minimum of 3.\n"},
        {2, 0, ""},
        {1001, 1, "Error in vorn_bitmap::DrawPolygon(), got 1001 points, max is 1000.\n"},
        {1001, 0, ""},
    };
    // There are enough coordinates for the largest count tried. Every point is 3, 3, which lies on
    // the 8 x 8 bitmap, so a refused polygon that was drawn after all would leave a mark there.
    std::vector<int> pts(2 * 1001, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        qm_test::LogCapture log(c.level);
        vorn_bitmap b = make_bitmap(8, 8);
        b.DrawPolygon(c.count, pts.data(), 0, 0, kLine, kFill);
        EXPECT_EQ(log.text(), c.message);
        for (const Rgba& px : read_pixels(b).px)
            EXPECT_EQ(px, kBack);
    }
}

TEST_F(BitmapShapes, ThousandPointPolygonIsDrawn)
{
    // A regular 1000-gon around the centre of a 64 x 64 bitmap.
    std::vector<int> pts;
    // 1000 is the largest count allowed. The circle has radius 28, so rounding puts many
    // neighbouring points on the same pixel and the shape contains sides of no length.
    for (int i = 0; i < 1000; i++) {
        double a = 2 * M_PI * i / 1000;
        pts.push_back((int)lround(32 + 28 * cos(a)));
        pts.push_back((int)lround(32 + 28 * sin(a)));
    }
    qm_test::LogCapture log(1);
    vorn_bitmap b = make_bitmap(64, 64);
    b.DrawPolygon(1000, pts.data(), 0, 0, kLine, kFill);
    EXPECT_EQ(log.text(), "");
    Pixels p = read_pixels(b);
    EXPECT_EQ(p.at(32, 32), kFillPx);
    EXPECT_EQ(p.at(20, 40), kFillPx);
    // Point 0 is at angle 0, which gives 32 + 28 = 60, so this pixel belongs to the outline.
    EXPECT_EQ(p.at(60, 32), kLinePx);
    EXPECT_EQ(p.at(1, 1), kBack);
    // Inside the outline, the centre column is filled on every row.
    for (int y = 6; y <= 58; y++)
        EXPECT_EQ(p.at(32, y), kFillPx) << "row " << y;
}

// A polygon reaching above the bitmap: the rows that remain visible are
// those of the same polygon on a taller bitmap. Sides of exact slopes, and
// sides whose slope the scan's repeated additions round (9/25, 1/4 and more),
// where a span's end depends on that rounding.
TEST_F(BitmapShapes, PolygonCutAtTheTopMatchesTheWholeScan)
{
    const std::vector<int> polygons[] = {
        {2, 0, 18, 8, 10, 24, 0, 16},
        {4, 0, 13, 25, 1, 14, 2, 18},
    };
    for (const std::vector<int>& pts : polygons) {
        // Moving the polygon up by cut makes row y of one bitmap row y + cut of the other: with a
        // cut of 5, row 0 must equal row 5 of the whole. Sides that begin above the bitmap must
        // arrive at the same x as if each hidden row had been scanned.
        for (int cut = 1; cut <= 20; cut++) {
            SCOPED_TRACE(testing::Message() << pts[2] << ", " << pts[3] << " cut " << cut);
            vorn_bitmap whole = make_bitmap(20, 30);
            whole.DrawPolygon(4, pts.data(), 0, 0, kLine, kFill);
            vorn_bitmap part = make_bitmap(20, 30);
            part.DrawPolygon(4, pts.data(), 0, -cut, kLine, kFill);
            Pixels w = read_pixels(whole), p = read_pixels(part);
            for (int y = 0; y + cut < 30; y++)
                EXPECT_EQ(row_of(p, y), row_of(w, y + cut)) << "row " << y;
        }
    }
}

// Points at the limits of an int, with offsets that would wrap an int: the
// scan walks only the bitmap's rows and nothing overflows.
TEST_F(BitmapShapes, HugePolygonsCostOnlyTheBitmap)
{
    const int B = 2000000000;
    // In the last case INT_MAX - 3 + 2 still fits an int, but INT_MAX + 2 would wrap to INT_MIN +
    // 1 and stretch the triangle across the bitmap. With wider sums it stays far to the right and
    // nothing is drawn.
    struct Case {
        std::vector<int> pts;
        int dx, dy;
        bool covers; // the whole bitmap is filled
    } cases[] = {
        {{-B, -B, B, -B, B, B, -B, B}, 0, 0, true},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MAX, INT_MIN, INT_MAX}, 0, 0, true},
        {{INT_MAX, INT_MAX, INT_MAX - 5, INT_MAX, INT_MAX, INT_MAX - 9}, INT_MAX, INT_MAX, false},
        {{INT_MIN, INT_MIN, INT_MIN + 5, INT_MIN, INT_MIN, INT_MIN + 9}, INT_MIN, INT_MIN, false},
        // Offsets that wrap an int would bring these onto the bitmap.
        {{INT_MAX, 2, INT_MAX - 3, 2, INT_MAX, 6}, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << c.pts[0] << ", " << c.pts[1] << " offset " << c.dx << ", " << c.dy);
        vorn_bitmap b = make_bitmap(16, 12);
        b.DrawPolygon((int)c.pts.size() / 2, c.pts.data(), c.dx, c.dy, kLine, kFill);
        // Where the polygon covers the bitmap its outline lies far outside, so every pixel must be
        // fill. The assertion ends the test at the first wrong pixel.
        for (const Rgba& px : read_pixels(b).px)
            ASSERT_EQ(px, c.covers ? kFillPx : kBack);
    }
}

// A triangle on the bitmap whose far side lies wholly beyond the range of an
// int once offset (above it, or below it): that side must drop out of the
// scan, not wrap round to a row on the bitmap and fill outside. Each shape
// comes with its twin whose far side is flat, which was always drawn right.
// The far points lie four billion rows away, so where a side's x falls on a
// row is rounded; the fill is checked where no rounding can move it: it
// stays within one column of the triangle, and the pixels well inside it
// are filled.
TEST_F(BitmapShapes, SideWhollyBeyondAnIntIsLeftOut)
{
    struct Case {
        const char* what;
        std::vector<int> pts, flat;
        int dy;
        int left, top, right, bottom; // where fill may be
        PointSet inside;              // where it must be
    } cases[] = {
        {"above", {INT_MAX, INT_MIN, INT_MIN, INT_MIN + 1, 5, INT_MAX - 95},
            {INT_MAX, INT_MIN + 1, INT_MIN, INT_MIN + 1, 5, INT_MAX - 95}, INT_MIN + 100, 2, 0, 7, 4,
            {{4, 0}, {5, 0}, {6, 0}, {5, 1}, {5, 2}}},
        {"below", {INT_MAX, INT_MAX - 91, INT_MIN, INT_MAX - 92, 5, INT_MIN + 4},
            {INT_MAX, INT_MAX - 92, INT_MIN, INT_MAX - 92, 5, INT_MIN + 4}, INT_MAX, 2, 4, 7, 7,
            {{5, 5}, {5, 6}, {4, 7}, {5, 7}, {6, 7}}},
    };
    for (const Case& c : cases) {
        for (const std::vector<int>* pts : {&c.pts, &c.flat}) {
            SCOPED_TRACE(testing::Message() << c.what << (pts == &c.flat ? ", flat twin" : ""));
            vorn_bitmap b = make_bitmap(16, 8);
            b.DrawPolygon(3, pts->data(), 0, c.dy, kLine, kFill);
            Pixels p = read_pixels(b);
            PointSet filled;
            for (int y = 0; y < p.height; y++)
                for (int x = 0; x < p.width; x++)
                    if (p.at(x, y) == kFillPx) {
                        filled.insert({x, y});
                        EXPECT_TRUE(x >= c.left && x <= c.right && y >= c.top && y <= c.bottom)
                            << "filled outside: " << x << ", " << y;
                    }
            for (const auto& in : c.inside)
                EXPECT_EQ(filled.count(in), 1u) << "not filled inside: " << in.first << ", " << in.second;
        }
    }
}

// The scanline fill written out from its rules, as a reference: the edge
// table of the non-horizontal sides (last point to point 0 first), sorted by
// x with neighbours swapped only when strictly greater; on each scanline the
// entries reached are activated first and used from the next one on, spans
// run between pairs of active entries, then ended entries go and the others
// step down by their slope. Every scanline from the first to the last,
// wherever the bitmap lies.
std::vector<std::pair<int, std::pair<int, int>>> model_polygon_spans(
    const std::vector<int>& pts, int dx, int dy)
{
    // ymin is the row a side starts on and, once it is in use, the row its x is valid for. x holds
    // the column with its fraction.
    struct Edge {
        long long ymin, ymax;
        int active;
        double slope, x;
    };
    int n = (int)pts.size() / 2;
    // The offset is added in 64 bits and before any slope or truncation, so the spans come out in
    // bitmap coordinates.
    auto px = [&](int i) { return (long long)pts[2 * i] + dx; };
    auto py = [&](int i) { return (long long)pts[2 * i + 1] + dy; };
    std::vector<Edge> edges;
    long long first = py(n - 1), last = first;
    for (int k = 0; k < n; k++) {
        int a = k == 0 ? n - 1 : k - 1;
        // A horizontal side bounds no scanline, and its height of 0 would be the divisor of the
        // slope below.
        if (py(a) == py(k))
            continue;
        int top = py(a) < py(k) ? a : k, bottom = top == a ? k : a;
        edges.push_back({py(top), py(bottom), 0,
            (double)(px(bottom) - px(top)) / (double)(py(bottom) - py(top)), (double)px(top)});
        first = std::min(first, py(top));
        last = std::max(last, py(bottom));
    }
    // Sides of equal x keep their order, since only a strictly greater x is swapped. That order
    // decides which sides are paired into a span. Sides not yet reached are sorted along with the
    // others, by the x of their top.
    auto sort_by_x = [&] {
        for (bool swapped = true; swapped;) {
            swapped = false;
            for (size_t i = 0; i + 1 < edges.size(); i++)
                if (edges[i].x > edges[i + 1].x) {
                    std::swap(edges[i], edges[i + 1]);
                    swapped = true;
                }
        }
    };
    sort_by_x();
    std::vector<std::pair<int, std::pair<int, int>>> spans;
    for (long long y = first; y <= last; y++) {
        bool open = false;
        long long xl = 0;
        for (Edge& e : edges) {
            // The list is ordered by x and not by y, so a side still to come says nothing about
            // those after it and the loop must go on.
            if (e.ymin > y)
                continue;
            // On its first row a side is only marked, so the top row of a shape gets no span from
            // it. Where one side ends and another begins on the same row, the old one still serves
            // that row and the new one takes over on the next, which keeps the pairs complete.
            if (!e.active) {
                e.active = 1;
                continue;
            }
            // The cast drops the fraction towards zero: 7.9 becomes 7 but -2.5 becomes -2.
            // Shifting finished spans is therefore not the same as shifting the points first.
            long long xt = (long long)e.x;
            if (!open) {
                xl = xt;
                open = true;
            } else {
                spans.push_back({(int)y, {(int)std::min(xl, xt), (int)std::max(xl, xt)}});
                open = false;
            }
        }
        for (size_t i = 0; i < edges.size();) {
            // Sides go only after the spans of their last row are recorded. After an erase the
            // next side has moved into index i, so i is not raised.
            if (edges[i].ymax < y + 1) {
                edges.erase(edges.begin() + (long)i);
                continue;
            }
            if (edges[i].ymin < y + 1) {
                // The slope is added row by row and not multiplied out, because the rounding
                // gathered by the additions can decide which column the cast above yields.
                edges[i].x += edges[i].slope;
                edges[i].ymin = y + 1;
            }
            i++;
        }
        // Sides may have crossed during the step, as in the bow tie, so they are put back in order
        // of x before the next row pairs them.
        if (edges.size() >= 2)
            sort_by_x();
    }
    return spans;
}

// Concave, self-intersecting and many-point shapes against the reference,
// also where the bitmap cuts them at the left, the right and the bottom
// (and at the top and all round).
TEST_F(BitmapShapes, PolygonsFollowTheScanlineRule)
{
    std::vector<int> many;
    // A fixed seed gives the same points on every run, and unsigned arithmetic wraps instead of
    // overflowing. x falls in -5 to 28 and y in -3 to 26, so the 24 x 24 bitmap cuts this shape on
    // all sides even with no offset.
    unsigned seed = 12345;
    for (int i = 0; i < 300; i++) {
        seed = seed * 1103515245u + 12345u;
        many.push_back((int)((seed >> 8) % 34) - 5);
        seed = seed * 1103515245u + 12345u;
        many.push_back((int)((seed >> 8) % 30) - 3);
    }
    const struct Case {
        const char* name;
        std::vector<int> pts;
    } shapes[] = {
        {"concave arrow", {2, 2, 20, 12, 2, 22, 8, 12}},
        {"concave comb", {1, 1, 22, 1, 22, 20, 17, 20, 17, 6, 12, 6, 12, 20, 7, 20, 7, 6, 1, 6}},
        {"bow tie", {2, 2, 21, 19, 21, 2, 2, 19}},
        {"pentagram", {12, 1, 18, 21, 2, 8, 22, 8, 6, 21}},
        {"uneven slopes", {3, 0, 23, 7, 14, 23, 0, 13}},
        {"300 random points", many},
    };
    const struct Offset {
        const char* cut;
        int dx, dy;
    } offsets[] = {
        {"none", 0, 0},
        {"left", -9, 0},
        {"right", 9, 0},
        {"bottom", 0, 11},
        {"top", 0, -7},
        {"left and bottom", -13, 8},
    };
    const int w = 24, h = 24;
    for (const Case& c : shapes) {
        for (const Offset& o : offsets) {
            SCOPED_TRACE(testing::Message() << c.name << ", cut " << o.cut);
            vorn_bitmap b = make_bitmap(w, h);
            b.DrawPolygon((int)c.pts.size() / 2, c.pts.data(), o.dx, o.dy, kLine, kFill);
            // The model is run anew for each offset, not shifted afterwards, because truncation
            // towards zero treats columns left of 0 differently.
            expect_grid(read_pixels(b),
                expected_polygon(
                    w, h, model_polygon_spans(c.pts, o.dx, o.dy), c.pts, o.dx, o.dy, kFillPx, kLinePx));
        }
    }
}

} // namespace
