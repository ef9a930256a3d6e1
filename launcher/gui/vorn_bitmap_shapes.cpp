#include "vorn_bitmap_shapes.h"

#include <stdint.h>

#include <wx/rawbmp.h>

#include "vorn_debug_logfile.h"
#include "vorn_log.h"

enum {
    PIXEL_RED = wxAlphaPixelFormat::RED,
    PIXEL_GREEN = wxAlphaPixelFormat::GREEN,
    PIXEL_BLUE = wxAlphaPixelFormat::BLUE
};

typedef __int128 wide_int; // products of two 33-bit distances

// Scanlines above the bitmap over which a polygon side is moved down one by
// one, exactly as the scan itself would move it.
enum { VORN_POLYGON_STEPPED_ROWS = 16384 };

static void report(const char* message)
{
    if (vorn_log_level > 1)
        vorn_client_debug_printf("%s", message);
}

static int64_t abs64(int64_t v)
{
    return v < 0 ? -v : v;
}

// How many minor-axis moves a Bresenham walk with error start `half` has
// made after `k` steps of `minor` against `major` (major > 0): the n that
// brings half - k * minor + n * major into [0, major).
static int64_t minor_moves(int64_t k, int64_t minor, int64_t major, int64_t half)
{
    wide_int t = (wide_int)k * minor - half;
    if (t <= 0)
        return 0;
    return (int64_t)((t + major - 1) / major);
}

// The first and last step index k in [0, steps] whose major coordinate
// start + dir * k lies in [0, size - 1]. 0 when there is none.
static int clip_steps(int64_t start, int dir, int64_t steps, int64_t size, int64_t* k0, int64_t* k1)
{
    if (dir > 0) {
        *k0 = start < 0 ? -start : 0;
        *k1 = size - 1 - start;
    } else {
        *k0 = start > size - 1 ? start - (size - 1) : 0;
        *k1 = start;
    }
    if (*k1 > steps)
        *k1 = steps;
    return *k0 <= *k1;
}

// The straight line of DrawLine between two points given in 64 bits (the
// polygon adds its offset to int points). Points are those of the plain
// Bresenham walk from the end with the smaller major coordinate; only the
// steps whose major coordinate is on the bitmap are walked.
static void plot_line(
    vorn_bitmap* bitmap, int64_t x1, int64_t y1, int64_t x2, int64_t y2, const vorn_rgb& colour)
{
    int64_t w = bitmap->GetWidth();
    int64_t h = bitmap->GetHeight();
    if (x1 == x2 && y1 == y2) {
        if (x1 >= 0 && y1 >= 0 && x1 < w && y1 < h)
            bitmap->SetPixel((int)x1, (int)y1, colour);
        return;
    }
    if ((x1 < 0 && x2 < 0) || (y1 < 0 && y2 < 0) || (x1 >= w && x2 >= w) || (y1 >= h && y2 >= h))
        return;
    int64_t ax = abs64(x1 - x2);
    int64_t ay = abs64(y1 - y2);
    int x_major = ax > ay;
    // Major and minor roles: (ma, mi) start, far minor, distances, sizes.
    int64_t ma_start, mi_start, mi_end, major, minor, ma_size, mi_size;
    if (x_major) {
        int from_first = x1 < x2;
        ma_start = from_first ? x1 : x2;
        mi_start = from_first ? y1 : y2;
        mi_end = from_first ? y2 : y1;
        major = ax;
        minor = ay;
        ma_size = w;
        mi_size = h;
    } else {
        int from_first = y1 < y2;
        ma_start = from_first ? y1 : y2;
        mi_start = from_first ? x1 : x2;
        mi_end = from_first ? x2 : x1;
        major = ay;
        minor = ax;
        ma_size = h;
        mi_size = w;
    }
    int step = mi_end > mi_start ? 1 : -1;
    int64_t half = major / 2;
    int64_t k0, k1;
    if (!clip_steps(ma_start, 1, major, ma_size, &k0, &k1))
        return;
    int64_t moves = minor_moves(k0, minor, major, half);
    int64_t mi = mi_start + step * moves;
    int64_t err = (int64_t)((wide_int)half - (wide_int)k0 * minor + (wide_int)moves * major);
    for (int64_t k = k0; k <= k1; k++) {
        if ((step > 0 && mi >= mi_size) || (step < 0 && mi < 0))
            break; // the rest of the line is off the bitmap
        if (mi >= 0 && mi < mi_size) {
            int64_t ma = ma_start + k;
            if (x_major)
                bitmap->SetPixel((int)ma, (int)mi, colour);
            else
                bitmap->SetPixel((int)mi, (int)ma, colour);
        }
        err -= minor;
        if (err < 0) {
            mi += step;
            err += major;
        }
    }
}

