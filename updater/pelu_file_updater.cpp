#include "pelu_file_updater.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "vorn_file.h"
#include "vorn_hash_table.h"
#include "vorn_http_downloader.h"
#include "vorn_log.h"
#include "vorn_text_buffer.h"
#include "vorn_thread.h"

namespace {

// Beside the manifest: what its save writes first (renamed over it once
// whole), and the manifest of a step as it will be after the step (see
// put_in_place()), with that one's own save file.
const char manifest_save_suffix[] = ".tmp";
const char manifest_relist_suffix[] = ".new";
const char manifest_relist_save_suffix[] = ".new.tmp";
// Beside the temporary file: the folder of verified downloads waiting for
// their step.
const char staging_suffix[] = ".staged";

// Lexical form of a path for comparisons: runs of '/' made one, "."
// components dropped, no trailing '/'. ".." is kept as it is.
void normalise_path(const char* path, vorn_text_buffer* out)
{
    out->clear();
    if (!path)
        return;
    if (path[0] == '/')
        out->append_char('/');
    const char* p = path;
    while (*p) {
        while (*p == '/')
            p++;
        const char* start = p;
        while (*p && *p != '/')
            p++;
        size_t len = (size_t)(p - start);
        if (len == 0 || (len == 1 && start[0] == '.'))
            continue;
        if (out->length > 0 && out->text[out->length - 1] != '/')
            out->append_char('/');
        for (size_t i = 0; i < len; i++)
            out->append_char((unsigned char)start[i]);
    }
}

// 1 when the path whose lexical form is `normal` (and whose stat() gave
// `st` when `have_stat`) names the same file as `other`: the same lexical
// path, or the same existing file reached by another path.
int same_file(const vorn_text_buffer& normal, int have_stat, const struct stat& st, const char* other)
{
    if (!other)
        return 0;
    vorn_text_buffer n;
    normalise_path(other, &n);
    if (strcmp(normal.text, n.text) == 0)
        return 1;
    struct stat so;
    return have_stat && stat(other, &so) == 0 && st.st_dev == so.st_dev && st.st_ino == so.st_ino;
}

// Index functions of the records of one update list, found by name.
int record_name_hash(const void* item)
{
    return (int)vorn_hash_string(((const pelu_manifest_entry*)item)->name);
}

int name_key_hash(const void* key)
{
    return (int)vorn_hash_string((const char*)key);
}

int record_has_name(const void* item, const void* key)
{
    return strcmp(((const pelu_manifest_entry*)item)->name, (const char*)key) == 0;
}

void replace_string(char** slot, const char* value)
{
    safe_free(slot);
    *slot = safe_strdup(value);
}

} // namespace

// A staged file and what the manifest listed under its name before its step.
struct pelu_staged_file {
    pelu_manifest_entry* record; // the caller's record; alive during update_files()
    int was_listed;
    int32_t old_size;
    char* old_hash; // owned
};

pelu_file_updater::pelu_file_updater()
    : exclude_list(NULL)
    , manifest_path(NULL)
    , temporary_path(NULL)
    , destination_path(NULL)
    , manifest_dirty(0)
    , last_save(0)
    , verbose(0)
    , file_delay_ms(0)
    , file_bytes(0)
    , user_data(NULL)
    , file_progress_callback(NULL)
    , overall_progress_callback(NULL)
    , message_callback(NULL)
    , update_filter_callback(NULL)
    , entries_loaded(0)
    , entries_kept(0)
    , records_fetched(0)
    , files_skipped(0)
    , files_to_update(0)
    , files_updated(0)
    , download_failures(0)
    , file_failures(0)
    , bytes_total(0)
    , bytes_done(0)
    , progress_value(0)
    , bytes_committed(0)
    , server_port(QM_UPDATE_SERVER_PORT)
    , use_ssl(QM_UPDATE_USE_HTTPS)
    , download_timeout_ms(VORN_HTTP_DOWNLOADER_TIMEOUT_MS)
    , lock_path(NULL)
    , current_size(-1)
    , download_digest(NULL)
    , download_length(0)
    , save_failed(0)
    , listed_entries(0)
    , disk_may_differ(0)
    , staged_bytes(0)
{
    snprintf(digest_algorithm, sizeof digest_algorithm, "%s", "SHA256");
    download_hex[0] = 0;
    staging_path.clear();
    staged.init();
}

