#include "vorn_xml_reader.h"

#include <new>
#include <string.h>

#include "vorn_log.h"
#include "vorn_text_buffer.h"
#include "vorn_words.h"

namespace {

void xml_log(const char* message, int type_bits)
{
    vorn_log(message, type_bits, VORN_LOG_SRC_XML);
}

const char* const kHeaderWarning = "Warning in vorn_xml_reader::check_xml_header_string(), ";

void header_warning(const char* text)
{
    vorn_text_buffer message;
    message.clear();
    message.append(kHeaderWarning);
    message.append(text);
    xml_log(message.text, VORN_LOG_PROTOCOL);
}

inline const char* skip_blanks(const char* p)
{
    while (*p == ' ')
        p++;
    return p;
}

// One `name="value"` attribute of the declaration, its name already matched
// and stepped over. The position after it, or NULL after a warning.
const char* header_attribute(const char* p, const char* name)
{
    vorn_text_buffer text;
    p = skip_blanks(p);
    if (*p != '=') {
        text.clear();
        text.append("'");
        text.append(name);
        text.append("' tag found, but no ");
        text.append(name);
        text.append(".");
        header_warning(text.text);
        return nullptr;
    }
    p = skip_blanks(p + 1);
    if (*p != '"') {
        text.clear();
        text.append("'");
        text.append(name);
        text.append("' tag found, but no opening ");
        text.append(name);
        text.append(" quote.");
        header_warning(text.text);
        return nullptr;
    }
    // The search starts after the opening quote, so an empty value "" is accepted. The value
    // itself is not looked at: any version or encoding passes.
    const char* close = strchr(p + 1, '"');
    if (!close) {
        text.clear();
        text.append("'");
        text.append(name);
        text.append("' tag found, but no closing ");
        text.append(name);
        text.append(" quote.");
        header_warning(text.text);
        return nullptr;
    }
    return skip_blanks(close + 1);
}

} // namespace

vorn_xml_tag_node* vorn_xml_push_tag(vorn_xml_tag_node** stack, const char* name)
{
    // This form of new leaves the node's fields unset, so name, refused and next are each assigned
    // before the node becomes reachable through the stack.
    vorn_xml_tag_node* node = new (std::nothrow) vorn_xml_tag_node;
    if (!node) {
        xml_log("Error in vorn_xml_push_tag(), out of memory.", VORN_LOG_CRITICAL);
        return nullptr;
    }
    size_t n = strlen(name);
    if (n > VORN_XML_NAME_SIZE - 1)
        n = VORN_XML_NAME_SIZE - 1;
    memcpy(node->name, name, n);
    node->name[n] = 0;
    node->refused = 0;
    node->next = *stack;
    *stack = node;
    return node;
}

void vorn_xml_free_tags(vorn_xml_tag_node** stack)
{
    while (*stack) {
        vorn_xml_tag_node* node = *stack;
        *stack = node->next;
        delete node;
    }
}

int vorn_xml_byte_allowed(int c)
{
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF);
}

vorn_xml_reader::~vorn_xml_reader()
{
    log_dropped();
    vorn_xml_free_tags(&tag_stack);
}

// Takes version and encoding in either order. For version="1.0" encoding="X"?> the first pass
// steps over 7 characters and the quoted value and lands on encoding; the second steps over 8 and
// lands on "?>", which ends the loop with both flags set. A repeated name just sets its flag
// again.
int vorn_xml_reader::check_xml_header_string(char* line)
{
    if (!arg_equal(line, "<?xml")) {
        header_warning("missing opening '<?xml' tag.");
        return 0;
    }
    const char* p = next_arg(line);
    if (!p) {
        header_warning("didn't get either version or encoding.");
        return 0;
    }
    int version = 0;
    int encoding = 0;
    for (;;) {
        if (strncmp(p, "version", 7) == 0) {
            p = header_attribute(p + 7, "version");
            version = 1;
        } else if (strncmp(p, "encoding", 8) == 0) {
            p = header_attribute(p + 8, "encoding");
            encoding = 1;
        } else {
            header_warning("unknown tag found.");
            return 0;
        }
        if (!p)
            return 0;
        if (*p == 0 || (p[0] == '?' && p[1] == '>'))
            break;
    }
    if (version && encoding)
        return 1;
    header_warning(version ? "didn't get encoding." : "didn't get version.");
    return 0;
}

