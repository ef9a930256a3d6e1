/*
 * Stores a percentage that another thread may set and paints it as two rectangles side by side. A
 * store alone shows nothing: redraw_if_changed() compares it with the value last drawn and asks
 * for a repaint, and draw() then paints and records the new value.
 */
#include "vorn_progress_bar.h"

#include <math.h>

vorn_progress_bar::vorn_progress_bar(wxWindow* parent, wxWindowID id, const wxString& name)
    : vorn_embedded_window(parent, id, name, wxDefaultPosition, wxSize(20, 20), wxBORDER_NONE)
    , drawn_percent(-1.0)
    , percent(0.0)
    , bar_colour{0, 255, 0}
    , background_colour{0, 0, 0}
{
}

vorn_progress_bar::~vorn_progress_bar()
{
}

void vorn_progress_bar::set_bar_colour(int r, int g, int b)
{
    bar_colour = {r, g, b};
}

void vorn_progress_bar::set_background_colour(int r, int g, int b)
{
    background_colour = {r, g, b};
}

void vorn_progress_bar::store_percent(double value)
{
    percent.store(value);
}

void vorn_progress_bar::redraw_if_changed()
{
    // drawn_percent starts at -1, so even a first value of 0 asks for a repaint.
    if (percent.load() != drawn_percent)
        refresh_without_erase();
}

void vorn_progress_bar::set_percent(double value)
{
    store_percent(value);
    redraw_if_changed();
}

void vorn_progress_bar::redraw(int full)
{
    (void)full;
    refresh_without_erase();
}

void vorn_progress_bar::draw(vorn_bitmap& buffer)
{
    int width, height;
    GetSize(&width, &height);
    wxSize border = GetWindowBorderSize();
    // Loaded once, so the value recorded as drawn is the one painted even if another thread stores
    // a new one meanwhile.
    double shown = percent.load();
    vorn_progress_bar_paint(
        buffer, width - border.GetWidth(), height - border.GetHeight(), shown, bar_colour, background_colour);
    drawn_percent = shown;
}

int vorn_progress_bar_paint(vorn_bitmap& buffer, int width, int height, double percent, const vorn_rgb& bar,
    const vorn_rgb& background)
{
    // Limited in floating point first: converting a value outside the int
    // range (or one that is no number) would be undefined.
    double exact = (double)width * percent / 100.0;
    int filled;
    if (isnan(exact) || exact <= 0.0)
        filled = 0;
    else if (exact >= (double)width)
        filled = width;
    else
        filled = (int)exact;
    // A negative width together with a negative percentage can get here below 0.
    if (filled < 0)
        filled = 0;
    // Both corners are inclusive. At width 200 and 33.4 % the exact value 66.8 gives 66: columns 0
    // to 65 are bar, 66 to 199 background.
    if (filled > 0)
        buffer.DrawFilledRectangle(0, 0, filled - 1, height - 1, bar);
    if (filled < width)
        buffer.DrawFilledRectangle(filled, 0, width - 1, height - 1, background);
    return filled;
}
