// vorn_data_queue: a first-in first-out byte queue made of fixed buffers
// chained in a list. Bytes are written at the tail and read from the head.
//
// Emptied buffers go to one process-wide free pool and are reused by every
// queue, so a queue in steady use allocates nothing; pooled buffers are never
// given back to the allocator. Neither the pool nor a queue is locked: all
// queues of a process are used from one thread at a time.
//
// Invariants: every buffer but the last is full; only the head has been
// partly read; write_buffer is the last buffer while that one has room. A
// full buffer leaves the chain when its last byte is read; the partly filled
// last buffer stays when read to its end and goes on taking bytes. The
// queue keeps its last buffer at hand, so growing it costs the same at any
// length.
#ifndef VORN_DATA_QUEUE_H
#define VORN_DATA_QUEUE_H

#include "vorn_text_buffer.h"

enum {
    // Payload bytes of one queue buffer.
    VORN_SOCKET_QUEUE_BUFFER_SIZE = 4072
};

struct private_socket_queue_buffer {
    int length;   // bytes written into data, 0..VORN_SOCKET_QUEUE_BUFFER_SIZE
    int read_pos; // index of the next byte to read, 0..length
    private_socket_queue_buffer* next;
    char data[VORN_SOCKET_QUEUE_BUFFER_SIZE];

    // A buffer from the free pool, else a new one (sizeof bytes of malloc),
    // with length, read_pos, next and the first data byte cleared. NULL only
    // when memory runs out.
    static private_socket_queue_buffer* get_buffer();
    // Push every buffer of the chain at *head onto the front of the free
    // pool and set *head to NULL. A NULL head pointer does nothing.
    static void release_chain(private_socket_queue_buffer** head);
};

struct vorn_socket_data_queue {
    private_socket_queue_buffer* head;         // first buffer, NULL when none
    private_socket_queue_buffer* write_buffer; // last buffer while it has room, else NULL
    int max_buffers;                           // most buffers held; 0 or less: no limit
    int buffer_count;                          // buffers in the chain
    int full;                                  // 1 after the limit refused a new buffer
    private_socket_queue_buffer* tail;         // last buffer of the chain, NULL when none

    // Set up an empty queue holding at most `max` buffers (0 or less: no
    // limit). Holds no buffer, so it may overwrite a never-used queue only.
    void init(int max)
    {
        head = nullptr;
        write_buffer = nullptr;
        max_buffers = max;
        buffer_count = 0;
        full = 0;
        tail = nullptr;
    }

    // Add an empty buffer at the tail as write_buffer: 1, or 0 when the
    // limit refuses it (full := 1) or memory runs out (logged).
    int try_create_new_buffer();
    // Queue one byte: 1 stored, 0 refused.
    int put_char(int c);
    // Queue n bytes in order, stopping at the first refusal; the count stored.
    int append(const void* data, int n);
    // Queue a text without its NUL; the count stored. NULL stores nothing.
    int append_text(const char* text);
    // Move up to n bytes from the head into dest; the count moved (0 when
    // nothing is queued). Emptied full buffers go to the pool.
    int read_block(void* dest, int n);
    // Take one line into `text`: bytes up to and including the first LF, the
    // LF consumed but not stored (a CR before it stays). Without an LF the
    // bytes taken so far form the line. Stops at 5999 characters with a
    // warning, the rest staying queued. The count stored; an empty queue
    // gives 0 and leaves `text` untouched.
    int get_line(vorn_text_buffer* text);
    // Copy every unread byte into `text` without consuming anything. 1 when
    // all was copied (also when there is no buffer: text untouched); 0 when
    // the head was read to its end (text untouched), at a zero byte or at
    // 5999 characters (both warned).
    int copy_text_without_remove(vorn_text_buffer* text);
    // Unread bytes queued.
    int count_bytes() const;
    // Bytes that may still be written under the limit (written bytes count
    // whether read or not); -1 without a limit (max_buffers negative). A
    // max_buffers of 0 reports 0 (warned once bytes are queued).
    int get_remaining_space() const;
    // 1 when nothing unread is queued.
    int is_empty() const;
    // Every buffer to the pool; an empty queue with max_buffers kept.
    void clear();
};

#endif
