/*
 * Picks one configuration directory from up to four candidate paths and keeps it in a global
 * pointer that the getter and the chdir function read. Set-up composes a candidate, config_dir_try
 * refuses it if it was cut, and vorn_client_check_config_directory creates, probes and judges it.
 * Set-up changes the global only after a candidate has passed and been copied, so a failed one
 * leaves the earlier choice in place.
 */
#include "vorn_config_dir.h"

#include <errno.h>
#include <stdlib.h>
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

int vorn_client_check_config_directory(const char* path)
{
    int ok = 0;
    if (path) {
        // A name that is already there must pass before anything is made or
        // probed in it; afterwards the check is made on what was created.
        struct stat st;
        // lstat does not follow links, so even a dangling link counts as existing here and then
        // fails the privacy check, because a link is not a directory.
        int exists = lstat(path, &st) == 0;
        if (!exists || vorn_directory_is_private(path)) {
            ok = vorn_create_and_check_writeable_directory(path, 0700, NULL);
            // Creation accepts a directory that is already there, so one made by someone else
            // since the lstat would get this far. The second check turns it down.
            if (ok && !vorn_directory_is_private(path))
                ok = 0;
        }
    }
    vorn_text_buffer message;
    message.clear();
    message.append("Checking config directory: ");
    message.append(path);
    if (!ok)
        message.append(" [FAIL]");
    vorn_log(message.text, VORN_LOG_VERBOSE, VORN_LOG_SRC_CONFIG_DIR);
    return ok;
}

// Tries one candidate composed in `candidate`; a cut one is refused.
static int config_dir_try(const vorn_text_buffer* candidate)
{
    // The cut text would name a different directory, which might well pass the check.
    if (candidate->overflowed()) {
        vorn_log_three("Checking config directory: ", candidate->text, " [FAIL]", VORN_LOG_VERBOSE,
            VORN_LOG_SRC_CONFIG_DIR);
        return 0;
    }
    return vorn_client_check_config_directory(candidate->text);
}

int vorn_client_set_up_config_directory(const char* name)
{
    if (!name)
        return 0;
    // A repeated set-up is reported but still carried out: the new path replaces the old one if a
    // candidate passes.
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

    vorn_text_buffer candidate;
    int chosen = 0;
    // With HOME "/home/u" and name "app" the tries are /home/u/.app, .app, /tmp/app and app. The
    // loop ends on success before the buffer is cleared again, so candidate still holds the
    // winning path afterwards.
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
        vorn_log("vorn_client_set_up_config_directory() - Giving up.  Cannot create config directory.",
            VORN_LOG_GIVE_UP, VORN_LOG_SRC_CONFIG_DIR);
        return 0;
    }

    // Copied before the global is touched, so running out of memory keeps the old path.
    char* copy = safe_strdup(candidate.text);
    if (!copy) {
        vorn_log("Error in vorn_client_set_up_config_directory(), out of memory.", VORN_LOG_CRITICAL,
            VORN_LOG_SRC_CONFIG_DIR);
        return 0;
    }
    // Once the 16 slots are full the old string is no longer recorded, but it is still not freed.
    if (vorn_client_config_directory && config_dir_retired_count < CONFIG_DIR_RETIRED_MAX)
        config_dir_retired[config_dir_retired_count++] = vorn_client_config_directory;
    vorn_client_config_directory = copy;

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
