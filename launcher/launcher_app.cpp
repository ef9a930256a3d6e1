// Start-up, command line and exit of the launcher.
#include "launcher_app.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/display.h>
#include <wx/image.h>

#include "executable_updater.h"
#include "launcher_config.h"
#include "launcher_mw.h"
#include "launcher_tick.h"
#include "vorn_config_dir.h"
#include "vorn_debug_logfile.h"
#include "vorn_file.h"
#include "vorn_frame.h"
#include "vorn_log.h"
#include "vorn_ssl.h"
#include "vorn_text_buffer.h"
#include "vorn_words.h"

const char launcher_game_name[] = "Quillmoor";
const char launcher_window_title[] = "Quill Moor Launcher";

enum {
    LAUNCHER_WIDTH = 480,
    LAUNCHER_HEIGHT = 300,
    FALLBACK_DISPLAY_WIDTH = 640,
    FALLBACK_DISPLAY_HEIGHT = 480
};

// The do/while (0) makes the macro a single statement, so it can stand as an unbraced branch of an
// if/else. The arguments are evaluated only when the level lets the line through.
#define LAUNCHER_LOG(...)                                                                                    \
    do {                                                                                                     \
        if (vorn_log_level > 0)                                                                              \
            vorn_client_debug_printf(__VA_ARGS__);                                                           \
    } while (0)
#define LAUNCHER_DETAIL(...)                                                                                 \
    do {                                                                                                     \
        if (vorn_log_level > 1)                                                                              \
            vorn_client_debug_printf(__VA_ARGS__);                                                           \
    } while (0)
#define LAUNCHER_TRACE(...)                                                                                  \
    do {                                                                                                     \
        if (vorn_log_level > 2)                                                                              \
            vorn_client_debug_printf(__VA_ARGS__);                                                           \
    } while (0)

int check_ssl_startup()
{
    if (init_ssl())
        return 1;
    LAUNCHER_LOG("Boot failed, SSL startup is broken.\n");
    return 0;
}

// Appends to the global path buffers without clearing them, so it is meant to run once, while they
// are still empty; a second call would join two paths together. OnInit() needs it done before it
// uses the lock path and the executables folder.
void fill_launcher_paths(const char* dir)
{
    local_manifest_path.append(dir);
    local_manifest_path.append("/executables/update_manifest.lst");
    executables_dir.append(dir);
    executables_dir.append("/executables");
    crash_detect_path.append(dir);
    crash_detect_path.append("/bootname.txt");
    updater_lock_path.append(dir);
    updater_lock_path.append("/executables/lock.tmp");
}

// Move `path` (a leftover named `name`) into a fresh name beside it. 1 when
// moved, with the new place in `aside`.
static int move_one_aside(const char* path, const char* name, vorn_text_buffer* aside)
{
    aside->clear();
    aside->append(path);
    aside->append(".moved.XXXXXX");
    // mkdtemp() replaces the six X characters in place, so `aside` then holds the real folder
    // name. A name that was cut short would no longer end in them, hence the overflow test first.
    if (aside->overflowed() || !mkdtemp(aside->text))
        return 0;
    // A folder takes the place of the empty one just made; rename replaces
    // nothing else. Anything that is no folder goes inside it.
    if (rename(path, aside->text) == 0)
        return 1;
    // Second try, for something that is no folder: a pipe at lock.tmp ends up as
    // lock.tmp.moved.XXXXXX/lock.tmp, with the X characters replaced. `aside` takes the longer
    // path only once the rename has worked.
    vorn_text_buffer inside;
    inside.clear();
    inside.append(aside->text);
    inside.append("/");
    inside.append(name);
    if (!inside.overflowed() && rename(path, inside.text) == 0) {
        *aside = inside;
        return 1;
    }
    // rmdir() may overwrite errno, and the caller prints the reason the move failed.
    int error = errno;
    rmdir(aside->text); // still empty: only the folder made above goes
    errno = error;
    return 0;
}

// A leftover to move aside: its name in the folder and what may stand
// there without being moved.
struct own_file {
    const char* name;
    int keep_links;   // 0: a link there is moved aside too
    int only_folders; // 1: only a folder is moved (anything else is replaced when the file is saved)
};

