/*
 * Lists of extra_desc records are turned into tagged lines and back, and a second reader takes
 * pairs of name and text. Writer and reader share one rule: a record's tags rise in the order of
 * tag_kind, and a tag that does not rise begins a new record. The writer therefore remembers the
 * last tag it wrote and puts in an "#E" line where two records would otherwise run together. Both
 * readers free the caller's old list first, then link each record in before filling it, so
 * whatever was read before an early stop stays in the list.
 */
#include "vorn_tagged_records.h"

#include <stdio.h>
#include <string.h>

#include "vorn_line_reader.h"
#include "vorn_log.h"
#include "vorn_words.h"

namespace {

// Tag kinds in the order they may appear within one record.
enum tag_kind { TAG_NONE = 0, TAG_E = 1, TAG_A = 2, TAG_S = 3, TAG_L = 4 };

// Write `text`, with each byte in `forbidden` replaced by `stand_in`; 1 when
// something had to be replaced.
int put_text(FILE* stream, const char* text, const char* forbidden, char stand_in)
{
    int replaced = 0;
    // The loop ends before the terminator reaches strchr, which would otherwise find it in any
    // string and report a match.
    for (const char* p = text; *p; p++) {
        if (strchr(forbidden, *p)) {
            putc(stand_in, stream);
            replaced = 1;
        } else {
            putc(*p, stream);
        }
    }
    return replaced;
}

// Called once per text, however many characters were replaced in it.
void warn_replaced(const char* tag)
{
    char message[200];
    snprintf(message, sizeof message,
        "Warning in fput_extra_list(), '#%s' text held a character the format cannot store; written as a "
        "stand-in.",
        tag);
    vorn_log(message, VORN_LOG_SUSPECT, VORN_LOG_SRC_LIBRARY);
}

// This tests pointers, not contents, exactly as the writer does for each line: an empty but
// non-NULL text counts as present and gets its tag.
int first_text_kind(const extra_desc* r)
{
    if (r->a_text)
        return TAG_A;
    if (r->s_text)
        return TAG_S;
    if (r->l_text)
        return TAG_L;
    return TAG_NONE;
}

// Hang a fresh record at *tail and move the tail behind it.
extra_desc* start_record(extra_desc*** tail)
{
    // Nothing here sets the new record's next or its other fields, so the end of the list and the
    // values of unread fields rest on what alloc_extra_desc leaves in them.
    extra_desc* r = alloc_extra_desc();
    **tail = r;
    *tail = &r->next;
    return r;
}

} // namespace

void fput_extra_list(FILE* stream, const extra_desc* list)
{
    int last_kind = TAG_NONE; // the last tag written for the previous record
    for (const extra_desc* r = list; r; r = r->next) {
        const int* e = r->e_values;
        int first = first_text_kind(r);
        int numbers_zero = e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0;
        // Without "#E", a first text tag later in the order than the
        // previous record's last tag would be read into that record.
        int merges = last_kind != TAG_NONE && first > last_kind;
        // After a record ending in "#A", one that has only l_text would be read as its
        // continuation, so it gets "#E 0"; one that has only a_text needs none, because the
        // repeated tag separates them. A record with neither numbers nor texts is written as "#E
        // 0", or it would vanish from the file.
        if (!numbers_zero || first == TAG_NONE || merges) {
            fprintf(stream, "#E %d", e[0]);
            // Only zeros at the end may go, as the reader tells the numbers apart by position: 5 0
            // 7 0 is written as "#E 5 0 7", and 0 0 0 3 in full.
            if (e[3] != 0)
                fprintf(stream, " %d %d %d", e[1], e[2], e[3]);
            else if (e[2] != 0)
                fprintf(stream, " %d %d", e[1], e[2]);
            else if (e[1] != 0)
                fprintf(stream, " %d", e[1]);
            fputs("\n", stream);
            last_kind = TAG_E;
        }
        if (r->a_text) {
            fputs("#A ", stream);
            if (put_text(stream, r->a_text, "\r\n", ' '))
                warn_replaced("A");
            fputs("\n", stream);
            last_kind = TAG_A;
        }
        if (r->s_text) {
            fputs("#S ", stream);
            if (put_text(stream, r->s_text, "\r\n", ' '))
                warn_replaced("S");
            fputs("\n", stream);
            last_kind = TAG_S;
        }
        if (r->l_text) {
            fputs("#L ", stream);
            // The ';' ends this field, so line ends may stay in the text and only a ';' inside it
            // has to be replaced.
            if (put_text(stream, r->l_text, ";", ','))
                warn_replaced("L");
            fputs(";\n", stream);
            last_kind = TAG_L;
        }
    }
    fputs("#end\n", stream);
}