pelu_file_updater::~pelu_file_updater()
{
    safe_free(&manifest_path);
    safe_free(&temporary_path);
    safe_free(&destination_path);
    safe_free(&lock_path);
    drop_download_digest();
    forget_staged();
    while (exclude_list) {
        pelu_manifest_entry* e = exclude_list;
        exclude_list = e->next;
        e->release();
        delete e;
    }
}

void pelu_file_updater::send_message(const char* text)
{
    if (message_callback)
        message_callback(user_data, text);
}

void pelu_file_updater::send_named(const char* head, const char* name, const char* tail)
{
    if (!message_callback)
        return;
    vorn_text_buffer t;
    t.clear();
    t.append(head);
    t.append(name);
    t.append(tail);
    send_message(t.text);
}

int pelu_file_updater::set_destination_path(const char* directory)
{
    replace_string(&destination_path, directory);
    return check_destination_path();
}

int pelu_file_updater::check_destination_path()
{
    if (!destination_path)
        return 0;
    return vorn_create_and_check_writeable_directory(destination_path, 0700, NULL);
}

int pelu_file_updater::set_temporary_file(const char* path)
{
    replace_string(&temporary_path, path);
    return check_temporary_file();
}

int pelu_file_updater::check_temporary_file()
{
    staging_path.clear();
    if (!temporary_path)
        return 0;
    staging_path.append(temporary_path);
    staging_path.append(staging_suffix);
    if (staging_path.overflowed())
        return 0;
    remove_staging_folder();
    if (!vorn_recursive_mkdir(temporary_path, 0700, NULL))
        return 0;
    // A new file in place of whatever stands there: a link planted at the
    // temporary name is removed, never written through.
    int fd = vorn_create_fresh_file(temporary_path);
    if (fd < 0)
        return 0;
    return close(fd) == 0;
}

void pelu_file_updater::remove_staging_folder()
{
    // What a stopped run left staged was never put in place: it goes. A
    // link or file planted at the name goes too, a link is never followed.
    struct stat st;
    if (staging_path.length == 0 || lstat(staging_path.text, &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(staging_path.text);
        return;
    }
    DIR* folder = opendir(staging_path.text);
    if (folder) {
        for (struct dirent* e = readdir(folder); e; e = readdir(folder))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlinkat(dirfd(folder), e->d_name, 0);
        closedir(folder);
    }
    rmdir(staging_path.text);
}

void pelu_file_updater::set_lock_file(const char* path)
{
    replace_string(&lock_path, path);
}

int pelu_file_updater::load_manifest_file(const char* path)
{
    replace_string(&manifest_path, path);
    // A step's manifest left by a run that was stopped is never used: what
    // it lists may not be in place.
    vorn_text_buffer own;
    for (int i = 5; i <= 6 && own_file(i, &own); i++)
        if (own.length > 0 && !own.overflowed())
            unlink(own.text);
    int count = manifest.load(path);
    if (count < 0) {
        // What was read before a bad line is still checked against the
        // disk, so that no entry vouches for a file that is not there.
        entries_loaded = 0;
        entries_kept = manifest.prune(destination_path);
        listed_entries = entries_kept;
        disk_may_differ = 1;
        return 0;
    }
    char number[256];
    if (verbose) {
        snprintf(number, sizeof number, "Loaded %d entries from current manifest file '", count);
        send_named(number, path, "'.");
    }
    if (count > PELU_MANY_ENTRIES) {
        snprintf(number, sizeof number, "Checking %d files for updates...", count);
        send_message(number);
    }
    entries_loaded = count;
    int kept = manifest.prune(destination_path);
    if (verbose && kept < count) {
        snprintf(number, sizeof number, "Some files were deleted.  Only %d entries remain.", kept);
        send_message(number);
    }
    entries_kept = kept;
    listed_entries = kept;
    // Entries dropped here are still in the file until the next save.
    disk_may_differ = kept < count;
    return 1;
}

int pelu_file_updater::file_differs(pelu_manifest_entry* record)
{
    pelu_manifest_entry* known = manifest.find(record);
    if (known && known->size == record->size && known->hash && record->hash
        && strcmp(known->hash, record->hash) == 0)
        return 0;
    if (!verbose)
        return 1;
    char number[256];
    if (known) {
        snprintf(number, sizeof number, "Expected %8d, ", record->size);
        send_named(number, record->hash, "");
        vorn_text_buffer t;
        t.clear();
        snprintf(number, sizeof number, "Previous %8d, ", known->size);
        t.append(number);
        t.append(known->hash);
        t.append(" - file '");
        t.append(record->name);
        t.append("'");
        send_message(t.text);
    } else {
        send_named("File '", record->name, "' missing, should update.");
    }
    return 1;
}

int pelu_file_updater::needs_update(pelu_manifest_entry* record)
{
    if (!file_differs(record))
        return 0;
    if (update_filter_callback)
        return update_filter_callback(record->name, record);
    return 1;
}

int pelu_name_is_clean(const char* name)
{
    if (!name || !name[0])
        return 0;
    const char* component = name;
    for (const char* p = name;; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == 0 || c == '/' || c == '\\') {
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return 0;
            if (c == 0)
                return 1;
            if (p[1] == 0)
                return 0; // a trailing separator names a folder
            component = p + 1;
            continue;
        }
        if (c < 0x20 || c == 0x7f)
            return 0;
    }
}