// Decodes in place: an entity of four or five characters becomes one, so out never gets ahead of
// in. Decoded output is not looked at again, so "&amp;lt;" becomes "&lt;" and not '<'.
void vorn_xml_reader::compact_string(char* text)
{
    if (!text)
        return;
    char* out = text;
    const char* in = text;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
        } else if (strncmp(in, "&lt;", 4) == 0) {
            *out++ = '<';
            in += 4;
        } else if (strncmp(in, "&gt;", 4) == 0) {
            *out++ = '>';
            in += 4;
        } else if (strncmp(in, "&amp;", 5) == 0) {
            *out++ = '&';
            in += 5;
        } else {
            xml_log("Warning in vorn_xml_reader::compact_string(), unknown '&' conversion found?",
                VORN_LOG_FORMAT);
            *out++ = *in++;
        }
    }
    *out = 0;
}

vorn_xml_reader::vorn_xml_reader()
    : tag_stack(nullptr)
    , depth(0)
    , failed(0)
    , self_closed(0)
    , warnings(0)
    , dropped(0)
    , input_at(0)
    , input_end(0)
    , input_over(0)
    , tag_length(0)
    , tag_total(0)
    , tag_name_total(0)
    , tag_in_name(0)
    , tag_name_bad(0)
    , tag_other_bad(0)
    , tag_eof(0)
{
    tag[0] = 0;
}

int vorn_xml_reader::get_block(char* dest, int size)
{
    if (size <= 0)
        return 0;
    int c = get_char();
    if (c < 0)
        return 0;
    dest[0] = (char)c;
    return 1;
}

int vorn_xml_reader::next_char()
{
    if (input_at < input_end)
        return input[input_at++];
    if (input_over)
        return -1;
    int n = get_block((char*)input, (int)sizeof input);
    if (n <= 0 || n > (int)sizeof input) {
        input_over = 1;
        input_at = input_end = 0;
        log_dropped();
        return -1;
    }
    input_at = 0;
    input_end = n;
    return input[input_at++];
}

// Gives back the byte next_char() returned last; it is still in `input`.
void vorn_xml_reader::unread()
{
    if (input_at > 0)
        input_at--;
}

void vorn_xml_reader::warn(const char* message)
{
    if (warnings < VORN_XML_MAX_WARNINGS) {
        warnings++;
        xml_log(message, VORN_LOG_FORMAT);
    } else {
        // 64 bits: no document is long enough to carry it over.
        dropped++;
    }
}

void vorn_xml_reader::warn_times(const char* message, long times)
{
    for (; times > 0 && warnings < VORN_XML_MAX_WARNINGS; times--)
        warn(message);
    if (times > 0)
        dropped += (unsigned long long)times;
}

void vorn_xml_reader::log_dropped()
{
    if (dropped == 0)
        return;
    char message[160];
    snprintf(message, sizeof message,
        "Warning in vorn_xml_reader, %llu more warnings about this document not logged.", dropped);
    dropped = 0;
    xml_log(message, VORN_LOG_FORMAT);
}

void vorn_xml_reader::give_up(const char* message)
{
    if (failed)
        return;
    failed = 1;
    xml_log(message, VORN_LOG_FORMAT);
}

