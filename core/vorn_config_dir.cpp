#include "vorn_config_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn_file.h"
#include "vorn_log.h"
#include "vorn_text_buffer.h"

char* vorn_client_config_directory = NULL;

// Paths replaced by a repeated set-up. They are kept, not freed, because
// callers may still hold them; keeping them here leaves them reachable.
enum { CONFIG_DIR_RETIRED_MAX = 16 };
static char* config_dir_retired[CONFIG_DIR_RETIRED_MAX];
static int config_dir_retired_count = 0;

const char* vorn_client_get_config_directory()
{
    return vorn_client_config_directory;
}

// Why the candidates of the last set-up were refused, in the order tried.
enum { CONFIG_DIR_CANDIDATES = 4, CONFIG_DIR_REASON_SIZE = 256 };
struct config_dir_refusal {
    vorn_text_buffer candidate;
    char reason[CONFIG_DIR_REASON_SIZE];
};
static config_dir_refusal config_dir_refusals[CONFIG_DIR_CANDIDATES];
static int config_dir_refusal_count = 0;
static int config_dir_refusals_led_to_choice = 0;

// The owner a folder on a candidate's path may have besides root and this
// user: in a user namespace that leaves the machine's root unmapped (a
// sandbox), the kernel shows root's folders, like those of every owner it
// cannot map, as owned by the overflow uid, which then has to pass as root's.
// Anywhere else that uid is an ordinary other user. 1 with the uid in `uid`
// in that case, else 0.
static int config_dir_overflow_owner(uid_t* uid)
{
    unsigned long overflow = 65534;
    FILE* f = fopen("/proc/sys/kernel/overflowuid", "r");
    if (f) {
        if (fscanf(f, "%lu", &overflow) != 1)
            overflow = 65534;
        fclose(f);
    }
    *uid = (uid_t)overflow;
    FILE* map = fopen("/proc/self/uid_map", "r");
    if (!map)
        return 0; // no user namespaces: every owner is shown as it is
    int root_mapped = 0;
    unsigned long inside, outside, count;
    while (fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3)
        if (outside == 0 && count > 0)
            root_mapped = 1;
    fclose(map);
    return !root_mapped;
}

// A walk along a candidate's path from the root (from the working folder for
// a relative one), one name at a time: each step is opened without following
// a link and checked through its own descriptor, and the next step is taken
// from that descriptor, so what was checked is what the path goes through.
struct config_dir_walk {
    int fd;                 // the folder reached (O_PATH), -1 before the start
    vorn_text_buffer where; // its path without links, named in the reasons
    int links;              // links followed so far
    uid_t overflow_owner;   // see config_dir_overflow_owner
    int overflow_is_root;
    char* reason;
    size_t size;
};

enum config_dir_walk_end {
    CONFIG_DIR_WALK_REFUSED, // a folder or link on the way fails, why in `reason`
    CONFIG_DIR_WALK_DONE,    // every folder on the way passed
    CONFIG_DIR_WALK_STOPPED  // a name cannot be opened (errno): not there yet, or no folder
};

// Links followed on one path at most, as many as the kernel follows.
enum { CONFIG_DIR_LINKS_MAX = 40 };

static int config_dir_owner_is_trusted(const config_dir_walk* w, uid_t uid)
{
    return uid == 0 || uid == geteuid() || (w->overflow_is_root && uid == w->overflow_owner);
}

// A folder on the way passes when root or this user owns it and no one else
// can rename or replace what is in it: not writable by its group or others
// (a group is never taken to be this user's alone), unless it has the sticky
// bit, as /tmp has.
static int config_dir_folder_passes(config_dir_walk* w, const struct stat* st)
{
    if (!config_dir_owner_is_trusted(w, st->st_uid)) {
        snprintf(w->reason, w->size, "its folder '%s' belongs to another user", w->where.text);
        return 0;
    }
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) && !(st->st_mode & S_ISVTX)) {
        snprintf(w->reason, w->size, "its folder '%s' can be written by others and has no sticky bit",
            w->where.text);
        return 0;
    }
    return 1;
}

static void config_dir_walk_move(config_dir_walk* w, int fd)
{
    if (w->fd >= 0)
        close(w->fd);
    w->fd = fd;
}

// (Re)starts the walk at `at`, the root or the working folder, which must
// pass too.
static int config_dir_walk_start(config_dir_walk* w, const char* at)
{
    w->where.clear();
    w->where.append(at);
    int fd = open(at, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        snprintf(w->reason, w->size, "its folder '%s' cannot be opened (%s)", at, strerror(errno));
        if (fd >= 0)
            close(fd);
        return 0;
    }
    config_dir_walk_move(w, fd);
    return config_dir_folder_passes(w, &st);
}

