// vorn_xml_reader: a pull reader for the library's small element-only XML
// dialect (the settings file's format).
//
// The caller asks for the next tag, for the text of the element it has just
// opened, or to skip that element. Attributes are not parsed: everything
// between '<' and '>' is the tag. A stack of open element names lets each
// closing tag be checked against the element it closes; a mismatch is
// logged and still pops. A block (the bytes up to the next '<' or '>') is
// accepted only when every byte kept of it is printable ASCII; the entities
// "&lt;", "&gt;" and "&amp;" are decoded in tags and texts. The XML
// declaration is not read here: the caller reads the first line itself and
// checks it with check_xml_header_string(). Every message goes to vorn_log
// with VORN_LOG_SRC_XML. A reader is used by one thread at a time.
#ifndef VORN_XML_READER_H
#define VORN_XML_READER_H

#include <stdio.h>

enum {
    VORN_XML_NAME_SIZE = 1000, // a node's name: 999 characters and a NUL
    VORN_XML_NUMBER_SIZE = 100 // the text of an element read as a number
};

// One open element, on the stack of a reader or of a writer.
struct vorn_xml_tag_node {
    char name[VORN_XML_NAME_SIZE]; // cut to 999 characters
    vorn_xml_tag_node* next;       // the element it is nested in
    int refused;                   // writer only: an element whose output is dropped
};

// Push a new node named `name` (cut to 999 characters) on `*stack`. The
// stack owns it. NULL, with nothing pushed, when memory runs out.
vorn_xml_tag_node* vorn_xml_push_tag(vorn_xml_tag_node** stack, const char* name);
// Free every node of `*stack` and clear it.
void vorn_xml_free_tags(vorn_xml_tag_node** stack);

class vorn_xml_reader {
public:
    vorn_xml_tag_node* tag_stack; // innermost open element, NULL when none

    vorn_xml_reader()
        : tag_stack(nullptr)
    {
    }
    // The next byte of input (0..255), or -1 at the end of input.
    virtual int get_char() = 0;
    // Frees every node still on the stack.
    virtual ~vorn_xml_reader();
    vorn_xml_reader(const vorn_xml_reader&) = delete;
    vorn_xml_reader& operator=(const vorn_xml_reader&) = delete;

    // 1 when `line`, the document's first line without its line end, is a
    // declaration with both a version and an encoding; else 0 and a warning.
    static int check_xml_header_string(char* line);

    // 1 when an opening tag was read into `dest` and pushed. 0 for a closing
    // tag (consumed; it pops the innermost element), the end of input, a
    // rejected block, or an opening tag that could not be pushed for want of
    // memory (consumed, logged, the stack as it was).
    int read_tag(char* dest, int size);
    // The current element's text into `dest`, then its closing tag. 1 when
    // read; 0 when the text was rejected (the element stays open).
    int read_data(char* dest, int size);
    // The current element's text as a decimal number into *dest, then its
    // closing tag. 1 when it was a number; else 0, *dest unchanged.
    int read_data(int* dest);
    // Decode a "<![CDATA[" block of hexadecimal digits into up to `size`
    // bytes of `dest` (no NUL), then skip the rest of the element. The count
    // of bytes stored, 0 on failure.
    int read_cdata(char* dest, int size);
    // Consume the rest of the current element, nested ones included, and
    // its closing tag.
    void skip_data();

    // Steps of the above, for the reader's own use and its tests.
    int read_block(char* dest, int size, int tag);
    int skip_chunk();
    static void compact_string(char* text);
    void pop_stack_entry(char* block);
};

// A reader over an open stdio stream, which it does not own: the stream is
// neither closed nor rewound by the reader.
class vorn_xml_file_reader : public vorn_xml_reader {
public:
    FILE* file;

    // A NULL file is logged and kept; such a reader is always at its end.
    explicit vorn_xml_file_reader(FILE* f);
    ~vorn_xml_file_reader() override;
    int get_char() override;
};

#endif
