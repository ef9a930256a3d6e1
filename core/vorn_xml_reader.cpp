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

int vorn_xml_reader::next_char()
{
    if (pending >= 0) {
        int c = pending;
        pending = -1;
        return c;
    }
    int c = get_char();
    if (c < 0)
        log_dropped();
    return c;
}

void vorn_xml_reader::warn(const char* message)
{
    if (warnings < VORN_XML_MAX_WARNINGS) {
        warnings++;
        xml_log(message, VORN_LOG_FORMAT);
    } else {
        dropped++;
    }
}

void vorn_xml_reader::log_dropped()
{
    if (dropped <= 0)
        return;
    char message[160];
    snprintf(message, sizeof message,
        "Warning in vorn_xml_reader, %d more warnings about this document not logged.", dropped);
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

// How far `text` (n bytes, beginning with '&') goes with an entity: 2 when
// it is one whole (its character in *decoded), 1 when it may still become
// one, 0 when it cannot.
int match_entity(const char* text, int n, char* decoded)
{
    static const struct {
        const char* name;
        char c;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    int prefix = 0;
    for (const auto& e : kEntities) {
        int len = (int)strlen(e.name);
        if (n <= len && strncmp(text, e.name, n) == 0) {
            if (n == len) {
                *decoded = e.c;
                return 2;
            }
            prefix = 1;
        }
    }
    return prefix;
}

const char* const kUnknownEntity
    = "Warning in vorn_xml_reader::compact_string(), unknown '&' conversion found?";

} // namespace

int vorn_xml_reader::read_block_end(char* dest, int size, int tag, int* end)
{
    *end = -1;
    if (!dest) {
        xml_log("Error in vorn_xml_reader::read_block(), NULL dest?", VORN_LOG_MISUSE);
        return 0;
    }
    if (size <= 0) {
        xml_log("Error in vorn_xml_reader::read_block(), dest is too small?", VORN_LOG_MISUSE);
        return 0;
    }
    // Entities are decoded as the bytes come, so a text fits when its
    // decoded form does; one that does not is refused, never cut.
    int n = 0;
    int bad = 0;
    int cut = 0;
    char entity[8]; // an '&' and what follows it while it may be an entity
    int held = 0;
    auto put = [&](char ch) {
        if (n < size - 1)
            dest[n++] = ch;
        else
            cut = 1;
    };
    int c;
    for (;;) {
        c = next_char();
        if (c < 0 || c == '<' || c == '>')
            break;
        if (!vorn_xml_byte_allowed(c))
            bad = 1;
        if (held == 0) {
            if (c == '&')
                entity[held++] = '&';
            else
                put((char)c);
            continue;
        }
        entity[held++] = (char)c;
        char decoded = 0;
        int m = match_entity(entity, held, &decoded);
        if (m == 2) {
            put(decoded);
            held = 0;
        } else if (m == 0) {
            // The '&' stands as it is; what followed it is read anew.
            warn(kUnknownEntity);
            for (int i = 0; i < held - 1; i++)
                put(entity[i]);
            held = 0;
            if (c == '&')
                entity[held++] = '&';
            else
                put((char)c);
        }
    }
    if (held > 0) {
        warn(kUnknownEntity);
        for (int i = 0; i < held; i++)
            put(entity[i]);
    }
    dest[n] = 0;
    if (c < 0) {
        warn("Warning in vorn_xml_reader::read_block(), file corruption - got EOF before trailing bracket.");
        return -1;
    }
    *end = c;
    if (tag && c == '<')
        warn("Warning in vorn_xml_reader::read_block(), got second open bracket?");
    else if (!tag && c == '>')
        warn("Warning in vorn_xml_reader::read_block(), got second closing bracket?");
    return bad || cut ? 0 : 1;
}

int vorn_xml_reader::read_block(char* dest, int size, int tag)
{
    int end;
    return read_block_end(dest, size, tag, &end) == 1;
}

int vorn_xml_reader::skip_past_open_bracket()
{
    for (;;) {
        int c = next_char();
        if (c < 0)
            return 0;
        if (c == '<')
            return 1;
    }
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
            warn("Warning in vorn_xml_reader::skip_chunk(), got closing bracket?");
    }
}

int vorn_xml_reader::skip_markup(int first)
{
    int c = next_char();
    if (first == '!' && c == '-') {
        c = next_char();
        if (c == '-') {
            // A comment ends at the first "-->", whatever it holds.
            int dashes = 0;
            for (;;) {
                c = next_char();
                if (c < 0)
                    break;
                if (c == '>' && dashes >= 2)
                    return 1;
                dashes = c == '-' ? dashes + 1 : 0;
            }
        }
    } else if (first == '?') {
        // An instruction ends at the first "?>".
        for (int question = 0; c >= 0; c = next_char()) {
            if (c == '>' && question)
                return 1;
            question = c == '?';
        }
    }
    // A declaration such as "<!DOCTYPE ...>" ends at its own '>', past any
    // declarations bracketed inside it.
    for (int level = 0; c >= 0; c = next_char()) {
        if (c == '<') {
            level++;
        } else if (c == '>') {
            if (level == 0)
                return 1;
            level--;
        }
    }
    warn("Warning in vorn_xml_reader::read_block(), file corruption - got EOF before trailing bracket.");
    return -1;
}

