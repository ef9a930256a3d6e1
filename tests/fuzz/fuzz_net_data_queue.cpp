// Random writes, reads and line takes on a small-limited queue, checked
// against a plain byte model: what comes out is what went in.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_data_queue.h"
#include "vorn_log.h"

// Reads the input as three-byte operations (kind, then a 16-bit size) and applies each to both the
// queue and a flat array whose head and tail only move forward. Any difference in counts or bytes
// aborts, which the fuzzer records as a crash. A write's payload is not skipped, so the same bytes
// also serve as later operations.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vorn_log_disable();
    static char model[4 * VORN_SOCKET_QUEUE_BUFFER_SIZE + 16];
    size_t head = 0, tail = 0; // model bytes are model[head..tail)
    vorn_socket_data_queue q;
    // Gives a limit from -1 to 3; the check after append expects zero or less to store everything.
    q.init(size > 0 ? (int)(data[0] % 5) - 1 : -1);
    size_t i = 1;
    char out[3 * VORN_SOCKET_QUEUE_BUFFER_SIZE];
    while (i + 2 < size) {
        int op = data[i] % 4;
        int n = ((data[i + 1] << 8) | data[i + 2]) % (2 * VORN_SOCKET_QUEUE_BUFFER_SIZE);
        i += 3;
        if (op == 0) {
            char chunk[2 * VORN_SOCKET_QUEUE_BUFFER_SIZE];
            for (int k = 0; k < n; k++)
                chunk[k] = (char)(i + k < size ? data[i + k] : k);
            // The model holds at most what an unlimited queue would need here.
            if (tail + (size_t)n > sizeof model) {
                // Slides the unread bytes to the front; tail must be adjusted before head is
                // zeroed.
                memmove(model, model + head, tail - head);
                tail -= head;
                head = 0;
                if (tail + (size_t)n > sizeof model)
                    continue;
            }
            // A limited queue may take only part, so the model copies just the stored count.
            int stored = q.append(chunk, n);
            if (stored < 0 || stored > n || (q.max_buffers <= 0 && stored != n))
                abort();
            memcpy(model + tail, chunk, (size_t)stored);
            tail += (size_t)stored;
        } else if (op == 1) {
            int got = q.read_block(out, n);
            if (got != (int)((size_t)n < tail - head ? (size_t)n : tail - head))
                abort();
            if (memcmp(out, model + head, (size_t)got) != 0)
                abort();
            head += (size_t)got;
        } else if (op == 2) {
            vorn_text_buffer t;
            t.clear();
            int got = q.get_line(&t);
            size_t k = 0;
            while (head + k < tail && model[head + k] != '\n' && k < 5999)
                k++;
            if (got != (int)k || memcmp(t.text, model + head, k) != 0)
                abort();
            head += k;
            // Stopping short of 5999 with bytes left means a line feed was hit: "ab\ncd" returns 2
            // but consumes 3.
            if (k < 5999 && head < tail)
                head++; // the line feed
        } else {
            if (q.count_bytes() != (int)(tail - head) || q.is_empty() != (head == tail ? 1 : 0))
                abort();
        }
    }
    q.clear();
    return 0;
}
