#include "vorn_frame.h"

#include <atomic>

#include <wx/display.h>

#include "vorn_debug_logfile.h"
#include "vorn_log.h"
#include "vorn_utf8_ascii.h"

wxIconBundle vorn_default_icon_bundle;
int vorn_default_icon_bundle_set = 0;

vorn_frame::vorn_frame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
    const wxSize& size, long style)
{
    Create(parent, id, title, position, size, style, title);
    SetName(wxString("vorn frame ") + title);
    wxIconBundle* icons = vorn_get_default_icon_bundle();
    if (icons)
        SetIcons(*icons);
}

vorn_frame::~vorn_frame()
{
}

void vorn_add_default_icon(const wxIcon& icon)
{
    vorn_default_icon_bundle.AddIcon(icon);
    vorn_default_icon_bundle_set = 1;
}

wxIconBundle* vorn_get_default_icon_bundle()
{
    return vorn_default_icon_bundle_set ? &vorn_default_icon_bundle : nullptr;
}

void wx_center_window(wxWindow* window)
{
    int index = wxDisplay::GetFromWindow(window);
    wxDisplay display(index == wxNOT_FOUND ? 0u : (unsigned)index);
    wxRect area = display.GetClientArea();
    int sw = area.GetWidth();
    int sh = area.GetHeight();
    if (sw <= 0) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Error in wx_center_window(), got bogus screen/display xsize of %d.  Setting to 640.\n", sw);
        sw = 640;
    }
    if (sh <= 0) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Error in wx_center_window(), got bogus screen/display ysize of %d.  Setting to 480.\n", sh);
        sh = 480;
    }
    if (vorn_log_level > 1)
        vorn_client_debug_printf("wx_center_window(), got screen/display size of %d, %d.\n", sw, sh);
    int w, h;
    window->GetSize(&w, &h);
    // Centred on the area itself, wherever it starts; a window larger than
    // the area starts at its edge, so that its top-left stays on screen.
    int x = sw < w ? area.GetX() : area.GetX() + (sw - w) / 2;
    int y = sh < h ? area.GetY() : area.GetY() + (sh - h) / 2;
    // -1 is a coordinate like any other here, not "keep the old position".
    window->SetSize(x, y, w, h, wxSIZE_ALLOW_MINUS_ONE);
}

void wx_center_window_over(wxWindow* reference, wxWindow* window)
{
    int rw, rh, rx, ry, w, h;
    reference->GetSize(&rw, &rh);
    reference->GetPosition(&rx, &ry);
    window->GetSize(&w, &h);
    window->SetSize(rx + (rw - w) / 2, ry + (rh - h) / 2, w, h, wxSIZE_ALLOW_MINUS_ONE);
    if (window->IsShown())
        window->Show(false);
    window->Show(true);
}

// The text as UTF-8 through the toolkit's strict converter; empty when the
// converter refuses it. The buffer is owned by the returned object and
// released with it.
static wxScopedCharBuffer to_utf8(const wxString& text)
{
    // A value beyond U+10FFFF is refused by the converter with a toolkit
    // assertion; such a text is refused here, before it gets there.
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        if ((wxUint32)(*it).GetValue() > 0x10FFFF)
            return wxScopedCharBuffer();
    wxMBConvUTF8 strict;
    return text.mb_str(strict);
}

void wx_string_to_text(const wxString& text, vorn_text_buffer* out)
{
    wxScopedCharBuffer utf8 = to_utf8(text);
    vorn_utf8_to_ascii_append(utf8.data() ? utf8.data() : "", out);
}

int wx_string_to_chars(const wxString& text, char* dest, int size)
{
    wxScopedCharBuffer utf8 = to_utf8(text);
    return vorn_utf8_to_ascii(utf8.data() ? utf8.data() : "", dest, size);
}

static std::atomic<int> toolkit_asserts(0);

static void log_toolkit_assert(
    const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    toolkit_asserts++;
    if (vorn_log_level > 0)
        vorn_client_debug_printf("Toolkit assertion failed: %s:%d %s(): \"%s\" %s\n",
            (const char*)file.utf8_str(), line, (const char*)func.utf8_str(), (const char*)cond.utf8_str(),
            (const char*)msg.utf8_str());
}

void vorn_route_toolkit_asserts()
{
    wxSetAssertHandler(log_toolkit_assert);
}

int vorn_toolkit_assert_count()
{
    return toolkit_asserts.load();
}
