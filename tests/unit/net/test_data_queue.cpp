#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_data_queue.h"

namespace {

// Sizes are given relative to this where buffer edges matter. The fixed figures depend on it too:
// the limit case needs B below 5000, and the line of B + 100 bytes has to stay under 5999.
const int B = VORN_SOCKET_QUEUE_BUFFER_SIZE;

// A queue set up and torn down around each case, so the pool gets its
// buffers back.
struct Queue {
    vorn_socket_data_queue q;
    // -1 means no limit on the number of buffers.
    explicit Queue(int max = -1) { q.init(max); }
    ~Queue() { q.clear(); }
    // Reads until read_block() returns 0, so the result is complete even when the data is larger
    // than `buf`. It empties the queue.
    std::string read_all()
    {
        std::string out;
        char buf[1000];
        int n;
        while ((n = q.read_block(buf, sizeof buf)) > 0)
            out.append(buf, n);
        return out;
    }
};

// Steps of 7 through 26 letters visit each letter before repeating, as in "ahov" for n = 4, so
// lost or shifted bytes show up. There is no newline or zero in it, which get_line() and
// copy_text_without_remove() would stop at.
std::string pattern(int n, int seed = 0)
{
    std::string s(n, 0);
    for (int i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + seed) % 26);
    return s;
}

TEST(DataQueue, RecordIsPayloadPlusItsHeader)
{
    // Allocation size follows the record's real layout on this platform.
    EXPECT_EQ(sizeof(private_socket_queue_buffer),
        2 * sizeof(int) + sizeof(void*) + (size_t)VORN_SOCKET_QUEUE_BUFFER_SIZE);
}

TEST(DataQueue, NewQueueIsEmpty)
{
    Queue f;
    EXPECT_EQ(f.q.is_empty(), 1);
    EXPECT_EQ(f.q.count_bytes(), 0);
    char c;
    EXPECT_EQ(f.q.read_block(&c, 1), 0);
    EXPECT_EQ(f.q.buffer_count, 0);
}

TEST(DataQueue, OneFullBufferThenSecond)
{
    Queue f;
    // Exactly B bytes fill the first buffer. write_buffer turns null at that point, but the second
    // buffer is not taken until the next byte arrives.
    EXPECT_EQ(f.q.append(pattern(B).data(), B), B);
    EXPECT_EQ(f.q.buffer_count, 1);
    EXPECT_EQ(f.q.write_buffer, nullptr);
    EXPECT_EQ(f.q.put_char('z'), 1);
    EXPECT_EQ(f.q.buffer_count, 2);
    EXPECT_NE(f.q.write_buffer, nullptr);
    EXPECT_EQ(f.q.write_buffer, f.q.head->next);
    EXPECT_EQ(f.q.count_bytes(), B + 1);
}

// Byte by byte, a buffer takes exactly its payload: the last byte ends it,
// the next starts a second buffer, or is refused where one buffer is the
// limit.
TEST(DataQueue, PutCharFillsABufferToItsLastByte)
{
    for (int limit : {-1, 1}) {
        SCOPED_TRACE(limit);
        Queue f(limit);
        std::string data = pattern(B + 1);
        for (int i = 0; i < B; i++)
            ASSERT_EQ(f.q.put_char(data[i]), 1) << "byte " << i;
        EXPECT_EQ(f.q.head->length, B);
        EXPECT_EQ(f.q.write_buffer, nullptr);
        EXPECT_EQ(f.q.put_char(data[B]), limit < 0 ? 1 : 0);
        EXPECT_EQ(f.q.buffer_count, limit < 0 ? 2 : 1);
        EXPECT_EQ(f.q.head->length, B);
        EXPECT_EQ(f.q.full, limit < 0 ? 0 : 1);
        EXPECT_EQ(f.read_all(), limit < 0 ? data : data.substr(0, B));
    }
}

