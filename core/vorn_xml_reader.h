// vorn_xml_reader: a pull reader for the library's small element-only XML
// dialect (the settings file's format).
//
// The caller asks for the next tag, for the text of the element it has just
// opened, or to skip that element. Attributes are not parsed: a tag is its
// name and attributes as one text, with TAB, LF and CR read as blanks and
// the blanks before its '>' or "/>" dropped. A quoted attribute value may
// hold any byte but its quote, '>' among them, and is handed over as it
// stands (a '<' in one, never well formed, ends the tag); "&lt;", "&gt;",
// "&amp;", "&quot;", "&apos;" and character references are decoded in
// names and texts. Comments, processing instructions and
// declarations ("<!DOCTYPE ...>" with its internal subset) are passed over
// wherever they stand, also inside a text; a CDATA section inside a text is
// part of it. "<name/>" is an element without content. A stack of open
// elements lets each closing tag be checked against the element it closes;
// a mismatch is logged and still pops. The XML declaration is not read
// here: the caller reads the first line itself and checks it with
// check_xml_header_string().
//
// A value is refused (its element consumed all the same, so the reader
// stays in step) when it does not fit the caller's buffer once decoded or
// holds a byte that is no printable ISO-8859-1 character (0x20..0x7E or
// 0xA0..0xFF, the declared encoding); a number may stand between blanks,
// TABs and line ends. An element whose name cannot be kept (longer than
// 999 characters or holding such a byte) is skipped whole with a warning;
// a tag whose attributes cannot be kept is handed over as its name alone.
// A document the reader cannot follow (elements nested more than
// VORN_XML_MAX_DEPTH deep, no memory for an element) is given up with one
// message: `failed` is set and every later read returns 0. So the memory a
// reader holds is bounded by the depth limit. Every message goes to
// vorn_log with VORN_LOG_SRC_XML; of the warnings about one document the
// first VORN_XML_MAX_WARNINGS are logged and the rest counted, and their
// count is logged at the end of input or when the reader is destroyed. A
// reader is used by one thread at a time.
#ifndef VORN_XML_READER_H
#define VORN_XML_READER_H

#include <stdio.h>

enum {
    VORN_XML_NAME_SIZE = 1000,  // a node's name: 999 characters and a NUL
    VORN_XML_TEXT_SIZE = 1000,  // the longest text the writer writes: 999 characters and a NUL
    VORN_XML_INPUT_SIZE = 4096, // bytes of input a reader holds at once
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

    vorn_xml_reader();
    // The next byte of input (0..255), or -1 at the end of input.
    virtual int get_char() = 0;
    // Frees every node still on the stack; logs the count of warnings held
    // back, if it was not logged yet.
    virtual ~vorn_xml_reader();
    // Up to `size` bytes of input into `dest`: their count, 0 at the end of
    // input. By default one byte through get_char(), so that the reader
    // takes no byte before it needs it; a source that may be read ahead
    // gives more at once.
    virtual int get_block(char* dest, int size);
    vorn_xml_reader(const vorn_xml_reader&) = delete;
    vorn_xml_reader& operator=(const vorn_xml_reader&) = delete;

    // 1 when `line`, the document's first line without its line end, is a
    // declaration with both a version and an encoding; else 0 and a warning.
    static int check_xml_header_string(char* line);

    // 1 when an opening tag was read into `dest` and pushed, or an element
    // without content ("<name/>", its name in `dest`, nothing pushed). 0 for
    // a closing tag (consumed; it pops the innermost element), the end of
    // input, or a document given up (too deep a nesting, no memory for the
    // node: logged once, the stack as it was). A tag longer than `size` - 1
    // is handed over as its name alone; an element whose name does not fit
    // is skipped, and the tag after it read.
    int read_tag(char* dest, int size);
    // The current element's text into `dest`, then its closing tag. 1 when
    // read; 0 when the text was refused (a byte outside the allowed range,
    // longer than `size` - 1 once decoded, or an element holding more than
    // a text): `dest` holds no usable value, and the element is consumed up
    // to its closing tag all the same, so the stack stays in step. At the
    // end of input the element stays open.
    int read_data(char* dest, int size);
    // The current element's text as a decimal number into *dest, then its
    // closing tag. Blanks, TABs and line ends around the number are passed
    // over; the text may be up to VORN_XML_TEXT_SIZE - 1 characters long.
    // 1 when it was a number; else 0, *dest unchanged, the element consumed
    // as by read_data.
    int read_data(int* dest);
    // Decode a "<![CDATA[" block of hexadecimal digits into up to `size`
    // bytes of `dest` (no NUL), then skip the rest of the element. The count
    // of bytes stored, 0 on failure.
    int read_cdata(char* dest, int size);
    // Consume the rest of the current element, nested ones included, and
    // its closing tag.
    void skip_data();

    // Steps of the above, for the reader's own use and its tests.
    // The bytes up to the next '<' or '>' into `dest` (cut at `size` - 1),
    // entities decoded: 1, or 0 when one of them is no printable character.
    int read_block(char* dest, int size, int tag);
    int skip_chunk();
    static void compact_string(char* text);
    void pop_stack_entry(char* block);

private:
    struct text_sink;

    int self_closed;            // the tag read last was "<name/>": its element is over
    int warnings;               // warnings logged
    unsigned long long dropped; // warnings counted but not logged; saturates
    unsigned char input[VORN_XML_INPUT_SIZE];
    int input_at;   // the next byte of `input`
    int input_end;  // the bytes of `input` that hold input
    int input_over; // the source is at its end
    // The tag scan() read last: its name and attributes (cut), no NUL
    // kept past tag_length.
    char tag[VORN_XML_NAME_SIZE];
    int tag_length;     // characters kept in `tag`
    int tag_total;      // characters of the whole tag (saturates)
    int tag_name_total; // characters of its name, up to the first blank
    int tag_in_name;    // no blank stored yet
    int tag_name_bad;   // its name holds a byte that is no printable character
    int tag_other_bad;  // so do its attributes
    int tag_eof;        // the input ended inside markup

    int next_char();
    void unread();
    void warn(const char* message);
    // The same warning `times` times over.
    void warn_times(const char* message, long times);
    void log_dropped();
    void give_up(const char* message);
    // Read on to the next element tag, passing over comments, processing
    // instructions and declarations, the character data on the way going
    // to `text`. One of the tokens of the .cpp; the tag in `tag`.
    int scan(text_sink* text);
    void tag_put(int c, int quoted);
    void tag_put_blanks(int n);
    void text_put(text_sink* text, int c);
    void decoded_put(text_sink* text, int in_tag, int c);
    // 1 pushed, 0 out of memory, -1 too deep (given up).
    int push(const char* name, const char* where);
    void pop_element(const char* name);
    // Consume up to and including the closing tag of `element`.
    void skip_until(vorn_xml_tag_node* element);
    // The element's text, then its closing tag; see read_data. With
    // `number` set, blanks around the text are dropped.
    int read_text(char* dest, int size, const char* where, int number);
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