void vorn_bitmap::DrawLine(int x1, int y1, int x2, int y2, const vorn_rgb& colour)
{
    plot_line(this, x1, y1, x2, y2, colour);
}

// A fixed-point channel run: value at point k is start + k * step. Kept
// modulo 2^64, which leaves the stored byte (bits 8 to 15) exact.
struct channel_run {
    uint64_t value;
    uint64_t step;
};

static channel_run channel(int from, int to, int64_t divisor, int64_t first)
{
    int64_t start = (int64_t)from * 256;
    int64_t step = ((int64_t)to * 256 - start) / divisor;
    channel_run c;
    c.step = (uint64_t)step;
    c.value = (uint64_t)start + (uint64_t)first * c.step;
    return c;
}

static int channel_byte(uint64_t value)
{
    return (int)((value >> 8) & 0xFF);
}

void vorn_bitmap::DrawGradientLine(int x1, int y1, int x2, int y2, const vorn_rgb& from, const vorn_rgb& to)
{
    int64_t w = GetWidth();
    int64_t h = GetHeight();
    if ((x1 < 0 && x2 < 0) || (y1 < 0 && y2 < 0) || (x1 >= w && x2 >= w) || (y1 >= h && y2 >= h))
        return;
    int64_t ax = abs64((int64_t)x2 - x1);
    int64_t ay = abs64((int64_t)y2 - y1);
    int x_major = ax > ay;
    int64_t major = x_major ? ax : ay;
    int64_t minor = x_major ? ay : ax;
    int64_t ma1 = x_major ? x1 : y1, ma2 = x_major ? x2 : y2;
    int64_t mi1 = x_major ? y1 : x1, mi2 = x_major ? y2 : x2;
    int64_t ma_size = x_major ? w : h;
    int64_t mi_size = x_major ? h : w;
    int dir = ma2 >= ma1 ? 1 : -1;
    int step = mi2 > mi1 ? 1 : -1;
    int64_t half = major / 2;

    int64_t k0, k1;
    if (!clip_steps(ma1, dir, major, ma_size, &k0, &k1))
        return;
    // The walk's state at step k0: err = k * minor - half - moves * major.
    int64_t moves = major > 0 ? minor_moves(k0, minor, major, half) : 0;
    int64_t mi = mi1 + step * moves;
    int64_t err = (int64_t)((wide_int)k0 * minor - half - (wide_int)moves * major);
    channel_run r = channel(from.r, to.r, major + 1, k0);
    channel_run g = channel(from.g, to.g, major + 1, k0);
    channel_run b = channel(from.b, to.b, major + 1, k0);
    for (int64_t k = k0; k <= k1; k++) {
        if ((step > 0 && mi >= mi_size) || (step < 0 && mi < 0))
            break;
        if (mi >= 0 && mi < mi_size) {
            int64_t ma = ma1 + dir * k;
            int px = (int)(x_major ? ma : mi);
            int py = (int)(x_major ? mi : ma);
            SetPixel(px, py, channel_byte(r.value), channel_byte(g.value), channel_byte(b.value));
        }
        err += minor;
        if (err > 0) {
            mi += step;
            err -= major;
        }
        r.value += r.step;
        g.value += g.step;
        b.value += b.step;
    }
}

// The rectangle of a gradient fill: corners ordered, 64-bit so that no
// span can overflow. 0 when nothing of it lies on the bitmap.
struct gradient_box {
    int64_t left, right, top, bottom;     // as given, ordered
    int64_t cleft, cright, ctop, cbottom; // cut to the bitmap
};

static int gradient_box_of(int x1, int y1, int x2, int y2, int w, int h, gradient_box* box)
{
    box->left = x1 < x2 ? x1 : x2;
    box->right = x1 < x2 ? x2 : x1;
    box->top = y1 < y2 ? y1 : y2;
    box->bottom = y1 < y2 ? y2 : y1;
    if (box->right < 0 || box->bottom < 0 || box->left >= w || box->top >= h)
        return 0;
    box->cleft = box->left < 0 ? 0 : box->left;
    box->ctop = box->top < 0 ? 0 : box->top;
    box->cright = box->right > w - 1 ? w - 1 : box->right;
    box->cbottom = box->bottom > h - 1 ? h - 1 : box->bottom;
    return 1;
}

