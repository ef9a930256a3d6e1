/*
 * Measures and draws strings by walking the text byte by byte and looking each byte up in the
 * font's glyph table. A 64-bit pen adds up the glyph widths, and every found glyph is handed to
 * one of two glyph painters. Each painter opens pixel access to both bitmaps, clips the glyph to
 * the destination once, and then blends without further bounds checks. The painters differ in what
 * lies under the text: a given background colour, or the pixels already there.
 */
#include "vorn_bitmap_text.h"

#include <limits.h>
#include <stdint.h>

#include <wx/rawbmp.h>

#include "vorn_debug_logfile.h"
#include "vorn_log.h"

enum {
    // Positions of the channels inside a pixel. They come from the toolkit because the byte order
    // differs between platforms.
    PIXEL_RED = wxAlphaPixelFormat::RED,
    PIXEL_GREEN = wxAlphaPixelFormat::GREEN,
    PIXEL_BLUE = wxAlphaPixelFormat::BLUE
};

static void report(const char* message)
{
    if (vorn_log_level > 1)
        vorn_client_debug_printf("%s", message);
}

// The mask keeps the index within the 128 entries, so byte 0xE9 uses glyph 0x69. The result may be
// NULL, and callers skip such a byte without moving the pen.
static const vorn_bitmap* glyph_of(const vorn_bitmap_font& font, unsigned char byte)
{
    return font.glyphs[byte & 0x7f];
}

// A pen position that ran past the range of an int stays far off the
// bitmap instead of wrapping round onto it.
static int pen_x(int64_t x)
{
    return x > INT_MAX ? INT_MAX : (int)x;
}

// A null text leaves both results untouched, while an empty one stores 0 and 0. Either result
// pointer may be null. The height is that of the last glyph found, not a sum or a maximum.
void vorn_bitmap::GetTextExtent(const vorn_bitmap_font& font, const char* text, int* width, int* height)
{
    if (!text)
        return;
    int64_t w = 0;
    int h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        const vorn_bitmap* glyph = glyph_of(font, *p);
        if (!glyph)
            continue;
        w += glyph->GetWidth();
        h = glyph->GetHeight();
    }
    if (width)
        *width = pen_x(w);
    if (height)
        *height = h;
}

void vorn_bitmap::DrawText(
    const vorn_bitmap_font& font, const char* text, int x, int y, const vorn_rgb& fg, const vorn_rgb& bg)
{
    int h = GetHeight();
    int w = GetWidth();
    // Only an early way out. Text starting left of the bitmap must go on, since later glyphs may
    // reach it; x == w or y == h passes and is clipped to nothing.
    if (y > h || !text || x > w)
        return;
    int64_t pen = x;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        const vorn_bitmap* glyph = glyph_of(font, *p);
        if (!glyph)
            continue;
        DrawTextGlyph(*glyph, pen_x(pen), y, fg, bg);
        pen += glyph->GetWidth();
    }
}

void vorn_bitmap::DrawTextTransparent(
    const vorn_bitmap_font& font, const char* text, int x, int y, const vorn_rgb& fg)
{
    int h = GetHeight();
    int w = GetWidth();
    if (y > h || !text || x > w)
        return;
    int64_t pen = x;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        const vorn_bitmap* glyph = glyph_of(font, *p);
        if (!glyph)
            continue;
        DrawTextGlyphTransparent(*glyph, pen_x(pen), y, fg);
        pen += glyph->GetWidth();
    }
}

// The rectangle of glyph pixels that lands inside the destination when the
// glyph's top-left corner is at (x, y): gx in [gx0, gx1), gy in [gy0, gy1).
struct glyph_overlap {
    int gx0, gx1, gy0, gy1;
};

static int clamp_to(int64_t v, int limit)
{
    return v < 0 ? 0 : (v > limit ? limit : (int)v);
}