namespace {

const char* const kUnknownEntity
    = "Warning in vorn_xml_reader::compact_string(), unknown '&' conversion found?";
const char* const kCorruption
    = "Warning in vorn_xml_reader::read_block(), file corruption - got EOF before trailing bracket.";
const char* const kSecondOpen = "Warning in vorn_xml_reader::read_block(), got second open bracket?";
const char* const kSecondClose = "Warning in vorn_xml_reader::read_block(), got second closing bracket?";
const char* const kChunkBracket = "Warning in vorn_xml_reader::skip_chunk(), got closing bracket?";

// What scan() stopped at.
enum xml_token {
    TOKEN_END,   // the end of input
    TOKEN_OPEN,  // an opening tag
    TOKEN_EMPTY, // an element without content, "<name/>"
    TOKEN_CLOSE  // a closing tag, its name in `tag`
};

// Where scan() stands in the document.
enum scan_state {
    SCAN_TEXT,             // character data
    SCAN_ENTITY,           // after '&', in a text or a tag
    SCAN_MARKUP,           // after '<'
    SCAN_TAG,              // in an opening or closing tag
    SCAN_TAG_QUOTED,       // in a quoted attribute value
    SCAN_BANG,             // after "<!"
    SCAN_BANG_DASH,        // after "<!-"
    SCAN_COMMENT,          // in "<!-- ... -->"
    SCAN_COMMENT_DASH,     // one '-' in a comment
    SCAN_COMMENT_DASHES,   // two or more
    SCAN_CDATA_OPEN,       // after "<![", matching "CDATA["
    SCAN_CDATA,            // in a CDATA section
    SCAN_CDATA_BRACKET,    // one ']' in it
    SCAN_CDATA_BRACKETS,   // two or more
    SCAN_PI,               // in "<? ... ?>"
    SCAN_PI_QUESTION,      // a '?' in it
    SCAN_DECL,             // in "<!DOCTYPE ...>" or another declaration
    SCAN_LITERAL,          // in a quoted literal of a declaration
    SCAN_SUBSET,           // in the internal subset "[ ... ]" of a declaration
    SCAN_SUBSET_MARKUP,    // after '<' in the subset
    SCAN_SUBSET_BANG,      // after "<!" in the subset
    SCAN_SUBSET_BANG_DASH, // after "<!-" in the subset
    SCAN_SUBSET_DECL       // in a declaration of the subset ("<!ENTITY ...>")
};

// What happens to the character data scan() passes.
enum text_mode {
    TEXT_DROP,      // dropped
    TEXT_DROP_WARN, // dropped, a '>' in it warned of
    TEXT_KEEP       // kept in the sink's buffer, a '>' in it warned of
};

inline int xml_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline int name_byte(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == '.' || c == ':';
}

enum {
    ENTITY_SIZE = 16,        // an entity's text kept for its warning
    CHAR_LIMIT = 0x110000,   // past the last character a reference may name
    COUNT_LIMIT = 0x40000000 // where the counts of a tag's characters stop
};

// A reference after '&': the bytes read of it and, for a character
// reference, its value so far.
struct entity_ref {
    char text[ENTITY_SIZE];
    int held;   // bytes in `text`, the '&' first
    int base;   // 0 for a named entity, 10 or 16 for a character reference
    int digits; // digits read of a character reference
    long value; // its value so far, stopped at CHAR_LIMIT
};

// The character a named entity stands for, or -1.
int named_entity(const char* name, int n)
{
    static const struct {
        const char* name;
        char c;
    } kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& e : kEntities) {
        if ((int)strlen(e.name) == n && memcmp(name, e.name, n) == 0)
            return (unsigned char)e.c;
    }
    return -1;
}

} // namespace

struct vorn_xml_reader::text_sink {
    int mode;   // a text_mode
    char* dest; // TEXT_KEEP: `size` bytes
    int size;
    int n;      // bytes stored
    int cut;    // more did not fit
    int bad;    // a byte that is no printable character was met
    int number; // blanks, TABs and line ends are let through, for trimming
};

void vorn_xml_reader::text_put(text_sink* text, int c)
{
    if (text->mode != TEXT_KEEP)
        return;
    if (c < 0 || (!vorn_xml_byte_allowed(c) && !(text->number && xml_space(c)))) {
        text->bad = 1;
        c = '?';
    }
    if (text->n < text->size - 1)
        text->dest[text->n++] = (char)c;
    else
        text->cut = 1;
}

void vorn_xml_reader::tag_put(int c, int quoted)
{
    if (!quoted && (c == ' ' || c == '"' || c == '\''))
        tag_in_name = 0;
    if (c < 0 || !vorn_xml_byte_allowed(c)) {
        if (tag_in_name)
            tag_name_bad = 1;
        else
            tag_other_bad = 1;
        c = '?'; // what is logged of the tag stays printable
    }
    if (tag_length < VORN_XML_NAME_SIZE - 1)
        tag[tag_length++] = (char)c;
    if (tag_total < COUNT_LIMIT)
        tag_total++;
    if (tag_in_name && tag_name_total < COUNT_LIMIT)
        tag_name_total++;
}

void vorn_xml_reader::tag_put_blanks(int n)
{
    if (n <= 0)
        return;
    tag_in_name = 0;
    for (int i = 0; i < n && tag_length < VORN_XML_NAME_SIZE - 1; i++)
        tag[tag_length++] = ' ';
    tag_total = n > COUNT_LIMIT - tag_total ? COUNT_LIMIT : tag_total + n;
}

// A decoded character (above 0xFF: one the declared encoding cannot hold).
void vorn_xml_reader::decoded_put(text_sink* text, int in_tag, int c)
{
    if (c > 0xFF)
        c = -1;
    if (in_tag)
        tag_put(c, 1);
    else
        text_put(text, c);
}

