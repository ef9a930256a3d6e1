#include "vorn_frame.h"

#include <atomic>

#include <wx/display.h>

#include "vorn_debug_logfile.h"
#include "vorn_log.h"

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
    window->SetSize((sw - w) / 2, (sh - h) / 2, -1, -1, wxSIZE_USE_EXISTING);
}

void wx_center_window_over(wxWindow* reference, wxWindow* window)
{
    int rw, rh, rx, ry, w, h;
    reference->GetSize(&rw, &rh);
    reference->GetPosition(&rx, &ry);
    window->GetSize(&w, &h);
    window->SetSize(rx + (rw - w) / 2, ry + (rh - h) / 2, -1, -1, wxSIZE_USE_EXISTING);
    if (window->IsShown())
        window->Show(false);
    window->Show(true);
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