// Worked in 64 bits because -x does not fit an int for INT_MIN. With a destination 100 wide and a
// glyph 8 wide, x = -3 gives columns 3 to 7, x = 95 gives 0 to 4, and x = 200 gives the empty
// range [0, 0).
static glyph_overlap overlap(const vorn_bitmap_pixels& dest, const vorn_bitmap_pixels& glyph, int x, int y)
{
    glyph_overlap o;
    o.gx0 = clamp_to(-(int64_t)x, glyph.width);
    o.gy0 = clamp_to(-(int64_t)y, glyph.height);
    o.gx1 = clamp_to((int64_t)dest.width - x, glyph.width);
    o.gy1 = clamp_to((int64_t)dest.height - y, glyph.height);
    return o;
}

// (under * (255 - e) + over * e) / 256, truncated toward zero; wide enough
// that no component value can overflow. Only the low byte is stored.
static unsigned char blend(int under, int over, int e)
{
    int64_t v = ((int64_t)under * (255 - e) + (int64_t)over * e) / 256;
    return (unsigned char)v;
}

void vorn_bitmap::DrawTextGlyph(
    const vorn_bitmap& glyph, int x, int y, const vorn_rgb& fg, const vorn_rgb& bg)
{
    vorn_bitmap_pixels dest(*this);
    if (!dest.ok()) {
        report("Error in vorn_bitmap::DrawTextGlyph(), pixel data dest failed?\n");
        return;
    }
    vorn_bitmap_pixels src(glyph);
    if (!src.ok()) {
        report("Error in vorn_bitmap::DrawTextGlyph(), pixel data src failed?\n");
        return;
    }
    glyph_overlap o = overlap(dest, src, x, y);
    for (int gy = o.gy0; gy < o.gy1; gy++) {
        for (int gx = o.gx0; gx < o.gx1; gx++) {
            int e = src.at(gx, gy)[PIXEL_GREEN];
            unsigned char* d = dest.at(x + gx, y + gy);
            // Stored directly because blend() divides by 256: at e = 0 a background of 200 would
            // come out as 200 * 255 / 256 = 199.
            if (e == 0) {
                d[PIXEL_RED] = (unsigned char)bg.r;
                d[PIXEL_GREEN] = (unsigned char)bg.g;
                d[PIXEL_BLUE] = (unsigned char)bg.b;
            } else {
                d[PIXEL_RED] = blend(bg.r, fg.r, e);
                d[PIXEL_GREEN] = blend(bg.g, fg.g, e);
                d[PIXEL_BLUE] = blend(bg.b, fg.b, e);
            }
        }
    }
}

void vorn_bitmap::DrawTextGlyphTransparent(const vorn_bitmap& glyph, int x, int y, const vorn_rgb& fg)
{
    vorn_bitmap_pixels dest(*this);
    if (!dest.ok()) {
        report("Error in vorn_bitmap::DrawTextGlyphTransparent(), pixel data dest failed?\n");
        return;
    }
    vorn_bitmap_pixels src(glyph);
    if (!src.ok()) {
        report("Error in vorn_bitmap::DrawTextGlyphTransparent(), pixel data src failed?\n");
        return;
    }
    glyph_overlap o = overlap(dest, src, x, y);
    for (int gy = o.gy0; gy < o.gy1; gy++) {
        for (int gx = o.gx0; gx < o.gx1; gx++) {
            int e = src.at(gx, gy)[PIXEL_GREEN];
            // Skipping keeps the pixel exact; blending at 0 would darken it by one step on every
            // draw.
            if (e == 0)
                continue;
            unsigned char* d = dest.at(x + gx, y + gy);
            d[PIXEL_RED] = blend(d[PIXEL_RED], fg.r, e);
            d[PIXEL_GREEN] = blend(d[PIXEL_GREEN], fg.g, e);
            d[PIXEL_BLUE] = blend(d[PIXEL_BLUE], fg.b, e);
        }
    }
}
