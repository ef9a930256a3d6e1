// The main window's tick and keys, and the boot of the client image.
#include "launcher_tick.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "executable_updater.h"
#include "launcher_config.h"
#include "launcher_mw.h"
#include "vorn_boot.h"
#include "vorn_debug_logfile.h"
#include "vorn_embedded_window.h"
#include "vorn_file.h"
#include "vorn_line_reader.h"
#include "vorn_log.h"
#include "vorn_priority_queue.h"

#define TICK_LOG(...)                                                                                        \
    do {                                                                                                     \
        if (vorn_log_level > 0)                                                                              \
            vorn_client_debug_printf(__VA_ARGS__);                                                           \
    } while (0)
#define TICK_DETAIL(...)                                                                                     \
    do {                                                                                                     \
        if (vorn_log_level > 1)                                                                              \
            vorn_client_debug_printf(__VA_ARGS__);                                                           \
    } while (0)
#define TICK_TRACE(...)                                                                                      \
    do {                                                                                                     \
        if (vorn_log_level > 2)                                                                              \
            vorn_client_debug_printf(__VA_ARGS__);                                                           \
    } while (0)

enum {
    TICK_MS = 20,
    BOOT_AFTER_MS = 1000,
    LOCK_GIVE_UP_MS = 3000,
    KEY_ESCAPE = 27,
    KEY_B = 66,
    KEY_Q = 81,
    PREVIOUS_NAME_SIZE = 1024
};

vorn_text_buffer crash_detect_path;
vorn_pointer_vector boot_candidates;
pelu_file_manifest executable_manifest;

// Copies of the names tried since the current update run began.
static vorn_pointer_vector boot_attempts;
// Set once the frame was handed to the toolkit for destruction.
static int launcher_closing = 0;

// Both lists start empty on their inline slots before main runs.
static struct boot_lists_setup {
    boot_lists_setup()
    {
        boot_candidates.init();
        boot_attempts.init();
    }
    ~boot_lists_setup()
    {
        boot_candidates.dispose();
        forget_boot_attempts();
    }
} boot_lists_setup_instance;

// The engine's own files in the executables folder are never images.
static int is_engine_file(const char* name)
{
    return strcmp(name, "lock.tmp") == 0 || strcmp(name, "download.tmp") == 0
        || strcmp(name, "update_manifest.lst") == 0;
}

int compare_image_names(const void* a, const void* b)
{
    return strcmp((const char*)b, (const char*)a);
}

void load_boot_candidates(launcher_mw*)
{
    boot_candidates.dispose();
    // Images in a folder that another account can write (or that is no
    // folder of this user) may have been swapped: none of them is booted.
    if (!vorn_directory_is_private(executables_dir.text)) {
        TICK_LOG("load_boot_candidates(), '%s' must be a folder of this user that no one else can write, "
                 "no image is booted from it.\n",
            executables_dir.text);
        return;
    }
    if (executable_manifest.load(local_manifest_path.text) <= 0)
        return;
    if (executable_manifest.prune(executables_dir.text) <= 0)
        return;
    vorn_priority_queue queue;
    queue.init(compare_image_names);
    int beta = get_beta_test_mode();
    for (pelu_manifest_entry* e = executable_manifest.entries; e; e = e->next) {
        if (!e->name)
            continue;
        if (!beta && strstr(e->name, "beta"))
            continue;
        if (!image_name_is_safe(e->name) || is_engine_file(e->name)) {
            TICK_LOG("load_boot_candidates(), unsafe image name '%s' left out.\n", e->name);
            continue;
        }
        queue.push(e->name);
    }
    for (void* name = queue.pop(); name; name = queue.pop())
        boot_candidates.push_back(name);
    queue.dispose();
}

int write_crash_detect_file(const char* name)
{
    // Written beside the file and renamed over it: whatever stands at the
    // name (a link, a named pipe) is replaced, never written through.
    vorn_text_buffer temporary;
    temporary.clear();
    temporary.append(crash_detect_path.text);
    temporary.append(".XXXXXX");
    int fd = temporary.overflowed() ? -1 : mkostemp(temporary.text, O_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : NULL;
    if (!f) {
        if (fd >= 0) {
            close(fd);
            unlink(temporary.text);
        }
        TICK_LOG(
            "write_crash_detect_file(), unable to open file '%s' for writing.\n", crash_detect_path.text);
        return 0;
    }
    int ok = fprintf(f, "%s\n", name) >= 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(temporary.text, crash_detect_path.text) != 0) {
        unlink(temporary.text);
        TICK_LOG("write_crash_detect_file(), unable to write file '%s'.\n", crash_detect_path.text);
        return 0;
    }
    return 1;
}

void read_crash_detect_file(char* buffer, int size)
{
    buffer[0] = 0;
    int not_regular = 0;
    FILE* f = vorn_open_regular_file(crash_detect_path.text, &not_regular);
    if (!f) {
        if (not_regular)
            TICK_LOG(
                "read_crash_detect_file(), '%s' is not a regular file, ignored.\n", crash_detect_path.text);
        return;
    }
    if (fget_line(f, buffer, size) <= 0)
        buffer[0] = 0;
    fclose(f);
}

void forget_boot_attempts()
{
    for (int i = 0; i < boot_attempts.count; i++)
        free(boot_attempts.data[i]);
    boot_attempts.dispose();
}

static int was_attempted(const char* name)
{
    for (int i = 0; i < boot_attempts.count; i++)
        if (strcmp((const char*)boot_attempts.data[i], name) == 0)
            return 1;
    return 0;
}

static void note_attempt(const char* name)
{
    char* copy = strdup(name);
    if (copy && !boot_attempts.push_back(copy))
        free(copy);
}

