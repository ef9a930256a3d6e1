#include "vorn_xml_writer.h"

#include <string.h>

#include "vorn_log.h"

namespace {

void xml_log(const char* message, int type_bits)
{
    vorn_log(message, type_bits, VORN_LOG_SRC_XML);
}

const char* const kBogusName = "_BOGUS_ENDING_TAG_";

} // namespace

vorn_xml_writer::~vorn_xml_writer()
{
    vorn_xml_free_tags(&tag_stack);
}

int vorn_xml_writer::emit(const char* text)
{
    if (refused > 0)
        return 0;
    return write_raw(text);
}

int vorn_xml_writer::write_header()
{
    return emit("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
}

void vorn_xml_writer::write_indent()
{
    for (int i = 0; i < depth; i++)
        emit("  ");
}

int vorn_xml_writer::write_newline()
{
    return emit("\n");
}

int vorn_xml_writer::write_string(const char* text)
{
    if (!text) {
        xml_log("Error in vorn_xml_writer::write_string(), NULL data.\n", VORN_LOG_MISUSE);
        failed = 1;
        return 0;
    }
    size_t n = 0;
    for (const char* p = text; *p; p++, n++) {
        if (!vorn_xml_byte_allowed((unsigned char)*p) || n >= VORN_XML_TEXT_SIZE - 1) {
            xml_log("Error in vorn_xml_writer::write_string(), text too long or holding a byte that is no "
                    "printable character, refused.\n",
                VORN_LOG_MISUSE);
            failed = 1;
            return 0;
        }
    }
    write_escaped(text);
    return 1;
}

void vorn_xml_writer::write_escaped(const char* text)
{
    for (const char* p = text; *p; p++) {
        switch (*p) {
        case '<':
            emit("&lt;");
            break;
        case '>':
            emit("&gt;");
            break;
        case '&':
            emit("&amp;");
            break;
        default: {
            char one[2] = {*p, 0};
            emit(one);
        }
        }
    }
}

int vorn_xml_writer::tag_allowed(const char* name, const char* attributes)
{
    // The reader drops the blanks before a tag's '>' and reads "/>" as the
    // end of an empty element; a quote opens a value that only its own
    // quote ends.
    size_t n = strlen(name);
    if (n == 0 || name[0] == '/' || name[0] == '!' || name[0] == '?' || name[n - 1] == '/'
        || name[n - 1] == ' ')
        return 0;
    for (const char* p = name; *p; p++)
        if (!vorn_xml_byte_allowed((unsigned char)*p) || *p == '"' || *p == '\'')
            return 0;
    if (!attributes)
        return n <= VORN_XML_NAME_SIZE - 1;
    // The reader takes the name and the attributes as one tag; it decodes
    // entities outside quoted values only.
    size_t a = strlen(attributes);
    if (n + 1 + a > VORN_XML_NAME_SIZE - 1 || a == 0 || attributes[a - 1] == '/' || attributes[a - 1] == ' ')
        return 0;
    char quote = 0;
    for (const char* p = attributes; *p; p++) {
        if (!vorn_xml_byte_allowed((unsigned char)*p) || *p == '<' || *p == '>')
            return 0;
        if (quote) {
            if (*p == quote)
                quote = 0;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '&') {
            return 0;
        }
    }
    return quote == 0;
}

void vorn_xml_writer::write_tag_start(const char* name, const char* attributes)
{
    write_indent();
    emit("<");
    write_escaped(name);
    if (attributes) {
        emit(" ");
        emit(attributes);
    }
}

void vorn_xml_writer::write_tag(const char* name, int newline, const char* attributes)
{
    if (!name) {
        xml_log("Error in vorn_xml_writer::write_tag(), NULL tag.\n", VORN_LOG_MISUSE);
        return;
    }
    // The reader gives up a document nested deeper than it follows.
    int open = 0;
    for (vorn_xml_tag_node* n = tag_stack; n && open < VORN_XML_MAX_DEPTH; n = n->next)
        open++;
    vorn_xml_tag_node* node = vorn_xml_push_tag(&tag_stack, name);
    if (!node)
        return;
    if (strlen(name) > VORN_XML_NAME_SIZE - 1 || open >= VORN_XML_MAX_DEPTH
        || !tag_allowed(name, attributes)) {
        // It would not read back as this element: drop it.
        if (strlen(name) > VORN_XML_NAME_SIZE - 1)
            xml_log("Error in vorn_xml_writer::write_tag(), tag name too long, element dropped.\n",
                VORN_LOG_MISUSE);
        else if (open >= VORN_XML_MAX_DEPTH)
            xml_log("Error in vorn_xml_writer::write_tag(), elements nested too deep, element dropped.\n",
                VORN_LOG_MISUSE);
        else
            xml_log("Error in vorn_xml_writer::write_tag(), tag name or attributes refused, element "
                    "dropped.\n",
                VORN_LOG_MISUSE);
        node->refused = 1;
        refused++;
        failed = 1;
        depth++;
        return;
    }
    write_tag_start(name, attributes);
    emit(newline ? ">\n" : ">");
    depth++;
}

int vorn_xml_writer::write_empty_tag(const char* name, const char* attributes)
{
    if (!name || !tag_allowed(name, attributes)) {
        xml_log("Error in vorn_xml_writer::write_empty_tag(), tag name or attributes refused.\n",
            VORN_LOG_MISUSE);
        failed = 1;
        return 0;
    }
    write_tag_start(name, attributes);
    return emit(" />\n");
}

void vorn_xml_writer::write_cdata(const unsigned char* data, int length)
{
    static const char kDigits[] = "0123456789abcdef";
    emit("<![CDATA[\n");
    if (data && length > 0) {
        for (int i = 0; i < length; i++) {
            // A byte of 74 gives "4a": 74 >> 4 is 4 and 74 & 15 is 10.
            char pair[3] = {kDigits[data[i] >> 4], kDigits[data[i] & 15], 0};
            emit(pair);
            if ((i + 1) % VORN_XML_CDATA_LINE == 0)
                emit("\n");
        }
        // Ends a part-filled last line only. With 40 bytes the loop breaks after 32 and this adds
        // the break after the other 8; with 64 the loop has already written both.
        if (length % VORN_XML_CDATA_LINE != 0)
            emit("\n");
    }
    emit("]]>\n");
}

int vorn_xml_writer::end_tag(const char* expected, int indent)
{
    depth--;
    if (indent && depth > 0)
        write_indent();
    emit("</");
    vorn_xml_tag_node* node = tag_stack;
    if (!node) {
        xml_log("Error in vorn_xml_writer::end_tag(), tag stack empty.\n", VORN_LOG_MISUSE);
        failed = 1;
        write_escaped(kBogusName);
        return emit(">\n");
    }
    tag_stack = node->next;
    if (expected && !node->refused && strcmp(expected, node->name) != 0)
        xml_log("Warning in vorn_xml_writer::end_tag(), tried to close wrong tag.\n", VORN_LOG_FORMAT);
    write_escaped(node->name);
    int result = emit(">\n");
    if (node->refused)
        refused--;
    delete node;
    return result;
}

vorn_xml_file_writer::vorn_xml_file_writer(FILE* f)
    : file(f)
{
    if (!f)
        xml_log(
            "Error in vorn_xml_file_writer::vorn_xml_file_writer(), NULL file handle.\n", VORN_LOG_CRITICAL);
}

vorn_xml_file_writer::~vorn_xml_file_writer()
{
    file = nullptr;
}

int vorn_xml_file_writer::write_raw(const char* text)
{
    if (!file || !text)
        return -1;
    // The text is an argument, never the format.
    return fprintf(file, "%s", text);
}