// Move aside what stands at `files` in `folder` and is not kept by their
// rule. The number moved.
static int move_aside_files(const char* folder, const own_file* files, int count)
{
    if (!vorn_directory_is_private(folder))
        return 0;
    int moved = 0;
    for (int i = 0; i < count; i++) {
        const own_file* f = &files[i];
        vorn_text_buffer path;
        path.clear();
        path.append(folder);
        path.append("/");
        path.append(f->name);
        struct stat st;
        if (path.overflowed() || lstat(path.text, &st) != 0 || S_ISREG(st.st_mode))
            continue;
        if ((S_ISLNK(st.st_mode) && f->keep_links) || (f->only_folders && !S_ISDIR(st.st_mode)))
            continue;
        vorn_text_buffer aside;
        if (!move_one_aside(path.text, f->name, &aside)) {
            LAUNCHER_LOG(
                "Unable to move aside '%s', which is no regular file (%s).\n", path.text, strerror(errno));
            continue;
        }
        LAUNCHER_LOG("'%s' is no regular file and was moved aside to '%s'.\n", path.text, aside.text);
        moved++;
    }
    return moved;
}

int move_aside_leftovers(const char* folder)
{
    // The lock is opened without following a link, so a link there would
    // keep every later start from taking it.
    static const own_file own_files[] = {{"download.tmp", 1, 0}, {"update_manifest.lst", 1, 0},
        {"update_manifest.lst.tmp", 1, 0}, {"lock.tmp", 0, 0}};
    return move_aside_files(folder, own_files, (int)(sizeof own_files / sizeof own_files[0]));
}

int move_aside_config_leftovers(const char* folder)
{
    // Both are saved by renaming a new file over the name, which replaces
    // anything but a folder.
    static const own_file config_files[] = {{"launcher.cfg", 1, 1}, {"bootname.txt", 1, 1}};
    return move_aside_files(folder, config_files, (int)(sizeof config_files / sizeof config_files[0]));
}

// Handles one argument and tells the caller how to go on: 1 to continue, 0 when the help was
// printed and the process should end normally, -1 for an unknown option. Options take effect in
// the order given, so with "-b -u" the later one wins.
int apply_command_line_option(const char* argument, const char* program)
{
    if (arg_in_list(argument, "-h --help")) {
        LAUNCHER_LOG("Syntax:\n");
        LAUNCHER_LOG("%s [-h] [-b] [-u] [-v]\n", program);
        LAUNCHER_LOG("\n");
        LAUNCHER_LOG("Options are:\n");
        LAUNCHER_LOG("  -h   - this help screen\n");
        LAUNCHER_LOG("  -b   - switch to beta test mode\n");
        LAUNCHER_LOG("  -u   - switch out of beta test mode\n");
        LAUNCHER_LOG("  -v   - more verbose debug printing\n");
        LAUNCHER_LOG("\n");
        return 0;
    }
    if (arg_in_list(argument, "-b --beta")) {
        LAUNCHER_LOG("Forcing beta test mode.\n");
        set_beta_test_mode(1);
        return 1;
    }
    if (arg_in_list(argument, "-u --unbeta")) {
        LAUNCHER_LOG("Forcing non-beta test mode.\n");
        set_beta_test_mode(0);
        return 1;
    }
    if (arg_in_list(argument, "-v --verbose")) {
        LAUNCHER_LOG("Setting verbose printing mode.\n");
        verbose_mode = 1;
        return 1;
    }
    LAUNCHER_LOG("Sorry, unknown command line option '%s'.  Use '-h' for a list.\n", argument);
    return -1;
}

// One axis: the start of a window of `size` centred on an area starting at
// `origin`; a window larger than the area starts where the area does.
static int centred_start(int origin, int area, int size)
{
    return area < size ? origin : origin + (area - size) / 2;
}

