#include "pelu_file_manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vorn_file.h"
#include "vorn_line_reader.h"
#include "vorn_log.h"
#include "vorn_text_buffer.h"
#include "vorn_words.h"

// ---- entries -------------------------------------------------------------

void pelu_manifest_entry::clear()
{
    name = NULL;
    hash = NULL;
    size = 0;
    next = NULL;
}

void pelu_manifest_entry::release()
{
    safe_free(&name);
    safe_free(&hash);
}

void pelu_manifest_entry::set_hash(const char* text)
{
    // Copied before the old text goes: `text` may be this entry's own hash.
    char* copy = safe_strdup(text);
    safe_free(&hash);
    hash = copy;
}

namespace {

// Returns NULL instead of throwing when memory runs out, so callers must test the result. Clearing
// matters because plain new leaves the fields unset, and delete_entry() later frees whatever name
// and hash hold.
pelu_manifest_entry* new_entry()
{
    pelu_manifest_entry* e = new (std::nothrow) pelu_manifest_entry;
    if (e)
        e->clear();
    return e;
}

void delete_entry(pelu_manifest_entry* e)
{
    e->release();
    delete e;
}

inline int is_blank(int c)
{
    return c == ' ' || c == '\t';
}

// Upper-case digits are refused: "0123456789" and "abcdef0123" pass, "ABCDEF0123" does not.
inline int is_hex_digit(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The hash field ends at a blank, TAB, LF or the end of the line.
inline int ends_hash(int c)
{
    return c == 0 || c == ' ' || c == '\t' || c == '\n';
}

void syntax_error(const char* source_name, const char* fault, const char* line)
{
    vorn_log_three("Syntax error in ", source_name, fault, VORN_LOG_GIVE_UP, VORN_LOG_SRC_UPDATER);
    vorn_log(line, VORN_LOG_GIVE_UP, VORN_LOG_SRC_UPDATER);
}

// Index functions: entries are found by exact name.
const char* name_of(const void* item)
{
    // A NULL name counts as the empty string, so the index callbacks can hash and compare an entry
    // that has no name.
    const char* n = ((const pelu_manifest_entry*)item)->name;
    return n ? n : "";
}

// Must give the same value as name_hash() for the same text; otherwise a lookup by name would
// search under a different hash than the one the entry was stored with.
int entry_hash(const void* item)
{
    return (int)vorn_hash_string(name_of(item));
}

int name_hash(const void* key)
{
    return (int)vorn_hash_string((const char*)key);
}

int entry_has_name(const void* item, const void* key)
{
    return strcmp(name_of(item), (const char*)key) == 0;
}

// 1 when the line that save_file() writes for `e` loads back as the same
// entry: a hash of 10 leading hex digits with no separator or line end in
// it, a name with something besides blanks and no line end, and the whole
// line within what load() reads.
int readable_when_saved(const pelu_manifest_entry* e)
{
    if (!e->hash || !e->name)
        return 0;
    for (int i = 0; i < PELU_MANIFEST_HASH_DIGITS; i++)
        if (!is_hex_digit((unsigned char)e->hash[i]))
            return 0;
    if (strpbrk(e->hash, " \t\r\n") || strpbrk(e->name, "\r\n"))
        return 0;
    size_t name_start = strspn(e->name, " \t");
    if (!e->name[name_start])
        return 0;
    return pelu_manifest_line_length(e) < PELU_MANIFEST_LINE_SIZE;
}

} // namespace

size_t pelu_manifest_line_length(const pelu_manifest_entry* entry)
{
    if (!entry)
        return 0;
    char size_text[24];
    int size_width = snprintf(size_text, sizeof size_text, "%10d", (int)entry->size);
    return (entry->hash ? strlen(entry->hash) : 0) + 1 + (size_t)size_width + 1
        + (entry->name ? strlen(entry->name) : 0);
}

// Walks the line once, from hash to size to name, and allocates only after all three fields have
// passed. For "0123456789ab         42 docs/a b.txt" the hash is "0123456789ab", the size 42 and
// the name "docs/a b.txt".
int pelu_parse_manifest_line(const char* source_name, const char* line, pelu_manifest_entry** out)
{
    if (out)
        *out = NULL;
    if (!line || !out)
        return 0;
    const char* p = line;
    while (is_blank((unsigned char)*p))
        p++;
    if (*p == 0 || *p == '#')
        return 1;

    // Hash field: 10 lower-case hex digits, then anything up to a separator.
    const char* hash = p;
    for (int i = 0; i < PELU_MANIFEST_HASH_DIGITS; i++) {
        if (!is_hex_digit((unsigned char)hash[i])) {
            syntax_error(source_name, " - bad or missing hash field for line:", line);
            return 0;
        }
    }
    const char* hash_end = hash + PELU_MANIFEST_HASH_DIGITS;
    while (!ends_hash((unsigned char)*hash_end))
        hash_end++;
    // Only the stored copy is capped. The search for the size field still starts at hash_end, so
    // an overlong hash does not shift the fields behind it.
    size_t hash_length = (size_t)(hash_end - hash);
    if (hash_length > VORN_TEXT_BUFFER_SIZE - 1)
        hash_length = VORN_TEXT_BUFFER_SIZE - 1;

    // Size field: the next word, a signed decimal number.
    const char* size_word = hash_end;
    while (vorn_is_word_separator((unsigned char)*size_word))
        size_word++;
    int size = 0;
    // A minus sign counts only with a digit right behind it: "-5" goes on to parse_int(), while
    // "-" or "-x" is a syntax error.
    int signed_digit = size_word[0] == '-' && size_word[1] >= '0' && size_word[1] <= '9';
    int starts_number = (size_word[0] >= '0' && size_word[0] <= '9') || size_word[0] == '+' || signed_digit;
    if (!*size_word || !starts_number || !parse_int(size_word, &size)) {
        syntax_error(source_name, " - bad or missing file size for line:", line);
        return 0;
    }

    // Name field: the rest of the line after the blanks behind the size word.
    const char* name = size_word;
    // Steps over the whole size word first, then over the separators. The name runs to the end of
    // the line, so blanks inside it survive.
    while (*name && !vorn_is_word_separator((unsigned char)*name))
        name++;
    while (vorn_is_word_separator((unsigned char)*name))
        name++;
    if (!*name) {
        syntax_error(source_name, " - missing file name for line:", line);
        return 0;
    }

    pelu_manifest_entry* e = new_entry();
    if (e) {
        e->hash = (char*)malloc(hash_length + 1);
        if (e->hash) {
            memcpy(e->hash, hash, hash_length);
            e->hash[hash_length] = 0;
        }
        e->name = safe_strdup(name);
        e->size = size;
    }
    // One check covers all three allocations. Since new_entry() cleared the pointers, a
    // half-filled entry can go straight to delete_entry().
    if (!e || !e->hash || !e->name) {
        if (e)
            delete_entry(e);
        vorn_log(
            "Error in pelu_parse_manifest_line(), out of memory.", VORN_LOG_CRITICAL, VORN_LOG_SRC_UPDATER);
        return 0;
    }
    *out = e;
    return 1;
}

// ---- the manifest --------------------------------------------------------

pelu_file_manifest::pelu_file_manifest()
    : entries(NULL)
    , index(entry_hash, name_hash, entry_has_name)
{
}

pelu_file_manifest::~pelu_file_manifest()
{
    free_all();
}

void pelu_file_manifest::free_all()
{
    // The head moves on before its entry is deleted, because next is read from that entry. The
    // loop ends with entries NULL, which load() relies on when it starts a new list.
    while (entries) {
        pelu_manifest_entry* e = entries;
        entries = e->next;
        index.remove(e);
        delete_entry(e);
    }
    index.clear();
}

int pelu_file_manifest::load(const char* path)
{
    free_all();
    if (!path)
        return -1;
    FILE* f = fopen(path, "rb");
    if (!f)
        return -1;
    // One byte more than a line may hold: a line that fills it was longer
    // than PELU_MANIFEST_LINE_SIZE - 1 characters and has been cut, so its
    // name would be another file's. It is left out.
    char line[PELU_MANIFEST_LINE_SIZE + 1];
    pelu_manifest_entry** tail = &entries;
    int count = 0;
    while (fget_line(f, line, sizeof line)) {
        if (strlen(line) >= PELU_MANIFEST_LINE_SIZE) {
            vorn_log_three("Warning in pelu_file_manifest::load() - a line longer than 1023 characters in '",
                path, "' left out.", VORN_LOG_SUSPECT, VORN_LOG_SRC_UPDATER);
            continue;
        }
        pelu_manifest_entry* e = NULL;
        if (!pelu_parse_manifest_line("file manifest", line, &e)) {
            fclose(f);
            return -1;
        }
        if (!e)
            continue;
        if (!index.add(e)) {
            delete_entry(e);
            fclose(f);
            return -1;
        }
        *tail = e;
        tail = &e->next;
        count++;
    }
    fclose(f);
    return count;
}

pelu_manifest_entry* pelu_file_manifest::find(const pelu_manifest_entry* entry)
{
    if (!entry || !entry->name)
        return NULL;
    return (pelu_manifest_entry*)index.find(entry->name);
}

void pelu_file_manifest::update_entry(const pelu_manifest_entry* entry)
{
    if (!entry || !entry->name) {
        vorn_log("Error in pelu_file_manifest::update_entry(), entry without a name.", VORN_LOG_MISUSE,
            VORN_LOG_SRC_UPDATER);
        return;
    }
    // A known entry is changed in place. The index depends on the name alone, so a new hash and
    // size need no reindexing, and pointers to the entry stay valid.
    pelu_manifest_entry* known = find(entry);
    if (known) {
        known->set_hash(entry->hash);
        known->size = entry->size;
        return;
    }
    pelu_manifest_entry* e = new_entry();
    if (e) {
        e->name = safe_strdup(entry->name);
        e->hash = safe_strdup(entry->hash);
        e->size = entry->size;
    }
    if (!e || !e->name || !index.add(e)) {
        if (e)
            delete_entry(e);
        vorn_log("Error in pelu_file_manifest::update_entry(), out of memory.", VORN_LOG_CRITICAL,
            VORN_LOG_SRC_UPDATER);
        return;
    }
    // Linked only once the index has accepted the entry, so a failure above leaves the list as it
    // was.
    e->next = entries;
    entries = e;
}

int pelu_file_manifest::forget(const pelu_manifest_entry* entry)
{
    pelu_manifest_entry* known = find(entry);
    if (!known)
        return 0;
    for (pelu_manifest_entry** link = &entries; *link; link = &(*link)->next) {
        if (*link == known) {
            *link = known->next;
            break;
        }
    }
    index.remove(known);
    delete_entry(known);
    return 1;
}

int pelu_file_manifest::prune(const char* base_directory)
{
    int kept = 0;
    // link addresses the pointer that leads to the current entry, so the head needs no special
    // case. With A, B, C and B's file gone, A's next is set to C and link stays put, ready to
    // examine C.
    pelu_manifest_entry** link = &entries;
    while (*link) {
        pelu_manifest_entry* e = *link;
        vorn_text_buffer path;
        path.clear();
        if (base_directory && base_directory[0]) {
            path.append(base_directory);
            path.append("/");
        }
        path.append(e->name);
        // The recorded size is widened rather than the file's size narrowed: a file of 4294967301
        // bytes must not pass for a recorded size of 5.
        vorn_file_info info;
        // A path cut short names another file: such an entry cannot be checked.
        int present = !path.overflowed() && vorn_filename_get_file_info(path.text, &info)
            && info.is_regular_file && info.size == (int64_t)e->size;
        if (present) {
            kept++;
            link = &e->next;
            continue;
        }
        *link = e->next;
        index.remove(e);
        delete_entry(e);
    }
    return kept;
}

namespace {

// "Error in pelu_file_manifest::save_file() - <text> '<path>'." and, when
// `with_cause`, the system's reason.
void save_error(const char* text, const char* path, int with_cause)
{
    // Taken before anything else, since building the message may change errno.
    int cause = errno;
    vorn_text_buffer message;
    message.clear();
    message.append("Error in pelu_file_manifest::save_file() - ");
    message.append(text);
    message.append(" '");
    message.append(path);
    message.append("'.");
    if (with_cause && cause) {
        message.append(" (");
        message.append(strerror(cause));
        message.append(")");
    }
    vorn_log(message.text, VORN_LOG_GIVE_UP, VORN_LOG_SRC_UPDATER);
}

// The folder that holds `path`, for flushing a rename to disk.
void folder_of(const char* path, vorn_text_buffer* folder)
{
    // "dir/list" gives "dir", "/list" gives "/" and a bare "list" gives ".".
    folder->clear();
    folder->append(path);
    char* slash = strrchr(folder->text, '/');
    if (!slash) {
        folder->clear();
        folder->append(".");
    } else if (slash == folder->text) {
        slash[1] = 0;
    } else {
        *slash = 0;
    }
}

// Each line begins with '#' or is empty, so the parser skips the header when the file is loaded
// again.
const char manifest_header[] = "# This is an automatically generated file - do not modify\n"
                               "# It contains a list of the files currently managed by the\n"
                               "# updater.  Changing or deleting it may cause your next\n"
                               "# update to download far more things than it needs.\n"
                               "\n";

} // namespace

int pelu_file_manifest::save_file(const char* path)
{
    if (!path || !path[0]) {
        save_error("unable to save file", path, 0);
        return 0;
    }
    vorn_text_buffer temporary;
    temporary.clear();
    temporary.append(path);
    temporary.append(".tmp");
    if (temporary.overflowed()) {
        save_error("unable to save file", path, 0);
        return 0;
    }

    // A stale temporary file from an interrupted save is replaced. Anything
    // that cannot be removed there (a folder, with or without files in it)
    // is left alone and the text goes to a fresh name beside it instead, so
    // that nothing left in that place can stop every later save.
    if (unlink(temporary.text) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
        save_error("unable to save file", path, 0);
        return 0;
    }
    int fd = open(temporary.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        vorn_log_three("Warning in pelu_file_manifest::save_file() - something that is no file stands at '",
            temporary.text, "', saving through another name.", VORN_LOG_SUSPECT, VORN_LOG_SRC_UPDATER);
        temporary.clear();
        temporary.append(path);
        temporary.append(".XXXXXX");
        fd = temporary.overflowed() ? -1 : mkostemp(temporary.text, O_CLOEXEC);
    }
    if (fd < 0) {
        save_error("unable to save file", path, 0);
        return 0;
    }
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        save_error("unable to save file", path, 0);
        close(fd);
        unlink(temporary.text);
        return 0;
    }