int pelu_file_updater::own_file(int which, vorn_text_buffer* path) const
{
    path->clear();
    switch (which) {
    case 0:
        path->append(temporary_path ? temporary_path : "");
        return 1;
    case 1:
        path->append(staging_path.text);
        return 1;
    case 2:
        path->append(lock_path ? lock_path : "");
        return 1;
    case 3:
    case 4:
    case 5:
    case 6:
        if (manifest_path) {
            static const char* const suffixes[]
                = {"", manifest_save_suffix, manifest_relist_suffix, manifest_relist_save_suffix};
            path->append(manifest_path);
            path->append(suffixes[which - 3]);
        }
        return 1;
    default:
        return 0;
    }
}

int pelu_file_updater::is_private_path(const char* path)
{
    if (!path)
        return 0;
    // The path is read once, whatever its length, and compared with each.
    vorn_text_buffer normal;
    normalise_path(path, &normal);
    struct stat st;
    int have_stat = stat(path, &st) == 0;
    vorn_text_buffer own;
    for (int i = 0; own_file(i, &own); i++)
        if (own.length > 0 && !own.overflowed() && same_file(normal, have_stat, st, own.text))
            return 1;
    return 0;
}

namespace {

// 1 when every component of `name`, split at '/' and '\\' as the folder
// maker splits it, is a name of its own: none empty (no leading, doubled or
// trailing separator) and none ".". Such a name is the only spelling of its
// file below a folder.
int name_has_plain_components(const char* name)
{
    const char* component = name;
    for (const char* p = name;; p++) {
        if (*p != 0 && *p != '/' && *p != '\\')
            continue;
        size_t length = (size_t)(p - component);
        if (length == 0 || (length == 1 && component[0] == '.'))
            return 0;
        if (*p == 0)
            return 1;
        component = p + 1;
    }
}

// 1 when `path` lies below the folder `folder` (both normalised); the rest
// of it, '/' separated, goes to `rest`. An empty folder is the current one.
int lies_below(const char* folder, const char* path, const char** rest)
{
    size_t length = strlen(folder);
    if (length == 0) {
        *rest = path;
        return path[0] != '/' && path[0] != 0;
    }
    if (strncmp(path, folder, length) != 0)
        return 0;
    const char* after = path + length;
    if (folder[length - 1] != '/') {
        if (*after != '/')
            return 0;
        after++;
    }
    *rest = after;
    return *after != 0;
}

// 1 when making the folders of `name` (split at '/' and '\\') would make
// the file at `rest` below the same folder ('/' separated components) a
// folder: the components of `rest` are the first ones of `name`, and the
// name goes on below them.
int name_passes_through(const char* name, const char* rest)
{
    size_t i = 0;
    for (; rest[i]; i++) {
        char n = name[i];
        if (rest[i] == '/') {
            if (n != '/' && n != '\\')
                return 0;
        } else if (rest[i] == '\\' || n != rest[i]) {
            // A '\\' in the file's own name is a separator to the folder maker.
            return 0;
        }
    }
    return name[i] == '/' || name[i] == '\\';
}

// The folder that holds `path` and its last component, for realpath().
void split_folder(const char* path, vorn_text_buffer* folder, const char** base)
{
    folder->clear();
    const char* slash = strrchr(path, '/');
    if (!slash) {
        folder->append(".");
        *base = path;
        return;
    }
    for (const char* p = path; p < slash; p++)
        folder->append_char((unsigned char)*p);
    if (slash == path)
        folder->append("/");
    *base = slash + 1;
}

} // namespace

