// launcher_config: the launcher's settings file "launcher.cfg" in the
// configuration directory, and the beta-test flag it keeps.
//
// The file is read once at start-up and rewritten when it is missing,
// unreadable, torn or written by another launcher version; it is saved
// again whenever the beta-test flag changes. A save goes through a
// temporary file in the same folder that replaces the old file only when
// every byte of it was written, so a failed save leaves the old file as it
// was. Every failure is logged to the debug log and otherwise ignored: the
// launcher goes on with the flag as it stands. Loading, saving and changing
// the flag run on the GUI thread; the updater thread only reads the flag.
#ifndef LAUNCHER_CONFIG_H
#define LAUNCHER_CONFIG_H

#include <atomic>

class vorn_xml_reader;

// The launcher version written into the file, shown in the options view and
// handed to the game client.
extern const char launcher_version_text[];

// Nonzero in beta-test mode; 0 at start. Read it through get_beta_test_mode.
// Shared with the updater thread, which reads it while the keys change it.
extern std::atomic<int> beta_test_mode;
// Copy of the text of the last launcher_version element read from the
// file (owned here, kept for the process); NULL when none was read.
extern char* config_file_version;

// Read the settings file, then rewrite it unless it was written by this
// launcher version. Call once, after the configuration directory is set up
// and before the command-line options are applied.
void load_system_config_file();
// Write the whole file from the current state.
void save_system_config_file();

int get_beta_test_mode();
// Store `mode` (any value; nonzero is "on") and save the file when it
// differs from the stored one.
void set_beta_test_mode(int mode);

// The version text read from the file, or NULL.
const char* get_config_file_version();
// launcher_version_text.
const char* get_launcher_version();

// Read the children of a launcher_config element whose opening tag
// `reader` has just read, up to its closing tag.
void read_launcher_config(vorn_xml_reader* reader);

#endif
