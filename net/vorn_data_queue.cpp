/*
 * Moves bytes through a chain of fixed buffers: put_char and append fill the last buffer and grow
 * the chain when it is full, while read_block and get_line consume from the head. A buffer read to
 * its capacity is unlinked and goes to a static pool, from which the next growth takes it back.
 * The writing side treats a NULL write_buffer as "grow before storing", so each step that fills,
 * drops or clears buffers must keep head, tail, write_buffer and buffer_count in agreement. The
 * copying and counting methods walk the same chain without changing it.
 */
#include "vorn_data_queue.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_log.h"

// Released buffers, linked through next. Shared by every queue; no lock.
static private_socket_queue_buffer* socket_queue_free_pool = nullptr;
// Set while release_chain runs, so a nested entry does nothing.
static int socket_queue_releasing = 0;

// Takes the buffer released last, if the pool holds one. Only the first data byte is reset, so a
// reused buffer still carries old bytes beyond it and readers must go by length.
private_socket_queue_buffer* private_socket_queue_buffer::get_buffer()
{
    private_socket_queue_buffer* b = socket_queue_free_pool;
    if (b)
        socket_queue_free_pool = b->next;
    else {
        b = (private_socket_queue_buffer*)malloc(sizeof(private_socket_queue_buffer));
        if (!b)
            return nullptr;
    }
    b->length = 0;
    b->read_pos = 0;
    b->next = nullptr;
    b->data[0] = 0;
    return b;
}

void private_socket_queue_buffer::release_chain(private_socket_queue_buffer** head)
{
    // A nested entry returns with *head unchanged, so its chain is not released.
    if (!head || socket_queue_releasing)
        return;
    socket_queue_releasing = 1;
    private_socket_queue_buffer* b = *head;
    while (b) {
        // The link is saved first because the next line overwrites it. Buffers are pushed one by
        // one, so a chain A, B released onto a pool P leaves the pool as B, A, P.
        private_socket_queue_buffer* next = b->next;
        b->next = socket_queue_free_pool;
        socket_queue_free_pool = b;
        b = next;
    }
    *head = nullptr;
    socket_queue_releasing = 0;
}

int vorn_socket_data_queue::try_create_new_buffer()
{
    // With max_buffers 2, a third buffer is refused while two are chained, even if the head is
    // partly read. Only dropping the head or clear() makes room again.
    if (max_buffers > 0 && buffer_count >= max_buffers) {
        full = 1;
        return 0;
    }
    private_socket_queue_buffer* b = private_socket_queue_buffer::get_buffer();
    if (!b) {
        vorn_log("Error in vorn_socket_data_queue::try_create_new_buffer(), memory allocation fail in "
                 "private_socket_queue_buffer::get_buffer().",
            VORN_LOG_CRITICAL, VORN_LOG_SRC_NETWORK);
        return 0;
    }
    // The chain is empty whenever head is (also after an owner gave the
    // chain back through release_chain(&head)); otherwise tail is its last.
    if (!head)
        head = b;
    else
        tail->next = b;
    tail = b;
    write_buffer = b;
    full = 0;
    buffer_count++;
    return 1;
}

int vorn_socket_data_queue::put_char(int c)
{
    // Growth waits until a byte needs a place, so filling a buffer exactly does not yet claim
    // another or set full.
    if (!write_buffer && !try_create_new_buffer())
        return 0;
    write_buffer->data[write_buffer->length++] = (char)c;
    if (write_buffer->length >= VORN_SOCKET_QUEUE_BUFFER_SIZE)
        write_buffer = nullptr;
    return 1;
}

int vorn_socket_data_queue::append(const void* data, int n)
{
    if (!data || n <= 0)
        return 0;
    const char* p = (const char*)data;
    int stored = 0;
    while (stored < n) {
        // 5000 bytes put into an empty queue become 4072 in one buffer and 928 in the next. With
        // max_buffers 1 the second round is refused and the result is 4072; the caller still owns
        // the remaining 928.
        if (!write_buffer && !try_create_new_buffer())
            break;
        int room = VORN_SOCKET_QUEUE_BUFFER_SIZE - write_buffer->length;
        int chunk = n - stored < room ? n - stored : room;
        memcpy(write_buffer->data + write_buffer->length, p + stored, (size_t)chunk);
        write_buffer->length += chunk;
        stored += chunk;
        if (write_buffer->length >= VORN_SOCKET_QUEUE_BUFFER_SIZE)
            write_buffer = nullptr;
    }
    return stored;
}

int vorn_socket_data_queue::append_text(const char* text)
{
    if (!text)
        return 0;
    size_t n = strlen(text);
    int stored = 0;
    // Bounded pieces keep the count within int for any text length.
    while (n > 0) {
        int piece = n > (size_t)INT_MAX ? INT_MAX : (int)n;
        int got = append(text, piece);
        stored += got;
        // A short count means the queue refused more. Going on with the next piece would leave a
        // gap in the text.
        if (got < piece)
            break;
        text += piece;
        n -= (size_t)piece;
    }
    return stored;
}

// Unlink the head, which was read to its end and is full, into the pool.
static void socket_queue_drop_head(vorn_socket_data_queue* q)
{
    private_socket_queue_buffer* b = q->head;
    q->head = b->next;
    if (!q->head)
        q->tail = nullptr;
    // Guards against a write_buffer that still names the departing buffer: later writes would land
    // in pooled memory.
    if (q->write_buffer == b)
        q->write_buffer = nullptr;
    // Cut the buffer off before releasing it, since release_chain follows next and would otherwise
    // take the whole remaining queue into the pool.
    b->next = nullptr;
    private_socket_queue_buffer::release_chain(&b);
    q->buffer_count--;
    q->full = 0;
}