int pelu_file_updater::makes_folder_of(const char* name, const char* own_path)
{
    if (!own_path || !own_path[0])
        return 0;
    vorn_text_buffer folder, own;
    normalise_path(destination_path ? destination_path : "", &folder);
    normalise_path(own_path, &own);
    const char* rest = NULL;
    if (lies_below(folder.text, own.text, &rest))
        return name_passes_through(name, rest);
    // Another spelling of the same place (a link on the way, a relative
    // destination): compare where both really are. The file itself need not
    // exist, its folder does when it is to be reached at all.
    vorn_text_buffer own_folder;
    const char* base = NULL;
    split_folder(own.text, &own_folder, &base);
    char real_destination[PATH_MAX], real_own[PATH_MAX];
    const char* destination = destination_path && destination_path[0] ? destination_path : ".";
    if (!realpath(destination, real_destination) || !realpath(own_folder.text, real_own))
        return 0;
    vorn_text_buffer real_path;
    real_path.clear();
    real_path.append(real_own);
    if (strcmp(real_own, "/") != 0)
        real_path.append("/");
    real_path.append(base);
    return !real_path.overflowed() && lies_below(real_destination, real_path.text, &rest)
        && name_passes_through(name, rest);
}

int pelu_file_updater::is_safe_name(const char* name, const char* path)
{
    // One spelling per file, and never a path of its own: a name with an
    // empty or "." component ("./a", "a//b", "/a") names a file that has
    // another, plain name, and the duplicate check and the manifest would
    // count it twice.
    if (!pelu_name_is_clean(name) || !path || !name_has_plain_components(name))
        return 0;
    if (is_private_path(path))
        return 0;
    // Every folder the name makes on its way counts too: one of the engine's
    // own files made a folder would stop every later save or lock. Each of
    // those files can be met at one place of the name only, so this is one
    // pass over the name for each of them.
    vorn_text_buffer own;
    for (int i = 0; own_file(i, &own); i++)
        if (!own.overflowed() && makes_folder_of(name, own.text))
            return 0;
    return 1;
}

// Why the record's name cannot be kept whole: its manifest line would be cut
// by the next load (and then name another file), or the system would refuse
// its path or a part of it only after the folders before it were made. NULL
// when it fits.
const char* pelu_file_updater::name_length_fault(const pelu_manifest_entry* record)
{
    static_assert(PELU_MANIFEST_LINE_SIZE == 1024, "the message below names the longest line");
    if (pelu_manifest_line_length(record) >= PELU_MANIFEST_LINE_SIZE)
        return "' skipped, its line in the manifest would be longer than 1023 characters.";
    vorn_text_buffer path;
    install_path(record->name, &path);
    if (path.overflowed() || path.length >= PATH_MAX)
        return "' skipped, its path is longer than the system allows.";
    // The system splits at '/' alone: a part with '\\' in it is one name to it.
    const char* part = record->name;
    for (const char* p = record->name;; p++) {
        if (*p != 0 && *p != '/')
            continue;
        if (p - part > NAME_MAX)
            return "' skipped, its name has a part longer than the system allows.";
        if (*p == 0)
            return NULL;
        part = p + 1;
    }
}

int pelu_file_updater::record_is_usable(const pelu_manifest_entry* record)
{
    if (!record || !record->name)
        return 0;
    const char* fault = NULL;
    const EVP_MD* md = EVP_get_digestbyname(digest_algorithm);
    size_t want = md ? 2 * (size_t)EVP_MD_get_size(md) : 0;
    const char* hash = record->hash ? record->hash : "";
    size_t length = strlen(hash);
    int hex = length > 0;
    for (size_t i = 0; hex && i < length; i++)
        hex = (hash[i] >= '0' && hash[i] <= '9') || (hash[i] >= 'a' && hash[i] <= 'f');
    if (!md)
        fault = "' skipped, the configured digest is unknown.";
    else if (length != want || !hex)
        fault = "' skipped, its hash text cannot be a digest of the configured kind.";
    else if (record->size < 0 || record->size == INT32_MAX)
        // The line parser saturates a size that does not fit 32 bits.
        fault = "' skipped, its size is negative or too large.";
    else
        fault = name_length_fault(record);
    if (!fault)
        return 1;
    send_named("Record for file '", record->name, fault);
    return 0;
}

