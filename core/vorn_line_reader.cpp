#include "vorn_line_reader.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_log.h"

namespace {

// Refuse a call that would write outside the caller's array. 1 when the
// arguments can be used.
int usable(FILE* stream, const char* buffer, int size, const char* refusal)
{
    if (stream && buffer && size >= 1)
        return 1;
    vorn_log(refusal, VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
    return 0;
}

void warn_overflow(const char* warning, const char* text)
{
    vorn_log(warning, VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
    vorn_log(text, VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
}

// Skip characters up to and including the next '#'. 0 at end of file.
int skip_to_hash(FILE* stream)
{
    for (;;) {
        int c = getc(stream);
        if (c == EOF)
            return 0;
        if (c == '#')
            return 1;
    }
}

inline int is_tag_end(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == EOF;
}

inline int is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Results of reading one number of a block.
enum number_result { NUMBER_READ, NUMBER_NONE, NUMBER_EOF };

enum { NUMBER_WIDTH = 20 }; // characters that may form one number

// One decimal integer as a "%20d" conversion reads it: white space
// skipped, then an optional sign and digits, 20 characters at most. The
// value is clamped to the int range instead of overflowing. On a character
// that cannot start a number, that character stays in the stream.
number_result scan_int(FILE* stream, int* value)
{
    int c;
    do
        c = getc(stream);
    while (is_space(c));
    if (c == EOF)
        return NUMBER_EOF;
    char text[NUMBER_WIDTH + 1];
    int n = 0;
    if (c == '+' || c == '-') {
        text[n++] = (char)c;
        c = getc(stream);
    }
    int digits = 0;
    while (n < NUMBER_WIDTH && c >= '0' && c <= '9') {
        text[n++] = (char)c;
        digits++;
        c = getc(stream);
    }
    // The character after the number (or the one that is not a digit).
    if (c != EOF)
        ungetc(c, stream);
    if (!digits)
        return NUMBER_NONE;
    text[n] = 0;
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    else if (v < INT_MIN)
        v = INT_MIN;
    *value = (int)v;
    return NUMBER_READ;
}

number_result scan_double(FILE* stream, double* value)
{
    // The C library's floating conversion: out-of-range values come back
    // as a signed HUGE_VAL or as a denormal or zero, never undefined.
    int r = fscanf(stream, "%20lf", value);
    if (r == EOF)
        return NUMBER_EOF;
    return r == 1 ? NUMBER_READ : NUMBER_NONE;
}

// Drop characters up to and including the next LF, NUL or end of file.
void drop_line(FILE* stream)
{
    for (;;) {
        int c = getc(stream);
        if (c == EOF || c == '\n' || c == 0)
            return;
    }
}

template <typename T>
int read_block(FILE* stream, T* values, number_result (*scan)(FILE*, T*), const char* eof_message)
{
    int i = 0;
    for (; i < VORN_BLOCK_VALUES; i++) {
        int c = getc(stream);
        if (c == '\n' || c == '\r')
            break;
        if (c != EOF)
            ungetc(c, stream);
        T v;
        number_result r = scan(stream, &v);
        if (r == NUMBER_EOF) {
            vorn_log(eof_message, VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
            break;
        }
        if (r == NUMBER_NONE)
            break;
        values[i] = v;
    }
    if (i == VORN_BLOCK_VALUES) {
        drop_line(stream);
        return i;
    }
    for (int j = i; j < VORN_BLOCK_VALUES; j++)
        values[j] = 0;
    return i;
}

template <typename T> void write_rows(FILE* stream, const char* prefix, const T* values, int count)
{
    if (!prefix)
        prefix = "";
    if (values) {
        for (int start = 0; start < count; start += VORN_ROW_VALUES) {
            fprintf(stream, "%s%d", prefix, start / VORN_ROW_VALUES);
            for (int i = start; i < count && i < start + VORN_ROW_VALUES; i++)
                fprintf(stream, " %d", (int)values[i]);
            fputs("\n", stream);
        }
    }
    fputs("\n", stream);
}

// Read the rest of the line as a block, then store it as row `row_text`.
template <typename T> int read_row(FILE* stream, const char* row_text, T* values, int count)
{
    int block[VORN_BLOCK_VALUES];
    fget_block(stream, block);
    if (!row_text || !values)
        return 0;
    long row = strtol(row_text, nullptr, 10);
    // Checked before multiplying: a huge row number must not overflow.
    if (row < 0 || row > INT_MAX / VORN_ROW_VALUES || row * VORN_ROW_VALUES >= count)
        return 0;
    int start = (int)row * VORN_ROW_VALUES;
    for (int i = 0; i < VORN_ROW_VALUES && start + i < count; i++)
        values[start + i] = (T)block[i];
    return 1;
}

} // namespace

int fget_line(FILE* stream, char* buffer, int size)
{
    if (!usable(stream, buffer, size, "Error in fget_line(), no stream or no room in buffer."))
        return 0;
    int c = getc(stream);
    if (c == EOF)
        return 0;
    if (c == 0 || c == '\n' || c == '\r') {
        buffer[0] = 0;
        return 1;
    }
    int n = 0;
    while (c != EOF && c != 0 && c != '\n' && c != '\r') {
        if (n < size - 1)
            buffer[n++] = (char)c;
        c = getc(stream);
    }
    buffer[n] = 0;
    if (n == size - 1)
        warn_overflow("Warning in fget_line(), string overflow.  String was:", buffer);
    return n + 1;
}

int fget_tag(FILE* stream, char* buffer, int size)
{
    if (!usable(stream, buffer, size, "Error in fget_tag(), no stream or no room in buffer."))
        return 0;
    buffer[0] = 0;
    if (!skip_to_hash(stream))
        return 0;
    int c = getc(stream);
    if (is_tag_end(c))
        return 1;
    int n = 0;
    while (!is_tag_end(c)) {
        if (n < size - 1)
            buffer[n++] = (char)c;
        c = getc(stream);
    }
    buffer[n] = 0;
    if (n == size - 1)
        warn_overflow("Warning in fget_tag(), string overflow.  String was:", buffer);
    return n + 1;
}

int fget_hash_line(FILE* stream, char* buffer, int size)
{
    if (!usable(stream, buffer, size, "Error in fget_hash_line(), no stream or no room in buffer."))
        return 0;
    if (!skip_to_hash(stream))
        return 0;
    int n = 0;
    if (size > 1) {
        for (;;) {
            int c = getc(stream);
            if (c == EOF || c == '\n' || c == '\r')
                break;
            if (n == size - 1)
                break; // the character read at the limit is dropped
            buffer[n++] = (char)c;
        }
    }
    buffer[n] = 0;
    return n + 1;
}

int fget_long(FILE* stream, char* buffer, int size)
{
    if (!usable(stream, buffer, size, "Error in fget_long(), no stream or no room in buffer."))
        return 0;
    int c = getc(stream);
    if (c == EOF)
        return 0;
    const int empty = c == ';' || c == 0;
    int n = 0;
    while (c != EOF && c != ';' && c != 0) {
        if (n < size - 1)
            buffer[n++] = (char)c;
        c = getc(stream);
    }
    if (c != EOF)
        getc(stream); // normally the line end after the ';'
    buffer[n] = 0;
    if (!empty && n == size - 1)
        warn_overflow("Warning in fget_long(), string overflow.  String was:", buffer);
    return n + 1;
}

int fget_semicolon_string(FILE* stream, char* buffer, int size)
{
    if (!usable(stream, buffer, size, "Error in fget_semicolon_string(), no stream or no room in buffer."))
        return 0;
    getc(stream);
    int n = 0;
    while (n < size - 1) {
        int c = getc(stream);
        if (c == EOF || c == ';')
            break;
        buffer[n++] = (char)c;
    }
    getc(stream);
    buffer[n] = 0;
    return n + 1;
}

int fget_tilde_string(FILE* stream, char* buffer, int size)
{
    if (!usable(stream, buffer, size, "Error in fget_tilde_string(), no stream or no room in buffer."))
        return 0;
    int n = 0;
    while (n < size - 3) {
        int c = getc(stream);
        if (c == EOF)
            break;
        if (c != '~') {
            buffer[n++] = (char)c;
            continue;
        }
        int d = getc(stream);
        if ((d >= 'A' && d <= 'Z') || d == '~') {
            buffer[n++] = (char)c;
            buffer[n++] = (char)d;
            continue;
        }
        break; // the ending '~' and the character after it are consumed
    }
    buffer[n] = 0;
    return n + 1;
}

int text_prefix_of(const char* text, const char* prefix)
{
    if (!text || !prefix)
        return 0;
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

int fget_line_prefix_of(FILE* stream, const char* prefix)
{
    char line[VORN_PREFIX_LINE_SIZE];
    if (!fget_line(stream, line, sizeof line))
        line[0] = 0;
    return text_prefix_of(line, prefix);
}

int fget_block(FILE* stream, int values[VORN_BLOCK_VALUES])
{
    if (!stream || !values) {
        vorn_log("Error in fget_block(), NULL argument.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    return read_block<int>(stream, values, scan_int, "Error in fget_block(), EOF encountered.");
}

int fget_dblock(FILE* stream, double values[VORN_BLOCK_VALUES])
{
    if (!stream || !values) {
        vorn_log("Error in fget_dblock(), NULL argument.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    return read_block<double>(stream, values, scan_double, "Error in fget_dblock(), EOF encountered.");
}

void fput_int_rows(FILE* stream, const char* prefix, const int* values, int count)
{
    if (stream)
        write_rows(stream, prefix, values, count);
}

void fput_char_rows(FILE* stream, const char* prefix, const char* values, int count)
{
    if (stream)
        write_rows(stream, prefix, (const signed char*)values, count);
}

int fget_int_row(FILE* stream, const char* row_text, int* values, int count)
{
    if (!stream)
        return 0;
    return read_row(stream, row_text, values, count);
}

int fget_char_row(FILE* stream, const char* row_text, char* values, int count)
{
    if (!stream)
        return 0;
    return read_row(stream, row_text, values, count);
}
