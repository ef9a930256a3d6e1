#include "vorn_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "vorn_log.h"
#include "vorn_random.h"

static int file_is_separator(char c)
{
    return c == '/' || c == '\\';
}

// Appends `text` to `error_text` when the caller asked for one.
static void file_note_error(vorn_text_buffer* error_text, const char* text)
{
    if (error_text)
        error_text->append(text);
}

// Copies the path component by component into prefix and calls mkdir at each separator: "a/b/c"
// makes a and a/b, while "a/b/c/" makes all three. On failure the levels already made are left in
// place.
int vorn_recursive_mkdir(const char* path, int mode, vorn_text_buffer* error_text)
{
    if (!path) {
        vorn_log("Error in vorn_recursive_mkdir(), NULL path.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    // Every prefix is at most the path plus one separator long: check once,
    // before anything is created.
    if (strnlen(path, VORN_TEXT_BUFFER_SIZE) > VORN_TEXT_BUFFER_SIZE - 1) {
        vorn_log("Error in vorn_recursive_mkdir(), path too long.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        file_note_error(error_text, path);
        errno = ENAMETOOLONG;
        return 0;
    }

    vorn_text_buffer prefix;
    prefix.clear();
    const char* p = path;
    if (file_is_separator(*p)) {
        prefix.append_char('/');
        p++;
    }
    for (;;) {
        const char* start = p;
        while (*p && !file_is_separator(*p))
            p++;
        if (!*p)
            return 1; // the last component is never created
        int length = (int)(p - start);
        p++; // the separator
        // Doubled separators give an empty component. The prefix already ends in '/', so "a//b/"
        // makes the same directories as "a/b/".
        if (length == 0)
            continue;
        for (int i = 0; i < length; i++)
            prefix.append_char(start[i]);
        if (prefix.is_full()) {
            // Cannot happen after the length check; refuse rather than cut.
            file_note_error(error_text, prefix.text);
            errno = ENAMETOOLONG;
            return 0;
        }
        // EEXIST counts as success, so a path that is partly there can be completed. It also
        // covers a plain file of that name; a mkdir below it then fails.
        if (mkdir(prefix.text, (mode_t)mode) != 0 && errno != EEXIST) {
            file_note_error(error_text, prefix.text);
            return 0;
        }
        prefix.append_char('/');
    }
}

// Refuses a directory or probe path that did not fit its buffer: logged,
// noted in `error_text`, errno ENAMETOOLONG. Always 0.
static int file_refuse_long_probe(vorn_text_buffer* error_text, const char* text)
{
    vorn_log("Error in vorn_create_and_check_writeable_directory(), path too long.", VORN_LOG_MISUSE,
        VORN_LOG_SRC_LIBRARY);
    file_note_error(error_text, text);
    errno = ENAMETOOLONG;
    return 0;
}

int vorn_create_and_check_writeable_directory(const char* dir, int mode, vorn_text_buffer* error_text)
{
    if (!dir) {
        vorn_log("Error in vorn_create_and_check_writeable_directory(), NULL path.", VORN_LOG_MISUSE,
            VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    vorn_text_buffer probe;
    probe.clear();
    // The added slash makes vorn_recursive_mkdir create dir itself and not just its parents. An
    // empty dir creates nothing and probes the working directory.
    if (*dir) {
        probe.append(dir);
        probe.append("/");
        if (probe.overflowed())
            return file_refuse_long_probe(error_text, probe.text);
        if (!vorn_recursive_mkdir(probe.text, mode, error_text))
            return 0;
    }
    // With a fixed name, two processes probing at once could collide on O_EXCL, and a writable
    // directory would seem to fail.
    probe.append("xx");
    vorn_rand_text(&probe, 6);
    // Random characters that did not fit leave the buffer full, so the
    // suffix then overflows it: a cut probe name is never used.
    probe.append(".qqq");
    if (probe.overflowed())
        return file_refuse_long_probe(error_text, probe.text);

    // Exclusive and without following links: the probe can neither write
    // through a planted link nor empty a file that is already there.
    int fd = open(probe.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        file_note_error(error_text, probe.text);
        return 0;
    }
    close(fd);
    unlink(probe.text);
    return 1;
}

int vorn_lock_file_open(const char* path)
{
    if (!path)
        return -1;
    // Never through a link, and never anything but a regular file: a link
    // planted at the name would otherwise have the file made where it
    // points, and a pipe or device would be opened for writing.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (lockf(fd, F_TLOCK, 0) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int vorn_lock_file_close(int descriptor)
{
    if (descriptor < 0)
        return 0;
    int unlocked = lockf(descriptor, F_ULOCK, 0) == 0;
    close(descriptor);
    return unlocked;
}

int vorn_directory_is_private(const char* path)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0)
        return 0;
    // Reading by others is allowed: mode 0755 passes, while 0775 fails on the group write bit.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

FILE* vorn_open_regular_file(const char* path, int* not_regular)
{
    if (not_regular)
        *not_regular = 0;
    if (!path)
        return NULL;
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang before its type could
    // be checked.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    // Asking the descriptor and not the path judges the very file that was opened, even if the
    // name has since been replaced.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (not_regular)
            *not_regular = 1;
        close(fd);
        errno = EINVAL;
        return NULL;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return NULL;
    }
    // On success the stream owns the descriptor and fclose closes it; after a failed fdopen it
    // must be closed here.
    FILE* f = fdopen(fd, "rb");
    if (!f)
        close(fd);
    return f;
}

// stat follows links, so the queries built on this describe the target, and a dangling link counts
// as missing.
static int file_stat(const char* path, struct stat* st)
{
    return path && stat(path, st) == 0;
}

int vorn_filename_exists(const char* path)
{
    struct stat st;
    return file_stat(path, &st);
}

int vorn_filename_is_directory(const char* path)
{
    struct stat st;
    return file_stat(path, &st) && S_ISDIR(st.st_mode);
}

int vorn_filename_is_regular_file(const char* path)
{
    struct stat st;
    return file_stat(path, &st) && S_ISREG(st.st_mode);
}

int vorn_filename_get_file_info(const char* path, vorn_file_info* info)
{
    if (!info) {
        vorn_log("Error in vorn_filename_get_file_info(), NULL dest.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    struct stat st;
    if (!file_stat(path, &st))
        return 0;
    info->size = (int64_t)st.st_size;
    info->mtime = (int)st.st_mtime;
    info->is_regular_file = S_ISREG(st.st_mode) ? 1 : 0;
    info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    return 1;
}

char* vorn_getcwd(char* buffer, int size)
{
    // Checked before the cast, which would turn a negative size into a huge one.
    if (size < 1) {
        errno = EINVAL;
        return NULL;
    }
    return getcwd(buffer, (size_t)size);
}

int vorn_chdir(const char* path)
{
    return chdir(path);
}

int vorn_unlink(const char* path)
{
    return unlink(path);
}
