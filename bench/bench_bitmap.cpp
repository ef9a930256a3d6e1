// layer: gui
// What one paint of the launcher window costs: the picture copied with its
// alpha over a 480 x 300 back buffer, and the bar's two rectangles; and
// that clipped shapes cost only their visible part.
#include <benchmark/benchmark.h>

#include <limits.h>

#include "vorn_bitmap.h"
#include "vorn_progress_bar.h"

static void BM_PictureUseAlpha(benchmark::State& state)
{
    vorn_bitmap buffer(480, 300);
    vorn_bitmap picture(480, 300);
    for (auto _ : state)
        buffer.DrawBitmapUseAlpha(picture, 0, 0);
    state.SetItemsProcessed(state.iterations() * 480 * 300);
}
BENCHMARK(BM_PictureUseAlpha);

static void BM_PictureIgnoreAlpha(benchmark::State& state)
{
    vorn_bitmap buffer(480, 300);
    vorn_bitmap picture(480, 300);
    for (auto _ : state)
        buffer.DrawBitmapIgnoreAlpha(picture, 0, 0);
    state.SetItemsProcessed(state.iterations() * 480 * 300);
}
BENCHMARK(BM_PictureIgnoreAlpha);

static void BM_ProgressBarPaint(benchmark::State& state)
{
    vorn_bitmap buffer(460, 10);
    double percent = 0;
    for (auto _ : state) {
        vorn_progress_bar_paint(buffer, 460, 10, percent, {128, 128, 128}, {32, 32, 32});
        percent = percent >= 100 ? 0 : percent + 0.5;
    }
}
BENCHMARK(BM_ProgressBarPaint);

static void BM_RectangleFarOutside(benchmark::State& state)
{
    vorn_bitmap buffer(480, 300);
    for (auto _ : state)
        buffer.DrawFilledRectangle(INT_MIN, INT_MIN, INT_MAX, INT_MAX, {1, 2, 3});
}
BENCHMARK(BM_RectangleFarOutside);

static void BM_HugeDisc(benchmark::State& state)
{
    vorn_bitmap buffer(480, 300);
    for (auto _ : state)
        buffer.DrawFilledCircle(240, 150, INT_MAX, {1, 2, 3});
}
BENCHMARK(BM_HugeDisc);