static void set_colour(unsigned char* p, const channel_run& r, const channel_run& g, const channel_run& b)
{
    p[PIXEL_RED] = (unsigned char)channel_byte(r.value);
    p[PIXEL_GREEN] = (unsigned char)channel_byte(g.value);
    p[PIXEL_BLUE] = (unsigned char)channel_byte(b.value);
}

// Column (or row) k of a run of n gets from + (k + 1) * (to - from) / (n + 1)
// in steps of 1/256: the end colours lie one column before and after it. A
// rectangle cut at the left (or top) edge keeps the colours of the columns
// that stay visible.
void vorn_bitmap::DrawXGradientRectangle(
    int x1, int y1, int x2, int y2, const vorn_rgb& from, const vorn_rgb& to)
{
    vorn_bitmap_pixels px(*this);
    if (!px.ok()) {
        report("Error in vorn_bitmap::DrawXGradientRectangle(), pixel data failed?\n");
        return;
    }
    gradient_box box;
    if (!gradient_box_of(x1, y1, x2, y2, px.width, px.height, &box))
        return;
    int64_t divisor = box.right - box.left + 2;
    int64_t first = box.cleft - box.left + 1;
    channel_run r = channel(from.r, to.r, divisor, first);
    channel_run g = channel(from.g, to.g, divisor, first);
    channel_run b = channel(from.b, to.b, divisor, first);
    for (int64_t x = box.cleft; x <= box.cright; x++) {
        for (int64_t y = box.ctop; y <= box.cbottom; y++)
            set_colour(px.at((int)x, (int)y), r, g, b);
        r.value += r.step;
        g.value += g.step;
        b.value += b.step;
    }
}

void vorn_bitmap::DrawYGradientRectangle(
    int x1, int y1, int x2, int y2, const vorn_rgb& from, const vorn_rgb& to)
{
    vorn_bitmap_pixels px(*this);
    if (!px.ok()) {
        report("Error in vorn_bitmap::DrawYGradientRectangle(), pixel data failed?\n");
        return;
    }
    gradient_box box;
    if (!gradient_box_of(x1, y1, x2, y2, px.width, px.height, &box))
        return;
    int64_t divisor = box.bottom - box.top + 2;
    int64_t first = box.ctop - box.top + 1;
    channel_run r = channel(from.r, to.r, divisor, first);
    channel_run g = channel(from.g, to.g, divisor, first);
    channel_run b = channel(from.b, to.b, divisor, first);
    for (int64_t y = box.ctop; y <= box.cbottom; y++) {
        for (int64_t x = box.cleft; x <= box.cright; x++)
            set_colour(px.at((int)x, (int)y), r, g, b);
        r.value += r.step;
        g.value += g.step;
        b.value += b.step;
    }
}

// Stable sort of the edge table by x: the order a neighbour-exchange sort
// that swaps only strictly greater neighbours gives.
static void sort_edges(polygon_edge* edges, int count)
{
    for (int i = 1; i < count; i++) {
        polygon_edge e = edges[i];
        int j = i;
        while (j > 0 && edges[j - 1].x > e.x) {
            edges[j] = edges[j - 1];
            j--;
        }
        edges[j] = e;
    }
}

// An edge's x truncated toward zero, kept within a range that no bitmap
// reaches, so that the conversion is always defined.
static int64_t edge_x(double x)
{
    const double limit = 1099511627776.0; // 2^40
    if (x > limit)
        x = limit;
    if (x < -limit)
        x = -limit;
    return (int64_t)x;
}

// A scanline of a polygon side, brought into the range of the edge table's
// ints. Rows beyond it are off every bitmap: a side wholly above or below it
// gets both ends on the limit it passes and so covers no visible scanline.
static int edge_row(int64_t y)
{
    const int64_t top = -2147483647LL, bottom = 2147483646LL;
    return (int)(y < top ? top : y > bottom ? bottom : y);
}

