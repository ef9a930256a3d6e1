/*
 * Works on words in place: a word is a pointer into the text, and its end is found by meeting a
 * separator or the NUL. Two comparisons, equality and abbreviation, underlie the list searches,
 * which step through a list and hand each position to a test function; searches for several words
 * repeat that for each word. Numbers, option names, wildcards and the bounded copy have scanning
 * code of their own. No state is kept between calls.
 */
#include "vorn_words.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_log.h"

namespace {

inline int fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// A byte for first-word comparison: folded, and a separator read as NUL.
inline int word_byte(unsigned char c)
{
    return vorn_is_word_separator(c) ? 0 : fold(c);
}

inline int is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first entry of a list or a words text: leading separators skipped.
// NULL when it holds no word at all.
const char* first_word(const char* list)
{
    while (vorn_is_word_separator((unsigned char)*list))
        list++;
    return *list ? list : nullptr;
}

// next_arg without the NULL report: callers pass a text they hold.
const char* step_word(const char* p)
{
    // Leading separators go first, so "  a b" steps to "b" just as "a b" does.
    while (vorn_is_word_separator((unsigned char)*p))
        p++;
    if (!*p)
        return nullptr;
    while (*p && !vorn_is_word_separator((unsigned char)*p))
        p++;
    while (vorn_is_word_separator((unsigned char)*p))
        p++;
    return *p ? p : nullptr;
}

// How far the first word of `word` abbreviates `keyword`: the word's length
// when every byte matched, ignoring case, 0 on a mismatch or at the scan limit.
int abbrev_length(const char* word, const char* keyword)
{
    if (!word || !keyword || !*word || !*keyword)
        return 0;
    for (int i = 0; i < VORN_WORD_SCAN_LIMIT; i++) {
        unsigned char w = (unsigned char)word[i];
        // The word's end is tested before the keyword is looked at, so "min" matches the keyword
        // "min" with 3. A word longer than the keyword fails on the keyword's NUL, so nothing
        // behind that is read.
        if (i > 0 && (w == 0 || vorn_is_word_separator(w)))
            return i;
        if (fold(w) != fold((unsigned char)keyword[i]))
            return 0;
    }
    return 0;
}

typedef int (*word_test)(const char* word, const char* list_word, int min);

int test_equal(const char* word, const char* list_word, int)
{
    return arg_equal_core(word, list_word);
}

int test_abbrev(const char* word, const char* list_word, int)
{
    return abbrev_length(word, list_word) > 0;
}

int test_abbrev_min(const char* word, const char* list_word, int min)
{
    return arg_abbrev_min(word, list_word, min) > 0;
}

// 1 when `test` holds for the word and some word of the list.
int search_list(const char* list, const char* word, word_test test, int min)
{
    if (!list || !word)
        return 0;
    // p points at the rest of the list, not at a cut-out word; the tests themselves stop at the
    // first word's end.
    for (const char* p = first_word(list); p; p = step_word(p)) {
        if (test(word, p, min))
            return 1;
    }
    return 0;
}

// 1 when every word of `words` passes search_list.
int search_list_all(const char* list, const char* words, word_test test)
{
    // An empty `words` never enters the loop and passes. NULL must be ruled out by the caller,
    // because first_word dereferences it.
    for (const char* w = first_word(words); w; w = step_word(w)) {
        if (!search_list(list, w, test, 0))
            return 0;
    }
    return 1;
}

// 1 when the `length` bytes of `piece` stand at `text`.
inline int piece_at(const char* text, const char* piece, size_t length)
{
    // memcmp does not stop at a NUL, so the caller must know that `length` bytes remain at `text`.
    return memcmp(text, piece, length) == 0;
}

} // namespace

int arg_equal_core(const char* a, const char* b)
{
    for (int i = 0; i < VORN_WORD_SCAN_LIMIT; i++) {
        // NUL and separators both become 0 here, so "Yes" equals "YES now": equal bytes that are 0
        // mean both words ended together.
        int x = word_byte((unsigned char)a[i]);
        int y = word_byte((unsigned char)b[i]);
        if (x != y)
            return 0;
        if (x == 0)
            return 1;
    }
    return 0;
}