int vorn_socket_data_queue::read_block(void* dest, int n)
{
    if (!dest || n <= 0)
        return 0;
    char* out = (char*)dest;
    int moved = 0;
    while (moved < n && head) {
        int avail = head->length - head->read_pos;
        if (avail <= 0)
            break; // the partly filled last buffer, read to its end
        int chunk = n - moved < avail ? n - moved : avail;
        memcpy(out + moved, head->data + head->read_pos, (size_t)chunk);
        head->read_pos += chunk;
        moved += chunk;
        // The test is against the capacity, not length: a partly filled buffer read to its end is
        // still write_buffer and must stay chained.
        if (head->read_pos >= VORN_SOCKET_QUEUE_BUFFER_SIZE)
            socket_queue_drop_head(this);
    }
    return moved;
}

int vorn_socket_data_queue::get_line(vorn_text_buffer* text)
{
    // A line holding only an LF also returns 0, but with text cleared and the LF consumed. Callers
    // that must tell it from an empty queue need is_empty() beforehand.
    if (!text || is_empty())
        return 0;
    text->clear();
    while (head && head->read_pos < head->length) {
        // The byte is copied out before the drop, which may hand its buffer to the pool and leave
        // head NULL. The LF test comes after the drop, so an LF in the last place of a full buffer
        // still releases that buffer.
        char c = head->data[head->read_pos++];
        if (head->read_pos >= VORN_SOCKET_QUEUE_BUFFER_SIZE)
            socket_queue_drop_head(this);
        if (c == '\n')
            break;
        text->append_char(c);
        // The stop comes before the next byte is looked at. A line of exactly 5999 characters
        // therefore leaves its LF queued, and the following call returns an empty line.
        if (text->length >= VORN_TEXT_BUFFER_SIZE - 1) {
            vorn_log("Warning in vorn_socket_data_queue::get_line(), dest buffer full.", VORN_LOG_MISUSE,
                VORN_LOG_SRC_NETWORK);
            break;
        }
    }
    return text->length;
}

int vorn_socket_data_queue::copy_text_without_remove(vorn_text_buffer* text)
{
    if (!head)
        return 1;
    // This also covers a buffer that was added but not yet written, where both positions are 0.
    if (!text || head->read_pos >= head->length)
        return 0;
    text->clear();
    for (private_socket_queue_buffer* b = head; b; b = b->next) {
        for (int i = b->read_pos; i < b->length; i++) {
            char c = b->data[i];
            if (c == 0) {
                vorn_log(
                    "Warning in vorn_socket_data_queue::copy_text_without_remove(), bailing on data zero.",
                    VORN_LOG_MISUSE, VORN_LOG_SRC_NETWORK);
                return 0;
            }
            text->append_char(c);
            // The limit is tested after storing, so exactly 5999 unread bytes are all copied and
            // still give 0; 5998 is the longest content reported as complete. On this return and
            // the one for a zero byte, text keeps what was copied so far.
            if (text->length >= VORN_TEXT_BUFFER_SIZE - 1) {
                vorn_log("Warning in vorn_socket_data_queue::copy_text_without_remove(), dest buffer full.",
                    VORN_LOG_MISUSE, VORN_LOG_SRC_NETWORK);
                return 0;
            }
        }
    }
    return 1;
}

int vorn_socket_data_queue::count_bytes() const
{
    // Summed in a wider type and capped at INT_MAX, so a long chain cannot overflow the result.
    long long total = 0;
    for (const private_socket_queue_buffer* b = head; b; b = b->next)
        total += b->length - b->read_pos;
    return total > INT_MAX ? INT_MAX : (int)total;
}

int vorn_socket_data_queue::get_remaining_space() const
{
    if (max_buffers < 0)
        return -1;
    long long written = 0;
    for (const private_socket_queue_buffer* b = head; b; b = b->next)
        written += b->length;
    // With max_buffers 2 and 5000 bytes written, 8144 - 5000 = 3144 remain, even if 1000 of them
    // were already read. Reading gives space back only when a whole buffer leaves the chain.
    long long space = (long long)max_buffers * VORN_SOCKET_QUEUE_BUFFER_SIZE - written;
    if (space < 0) {
        vorn_log("Warning in vorn_socket_data_queue::get_remaining_space(), negative available space?",
            VORN_LOG_MISUSE, VORN_LOG_SRC_NETWORK);
        return 0;
    }
    return space > INT_MAX ? INT_MAX : (int)space;
}

int vorn_socket_data_queue::is_empty() const
{
    if (!head)
        return 1;
    // A second buffer proves that unread bytes exist: the head is then full, and a full head would
    // have been dropped on its last read.
    if (head->next)
        return 0;
    return head->read_pos == head->length ? 1 : 0;
}

void vorn_socket_data_queue::clear()
{
    // release_chain resets head only. The other pointers must be cleared too, or the next put_char
    // would write into a buffer that now belongs to the pool.
    private_socket_queue_buffer::release_chain(&head);
    write_buffer = nullptr;
    tail = nullptr;
    buffer_count = 0;
    full = 0;
}
