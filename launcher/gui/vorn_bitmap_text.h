// Text drawn into a vorn_bitmap from a font of glyph bitmaps. The drawing
// operations themselves are members of vorn_bitmap (vorn_bitmap.h):
// GetTextExtent, DrawText, DrawTextTransparent, DrawTextGlyph and
// DrawTextGlyphTransparent.
//
// A glyph's green channel is its coverage: 0 shows the background (or
// leaves the pixel as it was), 255 shows the text colour almost fully, as
// (background * (255 - E) + text * E) / 256. Red, blue and alpha of a glyph
// are not read, and the destination's alpha is never changed. A glyph's
// width is the advance after it; its top-left corner sits on the pen.
#ifndef VORN_BITMAP_TEXT_H
#define VORN_BITMAP_TEXT_H

#include "vorn_bitmap.h"

enum { VORN_BITMAP_FONT_GLYPHS = 128 };

// A font: one glyph per 7-bit character code, NULL for a character without
// one. Byte b of a text uses glyphs[b & 0x7f]. The drawing operations only
// read the font; whoever builds it owns the glyph bitmaps.
struct vorn_bitmap_font {
    int line_height; // the maker's nominal line height; not read when drawing
    int ascent;      // the maker's nominal ascent; not read when drawing
    vorn_bitmap* glyphs[VORN_BITMAP_FONT_GLYPHS];
};

#endif
