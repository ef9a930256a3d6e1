#include "vorn_config_dir.h"

#include <errno.h>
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

// The folder `path` lies in: "." for a bare name, "/" for a name at the root.
static void config_dir_parent(const char* path, vorn_text_buffer* parent)
{
    parent->clear();
    const char* slash = strrchr(path, '/');
    if (!slash) {
        parent->append(".");
        return;
    }
    while (slash > path && slash[-1] == '/')
        slash--;
    if (slash == path) {
        parent->append("/");
        return;
    }
    for (const char* p = path; p < slash; p++)
        parent->append_char(*p);
}

// 0 with why in `reason` when the folder holding `path` lets others rename
// or replace what is in it: writable by its group or others and without
// the sticky bit. A parent that is not there yet passes.
static int config_dir_parent_is_safe(const char* path, char* reason, size_t size)
{
    vorn_text_buffer parent;
    config_dir_parent(path, &parent);
    struct stat st;
    if (parent.overflowed() || stat(parent.text, &st) != 0 || !S_ISDIR(st.st_mode))
        return 1;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        snprintf(reason, size, "its folder '%s' can be written by others and has no sticky bit", parent.text);
        return 0;
    }
    return 1;
}

// 0 with why in `reason` when what stands at `path` is no private folder of
// this user; 1 when it is one or nothing is there.
static int config_dir_existing_is_private(const char* path, char* reason, size_t size)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return 1;
    if (S_ISLNK(st.st_mode))
        snprintf(reason, size, "it is a symbolic link");
    else if (!S_ISDIR(st.st_mode))
        snprintf(reason, size, "it is no folder");
    else if (st.st_uid != geteuid())
        snprintf(reason, size, "it belongs to another user");
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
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
    // A name that is already there must pass before anything is made or
    // probed in it; afterwards the check is made on what was created.
    if (!config_dir_parent_is_safe(path, reason, size) || !config_dir_existing_is_private(path, reason, size))
        return 0;
    errno = 0;
    if (!vorn_create_and_check_writeable_directory(path, 0700, NULL)) {
        int error = errno;
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
            snprintf(reason, size, "it cannot be created (%s)", strerror(error));
        else
            snprintf(reason, size, "no file can be created in it (%s)", strerror(error));
        return 0;
    }
    // The folders made on the way may have been the parent's own.
    if (!config_dir_parent_is_safe(path, reason, size))
        return 0;
    if (!vorn_directory_is_private(path)) {
        if (config_dir_existing_is_private(path, reason, size))
            snprintf(reason, size, "it is no private folder");
        return 0;
    }
    return 1;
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