void launcher_window_position(int left, int top, int width, int height, int* x, int* y)
{
    if (width <= 0) {
        LAUNCHER_LOG("Error in OnInit(), got bogus screen/display xsize of %d.  Setting to 640.\n", width);
        width = FALLBACK_DISPLAY_WIDTH;
    }
    if (height <= 0) {
        LAUNCHER_LOG("Error in OnInit(), got bogus screen/display ysize of %d.  Setting to 480.\n", height);
        height = FALLBACK_DISPLAY_HEIGHT;
    }
    LAUNCHER_DETAIL("OnInit(), got screen/display size of %d, %d.\n", width, height);
    *x = centred_start(left, width, LAUNCHER_WIDTH);
    *y = centred_start(top, height, LAUNCHER_HEIGHT);
}

// Ends the process from start-up: nothing but the GUI thread exists yet.
[[noreturn]] static void end_start_up(int status)
{
    fflush(NULL);
    exit(status);
}

bool launcher_app::OnInit()
{
    // A failed toolkit check goes to the debug log, never into a dialog in
    // front of the player, from the first step of start-up on.
    vorn_route_toolkit_asserts();
    if (!vorn_client_set_up_config_directory(launcher_game_name)) {
        printf("Boot failed, unable to get at system config directory.\n");
        end_start_up(1);
    }
    const char* dir = vorn_client_get_config_directory();

    vorn_text_buffer log_name;
    log_name.clear();
    log_name.append(dir);
    log_name.append("/brennet_launcher_log.txt");
    vorn_client_set_debug_logfile_name(log_name.text);
    // The candidates passed over were checked before the log had a name.
    vorn_client_log_config_directory_refusals();

    LAUNCHER_TRACE("--------------------------- LAUNCHER START --------------------------\n");

    check_ssl_startup();
    // A folder left at the settings file's name would fail every save.
    move_aside_config_leftovers(dir);
    load_system_config_file();
    fill_launcher_paths(dir);

    vorn_text_buffer program;
    program.clear();
    for (int i = 0; i < argc; i++) {
        vorn_text_buffer argument;
        argument.clear();
        wx_string_to_text(argv[i], &argument);
        if (i == 0) {
            program = argument;
            LAUNCHER_LOG("Executable name '%s'.\n", argument.text);
            continue;
        }
        int applied = apply_command_line_option(argument.text, program.text);
        if (applied == 0)
            end_start_up(0);
        if (applied < 0)
            end_start_up(1);
    }

    wxImage::AddHandler(new wxPNGHandler);
    load_background_bitmap();

    launcher_frame* frame = new launcher_frame(wxString::FromAscii(launcher_window_title), wxDefaultPosition,
        wxSize(LAUNCHER_WIDTH, LAUNCHER_HEIGHT));
    connect_tick_and_keys(&frame->main_window);

    // A frame not yet shown may be reported on no display: take the primary.
    int display_index = wxDisplay::GetFromWindow(frame);
    if (display_index == wxNOT_FOUND || display_index < 0 || display_index >= (int)wxDisplay::GetCount())
        display_index = 0;
    wxRect area(0, 0, 0, 0);
    if (wxDisplay::GetCount() > 0)
        area = wxDisplay((unsigned)display_index).GetClientArea();
    int x = 0, y = 0;
    launcher_window_position(area.GetX(), area.GetY(), area.GetWidth(), area.GetHeight(), &x, &y);
    frame->Move(x, y);
    frame->Show(true);
    SetTopWindow(frame);

    vorn_recursive_mkdir(updater_lock_path.text, 0700, NULL);
    // A folder or the like left at one of the updater's file names would
    // stop every update or boot from here on. Both this and the lock act
    // only in a folder that is private.
    move_aside_leftovers(executables_dir.text);
    updater_lock_fd = open_updater_lock();
    if (updater_lock_fd != -1)
        frame->main_window.StartUpdaterThread();
    else
        LAUNCHER_DETAIL("OnInit(), unable to get updater file lock.\n");
    return true;
}

int launcher_app::OnExit()
{
    // Written when the main loop has ended. Start-up failures and the help option leave through
    // exit() in end_start_up() and do not pass here.
    LAUNCHER_TRACE("--------------------------- LAUNCHER EXIT --------------------------\n");
    return 0;
}
