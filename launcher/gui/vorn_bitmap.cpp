/*
 * Creates and copies 32-bit bitmaps and paints rectangles, discs and other bitmaps into them by
 * writing to the toolkit's own pixel memory. The methods that take coordinates build a
 * vorn_bitmap_pixels on the stack, cut the shape to its width and height, then write through at(),
 * which checks nothing itself; the cutting must therefore come first. Solid fills pack the colour
 * once and repeat it along rows, while the two bitmap-onto-bitmap methods share placement() to
 * find which part of the source lands.
 */
#include "vorn_bitmap.h"

#include <math.h>
#include <string.h>

#include <wx/rawbmp.h>

#include "vorn_debug_logfile.h"
#include "vorn_log.h"

// The byte positions of the channels in the toolkit's 32-bit pixel format.
enum {
    PIXEL_RED = wxAlphaPixelFormat::RED,
    PIXEL_GREEN = wxAlphaPixelFormat::GREEN,
    PIXEL_BLUE = wxAlphaPixelFormat::BLUE,
    PIXEL_ALPHA = wxAlphaPixelFormat::ALPHA
};
// The 4-byte pointer steps and 4-byte copies below hold only for this pixel size.
static_assert(wxAlphaPixelFormat::BitsPerPixel == 32, "32-bit pixels expected");

vorn_bitmap_pixels::vorn_bitmap_pixels(const wxBitmap& bitmap)
    : pixels(nullptr)
    , width(0)
    , height(0)
    , stride(0)
    , data(nullptr)
{
    // The toolkit asserts on an invalid bitmap; such a one is simply refused.
    if (!bitmap.IsOk())
        return;
    // The toolkit's accessor takes a non-const bitmap, so constness is cast away even for sources
    // that are only read.
    wxAlphaPixelData* d = new wxAlphaPixelData(const_cast<wxBitmap&>(bitmap));
    if (!*d) {
        delete d;
        return;
    }
    wxAlphaPixelData::Iterator it(*d);
    pixels = reinterpret_cast<unsigned char*>(it.m_ptr);
    width = d->GetWidth();
    height = d->GetHeight();
    stride = d->GetRowStride();
    // Stored before the check below, so the destructor releases the access object even when the
    // geometry is reset to zero.
    data = d;
    // Zero sizes let a caller such as SetPixel rely on its bounds test alone, without asking ok().
    if (!pixels || width <= 0 || height <= 0) {
        pixels = nullptr;
        width = height = stride = 0;
    }
}

vorn_bitmap_pixels::~vorn_bitmap_pixels()
{
    // The cast back is needed for the accessor's destructor to run; a NULL pointer from a refused
    // bitmap is harmless to delete.
    delete static_cast<wxAlphaPixelData*>(data); // ungets the raw data
}

// The number itself depends on the machine's byte order, but copying it back with memcpy restores
// the same four bytes. A component of 300 is stored as 44.
unsigned int vorn_bitmap_opaque_pixel(const vorn_rgb& colour)
{
    unsigned char bytes[4];
    bytes[PIXEL_RED] = (unsigned char)colour.r;
    bytes[PIXEL_GREEN] = (unsigned char)colour.g;
    bytes[PIXEL_BLUE] = (unsigned char)colour.b;
    bytes[PIXEL_ALPHA] = 255;
    unsigned int value;
    memcpy(&value, bytes, 4);
    return value;
}

static void report(const char* message)
{
    if (vorn_log_level > 1)
        vorn_client_debug_printf("%s", message);
}

// `count` pixels from `p` to the right become `value`.
static void span_fill(unsigned char* p, int count, unsigned int value)
{
    for (int i = 0; i < count; i++, p += 4)
        memcpy(p, &value, 4);
}

vorn_bitmap::vorn_bitmap()
    : vorn_bitmap(16, 16)
{
}

vorn_bitmap::vorn_bitmap(int width, int height)
{
    // A size of 0 or less skips Create, so the bitmap stays invalid and ClearAlpha at the end
    // reports it.
    if (width > 0 && height > 0 && Create(width, height, 32) && !GetPixbufNoMask()) {
        // The toolkit keeps a bitmap whose pixels it could not allocate
        // and calls it valid; every access to it would then fail outside
        // the debug log. Such a bitmap is refused here instead.
        UnRef();
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Error in vorn_bitmap::vorn_bitmap(), unable to allocate %d x %d pixels.\n", width, height);
        return;
    }
    ClearAlpha();
}

vorn_bitmap::vorn_bitmap(const wxImage& image)
{
    if (image.IsOk())
        wxBitmap::operator=(wxBitmap(image, -1));
}