int arg_equal(const char* a, const char* b)
{
    if (!a || !b)
        return 0;
    return arg_equal_core(a, b);
}

int arg_abbrev(const char* word, const char* keyword)
{
    return abbrev_length(word, keyword);
}

int arg_abbrev_min(const char* word, const char* keyword, int min)
{
    int i = abbrev_length(word, keyword);
    if (i == 0 || i >= min)
        return i;
    // The word is shorter than `min`, so it must be a whole keyword. With min 3, "on" against "on
    // off" finds the blank and gives 2, while "fo" against "force" finds an r and gives 0.
    unsigned char k = (unsigned char)keyword[i];
    return (k == 0 || vorn_is_word_separator(k)) ? i : 0;
}

int arg_in_list(const char* word, const char* list)
{
    return search_list(list, word, test_equal, 0);
}

int arg_is_in_list(const char* word, const char* list)
{
    return arg_in_list(word, list);
}

int list_has_arg(const char* list, const char* word)
{
    return search_list(list, word, test_equal, 0);
}

int list_has_args(const char* list, const char* words)
{
    if (!list || !words)
        return 0;
    return search_list_all(list, words, test_equal);
}

int arg_abbrev_in_list_core(const char* list, const char* word)
{
    return search_list(list, word, test_abbrev, 0);
}

int arg_abbrev_in_list(const char* list, const char* word)
{
    return arg_abbrev_in_list_core(list, word);
}

int args_abbrev_in_list(const char* list, const char* words)
{
    // Tested before the list, so two NULLs give 1.
    if (!words)
        return 1;
    if (!list)
        return 0;
    return search_list_all(list, words, test_abbrev);
}

int arg_abbrev_min_in_list(const char* word, const char* list, int min)
{
    return search_list(list, word, test_abbrev_min, min);
}

int args_abbrev_text_words(const char* text, const char* words)
{
    if (!text || !words)
        return 0;
    for (const char* w = first_word(words); w; w = step_word(w)) {
        // Each word searches from the start of the text, so their order does not matter and one
        // text word may serve several.
        const char* p = text;
        for (;;) {
            // Skip to the next letter or digit; "~R" style codes go whole.
            while (*p && !is_alnum((unsigned char)*p)) {
                if (*p == '~' && p[1] >= 'A' && p[1] <= 'Z')
                    p++;
                p++;
            }
            if (!*p)
                return 0;
            if (abbrev_length(w, p))
                break;
            // A mismatch drops everything up to the next separator: in "foo/bar" the comparison
            // starts at "foo" and is not tried again at "bar".
            p = step_word(p);
            if (!p)
                return 0;
        }
    }
    return 1;
}

int option_equal(const char* word, const char* option)
{
    if (!word || !option)
        return 0;
    const char* w = word;
    const char* o = option;
    if (*o == '-') {
        // The dashes must agree in number: "--fo" against "-force" leaves a dash in the word and
        // fails below.
        while (*w == '-' && *o == '-') {
            w++;
            o++;
        }
        if (*w == '-' || *o == '-')
            return 0;
        if (w == word)
            return 0;
    } else {
        if (*w != '-')
            return 0;
        w++;
    }
    // A non-empty exact prefix of the name, and the word ends there.
    int n = 0;
    while (w[n] && w[n] != ' ') {
        // An option that ends first mismatches with its NUL, so "-forced" does not spell "-force".
        if (w[n] != o[n] || o[n] == ' ')
            return 0;
        n++;
    }
    return n > 0;
}

int vorn_hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int parse_int(const char* text, int* out)
{
    if (!text)
        return 0;
    unsigned char c = (unsigned char)text[0];
    int digit = c >= '0' && c <= '9';
    int plus = c == '+';
    // A minus needs a digit behind it, so "-h" is not a number; a plus does not, and "+x" gives 0.
    int minus = c == '-' && text[1] >= '0' && text[1] <= '9';
    if (!digit && !plus && !minus)
        return 0;
    // long long is wide enough to see any overflow of int; strtoll itself
    // saturates, and the clamp below brings the value into int range.
    int saved = errno;
    long long v = strtoll(text, nullptr, 10);
    // strtoll sets errno on overflow; the caller's value is put back.
    errno = saved;
    if (v > INT_MAX)
        v = INT_MAX;
    else if (v < INT_MIN)
        v = INT_MIN;
    if (out)
        *out = (int)v;
    return 1;
}

