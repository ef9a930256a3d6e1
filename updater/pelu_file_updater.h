// pelu_file_updater: the updater engine. Brings a destination directory in
// line with records from the server's list.
//
// Each file is downloaded over HTTP into one temporary file, its bytes are
// checked against the record's hash text (a digest written as lower-case
// hex, SHA-256 unless digest_algorithm says otherwise), and only then is it
// renamed over the old file in one step: at every moment the installed file
// is either the old one or the new verified one. The local manifest
// (pelu_file_manifest.h) records what was put in place, and the file on
// disk never lists a file with other bytes than it holds. Verified
// downloads wait in a staging folder beside the temporary file, the old
// versions still in place and listed; they are put in place together, in
// one short step of saves and renames without a network wait (the save rule
// of put_in_place()), after each file while the manifest is small and after
// a share of its entries when it is large (so a run of many files writes a
// total that grows with the count, not its square), when a progress report
// finds the last step more than 10 s old, and at the end. Only during a step,
// and only the names of its files, can be missing from the manifest file. A
// save that fails ends the run as failed (PELU_UPDATE_SAVE_FAILED); what the
// file on disk lists is then still true, and the staged files are removed.
// What a stopped run left (staged files, a step's manifest) is removed by
// the next engine that is set up.
//
// Names from the server that could leave the destination or hit the
// engine's own files ("..", control bytes, the temporary file, the staging
// folder, the manifest and the files its saves write beside it, the lock
// file, also as a folder on the way), that are a second spelling of a file
// (an empty or "." component: "./a", "a//b", "/a", "a/"), or that are longer
// than the manifest's lines or the system's paths take, are refused before
// anything is made for them.
//
// The owner reads counters and sets callbacks directly; messages go to
// message_callback, never to the log. Built on the caller's stack for one
// run; one thread. The files never pass through memory beyond the
// downloader's receive block.
#ifndef PELU_FILE_UPDATER_H
#define PELU_FILE_UPDATER_H

#include <time.h>

#include "pelu_file_manifest.h"
#include "vorn_pointer_vector.h"
#include "vorn_text_buffer.h"

// Build settings (CMake cache variables of the same names): the update
// server's host, and whether the list and the files come over HTTPS (port
// 443, certificate chain and host name verified) or plain HTTP (port 80).
#ifndef QM_UPDATE_SERVER_HOST
#define QM_UPDATE_SERVER_HOST "updates.quillmoor.example"
#endif
#ifndef QM_UPDATE_USE_HTTPS
#define QM_UPDATE_USE_HTTPS 0
#endif
#ifndef QM_UPDATE_SERVER_PORT
#define QM_UPDATE_SERVER_PORT (QM_UPDATE_USE_HTTPS ? 443 : 80)
#endif

enum pelu_update_result {
    PELU_UPDATE_OK = 0,
    PELU_UPDATE_NO_TEMP_FILE = 1,
    PELU_UPDATE_NO_DESTINATION = 2,
    PELU_UPDATE_NO_MANIFEST_FILE = 3,
    PELU_UPDATE_FETCH_FAILED = 4,
    PELU_UPDATE_UNWRITEABLE = 5,
    PELU_UPDATE_SAVE_FAILED = 6 // the manifest could not be saved; the run ended there
};

enum {
    PELU_SAVE_INTERVAL_SECONDS = 10, // a changed manifest is saved at most this often
    PELU_MANY_ENTRIES = 100,         // above this, load_manifest_file always reports the count
    // A manifest of more entries than this is saved once per that many
    // installed files (its entries / this), not after each one.
    PELU_SAVE_SHARE = 32,
    // Staged files of more bytes than this are put in place at once.
    PELU_STAGE_BYTES = 32 * 1024 * 1024
};

struct pelu_staged_file;

// 1 when `name` is fit to be a relative path below some folder: not empty,
// no control byte or DEL, no ".." component and no trailing separator ('/'
// and '\\' both count: the folder maker splits at either). Whether it may
// be absolute is the caller's question.
int pelu_name_is_clean(const char* name);

typedef void (*pelu_file_progress_callback)(void* user_data, int received, int expected);
typedef void (*pelu_overall_progress_callback)(void* user_data, double done, double total);
typedef void (*pelu_message_callback)(void* user_data, const char* text);
typedef int (*pelu_update_filter_callback)(const char* name, pelu_manifest_entry* entry);