int vorn_xml_reader::scan(text_sink* text)
{
    scan_state state = SCAN_TEXT;
    scan_state resume = SCAN_TEXT; // where a comment, instruction or literal ends
    scan_state entity_from = SCAN_TEXT;
    int closing = 0; // the tag is a closing tag
    int quote = 0;   // the quote of the value or literal being read
    int blanks = 0;  // blanks of the tag not stored yet: dropped before '>'
    int slash = 0;   // a '/' of the tag not stored yet: "/>" ends an empty element
    int matched = 0; // bytes of "CDATA[" matched
    static const entity_ref kAmpersand = {{'&'}, 1, 0, 0, 0}; // a reference just begun
    entity_ref ref = kAmpersand;
    static const char kCdata[] = "CDATA[";

    tag_length = tag_total = tag_name_total = 0;
    tag_in_name = 1;
    tag_name_bad = tag_other_bad = tag_eof = 0;
    tag[0] = 0;
    for (;;) {
        int c = next_char();
        if (c < 0) {
            if (state == SCAN_ENTITY) {
                // What it held goes with the rest of a text cut short.
                warn(kUnknownEntity);
                state = entity_from;
            }
            if (state != SCAN_TEXT) {
                tag_eof = 1;
                warn(kCorruption);
            }
            tag[tag_length] = 0;
            return TOKEN_END;
        }
        switch (state) {
        case SCAN_TEXT:
            if (c == '<') {
                state = SCAN_MARKUP;
            } else if (text->mode != TEXT_KEEP) {
                // Dropped text: the rest of what is buffered goes at once.
                const unsigned char* from = input + input_at;
                const unsigned char* end = input + input_end;
                const unsigned char* open = (const unsigned char*)memchr(from, '<', end - from);
                if (!open)
                    open = end;
                input_at = (int)(open - input);
                if (text->mode == TEXT_DROP_WARN) {
                    long brackets = c == '>';
                    for (const unsigned char* p = from; p < open; p++)
                        brackets += *p == '>';
                    warn_times(kChunkBracket, brackets);
                }
            } else if (c == '&') {
                entity_from = SCAN_TEXT;
                ref = kAmpersand;
                state = SCAN_ENTITY;
            } else {
                if (c == '>')
                    warn(kSecondClose);
                text_put(text, c);
            }
            break;

        case SCAN_ENTITY: {
            int in_tag = entity_from == SCAN_TAG;
            int digit = -1;
            if (ref.base == 10 && c >= '0' && c <= '9')
                digit = c - '0';
            else if (ref.base == 16)
                digit = vorn_hex_digit_value(c);
            if (c == ';') {
                int decoded = -1;
                if (ref.base == 0)
                    decoded = named_entity(ref.text + 1, ref.held - 1);
                else if (ref.digits > 0)
                    decoded = ref.value >= CHAR_LIMIT ? CHAR_LIMIT : (int)ref.value;
                if (decoded >= 0) {
                    decoded_put(text, in_tag, decoded);
                } else {
                    // An entity this reader does not know stands as it is.
                    warn(kUnknownEntity);
                    for (int i = 0; i < ref.held; i++)
                        decoded_put(text, in_tag, (unsigned char)ref.text[i]);
                    decoded_put(text, in_tag, ';');
                }
                state = entity_from;
                break;
            }
            int more = 0;
            if (ref.held == 1 && c == '#') {
                ref.base = 10;
                more = 1;
            } else if (ref.base == 10 && ref.held == 2 && c == 'x') {
                ref.base = 16;
                more = 1;
            } else if (digit >= 0) {
                ref.digits++;
                ref.value = ref.value * ref.base + digit;
                if (ref.value > CHAR_LIMIT)
                    ref.value = CHAR_LIMIT;
                more = 1;
            } else if (ref.base == 0 && name_byte(c)) {
                more = ref.held < ENTITY_SIZE;
            }
            if (more) {
                // Digits past what is kept still count to the value.
                if (ref.held < ENTITY_SIZE)
                    ref.text[ref.held++] = (char)c;
                break;
            }
            // No entity: the '&' and what followed it stand as they are,
            // and this byte is read anew.
            warn(kUnknownEntity);
            for (int i = 0; i < ref.held; i++)
                decoded_put(text, in_tag, (unsigned char)ref.text[i]);
            unread();
            state = entity_from;
            break;
        }

        case SCAN_MARKUP:
            if (c == '/') {
                closing = 1;
                state = SCAN_TAG;
            } else if (c == '!') {
                state = SCAN_BANG;
            } else if (c == '?') {
                resume = SCAN_TEXT;
                state = SCAN_PI;
            } else {
                unread();
                state = SCAN_TAG;
            }
            break;

        case SCAN_TAG:
            if (c == '>' || c == '<') {
                if (c == '<')
                    warn(kSecondOpen);
                int empty = slash && c == '>' && !closing;
                if (slash && !empty) {
                    tag_put_blanks(blanks);
                    tag_put('/', 0);
                }
                tag[tag_length] = 0;
                return closing ? TOKEN_CLOSE : empty ? TOKEN_EMPTY : TOKEN_OPEN;
            }
            if (xml_space(c)) {
                if (slash) {
                    tag_put_blanks(blanks);
                    tag_put('/', 0);
                    blanks = slash = 0;
                }
                if (blanks < COUNT_LIMIT)
                    blanks++;
                break;
            }
            if (slash) {
                tag_put_blanks(blanks);
                tag_put('/', 0);
                blanks = slash = 0;
            }
            if (c == '/' && !closing) {
                slash = 1;
                break;
            }
            tag_put_blanks(blanks);
            blanks = 0;
            if ((c == '"' || c == '\'') && !closing) {
                tag_put(c, 0);
                quote = c;
                state = SCAN_TAG_QUOTED;
            } else if (c == '&') {
                entity_from = SCAN_TAG;
                ref = kAmpersand;
                state = SCAN_ENTITY;
            } else {
                tag_put(c, 0);
            }
            break;

        case SCAN_TAG_QUOTED:
            if (c == '<') {
                // Never in a well-formed value: the tag ends here, as one
                // that lost its '>' would.
                warn(kSecondOpen);
                tag[tag_length] = 0;
                return TOKEN_OPEN;
            }
            if (c == quote)
                state = SCAN_TAG;
            tag_put(xml_space(c) ? ' ' : c, 1);
            break;

        case SCAN_BANG:
            if (c == '-') {
                state = SCAN_BANG_DASH;
            } else if (c == '[') {
                matched = 0;
                state = SCAN_CDATA_OPEN;
            } else {
                unread();
                state = SCAN_DECL;
            }
            break;

        case SCAN_BANG_DASH:
            if (c == '-') {
                resume = SCAN_TEXT;
                state = SCAN_COMMENT;
            } else {
                unread();
                state = SCAN_DECL;
            }
            break;

        case SCAN_COMMENT:
            if (c == '-')
                state = SCAN_COMMENT_DASH;
            break;

        case SCAN_COMMENT_DASH:
            state = c == '-' ? SCAN_COMMENT_DASHES : SCAN_COMMENT;
            break;

        case SCAN_COMMENT_DASHES:
            if (c == '>')
                state = resume;
            else if (c != '-')
                state = SCAN_COMMENT;
            break;

        case SCAN_CDATA_OPEN:
            if (c == kCdata[matched]) {
                if (++matched == (int)sizeof kCdata - 1)
                    state = SCAN_CDATA;
            } else {
                unread();
                state = SCAN_DECL;
            }
            break;

        case SCAN_CDATA:
            if (c == ']')
                state = SCAN_CDATA_BRACKET;
            else
                text_put(text, c);
            break;

        case SCAN_CDATA_BRACKET:
            if (c == ']') {
                state = SCAN_CDATA_BRACKETS;
            } else {
                text_put(text, ']');
                unread();
                state = SCAN_CDATA;
            }
            break;

        case SCAN_CDATA_BRACKETS:
            if (c == '>') {
                state = SCAN_TEXT;
            } else if (c == ']') {
                text_put(text, ']');
            } else {
                text_put(text, ']');
                text_put(text, ']');
                unread();
                state = SCAN_CDATA;
            }
            break;

        case SCAN_PI:
            if (c == '?')
                state = SCAN_PI_QUESTION;
            break;

        case SCAN_PI_QUESTION:
            if (c == '>')
                state = resume;
            else if (c != '?')
                state = SCAN_PI;
            break;

        case SCAN_DECL:
            if (c == '>') {
                state = SCAN_TEXT;
            } else if (c == '[') {
                state = SCAN_SUBSET;
            } else if (c == '"' || c == '\'') {
                quote = c;
                resume = SCAN_DECL;
                state = SCAN_LITERAL;
            }
            break;

        case SCAN_LITERAL:
            if (c == quote)
                state = resume;
            break;

        case SCAN_SUBSET:
            if (c == ']')
                state = SCAN_DECL;
            else if (c == '<')
                state = SCAN_SUBSET_MARKUP;
            break;

        case SCAN_SUBSET_MARKUP:
            if (c == '!') {
                state = SCAN_SUBSET_BANG;
            } else if (c == '?') {
                resume = SCAN_SUBSET;
                state = SCAN_PI;
            } else {
                unread();
                state = SCAN_SUBSET_DECL;
            }
            break;

        case SCAN_SUBSET_BANG:
            if (c == '-') {
                state = SCAN_SUBSET_BANG_DASH;
            } else {
                unread();
                state = SCAN_SUBSET_DECL;
            }
            break;

        case SCAN_SUBSET_BANG_DASH:
            if (c == '-') {
                resume = SCAN_SUBSET;
                state = SCAN_COMMENT;
            } else {
                unread();
                state = SCAN_SUBSET_DECL;
            }
            break;

        case SCAN_SUBSET_DECL:
            if (c == '>') {
                state = SCAN_SUBSET;
            } else if (c == '"' || c == '\'') {
                quote = c;
                resume = SCAN_SUBSET_DECL;
                state = SCAN_LITERAL;
            }
            break;
        }
    }
}

