/*
 * Reads the XML dialect byte by byte through the virtual get_char, with no way to put a byte back:
 * the bracket that ends one step is consumed before the next step starts. read_tag comes first; it
 * lets read_block collect the name and pushes it on tag_stack. After it, read_data, read_cdata or
 * skip_data consumes the content and the closing tag and pops the entry, or further read_tag calls
 * open nested elements. check_xml_header_string stands apart and uses neither the input nor the
 * stack.
 */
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

vorn_xml_reader::~vorn_xml_reader()
{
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

// Collects bytes up to a bracket of either kind and consumes the bracket too. `tag` only says
// which one is expected, '>' after a tag and '<' after a text; the other is logged and the block
// still counts. When a block is rejected, dest holds its undecoded text.
int vorn_xml_reader::read_block(char* dest, int size, int tag)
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
    for (;;) {
        c = get_char();
        if (c < 0) {
            xml_log("Warning in vorn_xml_reader::read_block(), file corruption - got EOF before trailing "
                    "bracket.",
                VORN_LOG_FORMAT);
            dest[n] = 0;
            return 0;
        }
        if (c == '<' || c == '>')
            break;
        // One byte stays reserved for the NUL, so a size of 4 keeps 3 characters. Bytes beyond
        // that are dropped but still read, which leaves the input at the same position whatever
        // the size.
        if (n < size - 1) {
            // Line feeds and tabs lie outside 0x20 to 0x7E, so a text broken over lines is
            // rejected. Reading goes on to the bracket all the same, so the next call starts
            // behind the block.
            if (c < 0x20 || c > 0x7E)
                bad++;
            dest[n++] = (char)c;
        }
    }
    if (tag && c == '<')
        xml_log("Warning in vorn_xml_reader::read_block(), got second open bracket?", VORN_LOG_FORMAT);
    else if (!tag && c == '>')
        xml_log("Warning in vorn_xml_reader::read_block(), got second closing bracket?", VORN_LOG_FORMAT);
    dest[n] = 0;
    if (bad)
        return 0;
    compact_string(dest);
    return 1;
}

int vorn_xml_reader::skip_chunk()
{
    for (;;) {
        int c = get_char();
        if (c < 0)
            return 0;
        if (c == '<')
            return 1;
        if (c == '>')
            xml_log("Warning in vorn_xml_reader::skip_chunk(), got closing bracket?", VORN_LOG_FORMAT);
    }
}

// Expects the block with its '/' and pops one entry whether or not the names match; with an empty
// stack nothing is popped.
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
        xml_log(message.text, VORN_LOG_FORMAT);
    }
    vorn_xml_tag_node* node = tag_stack;
    if (!node)
        return;
    tag_stack = node->next;
    if (strcmp(node->name, name) != 0) {
        vorn_text_buffer message;
        message.clear();
        message.append("Warning in vorn_xml_reader::pop_stack_entry() - popped tag '");
        message.append(name);
        message.append("' did not match expected tag '");
        message.append(node->name);
        message.append("'.");
        xml_log(message.text, VORN_LOG_FORMAT);
    }
    delete node;
}

// Text in front of the '<' is passed over without a message. A closing tag gives 0, so a loop over
// child elements stops at the parent's closing tag, with the parent already popped.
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
    for (;;) {
        int c = get_char();
        if (c < 0)
            return 0;
        if (c == '<')
            break;
    }
    if (!read_block(dest, size, 1))
        return 0;
    if (dest[0] == '/') {
        pop_stack_entry(dest);
        return 0;
    }
    // A tag that cannot be kept on the stack is no element: reporting it
    // would let its closing tag close the parent instead.
    if (!vorn_xml_push_tag(&tag_stack, dest))
        return 0;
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
    // For <a>text</a> this call consumes "text<", so the second read_block starts at "/a>" and
    // needs no search for the bracket. An element without text gives an empty string and 1.
    if (!read_block(dest, size, 0))
        return 0;
    char closing[VORN_XML_NAME_SIZE];
    read_block(closing, sizeof closing, 1);
    pop_stack_entry(closing);
    return 1;
}

