// Lines, gradient lines, gradient rectangles and filled polygons on a
// vorn_bitmap. The operations are members of vorn_bitmap (vorn_bitmap.h):
// DrawLine, DrawGradientLine, DrawXGradientRectangle,
// DrawYGradientRectangle and DrawPolygon. All of them write red, green and
// blue only; the alpha of every pixel they touch stays.
//
// Lines and polygons plot point by point through vorn_bitmap::SetPixel, but
// only the part that lies on the bitmap is walked (a polygon's sides are
// brought down to its first row): coordinates far outside cost little more
// than the bitmap's own size, and no coordinate arithmetic can overflow. Gradients carry each channel as a
// fixed-point value with 8 fractional bits.
#ifndef VORN_BITMAP_SHAPES_H
#define VORN_BITMAP_SHAPES_H

#include "vorn_bitmap.h"

enum { VORN_POLYGON_MAX_POINTS = 1000 };

// One non-horizontal side of a polygon in DrawPolygon's edge table (a fixed
// local array of VORN_POLYGON_MAX_POINTS entries: no heap memory).
struct polygon_edge {
    int ymin;     // the side's top y at first; then the next scanline it is used on
    int ymax;     // the side's bottom y, the last scanline it covers
    int active;   // 0 until the scan has reached the side
    double slope; // (bottom x - top x) / (bottom y - top y)
    double x;     // the side's x on scanline ymin: the top x at first
};

#endif
