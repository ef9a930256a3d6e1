// launcher_app: the application object the toolkit creates. OnInit prepares
// everything in a fixed order (configuration directory, debug log, TLS,
// settings, paths, command line, picture, window, updater lock and thread)
// and shows the window; from then on the main window's timer drives the
// launcher. OnExit only logs.
//
// Exit statuses: "-h" 0; an unknown option 1; no configuration directory 1
// (message on standard output, no debug log yet). Each ends the process at
// once from OnInit.
#ifndef LAUNCHER_APP_H
#define LAUNCHER_APP_H

#include <wx/app.h>

class launcher_app : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;
};

// The game's name, the base of the configuration directory.
extern const char launcher_game_name[];    // "Quillmoor"
extern const char launcher_window_title[]; // "Quill Moor Launcher"

// init_ssl(); a failure logs "Boot failed, SSL startup is broken.\n" and
// gives 0, else 1.
int check_ssl_startup();

// Fill the launcher's paths from the configuration directory `dir`:
// local_manifest_path, executables_dir, crash_detect_path and
// updater_lock_path (appended to, so call once on empty buffers).
void fill_launcher_paths(const char* dir);

// Move aside whatever stands at one of the launcher's own file names in
// `folder` ("download.tmp", "update_manifest.lst", "update_manifest.lst.tmp",
// "lock.tmp") and is no regular file: a folder, a named pipe, a socket, a
// device, and at "lock.tmp" also a symbolic link (the lock is never opened
// through one). Such a thing would fail every later save, download or lock
// there. It is renamed, never deleted: a folder becomes
// "<name>.moved.XXXXXX" (a fresh name made with mkdtemp), anything else goes
// into such a fresh folder under its own name; each move is logged. Regular
// files, and links at the other names, are left as they are (a link is
// never followed). Nothing is done unless `folder` is a private folder of
// this user. The number of entries moved; one that cannot be moved is
// logged and left in place.
int move_aside_leftovers(const char* folder);

// The same for a folder standing at "launcher.cfg" or "bootname.txt" in the
// configuration directory `folder`, which no save could replace (anything
// else there is replaced by the next save). The number moved.
int move_aside_config_leftovers(const char* folder);

// Apply one command-line argument (not the program's name): 1 when it was an
// option that was applied, 0 for "-h" (the syntax was logged), -1 for an
// unknown option (logged). `program` is the program's name for the syntax.
int apply_command_line_option(const char* argument, const char* program);

// The frame's top-left corner for a display client area of width x height
// at (left, top): centred on the area, or at the area's left or top edge
// where the area is narrower or lower than the frame, so that the frame's
// start is always on it. A size of 0 or less is logged as bogus and counts
// as 640 or 480.
void launcher_window_position(int left, int top, int width, int height, int* x, int* y);

#endif