int vorn_xml_reader::read_block(char* dest, int size, int tag_block)
{
    if (!dest) {
        xml_log("Error in vorn_xml_reader::read_block(), NULL dest?", VORN_LOG_MISUSE);
        return 0;
    }
    if (size <= 0) {
        xml_log("Error in vorn_xml_reader::read_block(), dest is too small?", VORN_LOG_MISUSE);
        return 0;
    }
    int n = 0;
    int bad = 0;
    int c;
    while ((c = next_char()) >= 0 && c != '<' && c != '>') {
        if (n < size - 1) {
            dest[n++] = (char)c;
            bad |= !vorn_xml_byte_allowed(c);
        }
    }
    dest[n] = 0;
    if (c < 0) {
        warn(kCorruption);
        return 0;
    }
    if (tag_block && c == '<')
        warn(kSecondOpen);
    else if (!tag_block && c == '>')
        warn(kSecondClose);
    if (bad)
        return 0;
    compact_string(dest);
    return 1;
}

int vorn_xml_reader::skip_chunk()
{
    for (;;) {
        int c = next_char();
        if (c < 0)
            return 0;
        if (c == '<')
            return 1;
        if (c == '>')
            warn(kChunkBracket);
    }
}

int vorn_xml_reader::push(const char* name, const char* where)
{
    if (depth >= VORN_XML_MAX_DEPTH) {
        vorn_text_buffer message;
        message.clear();
        message.append("Warning in vorn_xml_reader::");
        message.append(where);
        message.append(", elements nested too deep, giving up.");
        give_up(message.text);
        return -1;
    }
    if (!vorn_xml_push_tag(&tag_stack, name))
        return 0;
    depth++;
    return 1;
}

