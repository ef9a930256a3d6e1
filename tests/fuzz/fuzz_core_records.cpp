// Feeds arbitrary bytes to the readers of the core's data files: as a tagged
// record list, as a named-text list, and to the line and field readers one
// after another, each picked by the next byte of the input with a buffer
// size from the byte after it. A list read from any bytes, written and read
// again, must write back the same text: what the writer stores, the reader
// gives back.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_line_reader.h"
#include "vorn_log.h"
#include "vorn_tagged_records.h"

namespace {

// The list in its written form, as a heap text the caller frees.
char* written(const extra_desc* list, size_t* size)
{
    char* text = NULL;
    FILE* out = open_memstream(&text, size);
    if (!out)
        abort();
    fput_extra_list(out, list);
    fclose(out);
    return text;
}

void read_list(const uint8_t* data, size_t size, extra_desc** list)
{
    FILE* in = fmemopen((void*)data, size, "r");
    if (!in)
        abort();
    fget_extra_list(in, list);
    fclose(in);
}

void check_round_trip(const uint8_t* data, size_t size)
{
    extra_desc* list = NULL;
    read_list(data, size, &list);
    size_t first_size = 0;
    char* first = written(list, &first_size);
    extra_desc* again = NULL;
    read_list((const uint8_t*)first, first_size, &again);
    size_t second_size = 0;
    char* second = written(again, &second_size);
    if (first_size != second_size || memcmp(first, second, first_size) != 0)
        abort();
    free(first);
    free(second);
    free_extra_desc_list(&list);
    free_extra_desc_list(&again);
}

void read_named_texts(const uint8_t* data, size_t size)
{
    FILE* in = fmemopen((void*)data, size, "r");
    if (!in)
        abort();
    extra_desc* list = NULL;
    fget_named_text_list(in, &list);
    for (extra_desc* r = list; r; r = r->next)
        if (!r->s_text || !r->l_text || r->a_text)
            abort();
    free_extra_desc_list(&list);
    fclose(in);
}

// The buffer is one byte larger than the size handed over, and that byte
// must stay untouched.
void field_readers(const uint8_t* data, size_t size)
{
    FILE* in = fmemopen((void*)data, size, "r");
    if (!in)
        abort();
    static char buffer[VORN_TAGGED_TEXT_SIZE + 1];
    int values[VORN_BLOCK_VALUES];
    double dvalues[VORN_BLOCK_VALUES];
    char cvalues[30];
    // Each round reads at least the two choice bytes or meets the end.
    for (int rounds = 0; rounds < 10000; rounds++) {
        int pick = fgetc(in);
        int size_byte = fgetc(in);
        if (pick == EOF || size_byte == EOF)
            break;
        int n = size_byte == 0xff ? VORN_TAGGED_TEXT_SIZE : size_byte % 64;
        buffer[n] = 0x5a;
        switch (pick % 12) {
        case 0:
            fget_line(in, buffer, n);
            break;
        case 1:
            fget_tag(in, buffer, n);
            break;
        case 2:
            fget_hash_line(in, buffer, n);
            break;
        case 3:
            fget_long(in, buffer, n);
            break;
        case 4:
            fget_semicolon_string(in, buffer, n);
            break;
        case 5:
            fget_tilde_string(in, buffer, n);
            break;
        case 6:
            fget_block(in, values);
            break;
        case 7:
            fget_dblock(in, dvalues);
            break;
        case 8:
            fget_int_row(in, "3", values, n % VORN_BLOCK_VALUES);
            break;
        case 9:
            fget_char_row(in, "1", cvalues, n % 30);
            break;
        case 10:
            fget_line_prefix_of(in, "#S");
            break;
        default:
            fget_tag(in, NULL, n); // refused, the stream untouched
            break;
        }
        if (buffer[n] != 0x5a)
            abort();
    }
    fclose(in);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The messages are still composed; only their printing is off.
    vorn_log_disable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 100000)
        return 0;
    check_round_trip(data, size);
    read_named_texts(data, size);
    field_readers(data, size);
    return 0;
}