namespace {

// The digest as lower-case hexadecimal into `hex` (2 * len + 1 bytes).
void digest_to_hex(const unsigned char* digest, unsigned int len, char* hex)
{
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; i++) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[2 * len] = 0;
}

} // namespace

// A fresh digest of digest_algorithm for the next download; 0 when the
// algorithm cannot be had (the download then cannot be checked).
int pelu_file_updater::start_download_digest()
{
    drop_download_digest();
    download_hex[0] = 0;
    EVP_MD* md = EVP_MD_fetch(NULL, digest_algorithm, NULL);
    EVP_MD_CTX* ctx = md ? EVP_MD_CTX_new() : NULL;
    int ok = ctx && EVP_DigestInit_ex(ctx, md, NULL) == 1;
    EVP_MD_free(md);
    if (!ok) {
        EVP_MD_CTX_free(ctx);
        return 0;
    }
    download_digest = ctx;
    return 1;
}

void pelu_file_updater::drop_download_digest()
{
    EVP_MD_CTX_free(download_digest);
    download_digest = NULL;
}

int pelu_file_updater::file_digest_relay(void* engine, const void* data, int len)
{
    pelu_file_updater* self = static_cast<pelu_file_updater*>(engine);
    self->download_length += len;
    return self->download_digest && EVP_DigestUpdate(self->download_digest, data, (size_t)len) == 1;
}

// 1 when the digest of what the last download wrote equals `hash`; the
// digest is used up either way.
int pelu_file_updater::download_digest_matches(const char* hash)
{
    if (!download_digest || !hash)
        return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static_assert(sizeof download_hex >= 2 * EVP_MAX_MD_SIZE + 1, "room for any digest in hex");
    int ok = EVP_DigestFinal_ex(download_digest, digest, &len) == 1;
    drop_download_digest();
    if (!ok)
        return 0;
    digest_to_hex(digest, len, download_hex);
    return strcmp(download_hex, hash) == 0;
}

void pelu_file_updater::report_digest_mismatch(const char* name, const char* hash)
{
    if (!download_hex[0] || !hash || strcmp(download_hex, hash) == 0)
        return;
    vorn_text_buffer tail;
    tail.clear();
    tail.append("' - its ");
    tail.append(digest_algorithm);
    tail.append(" digest is ");
    tail.append(download_hex);
    tail.append(", the list gives ");
    tail.append(hash);
    tail.append(".");
    send_named("Unable to update file '", name, tail.text);
}

// Records that can never be installed are refused first; of the rest, a
// name listed more than once is fetched once, by its first record.
void pelu_file_updater::fetchable_records(vorn_pointer_vector* list, vorn_pointer_vector* unique)
{
    int repeats = 0;
    vorn_void_pointer_hash_table seen(record_name_hash, name_key_hash, record_has_name);
    int listed = list ? list->count : 0;
    for (int i = 0; i < listed; i++) {
        pelu_manifest_entry* record = (pelu_manifest_entry*)list->data[i];
        vorn_text_buffer path;
        install_path(record->name, &path);
        if (path.overflowed() || !is_safe_name(record->name, path.text)) {
            send_named("Unable to update file '", record->name, "' - unsafe file name.");
            file_failures++;
            continue;
        }
        if (!record_is_usable(record)) {
            file_failures++;
            continue;
        }
        if (seen.find(record->name)) {
            repeats++;
            continue;
        }
        seen.add(record);
        unique->push_back(record);
    }
    if (repeats > 0) {
        char number[256];
        snprintf(number, sizeof number,
            "%d records named a file listed before them; each file is fetched once.", repeats);
        send_message(number);
    }
}