namespace {

// 1 when a closing tag of `name` closes the element opened by the tag
// `open`: the same text, or the name the tag begins with.
int closes(const char* open, const char* name)
{
    if (strcmp(open, name) == 0)
        return 1;
    size_t n = strcspn(open, " ");
    return strlen(name) == n && memcmp(open, name, n) == 0;
}

} // namespace

void vorn_xml_reader::pop_element(const char* name)
{
    vorn_xml_tag_node* node = tag_stack;
    if (!node)
        return;
    tag_stack = node->next;
    depth--;
    if (!closes(node->name, name)) {
        vorn_text_buffer message;
        message.clear();
        message.append("Warning in vorn_xml_reader::pop_stack_entry() - popped tag '");
        message.append(name);
        message.append("' did not match expected tag '");
        message.append(node->name);
        message.append("'.");
        warn(message.text);
    }
    delete node;
}

void vorn_xml_reader::pop_stack_entry(char* block)
{
    const char* name = block;
    if (block[0] == '/') {
        name = block + 1;
    } else {
        vorn_text_buffer message;
        message.clear();
        message.append("Warning in vorn_xml_reader::pop_stack_entry() - got bad closing tag '");
        message.append(block);
        message.append("'?");
        warn(message.text);
    }
    pop_element(name);
}

