// vorn_embedded_window: the base of every window the launcher paints itself.
// A subclass paints its whole content into the back buffer in draw(); the
// paint handler then shows the buffer in one blit. The toolkit never erases
// these windows' background, and their size handler does nothing: the back
// buffer follows the sizes given to set_size() only.
//
// Windows that want animation ticks join vorn_animation_list, which the
// launcher's timer ticks. GUI thread only; nothing is locked.
#ifndef VORN_EMBEDDED_WINDOW_H
#define VORN_EMBEDDED_WINDOW_H

#include <wx/window.h>

#include "vorn_bitmap.h"

class vorn_embedded_window : public wxWindow {
public:
    // The back buffer is max(width, 1) x max(height, 1) of `size`, so the
    // toolkit's default size gives 1 x 1; so does a size of 32768 or more
    // pixels in either direction, which the display cannot hold (logged).
    vorn_embedded_window(wxWindow* parent, wxWindowID id, const wxString& name, const wxPoint& position,
        const wxSize& size, long style);
    // Deletes the back buffer and takes the window off the animation list.
    virtual ~vorn_embedded_window();

    virtual void Refresh(bool eraseBackground = true, const wxRect* rect = nullptr) override;

    // Ask for the content to be shown anew; `full` is 1 when the back
    // buffer was made anew.
    virtual void redraw(int full) = 0;
    // Paint the whole content into `buffer`, just before it is shown.
    virtual void draw(vorn_bitmap& buffer) = 0;
    // An animation tick; 0 takes the window off the list. This base version
    // logs that it should never be called and returns 0.
    virtual int animation_callback(int elapsed_ms);
    // Move and size the window (sizes of 0 or less count as 1). A new size
    // makes a new back buffer and calls redraw(1); the same size keeps the
    // buffer and its pixels and calls redraw(0). A size of 32768 or more
    // pixels in either direction is refused with a log line: the window
    // keeps its position, size and buffer, and nothing is redrawn.
    virtual void set_size(int x, int y, int width, int height);
    // The same, keeping the position.
    virtual void set_size(int width, int height);
    // redraw(1).
    virtual void redraw_all();

    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnEraseBackground(wxEraseEvent& event);

    // Repaint the whole window without erasing it first.
    void refresh_without_erase();

    vorn_bitmap* back_buffer;             // owned; never NULL after construction
    vorn_embedded_window* animation_next; // link in vorn_animation_list

private:
    // 0 (logged, nothing changed) for a size the display cannot hold.
    int resize_buffer(int* width, int* height, int* changed);

    wxDECLARE_EVENT_TABLE();
};

// Head of the list of windows that get animation ticks; NULL when empty.
extern vorn_embedded_window* vorn_animation_list;

// Link the window in at the head and return NULL; a window already listed
// is returned and the list stays as it is.
vorn_embedded_window* vorn_animation_add(vorn_embedded_window* window);
// Unlink the window when it is listed; otherwise nothing happens.
void vorn_animation_remove(vorn_embedded_window* window);
// Call every listed window's animation_callback; those answering 0 leave
// the list. A callback may remove (or destroy) its own window only.
void vorn_animation_tick(int elapsed_ms);

#endif
