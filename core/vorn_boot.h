// Starting other programs: replacing this process with a client image,
// starting an image as a detached child, checking that an image is
// plausible, and opening the user's web browser on an address.
//
// An argument list is a NULL-terminated array handed to the new program
// unchanged (its first element is by convention the program's name); the
// environment and working directory are inherited.
#ifndef VORN_BOOT_H
#define VORN_BOOT_H

// Make `path` mode 0700 and execv it with `argv`. Does not return when the
// exec succeeds; returns after logging when chmod or the exec fails.
void vorn_boot_exec(const char* path, char* const argv[]);

// Make `path` mode 0700 and start it with `argv` in a child process of its
// own session. 1 in the parent once the child exists (the child's exec may
// still fail: it then logs and exits with code 1); 0 when nothing started.
// The parent neither waits for nor reaps the child.
int vorn_fork_exec(const char* path, char* const argv[]);

// 1 when `path` is not a regular file that can be opened, or is shorter
// than 100 bytes; 0 for a plausible image.
int vorn_is_boot_file_bad(const char* path);

// Run "firefox" from the search path with `address` as its one argument
// (no shell) and wait for it. 1 when it ended by itself, whatever its exit
// code (also when no browser could be started); 0 when it was killed by a
// signal, when it could not be started or waited for, or when `address`
// does not begin with "http://" or "https://".
int vorn_http_fork(const char* address);

#endif