pelu_update_result pelu_file_updater::update_files(
    const char* host, const char* root_path, vorn_pointer_vector* list)
{
    if (!temporary_path) {
        send_message("No temporary download filename set.");
        return PELU_UPDATE_NO_TEMP_FILE;
    }
    if (!check_temporary_file()) {
        send_message("Temporary file unwriteable.");
        return PELU_UPDATE_UNWRITEABLE;
    }
    if (!destination_path) {
        send_message("No destination path set to store downloaded files.");
        return PELU_UPDATE_NO_DESTINATION;
    }
    if (!vorn_create_and_check_writeable_directory(destination_path, 0700, NULL)) {
        send_message("Download base path appears to be unwriteable.");
        return PELU_UPDATE_UNWRITEABLE;
    }
    vorn_pointer_vector unique;
    unique.init();
    fetchable_records(list, &unique);
    int count = unique.count;
    for (int i = 0; i < count; i++)
        bytes_total += ((pelu_manifest_entry*)unique.data[i])->size;
    files_to_update = count;
    last_save = time(NULL);
    manifest_dirty = 0;
    save_failed = 0;

    // One file's way: fetched into the temporary file (the old version stays
    // in place and listed), checked, moved into the staging folder (still
    // the old version in place and listed), then put in place and listed by
    // put_in_place(), together with the other staged files.
    for (int i = 0; i < count && !save_failed; i++) {
        pelu_manifest_entry* record = (pelu_manifest_entry*)unique.data[i];
        const char* name = record->name;
        vorn_text_buffer path;
        install_path(name, &path);
        if (verbose)
            send_named("Updating file '", name, "'.");
        if (!vorn_recursive_mkdir(path.text, 0700, NULL)) {
            send_named("Unable to update file '", name, "' - cannot create directory.");
            file_failures++;
            continue;
        }
        current_size = record->size;
        int ok = download_file(host, root_path, name);
        // Whatever the download reported, its bytes are now counted in bytes_done.
        file_bytes = 0;
        current_size = -1;
        bytes_done += record->size;
        if (verbose) {
            char number[256];
            snprintf(number, sizeof number, "Received %10.0f / %10.0f bytes.", bytes_done, bytes_total);
            send_message(number);
        }
        // A body shorter than listed passes the downloader's cap; installed,
        // its size would disagree with the manifest at every boot.
        if (ok && download_length != (long long)record->size) {
            char sizes[256];
            snprintf(sizes, sizeof sizes, "' - the server sent %lld bytes, the list gives %d.",
                download_length, (int)record->size);
            send_named("Unable to update file '", name, sizes);
            ok = 0;
        }
        // The bytes were digested as they were written (and the file was
        // synced before it was closed): nothing is read back.
        if (ok)
            ok = download_digest_matches(record->hash);
        report_digest_mismatch(name, record->hash);
        drop_download_digest();
        if (!ok) {
            unlink(temporary_path);
            send_named("Unable to update file '", name, "' - download failed.");
            download_failures++;
            continue;
        }
        if (save_failed) {
            // A step failed during the download: nothing more is put in place.
            unlink(temporary_path);
            send_named("Unable to update file '", name, "' - the manifest could not be saved.");
            file_failures++;
        } else if (!stage(record)) {
            unlink(temporary_path);
            send_named("Unable to update file '", name, "' - cannot write new version.");
            file_failures++;
        } else {
            if (step_is_due())
                put_in_place("Saving file manifest.");
            report_progress();
        }
        if (file_delay_ms > 0 && !save_failed)
            vorn_sleep_ms(file_delay_ms);
    }
    unique.dispose();
    save_manifest_at_end();
    drop_staged();
    rmdir(staging_path.text);
    return save_failed ? PELU_UPDATE_SAVE_FAILED : PELU_UPDATE_OK;
}

void pelu_file_updater::install_path(const char* name, vorn_text_buffer* path)
{
    path->clear();
    if (destination_path && destination_path[0]) {
        path->append(destination_path);
        path->append("/");
    }
    path->append(name);
}

int pelu_file_updater::download_file(const char* host, const char* root_path, const char* name)
{
    vorn_http_downloader downloader;
    downloader.download_progress_callback = file_progress_relay;
    downloader.user_data = this;
    downloader.timeout_ms = download_timeout_ms;
    // No more bytes than the list announced: a server cannot fill the disk.
    if (current_size >= 0)
        downloader.max_length = current_size;
    downloader.set_connection(host, server_port, use_ssl);
    vorn_text_buffer url;
    url.clear();
    // root + "/" + name, without doubling a slash the name brings; an empty
    // root gives "/" + name. A NULL root is written "(null)".
    if (!root_path || root_path[0])
        url.append(root_path);
    if (!name || name[0] != '/')
        url.append("/");
    url.append(name);
    if (verbose)
        send_named("Starting download of file '", url.text, "'.");
    // The digest is taken while the bytes arrive, and what is about to be
    // installed is on the disk before the file is closed.
    downloader.file_data_callback = file_digest_relay;
    downloader.sync_output = 1;
    download_length = 0;
    if (!start_download_digest())
        return 0;
    int ok = downloader.download(host, url.text, temporary_path);
    if (!ok)
        drop_download_digest();
    return ok;
}

