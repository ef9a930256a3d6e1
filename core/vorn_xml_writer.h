// vorn_xml_writer: the writer of the library's small element-only XML
// dialect (the settings file's format; the reader is vorn_xml_reader).
//
// The caller writes the declaration, then opens elements, writes their
// texts and closes them in order. The writer indents by nesting depth (two
// blanks a level), escapes '<', '>' and '&' in names and texts (attributes
// are written as given) and keeps a stack of open element names, so a
// closing tag needs no name and a wrong one can be reported.
//
// What it writes, vorn_xml_reader reads back byte for byte; what the reader
// could not, it refuses, logs, and notes in `failed` for the caller:
// - a text longer than 999 characters or holding a byte that is no
//   printable ISO-8859-1 character (the encoding the declaration names) is
//   not written;
// - an element whose name is empty, longer than 999 characters, holds such
//   a byte or a quote, begins with '/', '!' or '?' or ends in '/' or a
//   blank, whose attributes are empty, hold '<', '>', such a byte, a quote
//   left open or an '&' outside a quoted value, or end in '/' or a blank,
//   whose name and attributes together pass 999 characters, or which would
//   be the 65th element open at once, is dropped with everything written
//   inside it until its end_tag, so the document stays well formed.
// Every message goes to vorn_log with VORN_LOG_SRC_XML and ends in a line
// feed of its own. Output errors are not noticed here: the operations that
// return a result return write_raw's, for the caller to check. One thread
// at a time.
#ifndef VORN_XML_WRITER_H
#define VORN_XML_WRITER_H

#include <stdio.h>

#include "vorn_xml_reader.h"

enum {
    VORN_XML_CDATA_LINE = 32 // bytes on one line of a hexadecimal block
};

class vorn_xml_writer {
public:
    int depth;                    // elements opened and not yet closed
    vorn_xml_tag_node* tag_stack; // innermost open element, NULL when none
    int failed;                   // 1 once anything was refused: the document is not the one asked for

    vorn_xml_writer()
        : depth(0)
        , tag_stack(nullptr)
        , failed(0)
        , refused(0)
    {
    }
    // Write `text` as it stands; the count written, negative on an error.
    virtual int write_raw(const char* text) = 0;
    // Frees every node still on the stack; writes nothing.
    virtual ~vorn_xml_writer();
    vorn_xml_writer(const vorn_xml_writer&) = delete;
    vorn_xml_writer& operator=(const vorn_xml_writer&) = delete;

    // The declaration line, version 1.0, encoding ISO-8859-1, and a line feed.
    int write_header();
    // Indentation, "<", the name escaped, a blank and `attributes` when not
    // NULL, ">" and a line feed when `newline` is set. Pushes the name.
    void write_tag(const char* name, int newline, const char* attributes);
    // Indentation, "<", the name, the attributes, " />" and a line feed.
    // Nothing is pushed. A refused name or attributes: nothing written, 0.
    int write_empty_tag(const char* name, const char* attributes);
    // The text, escaped: 1. A NULL or refused text: nothing written, 0.
    int write_string(const char* text);
    int write_newline();
    void write_indent();
    // `length` bytes as lower-case hexadecimal, 32 bytes a line, inside
    // "<![CDATA[" and "]]>" lines.
    void write_cdata(const unsigned char* data, int length);
    // The closing tag of the innermost open element (indented when `indent`
    // is set and the new depth is above 0); warns when `expected` is not
    // NULL and names another element. With no element open it writes the
    // marker "</_BOGUS_ENDING_TAG_>".
    int end_tag(const char* expected, int indent);

private:
    int refused; // refused elements open: while above 0 nothing is written

    int emit(const char* text);
    void write_escaped(const char* text);
    // 1 when an element of this name and attributes reads back as written.
    static int tag_allowed(const char* name, const char* attributes);
    // Indentation, "<", the name escaped, and a blank and `attributes` when
    // given: what an opening and an empty-element tag begin with.
    void write_tag_start(const char* name, const char* attributes);
};

// A writer into an open stdio stream, which it does not own: the stream is
// neither flushed nor closed by the writer.
class vorn_xml_file_writer : public vorn_xml_writer {
public:
    FILE* file;

    // A NULL file is logged and kept; every write then fails with -1.
    explicit vorn_xml_file_writer(FILE* f);
    ~vorn_xml_file_writer() override;
    int write_raw(const char* text) override;
};

#endif
