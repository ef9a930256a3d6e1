// File-system utilities: the directories on the way to a path, a directory
// proven writable with a probe file, advisory lock files, stat-based tests
// and thin wrappers of getcwd, chdir and unlink.
//
// Paths are NUL-terminated C strings. Functions that take an error text
// append the failing path to it when it is given (NULL: no error text) and
// log nothing for a directory that cannot be made or written; the caller
// decides what to report. A path too long for a vorn_text_buffer is a
// failure, never used cut short. Nothing here keeps state: every function
// may run on any thread.
#ifndef VORN_FILE_H
#define VORN_FILE_H

#include <stdint.h>
#include <stdio.h>

#include "vorn_text_buffer.h"

struct vorn_file_info {
    int is_directory;    // 1 for a directory
    int is_regular_file; // 1 for a regular file (is_directory is then 0)
    int64_t size;        // bytes
    int mtime;           // last modification, seconds since the epoch
};

// Create every directory on the way to the last separator of `path` ('/' and
// '\' both count) with `mode`; the text after the last separator is never
// created, so "a/b/" and "a/b/c" both make a and a/b. A name that exists
// already counts as made. 1 on success (an empty path makes nothing); 0 when
// a mkdir fails, with the failing prefix appended to `error_text`.
int vorn_recursive_mkdir(const char* path, int mode, vorn_text_buffer* error_text);

// Create `dir` and its parents with `mode`, then prove that a file can be
// created in it: a probe "xx" + six random characters + ".qqq" is created
// exclusively (never through a link, never over an existing file), closed
// and removed. An empty `dir` probes the working directory. 1 when writable;
// 0 otherwise, with the failing directory prefix or probe path appended to
// `error_text`. Directories made before a failure stay.
int vorn_create_and_check_writeable_directory(const char* dir, int mode, vorn_text_buffer* error_text);

// Open (creating, 0600) and lock `path` with lockf without waiting. The
// descriptor, close-on-exec, which the caller keeps open while it holds the
// lock; -1 when the file cannot be opened, is a symbolic link (never
// followed) or no regular file, or another process holds a lock on it.
// Locks belong to the process: a second open in the same process succeeds,
// and closing any descriptor of the file drops the process's lock.
int vorn_lock_file_open(const char* path);

// Unlock and close a descriptor from vorn_lock_file_open. 1 when the unlock
// succeeded; 0 for a negative descriptor (nothing done) or a failed unlock
// (the descriptor is closed all the same). The lock file stays on disk.
int vorn_lock_file_close(int descriptor);

// 1 when `path` itself (not a link to one) is a directory owned by the
// effective user that neither its group nor others may write; 0 otherwise
// (also for NULL or a missing path). Nothing is created or changed.
int vorn_directory_is_private(const char* path);

// Open an existing file for reading ("rb") without ever blocking on what
// stands at `path`: the open itself is non-blocking, and anything but a
// regular file (a named pipe, a device, a folder) is closed again and
// refused. The stream, which the caller closes; NULL when the file cannot
// be opened, with *not_regular (when given) set to 1 when it was refused
// for its kind and 0 otherwise.
FILE* vorn_open_regular_file(const char* path, int* not_regular);

// stat-based tests (links are followed); 0 for NULL or a missing path.
int vorn_filename_exists(const char* path);
int vorn_filename_is_directory(const char* path);
int vorn_filename_is_regular_file(const char* path);

// Fill `info` from stat(path). 0, leaving `info` unchanged, when the path
// cannot be stat'ed; a NULL `info` is logged as misuse.
int vorn_filename_get_file_info(const char* path, vorn_file_info* info);

// getcwd, chdir and unlink with their results unchanged. vorn_getcwd refuses
// a size below 1 (NULL, errno EINVAL).
char* vorn_getcwd(char* buffer, int size);
int vorn_chdir(const char* path);
int vorn_unlink(const char* path);

#endif