void pelu_file_updater::file_progress_relay(void* engine, int received, int expected)
{
    pelu_file_updater* self = static_cast<pelu_file_updater*>(engine);
    if (self->file_progress_callback)
        self->file_progress_callback(self->user_data, received, expected);
    if (received != expected) {
        double bytes = received;
        if (self->current_size >= 0 && bytes > self->current_size)
            bytes = self->current_size;
        self->file_bytes = bytes;
        self->report_progress();
    } else {
        self->file_bytes = 0;
    }
}

void pelu_file_updater::report_progress()
{
    save_manifest_if_due();
    progress_value = bytes_done + file_bytes;
    if (progress_value > bytes_total)
        progress_value = bytes_total;
    if (overall_progress_callback)
        overall_progress_callback(user_data, progress_value, bytes_total);
}

void pelu_file_updater::staged_path(int number, vorn_text_buffer* path)
{
    char tail[32];
    snprintf(tail, sizeof tail, "/%d", number);
    path->clear();
    path->append(staging_path.text);
    path->append(tail);
}

int pelu_file_updater::stage(pelu_manifest_entry* record)
{
    struct stat st;
    if (lstat(staging_path.text, &st) != 0) {
        if (mkdir(staging_path.text, 0700) != 0)
            return 0;
    } else if (!S_ISDIR(st.st_mode)) {
        return 0;
    }
    pelu_staged_file* file = new pelu_staged_file;
    file->record = record;
    file->was_listed = 0;
    file->old_size = 0;
    file->old_hash = NULL;
    vorn_text_buffer to;
    staged_path(staged.count, &to);
    if (to.overflowed() || !staged.push_back(file)) {
        delete file;
        return 0;
    }
    if (rename(temporary_path, to.text) != 0) {
        staged.count--;
        delete file;
        return 0;
    }
    staged_bytes += record->size;
    manifest_dirty = 1;
    return 1;
}

int pelu_file_updater::step_is_due() const
{
    int share = listed_entries > PELU_SAVE_SHARE ? listed_entries / PELU_SAVE_SHARE : 1;
    return staged.count >= share || staged_bytes >= PELU_STAGE_BYTES
        || time(NULL) > last_save + PELU_SAVE_INTERVAL_SECONDS;
}

void pelu_file_updater::drop_staged()
{
    for (int i = 0; i < staged.count; i++) {
        vorn_text_buffer from;
        staged_path(i, &from);
        unlink(from.text);
        send_named("Unable to update file '", ((pelu_staged_file*)staged.data[i])->record->name,
            "' - the manifest could not be saved.");
        file_failures++;
    }
    forget_staged();
}

void pelu_file_updater::forget_staged()
{
    for (int i = 0; i < staged.count; i++) {
        pelu_staged_file* file = (pelu_staged_file*)staged.data[i];
        safe_free(&file->old_hash);
        delete file;
    }
    staged.dispose();
    staged_bytes = 0;
}

void pelu_file_updater::restore_entry(pelu_staged_file* file)
{
    if (!file->was_listed) {
        if (manifest.forget(file->record))
            listed_entries--;
        return;
    }
    pelu_manifest_entry old;
    old.clear();
    old.name = file->record->name;
    old.hash = file->old_hash;
    old.size = file->old_size;
    manifest.update_entry(&old);
}

// The manifest without the entries of the staged names, written over the
// manifest file; the list is whole again afterwards.
int pelu_file_updater::save_without_staged()
{
    vorn_void_pointer_hash_table step(record_name_hash, name_key_hash, record_has_name);
    for (int i = 0; i < staged.count; i++)
        if (!step.add(((pelu_staged_file*)staged.data[i])->record))
            return 0;
    vorn_pointer_vector all;
    all.init();
    int ok = 1;
    for (pelu_manifest_entry* e = manifest.entries; e && ok; e = e->next)
        ok = all.push_back(e);
    if (ok) {
        pelu_manifest_entry* kept = NULL;
        pelu_manifest_entry** tail = &kept;
        for (int i = 0; i < all.count; i++) {
            pelu_manifest_entry* e = (pelu_manifest_entry*)all.data[i];
            if (e->name && step.find(e->name))
                continue;
            *tail = e;
            tail = &e->next;
        }
        *tail = NULL;
        manifest.entries = kept;
        ok = manifest.save_file(manifest_path);
        for (int i = 0; i < all.count; i++)
            ((pelu_manifest_entry*)all.data[i])->next
                = i + 1 < all.count ? (pelu_manifest_entry*)all.data[i + 1] : NULL;
        manifest.entries = all.count > 0 ? (pelu_manifest_entry*)all.data[0] : NULL;
    }
    all.dispose();
    return ok;
}

