// vorn_xml_reader: a pull reader for the library's small element-only XML
// dialect (the settings file's format).
//
// The caller asks for the next tag, for the text of the element it has just
// opened, or to skip that element. Attributes are not parsed: everything
// between '<' and '>' is the tag. A stack of open element names lets each
// closing tag be checked against the element it closes; a mismatch is
// logged and still pops. A block (the bytes up to the next '<' or '>') is
// accepted only when every byte of it is a printable ISO-8859-1 character
// (0x20..0x7E or 0xA0..0xFF, the declared encoding) and it fits the
// caller's buffer once the entities "&lt;", "&gt;" and "&amp;" are decoded;
// they are decoded in tags and texts. Comments, "<!...>" declarations and
// "<?...?>" instructions are passed over; "<name/>" is an element without
// content. The XML declaration is not read here: the caller reads the first
// line itself and checks it with check_xml_header_string().
//
// The reader stays in step with the document: a refused text still
// consumes its element up to the closing tag. A document it cannot follow
// (a refused tag, elements nested more than VORN_XML_MAX_DEPTH deep, a tag
// that cannot be kept for want of memory) is given up with one message:
// `failed` is set and every later read returns 0. So the memory a reader
// holds is bounded by the depth limit. Every message goes to vorn_log with
// VORN_LOG_SRC_XML; of the warnings about one document the first
// VORN_XML_MAX_WARNINGS are logged and the rest counted, and their count is
// logged at the end of input or when the reader is destroyed. A reader is
// used by one thread at a time.
#ifndef VORN_XML_READER_H
#define VORN_XML_READER_H

#include <stdio.h>

enum {
    VORN_XML_NAME_SIZE = 1000,  // a node's name: 999 characters and a NUL
    VORN_XML_TEXT_SIZE = 1000,  // the longest text the writer writes: 999 characters and a NUL
    VORN_XML_NUMBER_SIZE = 100, // the text of an element read as a number
    VORN_XML_MAX_DEPTH = 64,    // elements open at once; a deeper document is given up
    VORN_XML_MAX_WARNINGS = 10  // warnings logged about one document
};

// 1 when the byte `c` may stand in a name or text: a printable character of
// ISO-8859-1, the encoding the declaration names (0x20..0x7E, 0xA0..0xFF).
int vorn_xml_byte_allowed(int c);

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
    int depth;                    // nodes on the stack
    int failed;                   // 1 once the document was given up

    vorn_xml_reader()
        : tag_stack(nullptr)
        , depth(0)
        , failed(0)
        , self_closed(0)
        , pending(-1)
        , warnings(0)
        , dropped(0)
    {
    }
    // The next byte of input (0..255), or -1 at the end of input.
    virtual int get_char() = 0;
    // Frees every node still on the stack; logs the count of warnings held
    // back, if it was not logged yet.
    virtual ~vorn_xml_reader();
    vorn_xml_reader(const vorn_xml_reader&) = delete;
    vorn_xml_reader& operator=(const vorn_xml_reader&) = delete;

    // 1 when `line`, the document's first line without its line end, is a
    // declaration with both a version and an encoding; else 0 and a warning.
    static int check_xml_header_string(char* line);

    // 1 when an opening tag was read into `dest` and pushed, or an element
    // without content ("<name/>", its name in `dest`, nothing pushed). 0 for
    // a closing tag (consumed; it pops the innermost element), the end of
    // input, or a document given up (a refused tag, too deep a nesting, no
    // memory for the node: logged once, the stack as it was).
    int read_tag(char* dest, int size);
    // The current element's text into `dest`, then its closing tag. 1 when
    // read; 0 when the text was refused (a byte outside the allowed range,
    // longer than `size` - 1 once decoded, or an element holding more than
    // a text): `dest` holds no usable value, and the element is consumed up
    // to its closing tag all the same, so the stack stays in step. At the
    // end of input the element stays open.
    int read_data(char* dest, int size);
    // The current element's text as a decimal number into *dest, then its
    // closing tag. 1 when it was a number; else 0, *dest unchanged, the
    // element consumed as by read_data.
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

private:
    int self_closed; // the tag read last was "<name/>": its element is over
    int pending;     // a byte given back to the input, -1 when none
    int warnings;    // warnings logged
    int dropped;     // warnings counted but not logged

    int next_char();
    // Read up to and including the next '<': 1, or 0 at the end of input.
    int skip_past_open_bracket();
    void warn(const char* message);
    void log_dropped();
    void give_up(const char* message);
    // The block read, with its end: 1 accepted, 0 refused, -1 end of input.
    int read_block_end(char* dest, int size, int tag, int* end);
    // After a '<': 2 for markup passed over, 1 for a tag block read into
    // `block`, 0 for a refused one, -1 at the end of input.
    int next_markup(char* block, int size);
    int skip_markup(int first);
    // 1 pushed, 0 out of memory, -1 too deep (given up).
    int push(const char* name, const char* where);
    // Consume up to and including the closing tag of `element`.
    void skip_until(vorn_xml_tag_node* element);
    // The element's text, then its closing tag; see read_data.
    int read_text(char* dest, int size, const char* where);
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
