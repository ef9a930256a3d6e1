// The per-user configuration directory: chosen once at start-up from a base
// name, created, proven writable and private, and handed to everyone who
// builds a file name under it.
//
// Candidates, in order, the first that passes being chosen:
//   HOME + "/." + name,  "." + name,  "/tmp/" + name,  name
// (the second and fourth relative to the working directory). HOME must be
// set even though only the first candidate uses it. A candidate passes when
// it can be created (mode 0700) and a probe file made in it, and it is a
// real directory (not a link) owned by the user and not writable by group or
// others: a directory another user prepared is never handed out. Nor is one
// with a folder on its path, from the root down (through the working folder
// for a relative one), that another user owns or that others can write
// without the sticky bit: they could swap what follows it for their own
// after the check. The path is walked one name at a time without following
// a link, and a link on it is followed only when root or the user made it.
// Nor, last, is one under which a name VORN_CONFIG_DIR_NAME_ROOM characters
// long would no longer fit PATH_MAX.
#ifndef VORN_CONFIG_DIR_H
#define VORN_CONFIG_DIR_H

// The chosen path without a trailing separator, NULL until a set-up
// succeeds. A heap string that lives for the process; a later set-up
// replaces it but keeps the earlier string alive, so pointers handed out
// stay valid.
extern char* vorn_client_config_directory;

// Room a chosen directory leaves for the names built under it. The longest
// the launcher makes there is a leftover moved aside,
// "/executables/update_manifest.lst.tmp.moved.XXXXXX/update_manifest.lst.tmp"
// (73 characters).
enum { VORN_CONFIG_DIR_NAME_ROOM = 80 };

// Choose the directory for base name `name`. 1 when one was chosen; 0 for a
// NULL name, a missing HOME, or no candidate that passes (the stored path is
// then unchanged, and each refused candidate is logged with its reason
// before the give-up message). Each candidate tried is logged at verbose
// level; the reasons of a set-up that chose a directory are kept for
// vorn_client_log_config_directory_refusals.
int vorn_client_set_up_config_directory(const char* name);

// Log, at the normal level, one line for each candidate that the last
// successful set-up refused before its choice: "Config directory '<path>'
// refused: <reason>; using '<chosen>' instead." For a caller that names the
// debug log after the set-up. The number of lines (0 when the first
// candidate was chosen or no set-up succeeded).
int vorn_client_log_config_directory_refusals();

// The chosen path, or NULL before a successful set-up.
const char* vorn_client_get_config_directory();

// Try one candidate: check the folders on its path, create it, probe it and
// check that it is private and its path still passes. Logs
// "Checking config directory: " + path, with " [FAIL]" when it does not pass
// (verbose). 1 when it passes.
int vorn_client_check_config_directory(const char* path);

// chdir into the chosen directory. 1 on success; 0 before a set-up (no
// message) or when chdir fails (logged by cause; the working directory is
// left as it was).
int vorn_client_cd_to_config_directory();

#endif
