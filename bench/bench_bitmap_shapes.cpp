// layer: gui
// Lines and polygons on a window-sized bitmap: ends far outside the bitmap
// should cost what the visible part costs.
#include <benchmark/benchmark.h>

#include <limits.h>

#include "vorn_bitmap.h"
#include "vorn_bitmap_shapes.h"

static void BM_LineAcross(benchmark::State& state)
{
    vorn_bitmap b(480, 300);
    for (auto _ : state)
        b.DrawLine(0, 10, 479, 290, {255, 255, 255});
}
BENCHMARK(BM_LineAcross);

// The line has slope one half and passes by (0, 0), so inside the bitmap it runs from about there
// to near (479, 239). Its width, INT_MAX - INT_MIN, is more than an int can hold.
static void BM_LineWithFarEnds(benchmark::State& state)
{
    vorn_bitmap b(480, 300);
    for (auto _ : state)
        b.DrawLine(INT_MIN, INT_MIN / 2, INT_MAX, INT_MAX / 2, {255, 255, 255});
}
BENCHMARK(BM_LineWithFarEnds);

// The ends lie evenly about x 0, so the visible 480 pixels sit at the middle of a gradient almost
// 2^32 pixels long.
static void BM_GradientLineWithFarEnds(benchmark::State& state)
{
    vorn_bitmap b(480, 300);
    for (auto _ : state)
        b.DrawGradientLine(INT_MIN, 150, INT_MAX, 150, {0, 0, 0}, {255, 255, 255});
}
BENCHMARK(BM_GradientLineWithFarEnds);

static void BM_PolygonFill(benchmark::State& state)
{
    vorn_bitmap b(480, 300);
    // Four x, y pairs, all within the bitmap, so nothing here is clipped.
    const int pts[] = {20, 10, 460, 40, 300, 290, 10, 200};
    for (auto _ : state)
        b.DrawPolygon(4, pts, 0, 0, {255, 255, 0}, {0, 128, 255});
}
BENCHMARK(BM_PolygonFill);

static void BM_PolygonWithFarPoints(benchmark::State& state)
{
    vorn_bitmap b(480, 300);
    // A square over the whole int range: it encloses the bitmap and all its edges are out of view.
    const int pts[] = {INT_MIN, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MAX, INT_MIN, INT_MAX};
    for (auto _ : state)
        b.DrawPolygon(4, pts, 0, 0, {255, 255, 0}, {0, 128, 255});
}
BENCHMARK(BM_PolygonWithFarPoints);

static void BM_XGradientRectangle(benchmark::State& state)
{
    vorn_bitmap b(480, 300);
    for (auto _ : state)
        b.DrawXGradientRectangle(0, 0, 479, 299, {0, 0, 0}, {255, 128, 64});
}
BENCHMARK(BM_XGradientRectangle);