class pelu_file_updater {
public:
    pelu_manifest_entry* exclude_list; // names the complete run skips; owned
    pelu_file_manifest manifest;       // the local manifest of the destination
    char* manifest_path;               // owned; set by load_manifest_file()
    char* temporary_path;              // owned
    char* destination_path;            // owned
    int manifest_dirty;                // changed since the last save
    time_t last_save;                  // last save, or last time found clean
    int verbose;                       // nonzero: progress and detail messages too
    int file_delay_ms;                 // pause after each downloaded file
    double file_bytes;                 // bytes of the file in progress (0 between files)
    void* user_data;                   // first argument of the callbacks below
    pelu_file_progress_callback file_progress_callback;
    pelu_overall_progress_callback overall_progress_callback;
    pelu_message_callback message_callback; // NULL = silent; text valid during the call
    pelu_update_filter_callback update_filter_callback;
    int entries_loaded;
    int entries_kept;
    int records_fetched;
    int files_skipped;
    int files_to_update;
    int files_updated;
    int download_failures; // download failed or bytes did not match the hash text
    int file_failures;     // could not be put in place, unsafe name, or no directory
    double bytes_total;
    double bytes_done;
    double progress_value;
    double bytes_committed;

    char digest_algorithm[32]; // OpenSSL digest name of the server's hash texts, "SHA256"
    int server_port;           // of every download: QM_UPDATE_SERVER_PORT
    int use_ssl;               // of every download: QM_UPDATE_USE_HTTPS
    int download_timeout_ms;   // each network wait of a download (5000 ms)
    char* lock_path;           // owned; the updater's lock file, never written by a download
    int current_size;          // listed size of the file being downloaded
    // Digest of the bytes the download wrote so far, while download_file()
    // runs and until update_files() has checked it.
    struct evp_md_ctx_st* download_digest;
    // That digest in lower-case hex once update_files() has checked it; ""
    // from the start of each download until then.
    char download_hex[129];
    long long download_length; // bytes the last download wrote
    int save_failed;           // a save of the manifest failed: the run ends
    int listed_entries;        // entries the manifest holds
    int disk_may_differ;       // the file on disk may list entries the manifest dropped
    // Verified downloads waiting for their step, as pelu_staged_file*: the
    // i-th is staging_path + "/" + i.
    vorn_pointer_vector staged;
    double staged_bytes;
    vorn_text_buffer staging_path; // temporary_path + ".staged"

    pelu_file_updater();
    // Frees the paths, the manifest's entries and the exclude list.
    ~pelu_file_updater();
    pelu_file_updater(const pelu_file_updater&) = delete;
    pelu_file_updater& operator=(const pelu_file_updater&) = delete;

    // Store a copy of the directory; 1 when it exists (made with mode 0700)
    // and can be written.
    int set_destination_path(const char* directory);
    int check_destination_path();
    // Store a copy of the path; 1 when its folders exist and the file could
    // be created or emptied.
    int set_temporary_file(const char* path);
    int check_temporary_file();
    // Store a copy of the lock file's path (NULL clears it).
    void set_lock_file(const char* path);
    // Load the local manifest (and keep its path for saving), then forget
    // entries whose file is missing or of another size. 1 when read.
    int load_manifest_file(const char* path);
    // 1 when the record's file must be fetched by the manifest's account.
    int file_differs(pelu_manifest_entry* record);
    // Nonzero when the record's file is to be fetched.
    int needs_update(pelu_manifest_entry* record);
    // Fetch, check and install every record of `list` (pelu_manifest_entry*
    // items, owned by the caller, alive during the call), in order. A NULL
    // list is an empty one: the settings are checked, nothing is fetched
    // and the result is PELU_UPDATE_OK. A body whose length or digest is
    // not the record's is a failed download (the old file stays).
    // PELU_UPDATE_SAVE_FAILED when a save of the manifest failed: nothing
    // more was installed, and the manifest file on disk is the last one
    // saved, true of the files it lists.
    pelu_update_result update_files(const char* host, const char* root_path, vorn_pointer_vector* list);
    // One download of root_path/name into the temporary file; 1 on success.
    int download_file(const char* host, const char* root_path, const char* name);
    // The downloader's progress callback during download_file().
    static void file_progress_relay(void* engine, int received, int expected);
    // The downloader's file-data callback during download_file(): each piece
    // written to the temporary file goes into download_digest.
    static int file_digest_relay(void* engine, const void* data, int len);
    void report_progress();
    void save_manifest_if_due();
    void save_manifest_at_end();
    // After a failed save: "Error - unable to save manifest file.  Bailing
    // out." (once) and save_failed set, so that update_files() installs
    // nothing more and returns PELU_UPDATE_SAVE_FAILED.
    void bail_out();
    void send_message(const char* text);
    void restart_save_clock();