// A side's x `rows` scanlines further down. The scan adds the slope once
// per scanline, and its rounding decides where a span ends, so a side that
// starts a moderate way above the bitmap is brought down the same way; one
// that starts further up than any bitmap is tall is brought down in one
// multiplication, which keeps the cost bounded.
static double edge_x_below(double x, double slope, int64_t rows)
{
    if (rows > VORN_POLYGON_STEPPED_ROWS)
        return x + slope * (double)rows;
    for (int64_t k = 0; k < rows; k++)
        x += slope;
    return x;
}

void vorn_bitmap::DrawPolygon(
    int count, const int* points, int dx, int dy, const vorn_rgb& outline, const vorn_rgb& fill)
{
    if (count < 3) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Error in vorn_bitmap::DrawPolygon(), only got %d points, need a minimum of 3.\n", count);
        return;
    }
    if (count > VORN_POLYGON_MAX_POINTS) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf("Error in vorn_bitmap::DrawPolygon(), got %d points, max is %d.\n",
                count, VORN_POLYGON_MAX_POINTS);
        return;
    }
    if (!points)
        return;
    // Point i with the offset, in 64 bits: an offset cannot wrap a point
    // round onto the bitmap.
    auto px = [&](int i) { return (int64_t)points[2 * i] + dx; };
    auto py = [&](int i) { return (int64_t)points[2 * i + 1] + dy; };

    polygon_edge edges[VORN_POLYGON_MAX_POINTS];
    int n = 0;
    int64_t first = py(count - 1);
    int64_t last = first;
    for (int i = 0; i < count; i++) {
        int a = i == 0 ? count - 1 : i - 1;
        int64_t xa = px(a), ya = py(a), xb = px(i), yb = py(i);
        if (ya == yb)
            continue;
        int a_on_top = ya < yb;
        int64_t tx = a_on_top ? xa : xb, ty = a_on_top ? ya : yb;
        int64_t bx = a_on_top ? xb : xa, by = a_on_top ? yb : ya;
        polygon_edge& e = edges[n++];
        // Both ends are clamped both ways: a side wholly beyond the range of
        // an int must not wrap round onto the bitmap.
        e.ymin = edge_row(ty);
        e.ymax = edge_row(by);
        e.active = 0;
        e.slope = (double)(bx - tx) / (double)(by - ty);
        e.x = (double)tx + (double)(e.ymin - ty) * e.slope;
        if (ty < first)
            first = ty;
        if (by > last)
            last = by;
    }
    sort_edges(edges, n);

    // Only the scanlines on the bitmap are walked; the table is brought to
    // the state the scan would have on the first of them.
    int64_t height = GetHeight();
    int64_t y_first = first < 0 ? 0 : first;
    int64_t y_last = last > height - 1 ? height - 1 : last;
    if (y_first > first && y_first <= y_last) {
        int kept = 0;
        for (int i = 0; i < n; i++) {
            polygon_edge e = edges[i];
            if (e.ymax < y_first)
                continue; // finished above the bitmap
            if (e.ymin < y_first) {
                e.active = 1;
                e.x = edge_x_below(e.x, e.slope, y_first - e.ymin);
                e.ymin = (int)y_first;
            }
            edges[kept++] = e;
        }
        n = kept;
        if (n >= 2)
            sort_edges(edges, n);
    }
    for (int64_t y = y_first; y <= y_last; y++) {
        int open = 0;
        int64_t xl = 0;
        for (int i = 0; i < n; i++) {
            polygon_edge& e = edges[i];
            if (e.ymin > y)
                continue;
            if (!e.active) {
                e.active = 1; // reached: used from the next scanline on
                continue;
            }
            if (!open) {
                xl = edge_x(e.x);
                open = 1;
            } else {
                plot_line(this, xl, y, edge_x(e.x), y, fill);
                open = 0;
            }
        }
        int kept = 0;
        for (int i = 0; i < n; i++) {
            polygon_edge e = edges[i];
            if (e.ymax < y + 1)
                continue;
            if (e.ymin < y + 1) {
                e.x += e.slope;
                e.ymin = (int)(y + 1);
            }
            edges[kept++] = e;
        }
        n = kept;
        if (n >= 2)
            sort_edges(edges, n);
    }

    for (int i = 0; i < count; i++) {
        int prev = i == 0 ? count - 1 : i - 1;
        plot_line(this, px(i), py(i), px(prev), py(prev), outline);
    }
}
