// The in-house top-level frame, window centring, toolkit-string conversion
// into printable ASCII, and the routing of toolkit assertions into the
// debug log. GUI thread only, except the two conversions, which keep no
// state.
#ifndef VORN_FRAME_H
#define VORN_FRAME_H

#include <wx/frame.h>
#include <wx/iconbndl.h>
#include <wx/string.h>

#include "vorn_text_buffer.h"

// A toolkit frame named "vorn frame " + its title, which takes the default
// icon bundle once an icon has been added to it.
class vorn_frame : public wxFrame {
public:
    vorn_frame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
        const wxSize& size, long style);
    virtual ~vorn_frame();
};

// Add an icon to the process-wide default bundle; frames built afterwards
// get the bundle.
void vorn_add_default_icon(const wxIcon& icon);
// The default bundle once an icon was added, else NULL. Owned by the process.
wxIconBundle* vorn_get_default_icon_bundle();

// Centre the window on its display's client area (its origin included); a
// window wider or higher than the area starts at the area's left or top
// edge instead. A bogus area size counts as 640 x 480.
void wx_center_window(wxWindow* window);
// Centre the window over `reference` and show it.
void wx_center_window_over(wxWindow* reference, wxWindow* window);

// Append the text to `out` as printable ASCII (transliterated). A text the
// strict UTF-8 converter refuses appends nothing.
void wx_string_to_text(const wxString& text, vorn_text_buffer* out);
// Store the text as printable ASCII in dest[size] (NUL-terminated); the
// number of characters stored.
int wx_string_to_chars(const wxString& text, char* dest, int size);

// Send toolkit assertions to the debug log (one line each, at any level
// above 0) instead of a dialog, and count them.
void vorn_route_toolkit_asserts();
// How many toolkit assertions were routed since the start of the process.
int vorn_toolkit_assert_count();

#endif
