// The launcher's window: the undecorated top-level frame launcher_frame and
// the main window launcher_mw that fills it, with the built-in title picture
// on black, three status lines and the download bar.
//
// Everything here runs on the GUI thread except launcher_mw::SetProgress,
// which the updater thread calls: it stores the percentage in the bar (one
// atomic double) and queues a wake-up event; it makes no other toolkit call.
#ifndef LAUNCHER_MW_H
#define LAUNCHER_MW_H

#include <stddef.h>

#include <wx/stattext.h>
#include <wx/timer.h>

#include "vorn_bitmap.h"
#include "vorn_embedded_window.h"
#include "vorn_frame.h"
#include "vorn_progress_bar.h"

enum {
    LAUNCHER_TICK_TIMER_ID = 1,    // the 20 ms tick
    LAUNCHER_PROGRESS_TIMER_ID = 2 // the updater thread's wake-up events
};

class launcher_mw : public vorn_embedded_window {
public:
    // Built only by launcher_frame. Starts the tick timer and takes the
    // keyboard focus.
    launcher_mw(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
        const wxSize& size, long style);
    virtual ~launcher_mw();

    // Set the three lines from the view, the beta-test flag, the progress
    // and whether an updater has been started.
    void UpdateStatusTexts();
    // Switch between the normal and the options view.
    void ToggleOptions();
    // The progress hand-over, called on the updater thread.
    void SetProgress(double percent);
    // The wake-up event (timer id 2): repaint the bar when its percentage
    // changed, then set the lines.
    void OnProgressTimer(wxTimerEvent& event);

    // The tick, the keys and the beta toggle (launcher_tick.cpp) and the
    // start of an updater run (executable_updater.cpp).
    void OnTimer(wxTimerEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void ToggleBetaMode();
    void StartUpdaterThread();

    virtual void redraw(int full) override;
    // The picture over the whole buffer; black when there is none.
    virtual void draw(vorn_bitmap& buffer) override;

    int options_shown; // 0 normal view, 1 options view
    wxTimer timer;     // id 1, every 20 ms from the end of construction
    int elapsed_ms;    // ticks times 20
    wxStaticText status_text1;
    wxStaticText status_text2;
    wxStaticText status_text3;
    vorn_progress_bar* progress_bar; // a child: the toolkit destroys it
    // Never started: it only gives the wake-up events their id and owner.
    wxTimer progress_timer;

private:
    wxDECLARE_EVENT_TABLE();
};

// The top-level window: no caption, no border, no system menu. Building it
// sends the toolkit's failed checks to the debug log. A close request of the
// window manager (Alt+F4 and the like) ends the process at once with status
// 0, as the Q key does: the toolkit's own answer would destroy the window
// under the updater thread, which goes on reporting progress to it.
class launcher_frame : public vorn_frame {
public:
    launcher_frame(const wxString& title, const wxPoint& position, const wxSize& size);
    virtual ~launcher_frame();

    void OnCloseWindow(wxCloseEvent& event);

    launcher_mw main_window;

private:
    wxDECLARE_EVENT_TABLE();
};

// The decoded title picture, kept for the process's life; NULL until
// load_background_bitmap() ran, and when the picture could not be decoded.
extern vorn_bitmap* background_bitmap;
// 1 once a launcher_mw constructor has finished; never reset.
extern int launcher_mw_constructed;
// 1 once an updater thread was started; GUI thread only.
extern int updater_started;

// Decode the built-in picture into background_bitmap. Needs the toolkit's
// PNG handler. A failure is logged and leaves background_bitmap NULL.
void load_background_bitmap();
// Decode a PNG held in memory into a new bitmap owned by the caller; NULL,
// with a log line, when it cannot be decoded.
vorn_bitmap* decode_background_bitmap(const unsigned char* data, size_t size);

// The built-in picture: a 480 x 300 RGBA PNG, compiled in at build time.
extern const unsigned char launcher_title_picture[];
extern const unsigned long launcher_title_picture_size;

#endif