vorn_bitmap::vorn_bitmap(const vorn_bitmap& source)
    : wxBitmap()
{
    *this = source;
}

vorn_bitmap& vorn_bitmap::operator=(const vorn_bitmap& source)
{
    // Copying an invalid bitmap drops the pixels held so far, so the target becomes invalid too.
    if (!source.IsOk()) {
        UnRef();
        return *this;
    }
    int height = source.GetHeight();
    int width = source.GetWidth();
    // Plain toolkit assignment would share the pixels by reference count; taking the full area as
    // a sub-bitmap makes new ones first. Self-assignment works because the copy exists before the
    // old pixels are let go.
    wxBitmap copy = source.GetSubBitmap(wxRect(0, 0, width, height));
    wxBitmap::operator=(copy);
    return *this;
}

vorn_bitmap::~vorn_bitmap()
{
}

int vorn_bitmap::GetHeight() const
{
    return IsOk() ? wxBitmap::GetHeight() : 0;
}

int vorn_bitmap::GetWidth() const
{
    return IsOk() ? wxBitmap::GetWidth() : 0;
}

void vorn_bitmap::SetPixel(int x, int y, const vorn_rgb& colour)
{
    SetPixel(x, y, colour.r, colour.g, colour.b);
}

void vorn_bitmap::SetPixel(int x, int y, int r, int g, int b)
{
    if (x < 0 || y < 0)
        return;
    // Pixel access is opened and closed for this single pixel. A refused bitmap has width and
    // height 0, so the test below fails for it.
    vorn_bitmap_pixels px(*this);
    if (x < px.width && y < px.height) {
        unsigned char* p = px.at(x, y);
        p[PIXEL_RED] = (unsigned char)r;
        p[PIXEL_GREEN] = (unsigned char)g;
        p[PIXEL_BLUE] = (unsigned char)b;
    }
}

void vorn_bitmap::ClearAlpha()
{
    vorn_bitmap_pixels px(*this);
    if (!px.ok()) {
        report("Error in vorn_bitmap::ClearAlpha(), pixel data failed?\n");
        return;
    }
    // Rows are located through at() because the stride may be larger than 4 * width.
    for (int y = 0; y < px.height; y++) {
        unsigned char* p = px.at(0, y);
        for (int x = 0; x < px.width; x++, p += 4)
            p[PIXEL_ALPHA] = 255;
    }
}

void vorn_bitmap::Clear(const vorn_rgb& colour)
{
    vorn_bitmap_pixels px(*this);
    if (!px.ok()) {
        report("Error in vorn_bitmap::Clear(), pixel data failed?\n");
        return;
    }
    unsigned int value = vorn_bitmap_opaque_pixel(colour);
    for (int y = 0; y < px.height; y++)
        span_fill(px.at(0, y), px.width, value);
}

void vorn_bitmap::DrawFilledRectangle(int x1, int y1, int x2, int y2, const vorn_rgb& colour)
{
    vorn_bitmap_pixels px(*this);
    if (!px.ok()) {
        report("Error in vorn_bitmap::DrawFilledRectangle(), pixel data failed?\n");
        return;
    }
    int left = x1 < x2 ? x1 : x2;
    int right = x1 < x2 ? x2 : x1;
    int top = y1 < y2 ? y1 : y2;
    int bottom = y1 < y2 ? y2 : y1;
    // Past this test the clamps below keep left <= right and top <= bottom. With a width of 10, x1
    // = 12 and x2 = -3 become left 0 and right 9, ten pixels a row.
    if (right < 0 || bottom < 0 || left >= px.width || top >= px.height)
        return;
    if (left < 0)
        left = 0;
    if (top < 0)
        top = 0;
    if (right > px.width - 1)
        right = px.width - 1;
    if (bottom > px.height - 1)
        bottom = px.height - 1;
    unsigned int value = vorn_bitmap_opaque_pixel(colour);
    for (int row = top; row <= bottom; row++)
        span_fill(px.at(left, row), right - left + 1, value);
}