// Takes the next name off the front of `todo` into `name`; *too_long when it
// has more than NAME_MAX characters. 0 when only separators are left.
static int config_dir_next_name(vorn_text_buffer* todo, char* name, size_t size, int* too_long)
{
    const char* p = todo->text + strspn(todo->text, "/");
    if (!*p)
        return 0;
    size_t length = strcspn(p, "/");
    *too_long = length >= size;
    snprintf(name, size, "%.*s", (int)(*too_long ? size - 1 : length), p);
    vorn_text_buffer rest;
    rest.clear();
    rest.append(p + length);
    *todo = rest;
    return 1;
}

// The link `name` open at `fd`: followed, its target put before the rest of
// `todo`, only when root or this user made it (no one else can then change
// it, as the folder holding it has passed). 0 with why in the reason.
static int config_dir_walk_link(
    config_dir_walk* w, int fd, const struct stat* st, const char* name, vorn_text_buffer* todo)
{
    if (!config_dir_owner_is_trusted(w, st->st_uid)) {
        snprintf(w->reason, w->size, "'%s%s%s' on its path is a link of another user", w->where.text,
            strcmp(w->where.text, "/") == 0 ? "" : "/", name);
        return 0;
    }
    char target[PATH_MAX];
    ssize_t length = ++w->links > CONFIG_DIR_LINKS_MAX ? -1 : readlinkat(fd, "", target, sizeof target);
    if (length <= 0 || length >= (ssize_t)sizeof target) {
        snprintf(w->reason, w->size, "the links on its path cannot be followed");
        return 0;
    }
    target[length] = 0;
    vorn_text_buffer next;
    next.clear();
    next.append(target);
    next.append("/");
    next.append(todo->text);
    if (next.overflowed()) {
        snprintf(w->reason, w->size, "its path is too long");
        return 0;
    }
    *todo = next;
    return target[0] != '/' || config_dir_walk_start(w, "/");
}

// The walk reached the folder `name` from the one it was in: its path. No
// link was taken to get here, so ".." after a name is the folder above.
static void config_dir_walk_name(config_dir_walk* w, const char* name)
{
    char* slash = strrchr(w->where.text, '/');
    if (strcmp(name, "..") == 0 && slash && strcmp(slash + 1, "..") != 0) {
        slash[slash == w->where.text ? 1 : 0] = 0;
        w->where.length = (int)strlen(w->where.text);
        return;
    }
    if (strcmp(w->where.text, "/") != 0)
        w->where.append("/");
    w->where.append(name);
}

// Walks `path` on from the folder reached, up to its last name, the
// candidate itself: that one is neither followed nor checked as a folder on
// the way, only its own stat handed back in `last`. A path of no names ("",
// "/") names the folder the walk started in.
static int config_dir_walk_path(config_dir_walk* w, const char* path, struct stat* last)
{
    vorn_text_buffer todo;
    todo.clear();
    todo.append(path);
    char name[NAME_MAX + 1];
    int too_long = 0;
    while (config_dir_next_name(&todo, name, sizeof name, &too_long)) {
        int is_last = todo.text[strspn(todo.text, "/")] == 0;
        if (w->where.overflowed()) {
            snprintf(w->reason, w->size, "its path is too long");
            return CONFIG_DIR_WALK_REFUSED;
        }
        if (too_long) {
            errno = ENAMETOOLONG;
            return CONFIG_DIR_WALK_STOPPED;
        }
        if (strcmp(name, ".") == 0 && !is_last)
            continue;
        int fd = openat(w->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return CONFIG_DIR_WALK_STOPPED;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int error = errno;
            close(fd);
            errno = error;
            return CONFIG_DIR_WALK_STOPPED;
        }
        if (is_last) {
            close(fd);
            *last = st;
            return CONFIG_DIR_WALK_DONE;
        }
        if (S_ISLNK(st.st_mode)) {
            int followed = config_dir_walk_link(w, fd, &st, name, &todo);
            close(fd);
            if (!followed)
                return CONFIG_DIR_WALK_REFUSED;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            errno = ENOTDIR;
            return CONFIG_DIR_WALK_STOPPED;
        }
        config_dir_walk_move(w, fd);
        config_dir_walk_name(w, name);
        if (!config_dir_folder_passes(w, &st))
            return CONFIG_DIR_WALK_REFUSED;
    }
    return fstat(w->fd, last) == 0 ? CONFIG_DIR_WALK_DONE : CONFIG_DIR_WALK_STOPPED;
}

