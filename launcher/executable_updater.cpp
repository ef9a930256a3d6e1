// The updater thread, the update policy and the callbacks of one run.
#include "executable_updater.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "launcher_config.h"
#include "launcher_mw.h"
#include "launcher_tick.h"
#include "pelu_file_manifest.h"
#include "pelu_file_updater.h"
#include "pelu_remote_list.h"
#include "vorn_config_dir.h"
#include "vorn_debug_logfile.h"
#include "vorn_file.h"
#include "vorn_log.h"
#include "vorn_thread.h"

const char* update_server_host = QM_UPDATE_SERVER_HOST;
int update_server_port = QM_UPDATE_SERVER_PORT;
int update_use_ssl = QM_UPDATE_USE_HTTPS;
const char update_root_path[] = "/downloads/brennet_v3";
const char update_remote_list_name[] = "manifest_linux32_executables.txt.gz";

vorn_text_buffer local_manifest_path;
vorn_text_buffer executables_dir;
vorn_text_buffer updater_lock_path;

std::atomic<int> updater_lock_fd(-1);
// Set to 0 before the thread is created and to 1 as its last step, also when the update was
// aborted.
std::atomic<int> updater_done(0);
std::atomic<int> verbose_mode(0);
time_t progress_print_time = 0;

int open_updater_lock()
{
    if (!vorn_directory_is_private(executables_dir.text))
        return UPDATER_LOCK_FOLDER_REFUSED;
    return vorn_lock_file_open(updater_lock_path.text);
}

void updater_print_line(const char* text)
{
    if (vorn_log_level > 0)
        vorn_client_debug_printf("%s\n", text);
    // A NULL argument flushes every open output stream, so the line is out before a long download
    // step begins. This happens at log level 0 too.
    fflush(NULL);
}

// A message of three pieces, cut at the text buffer's size.
static void print_three(const char* head, const char* middle, const char* tail)
{
    vorn_text_buffer t;
    t.clear();
    t.append(head);
    t.append(middle);
    t.append(tail);
    updater_print_line(t.text);
}

static void print_verbose(const char* head, const char* middle, const char* tail)
{
    if (verbose_mode)
        print_three(head, middle, tail);
}

void manifest_fetch_progress_callback(void*, int received, int total)
{
    if (vorn_log_level > 0)
        vorn_client_debug_printf("%s", received == total ? ".\n" : ".");
    fflush(NULL);
}

void updater_message_callback(void*, const char* text)
{
    if (vorn_log_level > 0)
        vorn_client_debug_printf("%s\n", text);
}

void updater_file_progress_callback(void*, int received, int expected)
{
    if (!verbose_mode)
        return;
    if (received == expected) {
        if (vorn_log_level > 0)
            vorn_client_debug_printf(".\n");
        return;
    }
    if (vorn_log_level > 0)
        vorn_client_debug_printf(".");
    fflush(NULL);
}

void updater_overall_progress_callback(void* user, double done, double total)
{
    // A total of 0 is replaced by 1 to keep the division defined: 0 of 0 gives 0 percent, 512 of
    // 2048 gives 25.
    double percent = done * 100.0 / (total > 0 ? total : 1.0);
    if (user)
        ((launcher_mw*)user)->SetProgress(percent);
    time_t now = time(NULL);
    // time counts whole seconds, so many calls within one second print at most one line. The
    // window, when there is one, is updated on every call.
    if (now != progress_print_time) {
        if (!verbose_mode && vorn_log_level > 0)
            vorn_client_debug_printf("%5.1f%% complete.\n", percent);
        progress_print_time = now;
    }
}

// NULL is tested first, because the other tests read the name. A leading slash or backslash is
// refused here; the rest is left to pelu_name_is_clean.
int image_name_is_safe(const char* name)
{
    return name && name[0] != '/' && name[0] != '\\' && pelu_name_is_clean(name);
}

