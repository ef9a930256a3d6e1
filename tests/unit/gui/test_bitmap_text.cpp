// Text from glyph bitmaps, drawn on bitmaps in memory: no display needed.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_bitmap.h"
#include "vorn_bitmap_text.h"

namespace {

using qm_test::Pixels;
using qm_test::read_pixels;
using qm_test::Rgba;

// The alpha of 77 is neither 0 nor 255, and the expected pixels below carry kBack.a, so a draw
// that changed alpha would show.
const Rgba kBack = {0, 0, 200, 77};

class BitmapText : public qm_test::ToolkitTest { };

vorn_bitmap make_bitmap(int w, int h, Rgba fill)
{
    return vorn_bitmap(qm_test::filled_image(w, h, fill));
}

// A glyph whose pixel (x, y) has coverage cover[y][x] in green; red, blue
// and alpha hold values the drawing must not read.
vorn_bitmap make_glyph(const std::vector<std::vector<int>>& cover)
{
    // Each row must be as long as the first, since the width comes from cover[0]; an empty cover
    // gives 0 by 0 without reading cover[0].
    int h = (int)cover.size();
    int w = h ? (int)cover[0].size() : 0;
    wxImage image = qm_test::filled_image(w, h, {255, 0, 255, 0});
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            image.SetRGB(x, y, 255, (unsigned char)cover[y][x], 255);
    return vorn_bitmap(image);
}

// A glyph of the given size with full coverage everywhere.
vorn_bitmap solid_glyph(int w, int h)
{
    return make_glyph(std::vector<std::vector<int>>(h, std::vector<int>(w, 255)));
}

vorn_bitmap_font empty_font()
{
    // glyphs holds plain pointers, so after the zeroing no character has a glyph until a test sets
    // one. The bitmaps are locals of the test and must live as long as the font is used.
    vorn_bitmap_font font;
    memset(&font, 0, sizeof font);
    return font;
}

// The expected value of one channel for coverage e, 0 to 255. The weights add up to 255 but the
// divisor is 256, so even full coverage loses a little: blend(0, 255, 255) is 65025 / 256 = 254.
// It does not hold for coverage 0, where the tests want the lower colour unchanged: blend(9, 255,
// 0) is 8, not 9.
int blend(int under, int over, int e)
{
    return (under * (255 - e) + over * e) / 256;
}

// Opaque drawing mixes fg over bg, so the old colour plays no part and just the alpha survives.
// Coverage 77 gives red (10 * 178 + 200 * 77) / 256 = 67, green 43 and blue 35. Coverage 0 must
// give bg exactly. Red 511 comes to 509, of which the low byte, 253, is stored.
TEST_F(BitmapText, GlyphBlendsTextOverBackground)
{
    struct Case {
        vorn_rgb fg, bg;
        int cover;
        Rgba want;
    } cases[] = {
        {{255, 255, 255}, {0, 0, 0}, 255, {254, 254, 254, kBack.a}},
        {{255, 255, 255}, {0, 0, 0}, 128, {127, 127, 127, kBack.a}},
        {{255, 255, 255}, {9, 8, 7}, 0, {9, 8, 7, kBack.a}},
        {{200, 100, 50}, {10, 20, 30}, 77,
            {blend(10, 200, 77), blend(20, 100, 77), blend(30, 50, 77), kBack.a}},
        // Only the low byte of a result is stored.
        {{511, 0, 0}, {0, 0, 0}, 255, {(511 * 255 / 256) & 255, 0, 0, kBack.a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cover);
        vorn_bitmap b = make_bitmap(3, 3, kBack);
        // The 1 by 1 glyph goes to the middle, so the two corners checked below would show a write
        // outside of it.
        b.DrawTextGlyph(make_glyph({{c.cover}}), 1, 1, c.fg, c.bg);
        Pixels p = read_pixels(b);
        EXPECT_EQ(p.at(1, 1), c.want);
        EXPECT_EQ(p.at(0, 0), kBack);
        EXPECT_EQ(p.at(2, 2), kBack);
    }
}

// Here the pixel itself is the lower colour: blue 200 under 255 at coverage 128 gives (200 * 127 +
// 255 * 128) / 256 = 226. Coverage 0 has to leave the pixel alone, while the formula would darken
// its blue from 200 to 199.
TEST_F(BitmapText, TransparentGlyphBlendsOverThePixel)
{
    struct Case {
        vorn_rgb fg;
        int cover;
        Rgba want;
    } cases[] = {
        {{200, 0, 0}, 255, {199, 0, 0, kBack.a}},
        {{200, 0, 0}, 0, kBack},
        {{255, 255, 255}, 128, {127, 127, blend(200, 255, 128), kBack.a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cover);
        vorn_bitmap b = make_bitmap(2, 1, kBack);
        // The second column has coverage 0, so pixel (1, 0) must stay as it was in each case.
        b.DrawTextGlyphTransparent(make_glyph({{c.cover, 0}}), 0, 0, c.fg);
        Pixels p = read_pixels(b);
        EXPECT_EQ(p.at(0, 0), c.want);
        EXPECT_EQ(p.at(1, 0), kBack);
    }
}

TEST_F(BitmapText, GlyphIsCutAtEveryEdge)
{
    // Column c of the glyph has coverage 40 * (c + 1), row r adds r.
    std::vector<std::vector<int>> cover(3, std::vector<int>(4));
    // The values run from 40 to 162 and are all different, so a glyph shifted by one pixel cannot
    // pass.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            cover[r][c] = 40 * (c + 1) + r;
    vorn_bitmap glyph = make_glyph(cover);
    const int W = 5, H = 4;
    // {-3, -2} leaves just the glyph's last pixel visible, {4, 3} just its first, and {-4, 0}, {5,
    // 0} and {0, 4} lie exactly one step outside. With INT_MIN and INT_MAX, -x or x + width no
    // longer fits an int.
    struct Case {
        int x, y;
    } cases[] = {{0, 0}, {-2, 0}, {0, -2}, {3, 2}, {-3, -2}, {4, 3}, {-4, 0}, {5, 0}, {0, 4}, {INT_MIN, 0},
        {INT_MAX, INT_MAX}, {0, INT_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.x << ", " << c.y);
        vorn_bitmap b = make_bitmap(W, H, kBack);
        b.DrawTextGlyph(glyph, c.x, c.y, {255, 255, 255}, {0, 0, 0});
        Pixels p = read_pixels(b);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // Computed as long because x - INT_MIN does not fit an int. At {-2, 0}, pixel (0,
                // 0) maps to glyph column 2 with coverage 120 and must hold 255 * 120 / 256 = 119.
                long gx = (long)x - c.x, gy = (long)y - c.y;
                Rgba want = kBack;
                if (gx >= 0 && gx < 4 && gy >= 0 && gy < 3) {
                    int v = blend(0, 255, cover[gy][gx]);
                    want = {v, v, v, kBack.a};
                }
                EXPECT_EQ(p.at(x, y), want) << "pixel " << x << ", " << y;
            }
    }
}

// Each glyph starts where the one before it ends: in "Ab" the A takes columns 0 and 1, and b
// starts at 2. Glyphs of different heights have their tops in the same row.
TEST_F(BitmapText, TextAdvancesByGlyphWidths)
{
    vorn_bitmap a = solid_glyph(2, 3);
    // The middle pixel has coverage 0: it takes the background colour in opaque text and keeps the
    // old pixel in transparent text.
    vorn_bitmap b = make_glyph({{255, 0, 255}});
    vorn_bitmap_font font = empty_font();
    font.glyphs['A'] = &a;
    font.glyphs['b'] = &b;
    struct Case {
        const char* text;
        int x, y;
        std::vector<std::string> rows; // '#' text, '.' background, ' ' untouched
    } cases[] = {
        {"Ab", 0, 0, {"###.# ", "##    ", "##    "}},
        {"bA", 1, 1, {"      ", " #.### ", "    ## ", "    ## "}},
        // 193 is 65 with the high bit: the same glyph. Bytes without a
        // glyph neither draw nor advance.
        {"\xC1zA\x01", 0, 0, {"####  ", "####  ", "####  "}},
        {"A", -1, 0, {"#     ", "#     ", "#     "}},
        {"AAAA", 3, 2, {"      ", "      ", "   ###", "   ###"}},
        {"A", 7, 0, {}}, // right of the bitmap
        {"A", 0, 5, {}}, // below it
        {"A", 6, 4, {}}, // on its far corner: nothing visible
        {"", 0, 0, {}},
    };
    const int W = 6, H = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
            << testing::PrintToString(std::string(c.text)) << " at " << c.x << ", " << c.y);
        for (int transparent = 0; transparent < 2; transparent++) {
            vorn_bitmap out = make_bitmap(W, H, kBack);
            if (transparent)
                out.DrawTextTransparent(font, c.text, c.x, c.y, {255, 255, 255});
            else
                out.DrawText(font, c.text, c.x, c.y, {255, 255, 255}, {1, 2, 3});
            Pixels p = read_pixels(out);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    // A row or cell missing from the picture counts as untouched, so a case
                    // without rows asks for an unchanged bitmap.
                    char cell = y < (int)c.rows.size() && x < (int)c.rows[y].size() ? c.rows[y][x] : ' ';
                    Rgba want = kBack;
                    // Full coverage gives the lower colour the weight 0, so blue is 254 in both
                    // modes, over 3 as well as over 200.
                    if (cell == '#')
                        want = transparent ? Rgba{254, 254, blend(200, 255, 255), kBack.a}
                                           : Rgba{254, 254, 254, kBack.a};
                    else if (cell == '.' && !transparent)
                        want = {1, 2, 3, kBack.a};
                    EXPECT_EQ(p.at(x, y), want)
                        << (transparent ? "transparent " : "") << "pixel " << x << ", " << y;
                }
        }
    }
}

