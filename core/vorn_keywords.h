// Keyword lists: finding a keyword as the first, last or any word of a
// typed command and producing the command without it; stripping a "force"
// or "-force" option; removing keywords; toggling a keyword in a heap-held
// list of blank-separated words. Words and case folding are vorn_words'.
#ifndef VORN_KEYWORDS_H
#define VORN_KEYWORDS_H

#include "vorn_text_buffer.h"

// Where a keyword may stand, combined by OR.
enum {
    VORN_KEYWORD_FIRST = 1, // the text's first word
    VORN_KEYWORD_LAST = 2,  // the text's last word
    VORN_KEYWORD_ANY = 4,   // any word: first, then last, then left to right
    VORN_KEYWORD_ABBREV = 8 // abbreviations of the keyword count
};

// 1 when the first word of `word` counts as `keyword` under `flags`. A
// keyword starting with '-' also matches the word with one more dash.
int keyword_match(const char* word, const char* keyword, int flags);

// 1 when the keyword was found where `flags` allow; `buffer` (empty on
// entry) then holds the text without that word. 0 when not found; the
// buffer's contents are then of no use.
int extract_keyword(const char* text, vorn_text_buffer* buffer, const char* keyword, int flags);
// Empty `buffer`, then extract_keyword; 0 when text or keyword is NULL.
int extract_keyword_into(const char* text, vorn_text_buffer* buffer, const char* keyword, int flags);

// The text without the option word (anywhere, abbreviated): NULL for a NULL
// or empty text or when nothing is left; the text itself when the option is
// NULL or absent; else buffer->text. *found (when given) says whether it went.
const char* strip_option(const char* text, vorn_text_buffer* buffer, const char* option, int* found);
// A last word "force" is dropped (the result may be empty, never NULL);
// else strip_option(text, buffer, "-force", found).
const char* strip_force_option(const char* text, vorn_text_buffer* buffer, int* found);

// Append `text` (NULL as "(null)") to `buffer`, then remove every
// occurrence of every word of `keywords` from it. Empty keyword words are
// passed over, so this ends on every input.
void strip_keywords(const char* text, vorn_text_buffer* buffer, const char* keywords);

// Toggle `keyword`'s first word in *list, a heap string owned by the caller
// (NULL for an empty list), and return a constant message for the user:
// "Keyword added.", "Keyword removed.", "List deleted." (keyword "NULL"),
// "List is already empty." or "Keyword list is full." (list unchanged).
// NULL arguments: logged, NULL returned, nothing changed.
const char* add_remove_keyword_line(const char* keyword, char** list);

#endif