// Records of the server's list found by name.
static int listed_name_hash(const void* item)
{
    return (int)vorn_hash_string(((const pelu_manifest_entry*)item)->name);
}

static int name_hash(const void* key)
{
    return (int)vorn_hash_string((const char*)key);
}

static int listed_under(const void* item, const void* key)
{
    return strcmp(((const pelu_manifest_entry*)item)->name, (const char*)key) == 0;
}

void choose_update_files(pelu_file_updater* engine, pelu_manifest_entry* records, const char* destination,
    vorn_pointer_vector* list)
{
    int first_nonbeta = 1;
    int first_beta = 1;
    int repeats = 0;
    vorn_void_pointer_hash_table seen(listed_name_hash, name_hash, listed_under);
    for (pelu_manifest_entry* r = records; r; r = r->next) {
        if (!r->name) {
            updater_print_line("Error in run_executable_updater(), got null filename?");
            continue;
        }
        // The first record of a name decides about its file; later ones are
        // not looked at (one that differs would otherwise be fetched when
        // the first is up to date).
        if (seen.find(r->name)) {
            repeats++;
            continue;
        }
        seen.add(r);
        vorn_text_buffer local;
        local.clear();
        if (destination && destination[0]) {
            local.append(destination);
            local.append("/");
        }
        local.append(r->name);

        // A name the engine would refuse (unsafe as a path, or one of its
        // own files, also as a folder on the way) or a record it could
        // never install is never looked at on disk, never fetched, and no
        // stand-in for the first file of its kind.
        if (!image_name_is_safe(r->name) || local.overflowed()
            || !engine->is_safe_name(r->name, local.text)) {
            print_three("Error in run_executable_updater(), unsafe file name '", r->name, "' skipped.");
            continue;
        }
        if (!engine->record_is_usable(r))
            continue;
        int is_beta = strstr(r->name, "beta") != NULL;

        vorn_file_info info;
        memset(&info, 0, sizeof info);
        int found = vorn_filename_get_file_info(local.text, &info);
        if (found && info.is_regular_file && info.size != (int64_t)r->size) {
            print_verbose("File '", r->name, "' had different expected size, forcing update.");
            list->push_back(r);
        } else {
            if (!found || !info.is_regular_file)
                print_verbose("No backing file for '", local.text, "'.");
            if (!engine->needs_update(r)) {
                print_verbose("File '", r->name, "' up to date.");
            } else if (is_beta) {
                if (first_beta && get_beta_test_mode()) {
                    print_verbose("Found first beta file '", r->name, "'.");
                    list->push_back(r);
                }
            } else if (first_nonbeta) {
                print_verbose("Found first file '", r->name, "'.");
                list->push_back(r);
            }
        }
        if (is_beta)
            first_beta = 0;
        else
            first_nonbeta = 0;
    }
    if (repeats > 0) {
        char line[1024];
        snprintf(line, sizeof line, "Records passed over because their name was listed before: %d.", repeats);
        updater_print_line(line);
    }
}

