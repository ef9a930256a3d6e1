// vorn_progress_bar: a horizontal bar showing a percentage as a filled part
// on the left in the bar colour and the rest in the background colour.
//
// store_percent() is the one operation another thread may call: it stores
// the value as one whole atomic double and makes no toolkit call. The GUI
// thread repaints when the stored value differs from the one drawn last.
#ifndef VORN_PROGRESS_BAR_H
#define VORN_PROGRESS_BAR_H

#include <atomic>

#include "vorn_embedded_window.h"

class vorn_progress_bar : public vorn_embedded_window {
public:
    // At the default position, 20 x 20, without border; 0 %, green on black.
    vorn_progress_bar(wxWindow* parent, wxWindowID id, const wxString& name);
    virtual ~vorn_progress_bar();

    // Colours are stored; nothing is repainted.
    void set_bar_colour(int r, int g, int b);
    void set_background_colour(int r, int g, int b);
    // Store the percentage only (any thread).
    void store_percent(double value);
    // The stored percentage (any thread).
    double get_percent() const { return percent.load(); }
    // Repaint when the stored percentage differs from the drawn one.
    void redraw_if_changed();
    // Store, then repaint when it differs from the drawn one.
    void set_percent(double value);

    virtual void redraw(int full) override;
    virtual void draw(vorn_bitmap& buffer) override;
    // The bar only shows a value: a click on it leaves the keyboard focus
    // where it was, so the keys still reach the window that handles them.
    virtual bool AcceptsFocus() const override { return false; }

    double drawn_percent; // the percentage of the last draw; -1 at first
    std::atomic<double> percent;
    vorn_rgb bar_colour;
    vorn_rgb background_colour;
};

static_assert(std::atomic<double>::is_always_lock_free, "the percentage must be stored without a lock");

// Paint a bar of width x height at `percent` into the buffer from (0, 0):
// the filled part is width * percent / 100 columns, truncated and kept
// within 0..width (a percentage that is no number counts as 0). Returns the
// filled width.
int vorn_progress_bar_paint(vorn_bitmap& buffer, int width, int height, double percent, const vorn_rgb& bar,
    const vorn_rgb& background);

#endif