// The save rule: the staged files are put in place and listed in one short
// step without a network wait. What the disk holds between its parts:
//   before: the manifest file lists every file as it is, old versions in
//     place; the new versions wait in the staging folder.
//   1. The manifest as it will be (the new versions listed) is written
//     whole to manifest + ".new". Nothing else has changed; when this
//     fails (a full disk) the staged files are dropped and the run ends.
//   2. The manifest without the staged names replaces the manifest file,
//     unless none of them is listed there. From here on, and only until 4,
//     the staged names (and only those) may be missing from the list. When
//     this fails, ".new" goes and the manifest file is the one before 1.
//   3. Each staged file is renamed over its old version: no new space is
//     needed, and each name is unlisted while it changes.
//   4. ".new" is renamed over the manifest file: everything is listed again.
// When a rename of 3 fails, that file keeps its old version, ".new" is
// wrong for it and goes, and the manifest is saved as it now stands; when
// that save or the rename of 4 fails, the file of 2 stays (true, with only
// the step's names missing) and the run ends. Either way every name the
// manifest file lists names a file with its listed size and digest.
void pelu_file_updater::put_in_place(const char* message)
{
    if (staged.count == 0 || save_failed)
        return;
    if (verbose)
        send_message(message);
    vorn_text_buffer relisted;
    relisted.clear();
    relisted.append(manifest_path);
    relisted.append(manifest_relist_suffix);
    int listed_before = disk_may_differ;
    for (int i = 0; i < staged.count; i++) {
        pelu_staged_file* file = (pelu_staged_file*)staged.data[i];
        pelu_manifest_entry* known = manifest.find(file->record);
        file->was_listed = known != NULL;
        if (known) {
            file->old_size = known->size;
            file->old_hash = safe_strdup(known->hash);
            listed_before = 1;
        } else {
            listed_entries++;
        }
        manifest.update_entry(file->record);
    }
    last_save = time(NULL);
    manifest_dirty = 0;
    int written = manifest_path && !relisted.overflowed() && manifest.save_file(relisted.text);
    if (!written || (listed_before && !save_without_staged())) {
        if (written)
            unlink(relisted.text);
        for (int i = staged.count - 1; i >= 0; i--)
            restore_entry((pelu_staged_file*)staged.data[i]);
        bail_out();
        drop_staged();
        return;
    }
    int all_placed = 1;
    for (int i = 0; i < staged.count; i++) {
        pelu_staged_file* file = (pelu_staged_file*)staged.data[i];
        vorn_text_buffer from, to;
        staged_path(i, &from);
        install_path(file->record->name, &to);
        if (rename(from.text, to.text) != 0) {
            // The old version is untouched: rename replaces it in one step or not at all.
            unlink(from.text);
            send_named("Unable to update file '", file->record->name, "' - cannot write new version.");
            file_failures++;
            restore_entry(file);
            all_placed = 0;
            continue;
        }
        files_updated++;
        bytes_committed += file->record->size;
    }
    int saved = all_placed && pelu_manifest_move(relisted.text, manifest_path);
    if (!saved) {
        unlink(relisted.text);
        saved = manifest.save_file(manifest_path);
    }
    forget_staged();
    disk_may_differ = !saved;
    if (!saved)
        bail_out();
}

void pelu_file_updater::save_manifest_if_due()
{
    time_t now = time(NULL);
    if (!manifest_dirty) {
        last_save = now;
        return;
    }
    if (now > last_save + PELU_SAVE_INTERVAL_SECONDS)
        put_in_place("Saving file manifest.");
}

void pelu_file_updater::save_manifest_at_end()
{
    if (manifest_dirty)
        put_in_place("Saving file manifest due to completion.");
}

void pelu_file_updater::bail_out()
{
    if (!save_failed)
        send_message("Error - unable to save manifest file.  Bailing out.");
    save_failed = 1;
}

void pelu_file_updater::restart_save_clock()
{
    manifest_dirty = 0;
    last_save = time(NULL);
}
