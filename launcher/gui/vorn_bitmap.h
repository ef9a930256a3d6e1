// vorn_bitmap: a toolkit bitmap of 32-bit red, green, blue, alpha pixels that
// the program paints by writing the pixel bytes itself.
//
// Every drawing operation opens the toolkit's raw 32-bit pixel access once,
// does its work and closes it again on every path. A bitmap the toolkit
// refuses that access for (invalid, or without alpha) is left unchanged and
// the refusal is written to the debug log at level 2 or more.
//
// Bitmaps are created and drawn on the GUI thread only.
#ifndef VORN_BITMAP_H
#define VORN_BITMAP_H

#include <wx/bitmap.h>
#include <wx/image.h>

// A colour: red, green and blue, each meant to lie in 0..255. Only the low
// 8 bits of a component (or of a value computed from components) are stored.
struct vorn_rgb {
    int r;
    int g;
    int b;
};

struct vorn_bitmap_font; // vorn_bitmap_text.h

class vorn_bitmap : public wxBitmap {
public:
    // 16 x 16, as the sized constructor.
    vorn_bitmap();
    // A new 32-bit bitmap; its colour bytes are the toolkit's, every alpha
    // byte is 255. When the toolkit cannot create it, or cannot allocate its
    // pixels (logged), the bitmap is invalid and every drawing operation on
    // it reports and does nothing.
    vorn_bitmap(int width, int height);
    // The toolkit's conversion of the image at the default depth; an alpha
    // channel of the image stays. An invalid image gives an invalid bitmap.
    explicit vorn_bitmap(const wxImage& image);
    // Copies own their pixels: they never share memory with the source.
    vorn_bitmap(const vorn_bitmap& source);
    vorn_bitmap& operator=(const vorn_bitmap& source);
    virtual ~vorn_bitmap();

    // The toolkit bitmap's size; 0 for an invalid bitmap.
    virtual int GetHeight() const override;
    virtual int GetWidth() const override;

    // One pixel's red, green and blue; its alpha stays. Outside the bitmap
    // nothing happens.
    void SetPixel(int x, int y, const vorn_rgb& colour);
    void SetPixel(int x, int y, int r, int g, int b);
    // Alpha 255 in every pixel; colours stay.
    void ClearAlpha();
    // Every pixel becomes the colour with alpha 255.
    void Clear(const vorn_rgb& colour);
    // Filled rectangle, both corners included, in any order; cut at the edges.
    void DrawFilledRectangle(int x1, int y1, int x2, int y2, const vorn_rgb& colour);
    // Filled disc; a negative radius counts as 0 (one pixel).
    void DrawFilledCircle(int cx, int cy, int radius, const vorn_rgb& colour);
    // Source pixel (sx, sy) onto (x + sx, y + sy), all four bytes.
    void DrawBitmapIgnoreAlpha(const vorn_bitmap& source, int x, int y);
    // Source colour scaled by the source alpha, (c * a) >> 8; the
    // destination's alpha stays and its old colour is not used.
    void DrawBitmapUseAlpha(const vorn_bitmap& source, int x, int y);

    // Text from glyph bitmaps (vorn_bitmap_text.cpp).
    void GetTextExtent(const vorn_bitmap_font& font, const char* text, int* width, int* height);
    void DrawText(
        const vorn_bitmap_font& font, const char* text, int x, int y, const vorn_rgb& fg, const vorn_rgb& bg);
    void DrawTextTransparent(
        const vorn_bitmap_font& font, const char* text, int x, int y, const vorn_rgb& fg);
    void DrawTextGlyph(const vorn_bitmap& glyph, int x, int y, const vorn_rgb& fg, const vorn_rgb& bg);
    void DrawTextGlyphTransparent(const vorn_bitmap& glyph, int x, int y, const vorn_rgb& fg);

    // Lines, gradients and polygons (vorn_bitmap_shapes.cpp).
    void DrawLine(int x1, int y1, int x2, int y2, const vorn_rgb& colour);
    void DrawGradientLine(int x1, int y1, int x2, int y2, const vorn_rgb& from, const vorn_rgb& to);
    void DrawXGradientRectangle(int x1, int y1, int x2, int y2, const vorn_rgb& from, const vorn_rgb& to);
    void DrawYGradientRectangle(int x1, int y1, int x2, int y2, const vorn_rgb& from, const vorn_rgb& to);
    void DrawPolygon(
        int count, const int* points, int dx, int dy, const vorn_rgb& outline, const vorn_rgb& fill);
};

// Open 32-bit pixel access to a bitmap for the life of the object: `pixels`
// points at pixel (0, 0), pixel (x, y) starts at pixels + y * stride + 4 * x
// in the byte order red, green, blue, alpha. When the toolkit refuses, ok()
// is 0, `pixels` is NULL and width and height are 0. Shared by every drawing
// operation of vorn_bitmap.
class vorn_bitmap_pixels {
public:
    explicit vorn_bitmap_pixels(const wxBitmap& bitmap);
    ~vorn_bitmap_pixels();
    vorn_bitmap_pixels(const vorn_bitmap_pixels&) = delete;
    vorn_bitmap_pixels& operator=(const vorn_bitmap_pixels&) = delete;

    int ok() const { return pixels != nullptr; }
    unsigned char* at(int x, int y) const { return pixels + (long)y * stride + 4L * x; }

    unsigned char* pixels;
    int width;
    int height;
    int stride;

private:
    void* data; // the toolkit's pixel data object, NULL when refused
};

// The four bytes of an opaque pixel of the colour, in memory order.
unsigned int vorn_bitmap_opaque_pixel(const vorn_rgb& colour);

#endif
