#include "launcher_mw.h"

#include <stdio.h>
#include <unistd.h>

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "launcher_config.h"
#include "vorn_config_dir.h"
#include "vorn_debug_logfile.h"
#include "vorn_log.h"
#include "vorn_text_buffer.h"
#include "vorn_utf8_ascii.h"

vorn_bitmap* background_bitmap = nullptr;
int launcher_mw_constructed = 0;
int updater_started = 0;

// clang-format off
wxBEGIN_EVENT_TABLE(launcher_frame, vorn_frame)
    EVT_CLOSE(launcher_frame::OnCloseWindow)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(launcher_mw, vorn_embedded_window)
    EVT_TIMER(LAUNCHER_PROGRESS_TIMER_ID, launcher_mw::OnProgressTimer)
wxEND_EVENT_TABLE()
    // clang-format on

    launcher_frame::launcher_frame(const wxString& title, const wxPoint& position, const wxSize& size)
    // Truly undecorated: a window manager would otherwise still give the
    // frame a border and make its client area smaller than the window.
    : vorn_frame(nullptr, -1, title, position, size,
        wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW | wxBORDER_NONE)
    , main_window(this, -1, title, position, size, wxBORDER_NONE)
{
    // A failed toolkit check goes to the debug log: the toolkit's own
    // handler would stop the player with a dialog.
    vorn_route_toolkit_asserts();
}

launcher_frame::~launcher_frame()
{
}

void launcher_frame::OnCloseWindow(wxCloseEvent& event)
{
    (void)event;
    // As the Q key: nothing is torn down under the updater thread, no static
    // destructor runs while it works, and the temporary file and the
    // manifest stay as the interrupted run left them.
    fflush(NULL);
    _exit(0);
}

launcher_mw::launcher_mw(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
    const wxSize& size, long style)
    : vorn_embedded_window(parent, id, title, position, size, style)
    , options_shown(0)
    , timer(this, LAUNCHER_TICK_TIMER_ID)
    , elapsed_ms(0)
    , progress_bar(nullptr)
    , progress_timer(this, LAUNCHER_PROGRESS_TIMER_ID)
{
    wxStaticText* texts[3] = {&status_text1, &status_text2, &status_text3};
    for (wxStaticText* t : texts)
        t->Create(this, -1, title, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE, "staticText");
    SetBackgroundColour(*wxBLACK);

    progress_bar = new vorn_progress_bar(this, -1, "Downloader progress bar");
    progress_bar->set_background_colour(32, 32, 32);
    progress_bar->set_bar_colour(128, 128, 128);
    progress_bar->set_size(10, 280, 460, 10);
    progress_bar->Show();

    status_text1.SetSize(10, 230, 460, 15);
    status_text2.SetSize(10, 245, 460, 15);
    status_text3.SetSize(10, 260, 460, 15);

    options_shown = 0;
    elapsed_ms = 0;
    launcher_mw_constructed = 1;
    timer.Start(20, wxTIMER_CONTINUOUS);
    SetFocus();
}

launcher_mw::~launcher_mw()
{
    timer.Stop();
}

void launcher_mw::redraw(int full)
{
    (void)full;
    refresh_without_erase();
}

void launcher_mw::draw(vorn_bitmap& buffer)
{
    if (background_bitmap && background_bitmap->IsOk())
        buffer.DrawBitmapUseAlpha(*background_bitmap, 0, 0);
    else
        buffer.Clear({0, 0, 0});
}

// Hand an ASCII text to a line. SetLabelText keeps a '&' visible instead of
// taking it for a mnemonic.
static void set_line(wxStaticText& line, const char* text)
{
    line.SetLabelText(wxString::FromAscii(text));
}

void launcher_mw::UpdateStatusTexts()
{
    status_text1.SetForegroundColour(*wxWHITE);
    status_text2.SetForegroundColour(*wxWHITE);
    status_text3.SetForegroundColour(*wxWHITE);

    int beta = get_beta_test_mode() != 0;
    vorn_text_buffer line;

    line.clear();
    if (beta) {
        line.append("Config Dir: ");
        // The directory comes from HOME, which may hold any bytes: it is
        // taken as UTF-8 and transliterated, so the line stays ASCII.
        const char* dir = vorn_client_get_config_directory();
        if (dir)
            vorn_utf8_to_ascii_append(dir, &line);
        else
            line.append(nullptr);
    }
    set_line(status_text1, line.text);

    line.clear();
    if (options_shown) {
        line.append("Launcher Version: ");
        line.append(launcher_version_text);
        if (beta)
            line.append(" - beta test mode enabled");
    } else {
        line.append(beta ? "(beta test mode - press 'escape' for options)" : "(press 'escape' for options)");
    }
    set_line(status_text2, line.text);

    line.clear();
    if (options_shown) {
        line.append(beta ? "Press 'escape' to continue, 'b' to leave BETA TEST mode."
                         : "Press 'escape' to continue, 'b' to enter BETA TEST mode.");
    } else {
        double percent = progress_bar->get_percent();
        if (percent > 0) {
            char text[256];
            snprintf(text, sizeof text, "Downloading - %.1f%%", percent);
            line.append(text);
        } else if (updater_started == 1) {
            line.append("Checking for updates...");
        }
    }
    set_line(status_text3, line.text);
}

void launcher_mw::ToggleOptions()
{
    options_shown = !options_shown;
    UpdateStatusTexts();
}

void launcher_mw::SetProgress(double percent)
{
    progress_bar->store_percent(percent);
    // A copy goes into this window's pending-event queue, which is safe to
    // fill from another thread; the GUI thread dispatches it later.
    wxTimerEvent wake(progress_timer);
    AddPendingEvent(wake);
}

void launcher_mw::OnProgressTimer(wxTimerEvent& event)
{
    (void)event;
    progress_bar->redraw_if_changed();
    UpdateStatusTexts();
}

vorn_bitmap* decode_background_bitmap(const unsigned char* data, size_t size)
{
    wxImage image;
    {
        // A broken picture must not raise the toolkit's error dialog.
        wxLogNull quiet;
        wxMemoryInputStream in(data, size);
        if (!image.LoadFile(in, wxBITMAP_TYPE_PNG, 0))
            image = wxImage();
    }
    if (!image.IsOk()) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Error in load_background_bitmap(), unable to decode the title picture.\n");
        return nullptr;
    }
    vorn_bitmap* bitmap = new vorn_bitmap(image);
    if (!bitmap->IsOk()) {
        delete bitmap;
        if (vorn_log_level > 0)
            vorn_client_debug_printf(
                "Error in load_background_bitmap(), unable to decode the title picture.\n");
        return nullptr;
    }
    return bitmap;
}

void load_background_bitmap()
{
    background_bitmap = decode_background_bitmap(launcher_title_picture, launcher_title_picture_size);
}