const char* next_arg(const char* text)
{
    if (!text) {
        vorn_log("Error in next_arg(), NULL pointer passed in.", VORN_LOG_VERBOSE, VORN_LOG_SRC_LIBRARY);
        return nullptr;
    }
    return step_word(text);
}

const char* next_arg_eol(const char* text)
{
    if (!text) {
        vorn_log("Error in next_arg_eol(), NULL pointer passed in.", VORN_LOG_VERBOSE, VORN_LOG_SRC_LIBRARY);
        return nullptr;
    }
    const char* p = text;
    while (*p == ' ')
        p++;
    if (!*p || *p == '\n')
        return nullptr;
    // TAB counts as part of a word here, unlike in next_arg. A line feed after the first word
    // gives NULL even when another line follows.
    while (*p && *p != ' ' && *p != '\n')
        p++;
    while (*p == ' ')
        p++;
    if (!*p || *p == '\n')
        return nullptr;
    return p;
}

const char* last_arg(const char* text)
{
    if (!text) {
        vorn_log("Error in last_arg(), NULL pointer passed in.", VORN_LOG_VERBOSE, VORN_LOG_SRC_LIBRARY);
        return nullptr;
    }
    // A text with one word or none comes back as passed, leading separators included.
    const char* last = text;
    for (const char* p = step_word(text); p; p = step_word(p))
        last = p;
    return last;
}

int wildcard_match(const char* text, const char* pattern)
{
    if (!text || !pattern)
        return 0;
    const char* star = strchr(pattern, '*');
    if (!star)
        return strcmp(text, pattern) == 0;
    size_t head = (size_t)(star - pattern);
    if (strncmp(text, pattern, head) != 0)
        return 0;
    // The head matched, so the text has at least that many bytes and t stays inside it.
    const char* t = text + head;
    const char* p = star;
    for (;;) {
        while (*p == '*')
            p++;
        if (!*p)
            return 1; // a trailing star takes whatever remains
        const char* next = strchr(p, '*');
        if (!next) {
            // The last piece must stand at the very end of the text.
            size_t plen = strlen(p);
            size_t tlen = strlen(t);
            // The length test keeps pieces from overlapping: "ab*ba" against "aba" has one byte
            // left for a piece of two and fails.
            return tlen >= plen && piece_at(t + tlen - plen, p, plen);
        }
        size_t plen = (size_t)(next - p);
        size_t tlen = strlen(t);
        // Taking the leftmost place for a middle piece is enough: it leaves the most text for the
        // later pieces, so a place further right could not succeed where this one fails.
        for (;;) {
            if (tlen < plen)
                return 0;
            if (piece_at(t, p, plen))
                break;
            t++;
            tlen--;
        }
        t += plen;
        p = next;
    }
}

int safe_strcpy(char* dest, const char* src, int size)
{
    if (!dest) {
        vorn_log("Error in safe_strcpy(), NULL dest.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    if (size < 1) {
        vorn_log("Error in safe_strcpy(), dest too short.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    if (!src) {
        dest[0] = 0;
        vorn_log("Error in safe_strcpy(), NULL src.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    for (int i = 0; i < size; i++) {
        dest[i] = src[i];
        if (src[i] == 0)
            return 1;
    }
    // Reached when the first `size` bytes of src held no NUL: with size 4, "hello" has put "hell"
    // in dest, and this makes it "hel".
    dest[size - 1] = 0;
    vorn_log_three("Error in safe_strcpy(), src overflow. String was: ->", src, "<-", VORN_LOG_MISUSE,
        VORN_LOG_SRC_LIBRARY);
    return 0;
}