// Walks to the candidate `path` from the root, or for a relative one from
// the working folder: relative names are looked up from the folder the
// process is in, whatever happens above it. DONE with the candidate's own
// stat in `last` when every folder on the way passed and the candidate is
// there.
static int config_dir_walk_to(const char* path, struct stat* last, char* reason, size_t size)
{
    config_dir_walk w;
    w.fd = -1;
    w.links = 0;
    w.reason = reason;
    w.size = size;
    w.overflow_is_root = config_dir_overflow_owner(&w.overflow_owner);
    int end = CONFIG_DIR_WALK_REFUSED;
    if (config_dir_walk_start(&w, path[0] == '/' ? "/" : "."))
        end = config_dir_walk_path(&w, path, last);
    int error = errno;
    if (w.fd >= 0)
        close(w.fd);
    errno = error;
    return end;
}

// 0 with why in `reason` when `st`, what stands at a candidate's name, is no
// private folder of this user.
static int config_dir_is_private(const struct stat* st, char* reason, size_t size)
{
    if (S_ISLNK(st->st_mode))
        snprintf(reason, size, "it is a symbolic link");
    else if (!S_ISDIR(st->st_mode))
        snprintf(reason, size, "it is no folder");
    else if (st->st_uid != geteuid())
        snprintf(reason, size, "it belongs to another user");
    else if (st->st_mode & (S_IWGRP | S_IWOTH))
        snprintf(reason, size, "others can write it");
    else
        return 1;
    return 0;
}

// Tries one candidate: 1 when it passes, else 0 with why in `reason`.
static int config_dir_check(const char* path, char* reason, size_t size)
{
    // Every file the launcher keeps there must still be nameable.
    if (strlen(path) + VORN_CONFIG_DIR_NAME_ROOM > PATH_MAX - 1) {
        snprintf(reason, size, "its path is too long for the files kept in it");
        return 0;
    }
    // The folders on the way, and a name that is already there, must pass
    // before anything is made or probed in it.
    struct stat st;
    memset(&st, 0, sizeof st);
    int end = config_dir_walk_to(path, &st, reason, size);
    if (end == CONFIG_DIR_WALK_REFUSED
        || (end == CONFIG_DIR_WALK_DONE && !config_dir_is_private(&st, reason, size)))
        return 0;
    errno = 0;
    if (!vorn_create_and_check_writeable_directory(path, 0700, NULL)) {
        int error = errno;
        if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
            snprintf(reason, size, "it cannot be created (%s)", strerror(error));
        else
            snprintf(reason, size, "no file can be created in it (%s)", strerror(error));
        return 0;
    }
    // The choice rests on this walk, over what stands there now, the
    // folders made on the way among them. Every folder on the path has
    // passed it, so from here on no other user can rename or replace
    // anything on the path.
    end = config_dir_walk_to(path, &st, reason, size);
    if (end == CONFIG_DIR_WALK_STOPPED)
        snprintf(reason, size, "it cannot be opened (%s)", strerror(errno));
    return end == CONFIG_DIR_WALK_DONE && config_dir_is_private(&st, reason, size);
}

static void config_dir_log_check(const char* path, int ok)
{
    vorn_text_buffer message;
    message.clear();
    message.append("Checking config directory: ");
    message.append(path);
    if (!ok)
        message.append(" [FAIL]");
    vorn_log(message.text, VORN_LOG_VERBOSE, VORN_LOG_SRC_CONFIG_DIR);
}

int vorn_client_check_config_directory(const char* path)
{
    char reason[CONFIG_DIR_REASON_SIZE];
    int ok = path && config_dir_check(path, reason, sizeof reason);
    config_dir_log_check(path, ok);
    return ok;
}

// Tries one candidate composed in `candidate`; a cut one is refused. A
// refusal is kept with its reason for the report.
static int config_dir_try(const vorn_text_buffer* candidate)
{
    char reason[CONFIG_DIR_REASON_SIZE];
    int ok = 0;
    if (candidate->overflowed())
        snprintf(reason, sizeof reason, "its path is too long");
    else
        ok = config_dir_check(candidate->text, reason, sizeof reason);
    config_dir_log_check(candidate->text, ok);
    if (!ok && config_dir_refusal_count < CONFIG_DIR_CANDIDATES) {
        config_dir_refusal* r = &config_dir_refusals[config_dir_refusal_count++];
        r->candidate = *candidate;
        snprintf(r->reason, sizeof r->reason, "%s", reason);
    }
    return ok;
}

