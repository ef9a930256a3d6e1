// launcher_tick: what the main window does after start-up, on the GUI
// thread: the 20 ms tick (animations, the late updater lock, the give-up
// when another launcher keeps it, the boot step), the keys Esc, B and Q, and
// the choice of the client image with crash detection.
//
// The boot step takes nothing from an executables folder that is not a
// folder of this user closed to others. Otherwise it takes the images of
// the local manifest that are present
// with their listed size and safe as names (beta images only in beta-test
// mode), newest (greatest name) first, passes over the one still named in
// bootname.txt while another exists, writes the chosen name to bootname.txt
// and execs it with the arguments name, "-l" and the launcher version. The
// launcher's own descriptors are closed by the exec. A failed exec moves on
// to the next image; each image is tried at most once per update run, and a
// boot step with nothing left to try closes the launcher.
#ifndef LAUNCHER_TICK_H
#define LAUNCHER_TICK_H

#include "pelu_file_manifest.h"
#include "vorn_pointer_vector.h"
#include "vorn_text_buffer.h"

class launcher_mw;

// Config dir + "/bootname.txt", filled by start-up.
extern vorn_text_buffer crash_detect_path;
// Names of the images that may be booted, newest first. They point into
// executable_manifest's entries: valid until its next load.
extern vorn_pointer_vector boot_candidates;
// The boot side's view of the local manifest.
extern pelu_file_manifest executable_manifest;

// strcmp(b, a): descending byte order of image names.
int compare_image_names(const void* a, const void* b);

// Refill boot_candidates from the local manifest. The window is not used.
void load_boot_candidates(launcher_mw* window);

// Write `name` and "\n" to the crash-detection file, through a fresh file
// beside it renamed over it (a link or special file standing there is
// replaced, not written through); logged when that fails, the old file then
// unchanged. 1 when written.
int write_crash_detect_file(const char* name);

// The previous boot's image name (first line of the crash-detection file)
// into buffer[size]; empty when the file is missing, unreadable, empty or
// not a regular file (logged; never waited on).
void read_crash_detect_file(char* buffer, int size);

// One boot step: returns only when nothing was booted; 1 when the launcher
// has nothing left to try and should close, 0 when a later step may still
// try an image not yet tried in this update run.
int run_boot_step(launcher_mw* window);

// Route the main window's tick (timer id 1) to launcher_mw::OnTimer and its
// key-down events (any id) to launcher_mw::OnKeyDown. Start-up calls it once
// on the window it shows; a window built without it only paints.
void connect_tick_and_keys(launcher_mw* window);

// Forget which images were tried: a new update run may bring new ones.
void forget_boot_attempts();

#endif
