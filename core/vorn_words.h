// vorn_words: small utilities for texts made of words (options, settings
// names and values, record fields, header values, manifest lines).
//
// A text is a NUL-terminated byte string; a list is a text whose words are
// its entries ("-h --help"). Words are separated by blank, TAB and LF; CR is
// an ordinary word byte. Comparisons that ignore case fold only 'A'..'Z'.
// Nothing here allocates or changes its input; pointers returned point into
// the text that was passed in. The first-word comparisons and abbreviations
// give up at VORN_WORD_SCAN_LIMIT bytes: a word of 400 or more bytes never
// matches. Every function may run on any thread.
#ifndef VORN_WORDS_H
#define VORN_WORDS_H

enum { VORN_WORD_SCAN_LIMIT = 400 };

// 1 for blank, TAB and LF: the bytes that separate words.
inline int vorn_is_word_separator(int c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// 1 when the first words of a and b are equal, ignoring case. Neither NULL.
int arg_equal_core(const char* a, const char* b);
// As arg_equal_core; 0 when either text is NULL.
int arg_equal(const char* a, const char* b);

// Length of the first word of `word` when that word (one byte or more) is a
// prefix of `keyword`, ignoring case; else 0.
int arg_abbrev(const char* word, const char* keyword);
// As arg_abbrev, but a word shorter than `min` must spell the keyword's
// whole first word.
int arg_abbrev_min(const char* word, const char* keyword, int min);

// List searches: 1 when the test holds for some word of `list`. A NULL text
// or list gives 0 unless said otherwise. Leading separators of a list or of
// a words text are skipped, so its first entry is its first real word; an
// empty list has no entries.
int arg_in_list(const char* word, const char* list);    // arg_equal_core
int arg_is_in_list(const char* word, const char* list); // the same
int list_has_arg(const char* list, const char* word);   // arg_equal_core
// 1 when every word of `words` is in `list`.
int list_has_args(const char* list, const char* words);
// 1 when `word` abbreviates some list word (arg_abbrev with the word first).
int arg_abbrev_in_list(const char* list, const char* word);
int arg_abbrev_in_list_core(const char* list, const char* word);
// 1 when every word of `words` abbreviates some list word; a NULL `words`
// gives 1, a NULL list 0.
int args_abbrev_in_list(const char* list, const char* words);
// 1 when arg_abbrev_min(word, list word, min) holds for some list word.
int arg_abbrev_min_in_list(const char* word, const char* list, int min);
// 1 when every word of `words` abbreviates some word of `text`, where text
// words start at a letter or digit (other bytes, and a '~' with the capital
// after it, are skipped).
int args_abbrev_text_words(const char* text, const char* words);

// 1 when `word` spells `option` with its dashes and a non-empty prefix of
// its name, case significant: "-fo" spells "-force" and "force". Words and
// options end at NUL or blank only.
int option_equal(const char* word, const char* option);

// 1 when `text` starts a decimal integer (a digit, '+', or '-' and a digit)
// and *out (when not NULL) set to its value, clamped to the int range.
// 0 otherwise, *out untouched. Leading separators are not skipped.
int parse_int(const char* text, int* out);

// Value 0..15 of a hexadecimal digit of either case; -1 for any other byte.
int vorn_hex_digit_value(int c);

// Start of the text's second word, or NULL when it has none. A NULL text is
// logged (verbose) and gives NULL.
const char* next_arg(const char* text);
// Start of the second word of the text's first line (only blanks separate,
// LF ends the line), or NULL.
const char* next_arg_eol(const char* text);
// Start of the text's last word; the text itself when it has fewer than two.
const char* last_arg(const char* text);

// The same for a writable text, so a caller can edit from the result.
inline char* next_arg(char* text)
{
    return const_cast<char*>(next_arg(static_cast<const char*>(text)));
}
inline char* next_arg_eol(char* text)
{
    return const_cast<char*>(next_arg_eol(static_cast<const char*>(text)));
}
inline char* last_arg(char* text)
{
    return const_cast<char*>(last_arg(static_cast<const char*>(text)));
}

// 1 when the whole text matches `pattern`, in which '*' stands for any run
// of bytes; case significant. 0 when either is NULL.
int wildcard_match(const char* text, const char* pattern);

// Copy src with its NUL into dest of `size` bytes. 1 when all of it fitted.
// Otherwise 0 and logged: dest keeps the first size-1 bytes; a NULL src
// leaves dest empty; a NULL dest or a size below 1 is left alone.
int safe_strcpy(char* dest, const char* src, int size);

#endif