// Logs each kept refusal (normal level), with the folder chosen instead when
// one was.
static int config_dir_log_refusals(const char* chosen)
{
    for (int i = 0; i < config_dir_refusal_count; i++) {
        const config_dir_refusal* r = &config_dir_refusals[i];
        vorn_text_buffer message;
        message.clear();
        message.append("Config directory '");
        message.append(r->candidate.text);
        message.append("' refused: ");
        message.append(r->reason);
        if (chosen) {
            message.append("; using '");
            message.append(chosen);
            message.append("' instead");
        }
        message.append(".");
        vorn_log(message.text, VORN_LOG_FAILURE, VORN_LOG_SRC_CONFIG_DIR);
    }
    return config_dir_refusal_count;
}

int vorn_client_log_config_directory_refusals()
{
    if (!config_dir_refusals_led_to_choice || !vorn_client_config_directory)
        return 0;
    return config_dir_log_refusals(vorn_client_config_directory);
}

int vorn_client_set_up_config_directory(const char* name)
{
    if (!name)
        return 0;
    if (vorn_client_config_directory) {
        vorn_log(
            "Error in vorn_client_set_up_config_directory(), attempt to change config directory path after "
            "initial configuration.",
            VORN_LOG_MISUSE, VORN_LOG_SRC_CONFIG_DIR);
        vorn_text_buffer message;
        message.clear();
        message.append("Old path '");
        message.append(vorn_client_config_directory);
        message.append("', new base name '");
        message.append(name);
        message.append("'");
        vorn_log(message.text, VORN_LOG_VERBOSE, VORN_LOG_SRC_CONFIG_DIR);
    }

    const char* home = getenv("HOME");
    if (!home) {
        vorn_log("Error in vorn_client_set_up_config_directory(), unable to fetch home directory - please "
                 "set HOME "
                 "environment variable and restart.",
            VORN_LOG_MISUSE, VORN_LOG_SRC_CONFIG_DIR);
        return 0;
    }

    config_dir_refusal_count = 0;
    config_dir_refusals_led_to_choice = 0;
    vorn_text_buffer candidate;
    int chosen = 0;
    for (int i = 0; i < 4 && !chosen; i++) {
        candidate.clear();
        switch (i) {
        case 0:
            candidate.append(home);
            candidate.append("/.");
            break;
        case 1:
            candidate.append(".");
            break;
        case 2:
            candidate.append("/tmp/");
            break;
        default:
            break;
        }
        candidate.append(name);
        chosen = config_dir_try(&candidate);
    }
    if (!chosen) {
        config_dir_log_refusals(NULL);
        vorn_log("vorn_client_set_up_config_directory() - Giving up.  Cannot create config directory.",
            VORN_LOG_GIVE_UP, VORN_LOG_SRC_CONFIG_DIR);
        return 0;
    }

    char* copy = safe_strdup(candidate.text);
    if (!copy) {
        vorn_log("Error in vorn_client_set_up_config_directory(), out of memory.", VORN_LOG_CRITICAL,
            VORN_LOG_SRC_CONFIG_DIR);
        return 0;
    }
    if (vorn_client_config_directory && config_dir_retired_count < CONFIG_DIR_RETIRED_MAX)
        config_dir_retired[config_dir_retired_count++] = vorn_client_config_directory;
    vorn_client_config_directory = copy;
    config_dir_refusals_led_to_choice = 1;

    vorn_log_three("vorn_client_set_up_config_directory() - got final config directory '", copy, "'",
        VORN_LOG_VERBOSE, VORN_LOG_SRC_CONFIG_DIR);
    return 1;
}

int vorn_client_cd_to_config_directory()
{
    if (!vorn_client_config_directory)
        return 0;
    if (vorn_chdir(vorn_client_config_directory) == 0)
        return 1;
    // errno is still the one chdir set, as nothing has run in between. Other causes return 0
    // without a message.
    switch (errno) {
    case EACCES:
        vorn_log("Error in vorn_client_cd_to_config_directory(), failed due to access permissions.",
            VORN_LOG_MISUSE, VORN_LOG_SRC_CONFIG_DIR);
        break;
    case ENOTDIR:
        vorn_log("Error in vorn_client_cd_to_config_directory(), target path is not a directory.",
            VORN_LOG_MISUSE, VORN_LOG_SRC_CONFIG_DIR);
        break;
    case ENOENT:
        vorn_log("Error in vorn_client_cd_to_config_directory(), target path does not exist.",
            VORN_LOG_MISUSE, VORN_LOG_SRC_CONFIG_DIR);
        break;
    default:
        break;
    }
    return 0;
}