int run_executable_updater(void* user, const char* host, const char* root_path, const char* list_name,
    const char* manifest_path, const char* destination, const char* temporary_path)
{
    if (verbose_mode > 0 && vorn_log_level > 2) {
        vorn_client_debug_printf("Filesystem updater -------\n");
        vorn_client_debug_printf("Server name:       %s\n", host);
        vorn_client_debug_printf("Root path:         %s\n", root_path);
        vorn_client_debug_printf("Remote file list:  %s\n", list_name);
        vorn_client_debug_printf("Local manifest:    %s\n", manifest_path);
        vorn_client_debug_printf("Destination path:  %s\n", destination);
        vorn_client_debug_printf("Temporary file:    %s\n", temporary_path);
    }

    http_fetch_remote_manifest_data fetcher;
    fetcher.user_data = NULL;
    fetcher.progress_callback = manifest_fetch_progress_callback;

    vorn_text_buffer path;
    path.clear();
    path.append(root_path);
    path.append("/");
    path.append(list_name);

    int count = fetcher.fetch(host, update_server_port, update_use_ssl, path.text);
    if (count < 0) {
        print_three("Error fetching update file '", list_name, "' from remote server, aborting update.");
        return 0;
    }
    if (verbose_mode) {
        char line[1024];
        snprintf(line, sizeof line, "Retrieved %d records from remote server.", count);
        updater_print_line(line);
    }

    pelu_file_updater engine;
    engine.message_callback = updater_message_callback;
    engine.file_progress_callback = updater_file_progress_callback;
    engine.overall_progress_callback = updater_overall_progress_callback;
    engine.file_delay_ms = 0;
    engine.verbose = verbose_mode;
    engine.user_data = user;
    engine.server_port = update_server_port;
    engine.use_ssl = update_use_ssl;
    if (updater_lock_path.text[0])
        engine.set_lock_file(updater_lock_path.text);

    if (!engine.set_destination_path(destination)) {
        print_three("Unable to set download target directory, to '", destination, "', aborting update.");
        return 0;
    }
    // Another account that can write the folder could plant links where
    // the updater writes, or swap the images it boots.
    if (!vorn_directory_is_private(destination)) {
        print_three("Unable to use download target directory '", destination,
            "': it must be a folder of this user that no one else can write, aborting update.");
        return 0;
    }
    if (!engine.set_temporary_file(temporary_path)) {
        print_three("Unable to access temporary download file '", temporary_path, "', aborting update.");
        return 0;
    }
    if (!engine.load_manifest_file(manifest_path))
        print_three("Unable to load local manifest file '", manifest_path, "', creating new.");

    vorn_pointer_vector list;
    list.init();
    choose_update_files(&engine, fetcher.records, destination, &list);

    if (list.count == 1) {
        updater_print_line("One file to update.");
    } else if (list.count > 1) {
        char line[1024];
        snprintf(line, sizeof line, "%d files to update.", list.count);
        updater_print_line(line);
    } else {
        updater_print_line("Everything appears to be up to date already.");
    }
    int result = PELU_UPDATE_OK;
    if (list.count > 0) {
        progress_print_time = time(NULL);
        result = engine.update_files(host, root_path, &list);
    }
    list.dispose();
    // A manifest that could not be saved ends the run (the engine has said
    // so); the boot goes on with what the manifest on disk lists.
    return result == PELU_UPDATE_SAVE_FAILED ? 0 : 1;
}

// `window` is the launcher_mw given to vorn_thread_create, passed on as the callbacks' user data.
// The result of the run is not used: an aborted update and a finished one both end with
// updater_done at 1.
int executable_updater_thread(void* window)
{
    vorn_text_buffer temporary;
    temporary.clear();
    temporary.append(vorn_client_get_config_directory());
    temporary.append("/executables/download.tmp");

    run_executable_updater(window, update_server_host, update_root_path, update_remote_list_name,
        local_manifest_path.text, executables_dir.text, temporary.text);

    // Release first, then report the end: a run started after updater_done
    // became 1 holds a lock that this thread can no longer drop.
    vorn_lock_file_close(updater_lock_fd);
    updater_done = 1;
    return 0;
}

void launcher_mw::StartUpdaterThread()
{
    // Cleared before the thread exists; done after it, this could overwrite the 1 of a thread that
    // ended at once, and its end would be missed.
    updater_done = 0;
    forget_boot_attempts();
    if (vorn_thread_create("executable updater", executable_updater_thread, this)) {
        updater_started = 1;
        UpdateStatusTexts();
        return;
    }
    if (vorn_log_level > 0)
        vorn_client_debug_printf("Launcher failed to spawn download thread, aborting.\n");
    // _exit skips the flushing that exit does, so pending log output has to be written here.
    fflush(NULL);
    _exit(1);
}
