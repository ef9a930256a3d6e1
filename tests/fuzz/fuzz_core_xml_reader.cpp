// Feeds arbitrary bytes to the XML reader: the first line to the header
// check, the rest through the calls a settings reader makes. Which call
// follows an opening tag is picked by the tag's first byte, so the fuzzer
// reaches read_data, the number form, skip_data and read_cdata alike. The
// reader's stack never grows past its depth limit, and a tag it hands over
// holds printable characters only.
//
// The same bytes then make an element for the writer: its name (up to the
// first byte's count of bytes), its attributes (up to the second byte's
// count, none when that is 0) and its text (the rest), written once holding
// the text and once empty. Whatever the writer does not refuse, the reader
// must give back byte for byte, in step.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vorn_log.h"
#include "vorn_xml_reader.h"
#include "vorn_xml_writer.h"

namespace {

class memory_reader : public vorn_xml_reader {
public:
    memory_reader(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size)
        , at_(0)
    {
    }
    int get_char() override { return at_ < size_ ? data_[at_++] : -1; }
    bool at_end() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_;
};

class memory_writer : public vorn_xml_writer {
public:
    std::string out;
    int write_raw(const char* text) override
    {
        out += text;
        return (int)strlen(text);
    }
};

void check(bool ok)
{
    if (!ok)
        abort();
}

// Write `name` with `attributes` (NULL for none) once holding `text` and
// once empty, and read both back.
void round_trip(const std::string& name, const char* attributes, const std::string& text)
{
    memory_writer w;
    w.write_tag("root", 1, nullptr);
    w.write_tag(name.c_str(), 0, attributes);
    w.write_string(text.c_str());
    w.end_tag(nullptr, 0);
    w.write_empty_tag(name.c_str(), attributes);
    w.end_tag(nullptr, 1);
    if (w.failed)
        return;
    std::string tag = attributes ? name + " " + attributes : name;
    memory_reader r((const uint8_t*)w.out.data(), w.out.size());
    char buf[VORN_XML_TEXT_SIZE];
    check(r.read_tag(buf, sizeof buf) == 1 && strcmp(buf, "root") == 0);
    check(r.read_tag(buf, sizeof buf) == 1 && tag == buf);
    check(r.read_data(buf, sizeof buf) == 1 && text == buf);
    check(r.read_tag(buf, sizeof buf) == 1 && tag == buf && r.depth == 1);
    check(r.read_tag(buf, sizeof buf) == 0 && r.tag_stack == nullptr && !r.failed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The messages are still composed; only their printing is off.
    vorn_log_disable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t line_end = 0;
    while (line_end < size && data[line_end] != '\n')
        line_end++;
    std::vector<char> line(data, data + line_end);
    line.push_back(0);
    vorn_xml_reader::check_xml_header_string(line.data());
    size_t start = line_end < size ? line_end + 1 : size;

    memory_reader r(data + start, size - start);
    char tag[1000];
    char text[1000];
    // Each call consumes input, finds its end or finds the reader given up,
    // so the loop is bounded.
    for (int calls = 0; !r.at_end() && !r.failed && calls < 100000; calls++) {
        if (!r.read_tag(tag, sizeof tag))
            continue;
        for (const char* p = tag; *p; p++)
            check(vorn_xml_byte_allowed((unsigned char)*p));
        int value = 0;
        switch ((unsigned char)tag[0] % 5) {
        case 0:
            r.read_data(text, sizeof text);
            break;
        case 1:
            r.read_data(&value);
            break;
        case 2:
            r.skip_data();
            break;
        case 3:
            r.read_cdata(text, 1 + (unsigned char)tag[0] % 40);
            break;
        default:
            break; // its children are read by the next round
        }
        check(r.depth <= VORN_XML_MAX_DEPTH);
    }

    // Lengths from the first two bytes, each cut to what is left.
    size_t at = size < 2 ? size : 2;
    size_t name_length = size > 0 ? data[0] % 64 : 0;
    size_t attributes_length = size > 1 ? data[1] % 64 : 0;
    if (name_length > size - at)
        name_length = size - at;
    std::string name((const char*)data + at, name_length);
    at += name_length;
    if (attributes_length > size - at)
        attributes_length = size - at;
    std::string attributes((const char*)data + at, attributes_length);
    at += attributes_length;
    std::string value((const char*)data + at, size - at);
    // Each up to its first NUL, as the writer takes it.
    round_trip(name.c_str(), attributes_length > 0 ? attributes.c_str() : nullptr, value.c_str());
    return 0;
}