int vorn_xml_reader::read_data(int* dest)
{
    if (!dest) {
        xml_log("Error in vorn_xml_reader::read_data(int), NULL dest?", VORN_LOG_MISUSE);
        return 0;
    }
    char text[VORN_XML_NUMBER_SIZE];
    if (!read_block(text, sizeof text, 0))
        return 0;
    int value;
    int ok = parse_int(text, &value);
    if (ok) {
        *dest = value;
    } else {
        vorn_text_buffer message;
        message.clear();
        message.append("Warning in vorn_xml_reader::read_data(int) - got non-number'");
        message.append(text);
        message.append("'.");
        xml_log(message.text, VORN_LOG_FORMAT);
    }
    // The closing tag is consumed for a non-number too, which keeps input and stack in step. It
    // overwrites `text`, so the warning has to come before it.
    read_block(text, sizeof text, 1);
    pop_stack_entry(text);
    return ok;
}

void vorn_xml_reader::skip_data()
{
    if (!tag_stack) {
        xml_log("Error in vorn_xml_reader::skip_data() - you must read at least the opening tag before "
                "skipping data.",
            VORN_LOG_MISUSE);
        return;
    }
    // The element is remembered by its node, not its name, so a nested one of the same name cannot
    // end the skip: for <a><a></a></a> the first closing tag pops the inner node and only the
    // second finds tag_stack equal to skipped.
    vorn_xml_tag_node* skipped = tag_stack;
    char block[VORN_XML_NAME_SIZE];
    // Nested elements whose node could not be had for want of memory: their
    // closing tags are counted off here, so none of them ends the skip early.
    int unpushed = 0;
    for (;;) {
        if (!skip_chunk()) {
            xml_log("Warning in vorn_xml_reader::skip_data() - unable to read chunk?", VORN_LOG_FORMAT);
            return;
        }
        if (!read_block(block, sizeof block, 1)) {
            xml_log("Warning in vorn_xml_reader::skip_data() - unable to read block?", VORN_LOG_FORMAT);
            return;
        }
        // Blocks starting with '!', such as a CDATA block, open no element and have no closing
        // tag, so nothing is pushed.
        if (block[0] == '!')
            continue;
        if (block[0] == '/') {
            if (unpushed > 0) {
                unpushed--;
                continue;
            }
            // Tested before the pop, because pop_stack_entry may delete the node that skipped
            // points to.
            int last = tag_stack == skipped;
            pop_stack_entry(block);
            if (last)
                return;
            continue;
        }
        if (!vorn_xml_push_tag(&tag_stack, block))
            unpushed++;
    }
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
    for (;;) {
        int c = get_char();
        if (c < 0)
            return 0;
        if (c == '<')
            break;
    }
    static const char kHeader[] = "![CDATA[";
    char header[sizeof kHeader];
    int want = size - 1 < 8 ? size - 1 : 8;
    for (int i = 0; i < want; i++) {
        int c = get_char();
        if (c < 0)
            return 0;
        header[i] = (char)c;
    }
    header[want] = 0;
    if (strcmp(header, kHeader) != 0) {
        xml_log("Warning in vorn_xml_reader::read_cdata(), did not get ![CDATA[ header.", VORN_LOG_FORMAT);
        return 0;
    }
    int n = 0;
    int pending = 0;
    int digits = 0;
    while (n < size) {
        int c = get_char();
        if (c < 0)
            return 0;
        if (c == '<' || c == '>')
            break;
        int v = vorn_hex_digit_value(c);
        if (v < 0)
            continue;
        // Two digits make a byte, high half first: the values 4 and 10 give (4 << 4) | 10 = 74.
        // Line feeds and the "]]" are no digits and are passed over; a last digit without a
        // partner is not stored.
        pending = (pending << 4) | v;
        if (++digits == 2) {
            dest[n++] = (char)pending;
            pending = 0;
            digits = 0;
        }
    }
    // The loop leaves the element open; skip_data consumes its closing tag and pops it.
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