void vorn_bitmap::DrawFilledCircle(int cx, int cy, int radius, const vorn_rgb& colour)
{
    vorn_bitmap_pixels px(*this);
    if (!px.ok()) {
        report("Error in vorn_bitmap::DrawFilledCircle(), pixel data failed?\n");
        return;
    }
    if (radius < 0)
        radius = 0;
    // Widened: a huge radius or centre must not overflow the row arithmetic.
    long long r = radius;
    if (cy - r >= px.height || cy + r < 0)
        return;
    // Using r * (r + 1) instead of r * r rounds the outline to about half a pixel further out.
    // Radius 2 gives q = 6 and rows of 3, 5, 5, 5 and 3 pixels. Even the largest int radius gives
    // about 4.6e18, which fits in 64 bits.
    long long q = r * (r + 1);
    // Only rows on the bitmap are visited, so a huge radius costs no more than the bitmap's
    // height.
    long long first = cy - r > 0 ? cy - r : 0;
    long long last = cy + r < px.height - 1 ? cy + r : px.height - 1;
    unsigned int value = vorn_bitmap_opaque_pixel(colour);
    for (long long y = first; y <= last; y++) {
        long long dy = y - cy;
        long long d = q - dy * dy;
        if (d < 0)
            d = 0;
        long long h = (long long)sqrt((double)d);
        long long x0 = cx - h;
        long long x1 = cx + h;
        // A row that misses does not end the loop, since rows nearer the centre are wider and may
        // still reach the bitmap.
        if (x1 < 0 || x0 >= px.width)
            continue;
        if (x0 < 0)
            x0 = 0;
        if (x1 > px.width - 1)
            x1 = px.width - 1;
        span_fill(px.at((int)x0, (int)y), (int)(x1 - x0 + 1), value);
    }
}

// The source range that lands inside the destination: sx in [*sx0, *sx1),
// sy in [*sy0, *sy1). 0 when nothing lands.
static int placement(const vorn_bitmap_pixels& dst, const vorn_bitmap_pixels& src, int x, int y, int* sx0,
    int* sx1, int* sy0, int* sy1)
{
    // Widened before negating, as the smallest int has no positive counterpart. With x = -3, a
    // destination 10 wide and a source 8 wide, the range is 3 to 8, so source columns 3 to 7 land
    // on columns 0 to 4.
    long long x0 = x < 0 ? -(long long)x : 0;
    long long y0 = y < 0 ? -(long long)y : 0;
    long long x1 = (long long)dst.width - x;
    long long y1 = (long long)dst.height - y;
    if (x1 > src.width)
        x1 = src.width;
    if (y1 > src.height)
        y1 = src.height;
    // The outputs stay unset here, so callers must return on 0 before using them.
    if (x0 >= x1 || y0 >= y1)
        return 0;
    *sx0 = (int)x0;
    *sx1 = (int)x1;
    *sy0 = (int)y0;
    *sy1 = (int)y1;
    return 1;
}

void vorn_bitmap::DrawBitmapIgnoreAlpha(const vorn_bitmap& source, int x, int y)
{
    vorn_bitmap_pixels dst(*this);
    if (!dst.ok()) {
        report("Error in vorn_bitmap::DrawBitmapIgnoreAlpha(), pixel data dest failed?\n");
        return;
    }
    vorn_bitmap_pixels src(source);
    if (!src.ok()) {
        report("Error in vorn_bitmap::DrawBitmapIgnoreAlpha(), pixel data src failed?\n");
        return;
    }
    int sx0, sx1, sy0, sy1;
    if (!placement(dst, src, x, y, &sx0, &sx1, &sy0, &sy1))
        return;
    // memmove permits a row to overlap its own source, as when a bitmap is drawn onto itself
    // shifted sideways.
    for (int sy = sy0; sy < sy1; sy++)
        memmove(dst.at(x + sx0, y + sy), src.at(sx0, sy), 4 * (size_t)(sx1 - sx0));
}

void vorn_bitmap::DrawBitmapUseAlpha(const vorn_bitmap& source, int x, int y)
{
    vorn_bitmap_pixels dst(*this);
    if (!dst.ok()) {
        report("Error in vorn_bitmap::DrawBitmapUseAlpha(), pixel data dest failed?\n");
        return;
    }
    vorn_bitmap_pixels src(source);
    if (!src.ok()) {
        report("Error in vorn_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n");
        return;
    }
    int sx0, sx1, sy0, sy1;
    if (!placement(dst, src, x, y, &sx0, &sx1, &sy0, &sy1))
        return;
    for (int sy = sy0; sy < sy1; sy++) {
        const unsigned char* s = src.at(sx0, sy);
        unsigned char* d = dst.at(x + sx0, y + sy);
        for (int sx = sx0; sx < sx1; sx++, s += 4, d += 4) {
            unsigned a = s[PIXEL_ALPHA];
            // The shift divides by 256, not 255: a component of 200 at alpha 128 gives 100, and
            // 255 at alpha 255 gives 254. Alpha 0 writes black rather than leaving the
            // destination's colour.
            d[PIXEL_RED] = (unsigned char)((s[PIXEL_RED] * a) >> 8);
            d[PIXEL_GREEN] = (unsigned char)((s[PIXEL_GREEN] * a) >> 8);
            d[PIXEL_BLUE] = (unsigned char)((s[PIXEL_BLUE] * a) >> 8);
        }
    }
}