// The font does hold a glyph and the colours differ from kBack, so anything drawn would be seen.
TEST_F(BitmapText, NullTextDrawsNothing)
{
    vorn_bitmap a = solid_glyph(2, 2);
    vorn_bitmap_font font = empty_font();
    font.glyphs['A'] = &a;
    vorn_bitmap out = make_bitmap(3, 3, kBack);
    out.DrawText(font, nullptr, 0, 0, {255, 255, 255}, {0, 0, 0});
    out.DrawTextTransparent(font, nullptr, 0, 0, {255, 255, 255});
    for (const Rgba& px : read_pixels(out).px)
        EXPECT_EQ(px, kBack);
}

// The width is the sum of the glyph widths, 6 + 8 + 6 = 20 for "aba". 0xE2 is 226, and without its
// high bit 98, the code of 'b'; the x after it has no glyph and changes neither width nor height.
TEST_F(BitmapText, TextExtent)
{
    vorn_bitmap a = solid_glyph(6, 10);
    vorn_bitmap b = solid_glyph(8, 12);
    vorn_bitmap_font font = empty_font();
    font.glyphs['a'] = &a;
    font.glyphs['b'] = &b;
    struct Case {
        const char* text;
        int width, height;
    } cases[] = {
        {"aba", 20, 10}, // the height of the last glyph, not the greatest
        {"ab", 14, 12},
        {"a\xE2x", 14, 12}, // 0xE2 uses the glyph of 'b'
        {"xyz", 0, 0},
        {"", 0, 0},
    };
    vorn_bitmap unused = make_bitmap(1, 1, kBack);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -1 shows that both results are written, also for "xyz", where no glyph is
        // found and both must be 0.
        int w = -1, h = -1;
        unused.GetTextExtent(font, c.text, &w, &h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
    // A null text leaves both results as they were, so a caller has to set them beforehand.
    int w = -7, h = -7;
    unused.GetTextExtent(font, nullptr, &w, &h);
    EXPECT_EQ(w, -7);
    EXPECT_EQ(h, -7);
}

// Exactly one side is bad in each case, so the message must name that side. Where good is the
// destination, it must come out unchanged.
TEST_F(BitmapText, RefusedPixelAccessIsReportedAtLevelTwo)
{
    vorn_bitmap good = make_bitmap(4, 4, kBack);
    vorn_bitmap glyph = solid_glyph(2, 2);
    // An empty wxImage yields a bitmap that is not ok, which makes access to its pixels fail.
    vorn_bitmap bad{wxImage()};
    ASSERT_FALSE(bad.IsOk());
    struct Case {
        int level;
        bool bad_dest;
        bool transparent;
        std::string message;
    } cases[] = {
        {2, true, false, "Error in vorn_bitmap::DrawTextGlyph(), pixel data dest failed?\n"},
        {2, false, false, "Error in vorn_bitmap::DrawTextGlyph(), pixel data src failed?\n"},
        {2, true, true, "Error in vorn_bitmap::DrawTextGlyphTransparent(), pixel data dest failed?\n"},
        {2, false, true, "Error in vorn_bitmap::DrawTextGlyphTransparent(), pixel data src failed?\n"},
        {1, true, false, ""},
        {1, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        qm_test::LogCapture log(c.level);
        vorn_bitmap& dest = c.bad_dest ? bad : good;
        const vorn_bitmap& src = c.bad_dest ? glyph : bad;
        if (c.transparent)
            dest.DrawTextGlyphTransparent(src, 0, 0, {255, 255, 255});
        else
            dest.DrawTextGlyph(src, 0, 0, {255, 255, 255}, {0, 0, 0});
        EXPECT_EQ(log.text(), c.message);
    }
    for (const Rgba& px : read_pixels(good).px)
        EXPECT_EQ(px, kBack);

    // A text goes on after a glyph that failed.
    vorn_bitmap_font font = empty_font();
    // The 'A' is expected at the start position (1, 1), so the failed 'x' must not move the text
    // to the right.
    font.glyphs['x'] = &bad;
    font.glyphs['A'] = &glyph;
    qm_test::LogCapture log(2);
    good.DrawText(font, "xA", 1, 1, {255, 255, 255}, {0, 0, 0});
    EXPECT_EQ(log.text(), "Error in vorn_bitmap::DrawTextGlyph(), pixel data src failed?\n");
    EXPECT_EQ(read_pixels(good).at(1, 1), (Rgba{254, 254, 254, kBack.a}));
}

} // namespace