TEST(DataQueue, ReadingAFullBufferReleasesItToThePool)
{
    Queue f(2);
    // B + 10 bytes and the 'x' leave B - 11 free in the second and last buffer, so the append of B
    // bytes below is cut short and sets full.
    std::string data = pattern(B + 10);
    ASSERT_EQ(f.q.append(data.data(), (int)data.size()), B + 10);
    ASSERT_EQ(f.q.put_char('x'), 1);
    std::vector<char> out(B);
    private_socket_queue_buffer* first = f.q.head;
    // Fill to the limit so that full is set, then read the first buffer out.
    f.q.append(pattern(B).data(), B);
    EXPECT_EQ(f.q.full, 1);
    EXPECT_EQ(f.q.read_block(out.data(), B), B);
    EXPECT_EQ(std::string(out.data(), B), data.substr(0, B));
    // Releasing the first buffer lowers the count from 2 to 1, and with room for a new buffer full
    // is cleared.
    EXPECT_EQ(f.q.buffer_count, 1);
    EXPECT_EQ(f.q.full, 0);
    EXPECT_NE(f.q.head, first);
    // The released buffer is the next one handed out.
    private_socket_queue_buffer* again = private_socket_queue_buffer::get_buffer();
    // The pool hands back the buffer released last. `first` is compared as an address here, and
    // the fields must have been reset for its next use.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->length, 0);
    EXPECT_EQ(again->read_pos, 0);
    EXPECT_EQ(again->next, nullptr);
    // Takes the address of the pointer so that it can set it to null.
    private_socket_queue_buffer::release_chain(&again);
    EXPECT_EQ(again, nullptr);
}

TEST(DataQueue, PartlyFilledLastBufferStaysAndGoesOnTakingBytes)
{
    Queue f;
    f.q.append_text("hello");
    private_socket_queue_buffer* only = f.q.head;
    char buf[16];
    EXPECT_EQ(f.q.read_block(buf, sizeof buf), 5);
    // The 5 bytes are read but the buffer is not full, so it stays in the chain. An empty queue
    // can therefore have a head and a buffer_count of 1.
    EXPECT_EQ(f.q.head, only);
    EXPECT_EQ(f.q.buffer_count, 1);
    EXPECT_EQ(f.q.is_empty(), 1);
    EXPECT_EQ(f.q.read_block(buf, sizeof buf), 0);
    f.q.append_text(" world");
    EXPECT_EQ(f.q.head, only);
    EXPECT_EQ(f.q.read_block(buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), " world");
}

TEST(DataQueue, LimitRefusesAndSetsFull)
{
    Queue f(1);
    std::string data = pattern(5000);
    // An append that does not fit is not refused outright: the first B of the 5000 bytes are
    // stored and the count is returned.
    EXPECT_EQ(f.q.append(data.data(), 5000), B);
    EXPECT_EQ(f.q.full, 1);
    EXPECT_EQ(f.q.put_char('x'), 0);
    EXPECT_EQ(f.q.append_text("more"), 0);
    EXPECT_EQ(f.read_all(), data.substr(0, B));
    // Reading the full buffer released it: room again.
    EXPECT_EQ(f.q.full, 0);
    EXPECT_EQ(f.q.put_char('y'), 1);
}