int vorn_xml_reader::next_markup(char* block, int size)
{
    int c = next_char();
    if (c == '!' || c == '?')
        return skip_markup(c) < 0 ? -1 : 2;
    pending = c;
    int end;
    return read_block_end(block, size, 1, &end);
}

namespace {

// A tag block "name/" or "name attributes /": cut it to the name and its
// attributes and answer 1. Any other block: 0, unchanged.
int strip_self_closing(char* block)
{
    size_t n = strlen(block);
    if (n == 0 || block[n - 1] != '/' || block[0] == '/')
        return 0;
    n--;
    while (n > 0 && block[n - 1] == ' ')
        n--;
    block[n] = 0;
    return 1;
}

} // namespace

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
    vorn_xml_tag_node* node = tag_stack;
    if (!node)
        return;
    tag_stack = node->next;
    depth--;
    if (strcmp(node->name, name) != 0) {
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
    if (failed)
        return 0;
    // Room for a closing tag of the longest name a node holds.
    char block[VORN_XML_NAME_SIZE + 1];
    int r;
    do {
        if (!skip_past_open_bracket())
            return 0;
        r = next_markup(block, sizeof block);
    } while (r == 2);
    if (r < 0)
        return 0;
    if (r == 1 && block[0] == '/') {
        snprintf(dest, size, "%s", block);
        pop_stack_entry(block);
        return 0;
    }
    int empty = r == 1 && strip_self_closing(block);
    size_t n = strlen(block);
    if (r == 0 || n > VORN_XML_NAME_SIZE - 1 || n > (size_t)size - 1) {
        // What the tag was cannot be told, so nothing after it can be.
        give_up("Warning in vorn_xml_reader::read_tag(), tag too long or holding a byte that is no "
                "printable character, giving up.");
        return 0;
    }
    memcpy(dest, block, n + 1);
    if (empty) {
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

void vorn_xml_reader::skip_until(vorn_xml_tag_node* element)
{
    char block[VORN_XML_NAME_SIZE + 1];
    // Nested elements whose node could not be had for want of memory: their
    // closing tags are counted off here, so none of them ends the skip early.
    int unpushed = 0;
    for (;;) {
        if (!skip_chunk()) {
            warn("Warning in vorn_xml_reader::skip_data() - unable to read chunk?");
            return;
        }
        int r = next_markup(block, sizeof block);
        if (r == 2)
            continue;
        if (r < 0) {
            warn("Warning in vorn_xml_reader::skip_data() - unable to read block?");
            return;
        }
        if (r == 0) {
            give_up("Warning in vorn_xml_reader::skip_data() - unable to read block?");
            return;
        }
        if (block[0] == '/') {
            if (unpushed > 0) {
                unpushed--;
                continue;
            }
            int last = tag_stack == element;
            pop_stack_entry(block);
            if (last)
                return;
            continue;
        }
        if (strip_self_closing(block))
            continue;
        if (strlen(block) > VORN_XML_NAME_SIZE - 1) {
            give_up("Warning in vorn_xml_reader::skip_data() - unable to read block?");
            return;
        }
        int pushed = push(block, "skip_data()");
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

int vorn_xml_reader::read_text(char* dest, int size, const char* where)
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
    int end;
    int r = read_block_end(dest, size, 0, &end);
    if (r < 0)
        return 0;
    int plain = 0; // the text was followed by the element's closing tag
    if (end == '<') {
        char block[VORN_XML_NAME_SIZE + 1];
        int m = next_markup(block, sizeof block);
        if (m < 0)
            return 0; // the element stays open: the document ends in it
        if (m == 0) {
            give_up("Warning in vorn_xml_reader::read_data() - unable to read the closing tag, giving up.");
            return 0;
        }
        if (m == 1 && block[0] == '/') {
            pop_stack_entry(block);
            plain = 1;
        } else if (m == 1 && !strip_self_closing(block)) {
            int pushed = push(block, "read_data()");
            if (pushed == 0)
                give_up("Warning in vorn_xml_reader::read_data(), no memory for an element, giving up.");
            if (pushed <= 0)
                return 0;
        }
    }
    if (!plain) {
        // A child element, markup or a stray '>': no plain text. The rest of
        // the element goes, so that its closing tag closes it.
        message.append("' is no plain text, skipped.");
        warn(message.text);
        if (element && !failed)
            skip_until(element);
        dest[0] = 0;
        return 0;
    }
    if (r == 0) {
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
    return read_text(dest, size, "read_data(char[])");
}

int vorn_xml_reader::read_data(int* dest)
{
    if (!dest) {
        xml_log("Error in vorn_xml_reader::read_data(int), NULL dest?", VORN_LOG_MISUSE);
        return 0;
    }
    char text[VORN_XML_NUMBER_SIZE];
    if (!read_text(text, sizeof text, "read_data(int)"))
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
    if (!skip_past_open_bracket())
        return 0;
    static const char kHeader[] = "![CDATA[";
    char header[sizeof kHeader];
    int want = size - 1 < 8 ? size - 1 : 8;
    for (int i = 0; i < want; i++) {
        int c = next_char();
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
        int c = next_char();
        if (c < 0)
            return 0;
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
    int c = fgetc(file);
    return c == EOF ? -1 : c;
}
