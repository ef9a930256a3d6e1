// Feeds arbitrary bytes to the XML reader: the first line to the header
// check, the rest through the calls a settings reader makes. Which call
// follows an opening tag is picked by the tag's first byte, so the fuzzer
// reaches read_data, the number form, skip_data and read_cdata alike.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "vorn_log.h"
#include "vorn_xml_reader.h"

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
    // Each call consumes input or finds its end, so the loop is bounded.
    for (int calls = 0; !r.at_end() && calls < 100000; calls++) {
        if (!r.read_tag(tag, sizeof tag))
            continue;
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
    }
    return 0;
}