TEST(DataQueue, GetLineCases)
{
    // `result` is the line's length without its newline, which is taken from the queue but not
    // counted: "one\ntwo\n" gives 3 and leaves 4 of 8 bytes. A '\r' is kept, and text without a
    // newline is returned as it is. A lone "\n" gives 0, the same as an empty queue. The explicit
    // lengths keep the zero byte in the last case.
    struct Case {
        std::string queued;
        std::string line;
        int result;
        int left;
    } cases[] = {
        {"abc\r\n", "abc\r", 4, 0},
        {"abc", "abc", 3, 0},
        {"\n", "", 0, 0},
        {"one\ntwo\n", "one", 3, 4},
        {std::string("a\0b\n", 4), std::string("a\0b", 3), 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        Queue f;
        f.q.append(c.queued.data(), (int)c.queued.size());
        vorn_text_buffer t;
        t.clear();
        EXPECT_EQ(f.q.get_line(&t), c.result);
        EXPECT_EQ(std::string(t.text, t.length), c.line);
        EXPECT_EQ(f.q.count_bytes(), c.left);
    }
}

TEST(DataQueue, GetLineOnEmptyQueueLeavesTextAlone)
{
    Queue f;
    vorn_text_buffer t;
    t.clear();
    t.append("keep");
    EXPECT_EQ(f.q.get_line(&t), 0);
    EXPECT_STREQ(t.text, "keep");
}

TEST(DataQueue, GetLineAcrossBuffersAndOverlongLine)
{
    qm_test::LogCapture log;
    Queue f;
    // A line that crosses a buffer boundary.
    std::string first = pattern(B + 100) + "\n";
    f.q.append(first.data(), (int)first.size());
    vorn_text_buffer t;
    t.clear();
    EXPECT_EQ(f.q.get_line(&t), B + 100);
    EXPECT_EQ(std::string(t.text, t.length), first.substr(0, B + 100));
    // The B + 101 bytes took two buffers. The first was full and is released; the second is read
    // out but partly filled, so it stays.
    EXPECT_EQ(f.q.buffer_count, 1);
    EXPECT_EQ(log.text(), "");

    // A line longer than the text holds: 5999 taken, the rest stays queued.
    std::string longline = pattern(7000, 3) + "\n";
    f.q.append(longline.data(), (int)longline.size());
    // t still holds the previous line. It is replaced, not added to.
    EXPECT_EQ(f.q.get_line(&t), 5999);
    EXPECT_EQ(std::string(t.text, t.length), longline.substr(0, 5999));
    EXPECT_EQ(f.q.count_bytes(), 7001 - 5999);
    EXPECT_NE(log.text().find("Warning in vorn_socket_data_queue::get_line(), dest buffer full.\n"),
        std::string::npos);
    // Of the 7001 bytes 1002 were left, the newline among them, so the rest of the line comes out
    // as a second line of 1001.
    EXPECT_EQ(f.q.get_line(&t), 7000 - 5999);
    EXPECT_EQ(std::string(t.text, t.length), longline.substr(5999, 7000 - 5999));
    EXPECT_EQ(f.q.is_empty(), 1);
}

TEST(DataQueue, CopyTextWithoutRemove)
{
    // 5998 is the longest content that gives 1. At 5999 each byte is copied, yet the result is 0
    // with a warning, because the text is then full. A zero byte ends the copy after what came
    // before it.
    struct Case {
        std::string queued;
        int result;
        std::string text;
        const char* warning;
    } cases[] = {
        {"abc", 1, "abc", nullptr},
        {std::string("a\0b", 3), 0, "a",
            "Warning in vorn_socket_data_queue::copy_text_without_remove(), bailing on data zero.\n"},
        {pattern(5999), 0, pattern(5999),
            "Warning in vorn_socket_data_queue::copy_text_without_remove(), dest buffer full.\n"},
        {pattern(5998), 1, pattern(5998), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued.size());
        qm_test::LogCapture log;
        Queue f;
        f.q.append(c.queued.data(), (int)c.queued.size());
        vorn_text_buffer t;
        t.clear();
        EXPECT_EQ(f.q.copy_text_without_remove(&t), c.result);
        EXPECT_EQ(std::string(t.text, t.length), c.text);
        // The copy must not move the read position: the count is unchanged and the full content
        // can still be read.
        EXPECT_EQ(f.q.count_bytes(), (int)c.queued.size());
        EXPECT_EQ(f.read_all(), c.queued);
        if (c.warning)
            EXPECT_EQ(log.text(), c.warning);
        else
            EXPECT_EQ(log.text(), "");
    }
}

TEST(DataQueue, CopyTextWithoutRemoveOnEmptyQueues)
{
    vorn_text_buffer t;
    t.clear();
    t.append("keep");
    // Both queues are empty but the results differ: 1 for a queue that never had a buffer, 0 for
    // one whose buffer is read out but still in the chain. The result cannot serve as a test for
    // emptiness.
    Queue none;
    EXPECT_EQ(none.q.copy_text_without_remove(&t), 1);
    EXPECT_STREQ(t.text, "keep");
    Queue drained;
    drained.q.append_text("xy");
    drained.read_all();
    EXPECT_EQ(drained.q.copy_text_without_remove(&t), 0);
    EXPECT_STREQ(t.text, "keep");
}

TEST(DataQueue, RemainingSpace)
{
    {
        Queue f(-1);
        f.q.append_text("abc");
        EXPECT_EQ(f.q.get_remaining_space(), -1);
    }
    {
        Queue f(2);
        f.q.append(pattern(100).data(), 100);
        EXPECT_EQ(f.q.get_remaining_space(), 2 * B - 100);
        // Bytes read from a partly filled buffer still count as written.
        f.read_all();
        // The 100 bytes of room come back when the buffer leaves the chain, not when its bytes are
        // read.
        EXPECT_EQ(f.q.get_remaining_space(), 2 * B - 100);
    }
    {
        qm_test::LogCapture log;
        // A limit of 0 does not stop writes, but the space is still worked out from it: 0 * B - 3
        // is negative after "abc", which is reported as 0 with a warning.
        Queue f(0);
        EXPECT_EQ(f.q.get_remaining_space(), 0);
        EXPECT_EQ(log.text(), "");
        f.q.append_text("abc");
        EXPECT_EQ(f.q.get_remaining_space(), 0);
        EXPECT_EQ(log.text(),
            "Warning in vorn_socket_data_queue::get_remaining_space(), negative available space?\n");
    }
    {
        // A huge limit does not overflow into a negative or wrong figure.
        Queue f(2000000);
        // 2000000 * B would not fit in an int, so the answer stops at the largest one.
        EXPECT_EQ(f.q.get_remaining_space(), 2147483647);
    }
}

TEST(DataQueue, IsEmptyWithTwoBuffers)
{
    Queue f;
    f.q.append(pattern(B + 1).data(), B + 1);
    std::vector<char> out(B);
    EXPECT_EQ(f.q.is_empty(), 0);
    f.q.read_block(out.data(), B);
    // The first buffer is gone, but one byte is unread in the second.
    EXPECT_EQ(f.q.is_empty(), 0);
    f.q.read_block(out.data(), 1);
    EXPECT_EQ(f.q.is_empty(), 1);
}

TEST(DataQueue, ClearKeepsTheLimit)
{
    Queue f(3);
    f.q.append(pattern(3 * B).data(), 3 * B);
    EXPECT_EQ(f.q.buffer_count, 3);
    // The three buffers are exactly full, so this byte is refused. That sets full and gives
    // clear() a flag to reset.
    f.q.append_text("x");
    EXPECT_EQ(f.q.full, 1);
    f.q.clear();
    EXPECT_EQ(f.q.head, nullptr);
    EXPECT_EQ(f.q.write_buffer, nullptr);
    EXPECT_EQ(f.q.buffer_count, 0);
    EXPECT_EQ(f.q.full, 0);
    EXPECT_EQ(f.q.max_buffers, 3);
    EXPECT_EQ(f.q.is_empty(), 1);
}

TEST(DataQueue, NullAndEmptyArguments)
{
    Queue f;
    // Refused input must not take a buffer from the pool either, as the count of 0 below checks.
    EXPECT_EQ(f.q.append(nullptr, 10), 0);
    EXPECT_EQ(f.q.append("x", 0), 0);
    EXPECT_EQ(f.q.append_text(nullptr), 0);
    EXPECT_EQ(f.q.append_text(""), 0);
    EXPECT_EQ(f.q.buffer_count, 0);
    f.q.append_text("abc");
    // A read without a destination or with length 0 consumes nothing: the 3 bytes are still there
    // afterwards.
    EXPECT_EQ(f.q.read_block(nullptr, 3), 0);
    char c;
    EXPECT_EQ(f.q.read_block(&c, 0), 0);
    EXPECT_EQ(f.q.count_bytes(), 3);
    private_socket_queue_buffer::release_chain(nullptr);
}

// Random writes and reads of every kind against a plain byte model: what
// comes out must be exactly what went in, in order, with the buffer
// bookkeeping consistent after every step.
TEST(DataQueue, RandomisedAgainstModel)
{
    // A fixed seed makes a failing round repeat with the same steps.
    std::mt19937 rng(20261221);
    for (int round = 0; round < 40; round++) {
        // The cast comes before the subtraction, since rng() is unsigned and 0 - 1 would wrap.
        int limit = (int)(rng() % 5) - 1; // -1 (none), 0 (none), 1..3
        SCOPED_TRACE("round " + std::to_string(round) + " limit " + std::to_string(limit));
        Queue f(limit);
        std::deque<char> model;
        long long written_in_chain = 0; // model of the lengths in the chain
        for (int step = 0; step < 400; step++) {
            // 0 and 1 append, 2 writes one char, 3 and 4 read a block, 5 takes a line.
            int op = (int)(rng() % 6);
            if (op <= 1) {
                // One time in three the size goes up to 2 * B - 1, to cross buffers and reach the
                // limit; otherwise it is below 300.
                int n = (int)(rng() % 3) == 0 ? (int)(rng() % (2 * B)) : (int)(rng() % 300);
                std::string data(n, 0);
                for (char& ch : data)
                    ch = (char)(rng() % 7 == 0 ? '\n' : rng() % 256);
                int stored = f.q.append(data.data(), n);
                if (limit > 0) {
                    // Bytes already read still use up room while their buffer is in the chain, so
                    // the room follows from the written bytes and not from model.size().
                    long long room = (long long)limit * B - written_in_chain;
                    ASSERT_EQ(stored, (int)std::min<long long>(n, room));
                    if (stored < n) {
                        ASSERT_EQ(f.q.full, 1);
                    }
                } else {
                    ASSERT_EQ(stored, n);
                }
                // What did not fit is dropped by the queue, so the model takes just the stored
                // part.
                model.insert(model.end(), data.begin(), data.begin() + stored);
                written_in_chain += stored;
            } else if (op == 2) {
                int c = (int)(rng() % 256);
                int ok = f.q.put_char(c);
                if (ok) {
                    model.push_back((char)c);
                    written_in_chain++;
                }
            } else if (op == 3 || op == 4) {
                int n = (int)(rng() % 3) == 0 ? (int)(rng() % (2 * B)) : (int)(rng() % 300);
                // The extra element keeps out.data() a usable address when n is 0.
                std::vector<char> out(n + 1);
                int got = f.q.read_block(out.data(), n);
                ASSERT_EQ(got, (int)std::min<size_t>(n, model.size()));
                for (int i = 0; i < got; i++) {
                    ASSERT_EQ(out[i], model.front());
                    model.pop_front();
                }
            } else {
                vorn_text_buffer t;
                t.clear();
                int got = f.q.get_line(&t);
                if (model.empty()) {
                    ASSERT_EQ(got, 0);
                    continue;
                }
                std::string expect;
                bool cut = false;
                // Rebuilds what get_line() should return. The newline is removed but not added,
                // and at 5999 the loop ends without a look at the next byte, so a newline there
                // stays and makes the next line empty.
                while (!model.empty()) {
                    char c = model.front();
                    model.pop_front();
                    if (c == '\n')
                        break;
                    expect.push_back(c);
                    if ((int)expect.size() == 5999) {
                        cut = true;
                        break;
                    }
                }
                (void)cut;
                ASSERT_EQ(got, (int)expect.size());
                ASSERT_EQ(std::string(t.text, t.length), expect);
            }
            // Bookkeeping: the chain's counted buffers, the unread bytes, and
            // the written bytes still held in the chain.
            int count = 0;
            long long lengths = 0;
            private_socket_queue_buffer* last = nullptr;
            for (private_socket_queue_buffer* b = f.q.head; b; b = b->next) {
                last = b;
                count++;
                lengths += b->length;
                // Just the last buffer may be partly filled, and just the head partly read.
                if (b->next) {
                    ASSERT_EQ(b->length, B);
                }
                if (b != f.q.head) {
                    ASSERT_EQ(b->read_pos, 0);
                }
            }
            // Buffers leave the chain only when full and read out.
            written_in_chain = lengths;
            ASSERT_EQ(count, f.q.buffer_count);
            // New buffers go after the one the queue holds as its last.
            ASSERT_EQ(f.q.tail, last);
            ASSERT_EQ(f.q.count_bytes(), (int)model.size());
            ASSERT_EQ(f.q.is_empty(), model.empty() ? 1 : 0);
            if (limit > 0) {
                ASSERT_LE(count, limit);
                ASSERT_EQ(f.q.get_remaining_space(), (int)(limit * B - lengths));
            }
        }
        // Drains what the 400 steps left behind, so the bytes still queued are compared as well.
        ASSERT_EQ(f.read_all(), std::string(model.begin(), model.end()));
    }
}

} // namespace