int fget_extra_list(FILE* stream, extra_desc** list)
{
    if (!list)
        return 0;
    // The old list goes before the stream is looked at, so a NULL stream or an empty file drops it
    // as well.
    free_extra_desc_list(list);
    if (!stream)
        return 0;
    static_assert(VORN_TAGGED_TEXT_SIZE >= 16384, "the readers' field buffers");
    char tag[VORN_TAGGED_TEXT_SIZE];
    char text[VORN_TAGGED_TEXT_SIZE];
    if (!fget_tag(stream, tag, sizeof tag))
        return 0;

    extra_desc** tail = list;
    extra_desc* current = NULL;
    int previous = TAG_NONE;
    int records = 0;
    // The end tag has to be tested before the switch, which looks at the first letter only and
    // would take "END" for an "#E" line.
    while (!arg_equal(tag, "end")) {
        int kind;
        switch (tag[0]) {
        case 'E':
            kind = TAG_E;
            break;
        case 'A':
            kind = TAG_A;
            break;
        case 'S':
            kind = TAG_S;
            break;
        case 'L':
            kind = TAG_L;
            break;
        default: {
            char message[VORN_TAGGED_TEXT_SIZE];
            // A tag near the buffer's size is cut in the message.
            if (snprintf(message, sizeof message, "Error in fget_extra_list(), invalid tag '%s' found.", tag)
                < 0)
                message[0] = 0;
            vorn_log(message, VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
            vorn_debug_hook();
            return records;
        }
        }
        // Tags E, A, L, A make two records: the second A is not later than L, so it opens a new
        // one. A file may also begin with a text tag, since there is no current record then.
        if (kind == TAG_E || !current || previous >= kind) {
            current = start_record(&tail);
            records++;
        }
        // The buffer is shared by all fields; emptying it keeps an earlier text from being stored
        // again should a reader write nothing.
        text[0] = 0;
        switch (kind) {
        case TAG_E: {
            int values[VORN_BLOCK_VALUES];
            fget_block(stream, values);
            memcpy(current->e_values, values, sizeof current->e_values);
            break;
        }
        case TAG_A:
            fget_line(stream, text, sizeof text);
            current->a_text = safe_strdup(text);
            break;
        case TAG_S:
            fget_line(stream, text, sizeof text);
            current->s_text = safe_strdup(text);
            break;
        case TAG_L:
            fget_long(stream, text, sizeof text);
            current->l_text = safe_strdup(text);
            break;
        }
        previous = kind;
        if (!fget_tag(stream, tag, sizeof tag))
            break;
    }
    return records;
}

void fget_named_text_list(FILE* stream, extra_desc** list)
{
    if (!list)
        return;
    free_extra_desc_list(list);
    if (!stream)
        return;
    char name[VORN_TAGGED_TEXT_SIZE];
    char text[VORN_TAGGED_TEXT_SIZE];
    extra_desc** tail = list;
    // The name test runs only after a successful read, so the buffer is never compared unfilled.
    while (fget_hash_line(stream, name, sizeof name) && !arg_equal(name, "END")) {
        extra_desc* r = start_record(&tail);
        r->s_text = safe_strdup(name);
        text[0] = 0;
        // The record is already linked with its name, so a name whose text is missing still makes
        // a record.
        fget_tilde_string(stream, text, sizeof text);
        r->l_text = safe_strdup(text);
    }
}
