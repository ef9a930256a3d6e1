// The file manifest: the updater's record of the files it manages in a
// destination directory (name, the server's hash text, size in bytes), kept
// in memory as a list of entries with a name index and on disk as a small
// text file, the local manifest. The one-line-per-file text format also
// carries the server's file list, whose lines are parsed here too.
//
// Line format: the hash text (its first 10 characters lower-case
// hexadecimal), one blank, the size in decimal right-aligned in 10 columns,
// one blank, the name (the rest of the line, blanks included). Blank lines
// and lines starting with '#' after blanks are comments.
//
// A manifest object is used by one thread at a time. It never computes a
// hash: the hash text is opaque data from the server's list.
#ifndef PELU_FILE_MANIFEST_H
#define PELU_FILE_MANIFEST_H

#include <stddef.h>
#include <stdint.h>

#include "vorn_hash_table.h"

// One line of a manifest or of the server's list. Whoever holds the list
// that an entry belongs to calls release() and deletes the entry.
struct pelu_manifest_entry {
    char* name; // owned; relative to the destination directory, may hold blanks and '/'
    char* hash; // owned; opaque hash text
    int32_t size;
    pelu_manifest_entry* next; // next entry of the list that holds this one

    // All four fields zero or NULL (every new entry starts so).
    void clear();
    // Free name and hash; the record itself is the caller's to delete.
    void release();
    // Replace hash with a copy of `text` (NULL leaves hash NULL).
    void set_hash(const char* text);
};

// Parse one NUL-terminated line (without its line end). *out is set to NULL
// first. 1 with *out NULL for a comment or blank line; 1 with a new entry
// (copies of hash and name, the size, next NULL; the caller owns it) for a
// record line; 0 on a syntax error, logged in two lines: "Syntax error in "
// + source_name + the fault, then the line itself. `source_name` appears
// only in messages.
int pelu_parse_manifest_line(const char* source_name, const char* line, pelu_manifest_entry** out);

// Length of the line that save_file() writes for `entry`, without its LF.
// load() reads a line back whole when this is below PELU_MANIFEST_LINE_SIZE.
size_t pelu_manifest_line_length(const pelu_manifest_entry* entry);

enum {
    PELU_MANIFEST_LINE_SIZE = 1024, // a line load() reads is shorter than this; longer ones are left out
    PELU_MANIFEST_HASH_DIGITS = 10, // hexadecimal digits a hash text starts with
    PELU_MANIFEST_SHORT_HASH = 20   // a saved hash text shorter than this is reported
};

// Rename the manifest file at `from`, written whole by save_file(), over
// `path`, and flush the folder that holds `path`. 1 when renamed; 0 with
// both files as they were.
int pelu_manifest_move(const char* from, const char* path);

class pelu_file_manifest {
public:
    pelu_manifest_entry* entries;       // list order = file order after load()
    vorn_void_pointer_hash_table index; // the same entries, found by name

    pelu_file_manifest();
    // Frees every entry, then the index.
    ~pelu_file_manifest();
    pelu_file_manifest(const pelu_file_manifest&) = delete;
    pelu_file_manifest& operator=(const pelu_file_manifest&) = delete;

    // Replace the contents with the records of the file at `path`, in file
    // order; a line longer than PELU_MANIFEST_LINE_SIZE - 1 characters is
    // reported and left out (cut, it would name another file). The number
    // of entries read; -1 when the file cannot be opened
    // (no message; the manifest is then empty) or at the first syntax
    // error (logged; the entries before the bad line stay, listed and
    // indexed). Entries with the same name are both kept.
    int load(const char* path);

    // The entry whose name equals entry->name, or NULL.
    pelu_manifest_entry* find(const pelu_manifest_entry* entry);

    // Record `entry` (not taken over) as installed: a known name gets its
    // hash and size, keeping its place; a new name becomes the first entry.
    void update_entry(const pelu_manifest_entry* entry);

    // Drop the entry named entry->name, from the list and the index (freed).
    // 1 when there was one.
    int forget(const pelu_manifest_entry* entry);

    // Keep only the entries whose path (base_directory + "/" + name, or the
    // name alone for a NULL or empty base) is a regular file of the recorded
    // size; the others are forgotten. Nothing on disk changes. The number
    // of entries kept.
    int prune(const char* base_directory);

    // Write the manifest to `path`: the header, then one line per entry in
    // list order. The text goes to path + ".tmp" in the same folder first
    // (or, when something that is no file stands there, to a fresh
    // path + ".XXXXXX");
    // every write, the flush to disk and the close are checked, and only
    // then is the file renamed over `path`. 1 when `path` now holds the
    // manifest; 0 (logged) when anything failed, with the previous file at
    // `path` left untouched and the temporary file removed. A hash shorter
    // than 20 characters is reported and written; an entry whose line could
    // not be read back (no hash of 10 leading hex digits, a hash holding a
    // blank or line end, no name, a name holding a line end, a line longer
    // than load() reads whole) is reported and left out, so that the saved
    // file always loads and every line loads back as the entry it came from.
    int save_file(const char* path);

private:
    void free_all();
};

#endif
