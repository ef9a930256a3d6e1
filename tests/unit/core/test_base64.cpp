/*
 * Checks base64 in both directions, into a vorn_text_buffer that results are appended to and into
 * a plain array of a given size. Expected values come from fixed vectors, from the coreutils
 * base64 command and from cases worked out by hand at the capacity limits. Those limits rest on a
 * text buffer holding at most 5999 bytes and a closing NUL. Lengths are compared as well as
 * contents, since decoded data may contain NUL bytes.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include "qm_test.h"
#include "vorn_base64.h"

namespace {

struct Fresh {
    vorn_text_buffer b;
    Fresh() { b.clear(); }
};

// Uses EXPECT_EQ because the ASSERT macros of GoogleTest work only in functions returning void.
// The expected 1 also means that callers must pass data whose encoding leaves room in the buffer.
std::string encoded(const std::string& bytes)
{
    Fresh f;
    EXPECT_EQ(vorn_base64_encode(&f.b, bytes.data(), (int)bytes.size()), 1);
    return std::string(f.b.text, f.b.length);
}

// RFC 4648, section 10.
const struct {
    const char* plain;
    const char* coded;
} rfc_vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, StandardVectorsEncodeAfterExistingText)
{
    for (const auto& v : rfc_vectors) {
        SCOPED_TRACE(v.plain);
        Fresh f;
        f.b.append("head:");
        EXPECT_EQ(vorn_base64_encode_string(&f.b, v.plain), 1);
        // Reading the text as a C string also checks that the encoder closed it with a NUL; the 5
        // below is the length of "head:".
        EXPECT_EQ(std::string(f.b.text), std::string("head:") + v.coded);
        EXPECT_EQ(f.b.length, 5 + (int)strlen(v.coded));
    }
}

TEST(Base64, StandardVectorsDecode)
{
    for (const auto& v : rfc_vectors) {
        SCOPED_TRACE(v.coded);
        char out[16];
        int n = vorn_base64_decode(out, sizeof out, v.coded);
        EXPECT_EQ(std::string(out, n), v.plain);
        Fresh f;
        EXPECT_EQ(vorn_base64_decode_append(&f.b, v.coded), 1);
        EXPECT_EQ(std::string(f.b.text, f.b.length), v.plain);
    }
}

TEST(Base64, CharacterMapping)
{
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(vorn_base64_encode_char(i), alphabet[i]);
        EXPECT_EQ(vorn_base64_decode_char(alphabet[i]), i);
    }
    // Values outside 0 to 63 map to the padding character.
    for (int v : {64, 65, 1000, -1, -64})
        EXPECT_EQ(vorn_base64_encode_char(v), '=') << v;
    // Characters outside the alphabet give 0, the same as 'A', so a caller cannot tell them apart
    // by the result. The URL-safe '-' and '_' are among them.
    for (int c : {(int)' ', (int)'\n', (int)'\r', (int)'=', (int)'-', (int)'_', 0, 200, -1})
        EXPECT_EQ(vorn_base64_decode_char(c), 0) << c;
}

// Random binary data of many lengths, checked against coreutils' base64 both
// ways: our encoding equals the tool's, and the tool's decoding of ours gives
// the bytes back.
TEST(Base64, AgreesWithBase64CommandOnRandomData)
{
    qm_test::TempDir dir;
    std::mt19937 gen(20261221);
    // The lengths cover all three remainders modulo 3, so no padding, one '=' and two '=' all
    // occur. 4497 is the longest input that fits: it gives 1499 * 4 = 5996 characters, while 4498
    // would need 6000.
    for (int length : {1, 2, 3, 4, 5, 17, 255, 256, 257, 1000, 3000, 4497}) {
        SCOPED_TRACE(length);
        std::string data(length, '\0');
        for (char& c : data)
            c = (char)(gen() & 0xff);
        std::string bin = dir.file("data" + std::to_string(length) + ".bin");
        ASSERT_TRUE(qm_test::write_file(bin, data));
        // The bytes go through a file because they may include NULs and quotes. "-w 0" turns off
        // the tool's line wrapping, which would otherwise break the comparison for long data.
        std::string tool = qm_test::run_output("base64 -w 0 '" + bin + "'");
        ASSERT_FALSE(tool.empty());

        std::string ours = encoded(data);
        EXPECT_EQ(ours, tool);

        std::string txt = dir.file("ours" + std::to_string(length) + ".txt");
        ASSERT_TRUE(qm_test::write_file(txt, ours));
        EXPECT_EQ(qm_test::run_output("base64 -d '" + txt + "'"), data);

        std::string back(length + 3, '\0');
        EXPECT_EQ(vorn_base64_decode(&back[0], (int)back.size(), tool.c_str()), length);
        EXPECT_EQ(back.substr(0, length), data);
        Fresh f;
        EXPECT_EQ(vorn_base64_decode_append(&f.b, tool.c_str()), 1);
        EXPECT_EQ(std::string(f.b.text, f.b.length), data);
    }
}

TEST(Base64, EncodeStopsAtBufferEnd)
{
    Fresh f;
    // Only 9 of the 40 characters that 30 bytes encode to still fit. Each "aaa" becomes "YWFh", so
    // the text ends inside the third group: the encoder keeps a partial group instead of dropping
    // it.
    f.b.append(std::string(5990, 'x').c_str());
    std::string data(30, 'a');
    EXPECT_EQ(vorn_base64_encode(&f.b, data.data(), (int)data.size()), 0);
    EXPECT_EQ(f.b.length, 5999);
    EXPECT_EQ(f.b.text[5999], 0);
    EXPECT_EQ(std::string(f.b.text + 5990), "YWFhYWFhY");
}

// The result is 1 only while the length stays below 5999, so 0 does not prove that output was cut.
// With 5995 bytes before, the four characters of "abc" all fit and the result is still 0; with
// 5994 the length ends at 5998 and the result is 1.
TEST(Base64, EncodeResultTellsWhetherRoomIsLeft)
{
    struct Case {
        int before;
        int length;
        int result;
        int length_after;
    } cases[] = {
        {0, 0, 1, 0},
        {5998, 0, 1, 5998},
        {5999, 0, 0, 5999},
        {5995, 3, 0, 5999}, // exactly filled is full
        {5994, 3, 1, 5998},
        {5999, 3, 0, 5999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " + " << c.length);
        Fresh f;
        f.b.append(std::string(c.before, 'x').c_str());
        EXPECT_EQ(vorn_base64_encode(&f.b, "abc", c.length), c.result);
        EXPECT_EQ(f.b.length, c.length_after);
    }
    Fresh f;
    // One byte more than fits turns the length into the overflow marker, which a later encode must
    // leave in place.
    f.b.append(std::string(6000, 'x').c_str()); // overflowed
    EXPECT_EQ(vorn_base64_encode(&f.b, "abc", 3), 0);
    EXPECT_EQ(f.b.length, VORN_TEXT_BUFFER_OVERFLOW);
}

TEST(Base64, NullArgumentsAppendNothing)
{
    Fresh f;
    EXPECT_EQ(vorn_base64_encode(&f.b, nullptr, 3), 0);
    EXPECT_EQ(vorn_base64_encode(nullptr, "abc", 3), 0);
    EXPECT_EQ(vorn_base64_encode_string(&f.b, nullptr), 0);
    EXPECT_EQ(vorn_base64_decode_append(&f.b, nullptr), 0);
    // One check covers the failed calls on this buffer, as none may have added anything.
    EXPECT_EQ(f.b.length, 0);
    char out[4];
    EXPECT_EQ(vorn_base64_decode(nullptr, 4, "Zm9v"), 0);
    EXPECT_EQ(vorn_base64_decode(out, 4, nullptr), 0);
}

// A result of 0 can mean empty output or too little room: "Zm9v" into two bytes returns 0 although
// "fo" was written.
TEST(Base64, DecodeIntoFixedArray)
{
    struct Case {
        const char* text;
        int size;
        int result;
        const char* bytes; // what is left at the start of the array
    } cases[] = {
        {"Zm9v", 2, 0, "fo"}, // too small: the bytes so far stay
        {"Zm9v", 3, 3, "foo"}, {"Zm9v", 0, 0, ""}, {"Zm9v", -1, 0, ""}, {"", 4, 0, ""}, {"=Zm9v", 4, 0, ""},
        {"Zm8=garbage", 4, 2, "fo"},        // stops at the first '='
        {"Zm8=", 2, 2, "fo"},               // exact fit with padding
        {"Zm9vYg", 4, 4, "foob"},           // padding may be missing
        {"Zg", 1, 1, "f"}, {"Z", 4, 0, ""}, // six bits make no byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " into " << c.size);
        char out[8];
        // The zero fill ends the string after the last byte written and lets the final check
        // notice a write at index c.size. The largest size is 4, so that index stays inside the
        // array.
        memset(out, 0, sizeof out);
        EXPECT_EQ(vorn_base64_decode(out, c.size, c.text), c.result);
        EXPECT_EQ(std::string(out), c.bytes);
        EXPECT_EQ(out[c.size > 0 ? c.size : 0], 0) << "wrote past the array";
    }
}

TEST(Base64, LineBreakDecodesAsZeroBits)
{
    // "Zm\n9v": the line feed counts as the value 0 ('A').
    char a[8], b[8];
    int n = vorn_base64_decode(a, sizeof a, "Zm\n9v");
    // The count is 3 whether the line feed is skipped or decoded, so the bytes must be compared
    // too: "ZmA9" gives hex 66 60 3D, not "foo", and the last 'v' leaves six unused bits.
    ASSERT_EQ(n, vorn_base64_decode(b, sizeof b, "ZmA9v"));
    EXPECT_EQ(std::string(a, n), std::string(b, n));
    EXPECT_EQ(n, 3);
}

TEST(Base64, DecodeAppendKeepsNulBytes)
{
    const char bytes[] = {'a', 0, 'b', 0, 0, 'c'};
    Fresh enc;
    ASSERT_EQ(vorn_base64_encode(&enc.b, bytes, sizeof bytes), 1);
    Fresh f;
    f.b.append("x");
    EXPECT_EQ(vorn_base64_decode_append(&f.b, enc.b.text), 1);
    EXPECT_EQ(f.b.length, 1 + (int)sizeof bytes);
    // memcmp is needed because a C string comparison would end at the first NUL, after 'a'.
    EXPECT_EQ(memcmp(f.b.text + 1, bytes, sizeof bytes), 0);
}

TEST(Base64, DecodeAppendStopsAtBufferEnd)
{
    Fresh f;
    // Two bytes of room are left for the six of "foobar", so "fo" is kept and the result is 0.
    f.b.append(std::string(5997, 'x').c_str());
    EXPECT_EQ(vorn_base64_decode_append(&f.b, "Zm9vYmFy"), 0);
    EXPECT_EQ(f.b.length, 5999);
    EXPECT_EQ(std::string(f.b.text + 5997), "fo");
}

} // namespace