// Nothing of the launcher's (log, lock file, sockets, the toolkit's own) may
// leak into the client: every descriptor above standard error is marked to
// close at exec. When the exec fails they all stay usable.
static void close_descriptors_at_exec()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536)
        limit = 65536;
    for (int fd = 3; fd < limit; fd++) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

int run_boot_step(launcher_mw* window)
{
    load_boot_candidates(window);

    char previous[PREVIOUS_NAME_SIZE];
    read_crash_detect_file(previous, sizeof previous);

    if (boot_candidates.count == 0) {
        TICK_LOG("\n");
        TICK_LOG("Sorry, no executables found - cannot start game.\n");
        TICK_LOG("This launcher will attempt to download one if you restart it.\n");
        TICK_LOG("If this message continues to occur, please notify the game admin.\n");
        TICK_LOG("\n");
    }
    TICK_TRACE("Loaded %d entries from current manifest file '%s'.\n", boot_candidates.count,
        local_manifest_path.text);
    for (int i = 0; i < boot_candidates.count; i++)
        TICK_DETAIL("Got executable filename '%s'.\n", (const char*)boot_candidates.data[i]);

    // Images that already failed in this update run are not tried again.
    vorn_pointer_vector untried;
    untried.init();
    for (int i = 0; i < boot_candidates.count; i++)
        if (!was_attempted((const char*)boot_candidates.data[i]))
            untried.push_back(boot_candidates.data[i]);

    for (int i = 0; i < untried.count; i++) {
        const char* name = (const char*)untried.data[i];
        if (strcmp(name, previous) == 0) {
            TICK_LOG("Previous boot of image '%s' failed.\n", name);
            if (untried.count > 1) {
                TICK_LOG("Skipping, will try older images.\n");
                continue;
            }
            TICK_LOG("No other images, retrying.\n");
        }
        write_crash_detect_file(name);

        vorn_text_buffer path;
        path.clear();
        path.append(executables_dir.text);
        path.append("/");
        path.append(name);
        TICK_TRACE("Trying executable '%s'.\n", path.text);

        note_attempt(name);
        char* args[4];
        args[0] = (char*)name;
        args[1] = (char*)"-l";
        args[2] = (char*)launcher_version_text;
        args[3] = NULL;
        close_descriptors_at_exec();
        fflush(NULL);
        vorn_boot_exec(path.text, args);
        int error = errno;
        TICK_LOG("Boot exec for filename '%s' failed.\n", path.text);
        TICK_LOG("(%s)\n", strerror(error));
        TICK_LOG("Trying next in line.\n");
    }
    untried.dispose();

    TICK_LOG("Sorry, no valid executables found - cannot start game.\n");
    TICK_LOG("If this message continues to occur, please notify the game admin.\n");
    // A skipped image is the one left untried; once every image has had its
    // one attempt there is nothing more to do in this run.
    for (int i = 0; i < boot_candidates.count; i++)
        if (!was_attempted((const char*)boot_candidates.data[i]))
            return 0;
    return 1;
}

// Destroy the frame around the main window; the toolkit's loop ends once no
// top-level window is left and OnExit runs.
static void close_launcher(launcher_mw* window)
{
    if (launcher_closing)
        return;
    launcher_closing = 1;
    wxWindow* frame = window->GetParent();
    if (frame)
        frame->Destroy();
}

void connect_tick_and_keys(launcher_mw* window)
{
    window->Bind(wxEVT_TIMER, &launcher_mw::OnTimer, window, LAUNCHER_TICK_TIMER_ID);
    window->Bind(wxEVT_KEY_DOWN, &launcher_mw::OnKeyDown, window);
}

void launcher_mw::OnTimer(wxTimerEvent&)
{
    if (!launcher_mw_constructed) {
        TICK_LOG("launcher_mw::OnTimer() - constructor not finished?\n");
        return;
    }
    if (launcher_closing)
        return;
    elapsed_ms += TICK_MS;
    vorn_animation_tick(TICK_MS);

    if (updater_lock_fd == -1) {
        updater_lock_fd = open_updater_lock();
        // In a folder that is not private the run goes ahead without the
        // lock: it refuses the folder itself, and so does the boot step.
        if (updater_lock_fd != -1) {
            TICK_DETAIL("OnTimer(), late start of updater thread.\n");
            StartUpdaterThread();
            return;
        }
        if (elapsed_ms > LOCK_GIVE_UP_MS) {
            TICK_LOG("\n");
            TICK_LOG("Sorry, it looks like there's another version of the launcher downloading\n");
            TICK_LOG("updates right now.  Please try again when it's finished.\n");
            TICK_LOG("\n");
            close_launcher(this);
        }
        return;
    }

    if (elapsed_ms <= BOOT_AFTER_MS || !updater_done || options_shown)
        return;
    if (run_boot_step(this))
        close_launcher(this);
}

void launcher_mw::ToggleBetaMode()
{
    set_beta_test_mode(get_beta_test_mode() ? 0 : 1);
    UpdateStatusTexts();
    if (!updater_done)
        return;
    updater_lock_fd = open_updater_lock();
    if (updater_lock_fd != -1) {
        TICK_DETAIL("OnTimer(), late start of updater thread.\n");
        StartUpdaterThread();
    }
}

void launcher_mw::OnKeyDown(wxKeyEvent& event)
{
    switch (event.GetKeyCode()) {
    case KEY_ESCAPE:
        options_shown = options_shown ? 0 : 1;
        UpdateStatusTexts();
        break;
    case KEY_B:
        ToggleBetaMode();
        break;
    case KEY_Q:
        // At once, also while the updater thread works: nothing is torn
        // down under it.
        fflush(NULL);
        _exit(0);
    default:
        break;
    }
    event.Skip();
}
