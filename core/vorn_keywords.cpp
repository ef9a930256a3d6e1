/*
 * Finds a keyword in a typed command and rebuilds the command without it, and toggles words in a
 * heap-held list. The strip functions come down to extract_keyword(), which asks keyword_match()
 * about the first word, the last and then those between, and writes the shortened text to the
 * caller's buffer. strip_keywords() repeats that until nothing matches. The source text must not
 * lie in the destination buffer, which is cleared or written while the source is read.
 */
#include "vorn_keywords.h"

#include "vorn_log.h"
#include "vorn_words.h"

namespace {

// Append the first word of `text`.
void append_word(vorn_text_buffer* buffer, const char* text)
{
    for (; *text && !vorn_is_word_separator((unsigned char)*text); text++)
        buffer->append_char(*text);
}

int is_blank_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

int keyword_match(const char* word, const char* keyword, int flags)
{
    if (!word || !keyword)
        return 0;
    if (keyword[0] == '-') {
        // Lets "--force" match the keyword "-force". The test of word[0] keeps word + 1 inside the
        // string when the word is empty.
        if (word[0] && arg_equal(word + 1, keyword))
            return 1;
        if (flags & VORN_KEYWORD_ABBREV)
            return arg_abbrev_min(word, keyword, 2) != 0;
        return arg_equal(word, keyword);
    }
    if (flags & VORN_KEYWORD_ABBREV)
        return arg_abbrev(word, keyword) != 0;
    return arg_equal(word, keyword);
}

int extract_keyword(const char* text, vorn_text_buffer* buffer, const char* keyword, int flags)
{
    if (!text || !keyword)
        return 0;
    if (flags & (VORN_KEYWORD_FIRST | VORN_KEYWORD_ANY)) {
        if (keyword_match(text, keyword, flags)) {
            const char* rest = next_arg(text);
            if (rest)
                buffer->append(rest);
            return 1;
        }
    }
    if (flags & (VORN_KEYWORD_LAST | VORN_KEYWORD_ANY)) {
        const char* last = last_arg(text);
        if (keyword_match(last, keyword, flags)) {
            int start = buffer->length;
            buffer->append(text);
            // The whole text is copied, then cut where the last word starts, and back over the
            // blanks before it. For "say hello force" in an empty buffer the word starts at 10,
            // the blank at 9 goes too, and "say hello" remains.
            int cut = start + (int)(last - text);
            while (cut > start && is_blank_or_tab(text[cut - start - 1]))
                cut--;
            // If the buffer could not take the whole text, the cut may lie past what was stored,
            // and then nothing is written.
            if (cut < buffer->length) {
                buffer->text[cut] = 0;
                buffer->length = cut;
            }
            return 1;
        }
    }
    if (flags & VORN_KEYWORD_ANY) {
        append_word(buffer, text);
        // Words before the match are joined again with single spaces, while the text after it is
        // copied as it stands: "a  b -x c  d" without "-x" becomes "a b c  d".
        for (const char* word = next_arg(text); word; word = next_arg(word)) {
            if (keyword_match(word, keyword, flags)) {
                const char* rest = next_arg(word);
                if (rest) {
                    buffer->append_char(' ');
                    buffer->append(rest);
                }
                return 1;
            }
            buffer->append_char(' ');
            append_word(buffer, word);
        }
    }
    return 0;
}

int extract_keyword_into(const char* text, vorn_text_buffer* buffer, const char* keyword, int flags)
{
    buffer->clear();
    if (!text || !keyword)
        return 0;
    return extract_keyword(text, buffer, keyword, flags);
}

const char* strip_option(const char* text, vorn_text_buffer* buffer, const char* option, int* found)
{
    if (found)
        *found = 0;
    if (!text || !*text)
        return nullptr;
    if (!option)
        return text;
    // After a failed search the buffer may hold a partial copy, so the original text is returned
    // instead.
    if (!extract_keyword_into(text, buffer, option, VORN_KEYWORD_ANY | VORN_KEYWORD_ABBREV))
        return text;
    if (found)
        *found = 1;
    return buffer->length > 0 ? buffer->text : nullptr;
}

const char* strip_force_option(const char* text, vorn_text_buffer* buffer, int* found)
{
    // Plain "force" counts only as the last word and only in full, so it can appear elsewhere in a
    // command as ordinary text.
    if (text && *text && arg_equal(last_arg(text), "force")) {
        extract_keyword_into(text, buffer, "force", VORN_KEYWORD_LAST);
        if (found)
            *found = 1;
        return buffer->text;
    }
    return strip_option(text, buffer, "-force", found);
}

void strip_keywords(const char* text, vorn_text_buffer* buffer, const char* keywords)
{
    buffer->append(text);
    if (!keywords)
        return;
    const char* k = keywords;
    while (*k && vorn_is_word_separator((unsigned char)*k))
        k++;
    for (; k && *k; k = next_arg(k)) {
        // The extraction reads buffer->text, so its result needs a separate buffer before it is
        // copied back. Each pass removes one occurrence. Anything the buffer held on entry is
        // searched as well.
        vorn_text_buffer scratch;
        for (;;) {
            scratch.clear();
            if (!extract_keyword(buffer->text, &scratch, k, VORN_KEYWORD_ANY))
                break;
            // Every removal shortens the text; anything else would not end.
            if (scratch.length >= buffer->length)
                break;
            buffer->clear();
            buffer->append(scratch.text);
        }
    }
}

const char* add_remove_keyword_line(const char* keyword, char** list)
{
    if (!list || !keyword) {
        vorn_log("Error in add_remove_keyword_line(), null dest?", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return nullptr;
    }
    // "NULL" is taken as a command before the list is searched, so it can never be added as a
    // keyword.
    if (arg_equal(keyword, "NULL")) {
        if (!*list)
            return "List is already empty.";
        safe_free(list);
        return "List deleted.";
    }
    vorn_text_buffer next;
    next.clear();
    if (arg_in_list(keyword, *list)) {
        const char* w = *list;
        while (*w && vorn_is_word_separator((unsigned char)*w))
            w++;
        for (; w && *w; w = next_arg(w)) {
            if (arg_equal(w, keyword))
                continue;
            if (next.length > 0)
                next.append_char(' ');
            append_word(&next, w);
        }
        // The loop above drops every occurrence of the keyword. When no word is left the list
        // becomes NULL, not an empty string, which is how an empty list is recognised above.
        char* copy = next.length > 0 ? safe_strdup(next.text) : nullptr;
        safe_free(list);
        *list = copy;
        return "Keyword removed.";
    }
    // New keywords go to the front: adding "a" to "b c" gives "a b c".
    append_word(&next, keyword);
    if (*list) {
        next.append(" ");
        next.append(*list);
    }
    // Checked before the old list is freed, so a list that filled the buffer, and may have been
    // cut short, never replaces it.
    if (next.is_full())
        return "Keyword list is full.";
    char* copy = safe_strdup(next.text);
    if (!copy)
        return "Keyword list is full.";
    safe_free(list);
    *list = copy;
    return "Keyword added.";
}