int vorn_xml_reader::read_tag(char* dest, int size)
{
    if (!dest) {
        xml_log("Error in vorn_xml_reader::read_tag(), NULL dest?", VORN_LOG_MISUSE);
        return 0;
    }
    if (size <= 0) {
        xml_log("Error in vorn_xml_reader::read_tag(), dest is too small?", VORN_LOG_MISUSE);
        return 0;
    }
    self_closed = 0;
    dest[0] = 0;
    for (;;) {
        if (failed)
            return 0;
        text_sink drop = {TEXT_DROP, nullptr, 0, 0, 0, 0, 0};
        int token = scan(&drop);
        if (token == TOKEN_END)
            return 0;
        if (token == TOKEN_CLOSE) {
            snprintf(dest, size, "/%s", tag);
            pop_element(tag);
            return 0;
        }
        if (tag_name_bad || tag_name_total > VORN_XML_NAME_SIZE - 1 || tag_name_total > size - 1) {
            // No caller can ask for it by name: the element goes whole.
            warn("Warning in vorn_xml_reader::read_tag(), element name too long or holding a byte that is no "
                 "printable character, element skipped.");
            if (token == TOKEN_OPEN) {
                int pushed = push(tag, "read_tag()");
                if (pushed == 0)
                    give_up("Warning in vorn_xml_reader::read_tag(), no memory for an element, giving up.");
                if (pushed <= 0)
                    return 0;
                skip_until(tag_stack);
            }
            continue;
        }
        int n = tag_length;
        if (tag_other_bad || tag_total > VORN_XML_NAME_SIZE - 1 || tag_total > size - 1) {
            warn("Warning in vorn_xml_reader::read_tag(), attributes too long or holding a byte that is no "
                 "printable character, tag read as its name alone.");
            n = tag_name_total;
        }
        memcpy(dest, tag, n);
        dest[n] = 0;
        if (token == TOKEN_EMPTY) {
            self_closed = 1;
            return 1;
        }
        // A tag that cannot be kept on the stack is no element: reporting it
        // would let its closing tag close the parent instead.
        int pushed = push(dest, "read_tag()");
        if (pushed == 0)
            give_up("Warning in vorn_xml_reader::read_tag(), no memory for an element, giving up.");
        return pushed > 0;
    }
}

void vorn_xml_reader::skip_until(vorn_xml_tag_node* element)
{
    // Nested elements whose node could not be had for want of memory: their
    // closing tags are counted off here, so none of them ends the skip early.
    int unpushed = 0;
    for (;;) {
        text_sink drop = {TEXT_DROP_WARN, nullptr, 0, 0, 0, 0, 0};
        int token = scan(&drop);
        if (token == TOKEN_END) {
            warn(tag_eof ? "Warning in vorn_xml_reader::skip_data() - unable to read block?"
                         : "Warning in vorn_xml_reader::skip_data() - unable to read chunk?");
            return;
        }
        if (token == TOKEN_EMPTY)
            continue;
        if (token == TOKEN_CLOSE) {
            if (unpushed > 0) {
                unpushed--;
                continue;
            }
            int last = tag_stack == element;
            pop_element(tag);
            if (last)
                return;
            continue;
        }
        int pushed = push(tag, "skip_data()");
        if (pushed < 0)
            return;
        if (pushed == 0)
            unpushed++;
    }
}

void vorn_xml_reader::skip_data()
{
    if (self_closed) {
        self_closed = 0;
        return;
    }
    if (failed)
        return;
    if (!tag_stack) {
        xml_log("Error in vorn_xml_reader::skip_data() - you must read at least the opening tag before "
                "skipping data.",
            VORN_LOG_MISUSE);
        return;
    }
    skip_until(tag_stack);
}

int vorn_xml_reader::read_text(char* dest, int size, const char* where, int number)
{
    if (self_closed) {
        self_closed = 0;
        dest[0] = 0;
        return 1;
    }
    if (failed) {
        dest[0] = 0;
        return 0;
    }
    vorn_xml_tag_node* element = tag_stack;
    // Named now: a closing tag frees the node.
    vorn_text_buffer message;
    message.clear();
    message.append("Warning in vorn_xml_reader::");
    message.append(where);
    message.append(" - text of '");
    message.append(element ? element->name : "");
    text_sink keep = {TEXT_KEEP, dest, size, 0, 0, 0, number};
    int token = scan(&keep);
    dest[keep.n] = 0;
    if (token == TOKEN_END)
        return 0; // the element stays open: the document ends in it
    if (token != TOKEN_CLOSE) {
        // A child element: no plain text. The rest of the element goes, so
        // that its closing tag closes it.
        int pushed = token == TOKEN_OPEN ? push(tag, "read_data()") : 1;
        if (pushed == 0)
            give_up("Warning in vorn_xml_reader::read_data(), no memory for an element, giving up.");
        if (pushed <= 0)
            return 0;
        message.append("' is no plain text, skipped.");
        warn(message.text);
        if (element)
            skip_until(element);
        dest[0] = 0;
        return 0;
    }
    pop_element(tag);
    if (number && !keep.bad) {
        // The blanks around a number are no part of it; within it, a TAB
        // or a line end is as foreign as in any other text.
        char* start = dest;
        while (xml_space((unsigned char)*start))
            start++;
        int n = (int)strlen(start);
        while (n > 0 && xml_space((unsigned char)start[n - 1]))
            n--;
        memmove(dest, start, n);
        dest[n] = 0;
        for (int i = 0; i < n; i++)
            keep.bad |= dest[i] != ' ' && xml_space((unsigned char)dest[i]);
    }
    if (keep.bad || keep.cut) {
        message.append("' refused: too long or holding a byte that is no printable character.");
        warn(message.text);
        dest[0] = 0;
        return 0;
    }
    return 1;
}