    errno = 0;
    int ok = fputs(manifest_header, f) >= 0;
    for (const pelu_manifest_entry* e = entries; ok && e; e = e->next) {
        int hash_length = e->hash ? (int)strlen(e->hash) : 0;
        if (hash_length < PELU_MANIFEST_SHORT_HASH) {
            vorn_text_buffer message;
            message.clear();
            message.append("Error in pelu_file_manifest::save_file(), file '");
            message.append(e->name);
            message.append("' had short hash len of ");
            char number[24];
            snprintf(number, sizeof number, "%d.\n", hash_length);
            message.append(number);
            vorn_log(message.text, VORN_LOG_SUSPECT, VORN_LOG_SRC_UPDATER);
        }
        if (!readable_when_saved(e)) {
            vorn_log_three("Error in pelu_file_manifest::save_file(), file '", e->name,
                "' left out: its line could not be read back.", VORN_LOG_GIVE_UP, VORN_LOG_SRC_UPDATER);
            continue;
        }
        ok = fprintf(f, "%s %10d %s\n", e->hash, (int)e->size, e->name) >= 0;
    }
    ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
    int saved_errno = errno;
    int closed = fclose(f) == 0;
    if (!ok || !closed) {
        if (!ok)
            errno = saved_errno;
        save_error("unable to write file", temporary.text, 1);
        unlink(temporary.text);
        return 0;
    }
    if (!pelu_manifest_move(temporary.text, path)) {
        save_error("unable to replace file", path, 1);
        unlink(temporary.text);
        return 0;
    }
    return 1;
}

int pelu_manifest_move(const char* from, const char* path)
{
    if (rename(from, path) != 0)
        return 0;
    // Make the rename itself durable: flush the folder that holds both names.
    vorn_text_buffer folder;
    folder_of(path, &folder);
    int dir_fd = open(folder.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return 1;
}