    // The complete run: fetch root_path + "/" + list_name from host, leave
    // out the exclude list's names ("Skipping file"), and install what
    // needs_update() picks through update_files(). Checks the manifest,
    // temporary and destination settings first (results 3, 1, 2); a failed
    // list fetch gives 4. The records live only for the call.
    pelu_update_result update_from_remote(const char* host, const char* root_path, const char* list_name);
    // Replace the exclude list with the names of the file at `path`, one a
    // line ('#' comments and blank lines skipped, leading blanks dropped).
    // The number of names, or -1 (list left empty) when it cannot be opened.
    int read_exclude_file(const char* path);
    // read_exclude_file(); 1 when read (reported when verbose), else 0.
    int load_exclude_manifest_file(const char* path);
    // 1 when the exclude list holds the record's name exactly.
    int is_excluded(const pelu_manifest_entry* record);
    // The list fetch's progress, shown as the progress of a file.
    static void remote_list_progress_relay(void* engine, int received, int total);

    // 1 when a name from the server may be installed under the destination
    // at `path` (destination + "/" + name): a clean name whose components
    // (split at '/' and '\\', as the folder maker splits it) are neither
    // empty nor "." (so it is the only spelling of its file and never
    // absolute), and neither the path nor any folder on its way below the
    // destination is one of the engine's own files. Linear in the name's
    // length.
    int is_safe_name(const char* name, const char* path);
    // 1 when `path` is one of the engine's own files (by name, or the same
    // file on disk): the temporary file, the staging folder, the lock file,
    // the manifest or one of the files its saves write beside it.
    int is_private_path(const char* path);
    // 1 when the record can be fetched at all: its hash text is as long as
    // a digest of digest_algorithm written in lower-case hex and holds only
    // such digits, its size is 0 or more and fits 32 bits, its manifest line
    // can be read back whole (PELU_MANIFEST_LINE_SIZE - 1 characters at
    // most), and its path below the destination is shorter than PATH_MAX
    // with no part of its name longer than NAME_MAX. Otherwise "Record for
    // file '<name>' skipped, <why>." goes out and 0.
    int record_is_usable(const pelu_manifest_entry* record);

private:
    // 1 when making the folders of `name` below the destination would make
    // the file at `own_path` a folder.
    int makes_folder_of(const char* name, const char* own_path);
    // destination_path + "/" + name (the name alone without a destination;
    // NULL is written "(null)"), cut at the buffer's size.
    void install_path(const char* name, vorn_text_buffer* path);
    const char* name_length_fault(const pelu_manifest_entry* record);
    int start_download_digest();
    void drop_download_digest();
    int download_digest_matches(const char* hash);
    // When the last download's digest was checked and is not `hash`:
    // "Unable to update file '<name>' - its <digest> digest is <got>, the
    // list gives <hash>." goes out.
    void report_digest_mismatch(const char* name, const char* hash);
    // The records of `list` that can be fetched, each name once, into
    // `unique` (refusals counted and reported).
    void fetchable_records(vorn_pointer_vector* list, vorn_pointer_vector* unique);
    // The engine's own files, by number from 0: 1 with `path` set (empty
    // when that file is not set), 0 past the last.
    int own_file(int which, vorn_text_buffer* path) const;
    // Remove the staging folder and what is in it.
    void remove_staging_folder();
    void staged_path(int number, vorn_text_buffer* path);
    // Move the verified temporary file into the staging folder; 0 when it
    // could not be moved (it stays where it is).
    int stage(pelu_manifest_entry* record);
    int step_is_due() const;
    // Put the staged files in place and list them: the save rule. A
    // failure ends the run through bail_out().
    void put_in_place(const char* message);
    int save_without_staged();
    void restore_entry(pelu_staged_file* file);
    // Remove what is staged ("the manifest could not be saved" for each,
    // counted in file_failures).
    void drop_staged();
    // Forget the staged records (their files are left as they are).
    void forget_staged();
    void send_named(const char* head, const char* name, const char* tail);
};

#endif
