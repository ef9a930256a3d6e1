/*
 * Keeps a back buffer for each window and shows it on paint, and runs the list of windows that
 * want ticks. Sizes given to set_size() go through resize_buffer(), which corrects or refuses them
 * and replaces the buffer before the toolkit window is resized. The list is linked through the
 * windows themselves, so joining and leaving allocate nothing, and the destructor unlinks its
 * window.
 */
#include "vorn_embedded_window.h"

#include <wx/dcclient.h>

#include "vorn_debug_logfile.h"
#include "vorn_log.h"

vorn_embedded_window* vorn_animation_list = nullptr;

// The display takes nothing of 32768 pixels or more in either direction in
// one blit (the X protocol's coordinates are 16-bit): a buffer that large
// would end the process at its first paint.
enum { BACK_BUFFER_LIMIT = 32768 };

static int back_buffer_fits(int width, int height, const char* where)
{
    if (width < BACK_BUFFER_LIMIT && height < BACK_BUFFER_LIMIT)
        return 1;
    if (vorn_log_level > 0)
        vorn_client_debug_printf(
            "Error in %s, a back buffer of %d x %d pixels is refused.\n", where, width, height);
    return 0;
}

// clang-format off
wxBEGIN_EVENT_TABLE(vorn_embedded_window, wxWindow)
    EVT_PAINT(vorn_embedded_window::OnPaint)
    EVT_SIZE(vorn_embedded_window::OnSize)
    EVT_ERASE_BACKGROUND(vorn_embedded_window::OnEraseBackground)
wxEND_EVENT_TABLE()
    // clang-format on

    vorn_embedded_window::vorn_embedded_window(wxWindow* parent, wxWindowID id, const wxString& name,
        const wxPoint& position, const wxSize& size, long style)
    : wxWindow(parent, id, position, size, style, name)
    , back_buffer(nullptr)
    , animation_next(nullptr)
{
    int width = size.GetWidth() > 0 ? size.GetWidth() : 1;
    int height = size.GetHeight() > 0 ? size.GetHeight() : 1;
    if (!back_buffer_fits(width, height, "vorn_embedded_window::vorn_embedded_window()"))
        width = height = 1;
    back_buffer = new vorn_bitmap(width, height);
}

vorn_embedded_window::~vorn_embedded_window()
{
    // A listed window must not leave a dangling link behind.
    vorn_animation_remove(this);
    delete back_buffer;
    back_buffer = nullptr;
}

void vorn_embedded_window::Refresh(bool eraseBackground, const wxRect* rect)
{
    wxWindow::Refresh(eraseBackground, rect);
}

void vorn_embedded_window::refresh_without_erase()
{
    // The qualified call goes straight to the toolkit, past any Refresh() a subclass overrides.
    wxWindow::Refresh(false, nullptr);
}

int vorn_embedded_window::animation_callback(int elapsed_ms)
{
    (void)elapsed_ms;
    if (vorn_log_level > 0)
        vorn_client_debug_printf(
            "Error in vorn_embedded_window::animation_callback(), this handler should never be called.\n");
    return 0;
}

// Writes the corrected sizes back, so the caller passes SetSize() the same numbers the buffer was
// made with. It must run before SetSize(), because a change is detected against the window's
// current size.
int vorn_embedded_window::resize_buffer(int* width, int* height, int* changed)
{
    if (*width <= 0)
        *width = 1;
    if (*height <= 0)
        *height = 1;
    *changed = 0;
    if (!back_buffer_fits(*width, *height, "vorn_embedded_window::set_size()"))
        return 0;
    int current_width, current_height;
    GetSize(&current_width, &current_height);
    if (*width != current_width || *height != current_height) {
        delete back_buffer;
        back_buffer = new vorn_bitmap(*width, *height);
        *changed = 1;
    }
    return 1;
}

void vorn_embedded_window::set_size(int x, int y, int width, int height)
{
    int changed;
    if (!resize_buffer(&width, &height, &changed))
        return;
    SetSize(x, y, width, height, wxSIZE_AUTO);
    redraw(changed);
}

void vorn_embedded_window::set_size(int width, int height)
{
    int changed;
    if (!resize_buffer(&width, &height, &changed))
        return;
    // With wxSIZE_USE_EXISTING the two -1 values mean the present position.
    SetSize(-1, -1, width, height, wxSIZE_USE_EXISTING);
    redraw(changed);
}

void vorn_embedded_window::redraw_all()
{
    redraw(1);
}

void vorn_embedded_window::OnPaint(wxPaintEvent& event)
{
    (void)event;
    // Created even when the window is hidden: the toolkit requires a paint handler to make a paint
    // DC, or the area may stay invalid and be painted again and again.
    wxPaintDC dc(this);
    if (IsShown()) {
        draw(*back_buffer);
        dc.DrawBitmap(*back_buffer, 0, 0, false);
    }
}

void vorn_embedded_window::OnSize(wxSizeEvent& event)
{
    (void)event;
}

void vorn_embedded_window::OnEraseBackground(wxEraseEvent& event)
{
    (void)event;
}

vorn_embedded_window* vorn_animation_add(vorn_embedded_window* window)
{
    // Linking a listed window again would close the list into a ring: with A -> B, adding B would
    // point B back at A, and a tick would never end.
    for (vorn_embedded_window* w = vorn_animation_list; w; w = w->animation_next)
        if (w == window)
            return w;
    window->animation_next = vorn_animation_list;
    vorn_animation_list = window;
    return nullptr;
}

void vorn_animation_remove(vorn_embedded_window* window)
{
    // `link` points at the pointer that leads to the current window, so the head and a later entry
    // are unlinked the same way.
    vorn_embedded_window** link = &vorn_animation_list;
    while (*link) {
        if (*link == window) {
            *link = window->animation_next;
            window->animation_next = nullptr;
            return;
        }
        link = &(*link)->animation_next;
    }
}

void vorn_animation_tick(int elapsed_ms)
{
    vorn_embedded_window* w = vorn_animation_list;
    while (w) {
        // Read before the callback, which may unlink or destroy its own window. A window added
        // during a tick goes in at the head and waits for the next tick.
        vorn_embedded_window* next = w->animation_next;
        if (!w->animation_callback(elapsed_ms))
            vorn_animation_remove(w);
        w = next;
    }
}
