// executable_updater: the worker thread that brings the client executables
// up to date, the launcher's choice of what to fetch, and the callbacks with
// which it listens to the list fetcher and the updater engine.
//
// One run at a time: launcher_mw::StartUpdaterThread (defined here) clears
// updater_done and starts a detached thread; the thread runs
// run_executable_updater, releases the updater lock and only then sets
// updater_done, so a run that the GUI thread starts after seeing
// updater_done == 1 holds a lock no earlier thread can drop.
//
// The paths are filled by start-up before any thread exists and only read
// afterwards. The flags shared with the GUI thread are atomics.
#ifndef EXECUTABLE_UPDATER_H
#define EXECUTABLE_UPDATER_H

#include <time.h>

#include <atomic>

#include "vorn_pointer_vector.h"
#include "vorn_text_buffer.h"

struct pelu_manifest_entry;
class pelu_file_updater;

// Where the list and the images come from. The host and the transport are
// build settings (QM_UPDATE_SERVER_HOST, QM_UPDATE_USE_HTTPS).
extern const char* update_server_host;
extern int update_server_port;               // 80, or 443 with HTTPS
extern int update_use_ssl;                   // nonzero: verified TLS
extern const char update_root_path[];        // "/downloads/brennet_v3"
extern const char update_remote_list_name[]; // "manifest_linux32_executables.txt.gz"

extern vorn_text_buffer local_manifest_path; // config dir + "/executables/update_manifest.lst"
extern vorn_text_buffer executables_dir;     // config dir + "/executables"
extern vorn_text_buffer updater_lock_path;   // config dir + "/executables/lock.tmp"

// Descriptor of the lock taken last, -1 when the last attempt failed (or
// none was made), UPDATER_LOCK_FOLDER_REFUSED when the executables folder
// was not private. Kept after the worker released it: -1 asks the tick for
// a late start.
extern std::atomic<int> updater_lock_fd;

enum { UPDATER_LOCK_FOLDER_REFUSED = -2 };

// Take the updater lock at updater_lock_path, but only in an executables
// folder that is this user's own and closed to others (checked first), and
// never through a link planted at the lock's name. The locked descriptor;
// -1 when another launcher holds the lock or the file cannot be opened;
// UPDATER_LOCK_FOLDER_REFUSED when the folder is not private: nothing is
// opened then, and no run there needs the lock, since the updater and the
// boot step both refuse such a folder (each with its own message).
int open_updater_lock();
// 0 while an update run goes on, 1 once it has ended.
extern std::atomic<int> updater_done;
// Set by "-v": more updater output.
extern std::atomic<int> verbose_mode;
// When the last percentage line was logged (worker thread only).
extern time_t progress_print_time;

// Thread entry; `window` is the launcher_mw. Always 0.
int executable_updater_thread(void* window);

// One complete update run. 1 when it reached its end (also with nothing to
// do or failed downloads), 0 when aborted (list not fetched, destination or
// temporary file unusable, the destination not a folder of this user
// closed to others, or the local manifest could not be saved). `user` is the launcher_mw or NULL (no progress
// hand-over); nothing it is given is kept after the call.
int run_executable_updater(void* user, const char* host, const char* root_path, const char* list_name,
    const char* manifest_path, const char* destination, const char* temporary_path);

// The policy: walk the fetched records in list order and push onto `list`
// the first non-beta record and (in beta-test mode) the first beta record
// that the engine says need fetching, plus every record whose local file is
// a regular file of another size. Records the engine refuses (a name
// unsafe as a path or naming one of its own files, also as a folder on the
// way; a hash text or size it could never install) are passed over without
// counting as first of their kind. Only the first record of a name is
// looked at; later ones are passed over. The records stay the caller's.
void choose_update_files(pelu_file_updater* engine, pelu_manifest_entry* records, const char* destination,
    vorn_pointer_vector* list);

// 1 when `name` may be used as a file inside the executables folder: not
// empty, no control byte, not absolute, no ".." component and no trailing
// separator ('/' and '\\' both count as separators).
int image_name_is_safe(const char* name);

// Logs `text` and a newline (when vorn_log_level > 0), then flushes every
// open output stream.
void updater_print_line(const char* text);

void manifest_fetch_progress_callback(void* user, int received, int total);
void updater_message_callback(void* user, const char* text);
void updater_file_progress_callback(void* user, int received, int expected);
void updater_overall_progress_callback(void* user, double done, double total);

#endif