int vorn_xml_reader::read_data(char* dest, int size)
{
    if (!dest) {
        xml_log("Error in vorn_xml_reader::read_data(char[]), NULL dest?", VORN_LOG_MISUSE);
        return 0;
    }
    if (size <= 0) {
        xml_log("Error in vorn_xml_reader::read_data(char[]), dest is too small?", VORN_LOG_MISUSE);
        return 0;
    }
    return read_text(dest, size, "read_data(char[])", 0);
}

int vorn_xml_reader::read_data(int* dest)
{
    if (!dest) {
        xml_log("Error in vorn_xml_reader::read_data(int), NULL dest?", VORN_LOG_MISUSE);
        return 0;
    }
    char text[VORN_XML_TEXT_SIZE];
    if (!read_text(text, sizeof text, "read_data(int)", 1))
        return 0;
    int value;
    if (!parse_int(text, &value)) {
        vorn_text_buffer message;
        message.clear();
        message.append("Warning in vorn_xml_reader::read_data(int) - got non-number'");
        message.append(text);
        message.append("'.");
        warn(message.text);
        return 0;
    }
    *dest = value;
    return 1;
}

int vorn_xml_reader::read_cdata(char* dest, int size)
{
    if (!dest) {
        xml_log("Error in vorn_xml_reader::read_cdata(), NULL dest?", VORN_LOG_MISUSE);
        return 0;
    }
    if (size <= 0) {
        xml_log("Error in vorn_xml_reader::read_cdata(), dest is too small?", VORN_LOG_MISUSE);
        return 0;
    }
    if (self_closed || failed) {
        if (self_closed)
            warn("Warning in vorn_xml_reader::read_cdata(), did not get ![CDATA[ header.");
        self_closed = 0;
        return 0;
    }
    int c;
    while ((c = next_char()) >= 0 && c != '<') { }
    if (c < 0)
        return 0;
    static const char kHeader[] = "![CDATA[";
    char header[sizeof kHeader];
    int want = size - 1 < 8 ? size - 1 : 8;
    for (int i = 0; i < want; i++) {
        c = next_char();
        if (c < 0)
            return 0;
        header[i] = (char)c;
    }
    header[want] = 0;
    if (strcmp(header, kHeader) != 0) {
        warn("Warning in vorn_xml_reader::read_cdata(), did not get ![CDATA[ header.");
        return 0;
    }
    int n = 0;
    int pending = 0;
    int digits = 0;
    while (n < size) {
        c = next_char();
        if (c < 0)
            return 0;
        if (c == '<')
            unread(); // the tag it begins is read by the skip below
        if (c == '<' || c == '>')
            break;
        int v = vorn_hex_digit_value(c);
        if (v < 0)
            continue;
        pending = (pending << 4) | v;
        if (++digits == 2) {
            dest[n++] = (char)pending;
            pending = 0;
            digits = 0;
        }
    }
    skip_data();
    return n;
}

vorn_xml_file_reader::vorn_xml_file_reader(FILE* f)
    : file(f)
{
    if (!f)
        xml_log(
            "Error in vorn_xml_file_reader::vorn_xml_file_reader(), NULL file handle.", VORN_LOG_CRITICAL);
}

vorn_xml_file_reader::~vorn_xml_file_reader()
{
    file = nullptr;
}

int vorn_xml_file_reader::get_char()
{
    if (!file)
        return -1;
    // fgetc gives bytes as 0 to 255, so a byte 0xFF stays distinct from the end. A read error also
    // comes back as EOF and is taken for the end of input.
    int c = fgetc(file);
    return c == EOF ? -1 : c;
}
