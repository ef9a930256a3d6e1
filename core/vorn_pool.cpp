/*
 * Carves malloc chunks into equal-sized objects and recycles them through a list threaded through
 * their first words, then builds owned record lists on top. Taking an object refills an empty
 * pool, unlinks the first object and zeroes it; giving it back overwrites only its first word.
 * That leaves a freed record's next field intact, where a mark lets a repeated free be recognised.
 * Allocation ends the process rather than return NULL, so callers here do not check for it.
 */
#include "vorn_pool.h"

#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_log.h"

static_assert(sizeof(extra_desc) % sizeof(void*) == 0, "pooled records lie whole pointers apart");
static_assert(sizeof(extra_desc) >= sizeof(void*), "a pooled record holds the free-list link");
static_assert(offsetof(extra_desc, e_values) == 0 && alignof(extra_desc) >= alignof(void*),
    "the free-list link is the record's first, pointer-aligned word");

vorn_bulk_pool extra_desc_pool = {NULL, "struct extra_desc", 65536, (int)sizeof(extra_desc)};

namespace {

int bulk_total_bytes = 0;
int bulk_chunk_count = 0;

void count_chunk(long long bytes)
{
    // Subtracting from INT_MAX keeps the test itself from overflowing; the total stops at INT_MAX
    // instead of wrapping.
    bulk_total_bytes = bytes > INT_MAX - bulk_total_bytes ? INT_MAX : bulk_total_bytes + (int)bytes;
    if (bulk_chunk_count < INT_MAX)
        bulk_chunk_count++;
}

// Objects are sized in whole pointers, at least one.
long long rounded_size(int object_size)
{
    const long long unit = (long long)sizeof(void*);
    // With 8-byte pointers, 12 becomes 16, and 0 or a negative size becomes 8.
    return object_size > 0 ? ((long long)object_size + unit - 1) / unit * unit : unit;
}

void* link_word(void* object)
{
    void* next;
    memcpy(&next, object, sizeof next);
    return next;
}

void set_link_word(void* object, void* next)
{
    memcpy(object, &next, sizeof next);
}

// Marks a record that sits in the pool, so a second free is noticed; a live
// record's next is a record or NULL, never this.
extra_desc* const returned_mark = (extra_desc*)&extra_desc_pool;

} // namespace

void* vorn_bulk_allocate(int object_size, const char* type_name, int chunk_bytes)
{
    long long size = rounded_size(object_size);
    // With a size of 48 and 65536 chunk bytes this gives 1365 objects and asks malloc for 65520
    // bytes.
    long long count = size <= INT_MAX ? chunk_bytes / size : 0;
    if (count <= 0)
        count = 1;
    long long total = count * size;
    char message[1000];
    snprintf(message, sizeof message, "Allocating %6lld objects of size %6lld (%9lld bytes), type '%s'",
        count, size, total, type_name ? type_name : "(null)");
    vorn_log(message, VORN_LOG_VERBOSE, VORN_LOG_SRC_BULK_ALLOC);

    // Sizes beyond an int are not asked of malloc: they are a caller's error
    // and end like an exhausted heap.
    char* chunk = total <= INT_MAX ? (char*)malloc((size_t)total) : NULL;
    if (chunk) {
        count_chunk(total);
        for (long long i = 0; i < count; i++)
            set_link_word(chunk + i * size, i + 1 < count ? chunk + (i + 1) * size : NULL);
        return chunk;
    }
    snprintf(message, sizeof message,
        "Error in vorn_bulk_allocate(), malloc failed for %6lld objects of size %6lld (%9lld bytes), type "
        "'%s'.  Trying single object.",
        count, size, total, type_name ? type_name : "(null)");
    vorn_log(message, VORN_LOG_CRITICAL, VORN_LOG_SRC_BULK_ALLOC);
    void* single = size <= INT_MAX ? malloc((size_t)size) : NULL;
    if (single) {
        count_chunk(size);
        set_link_word(single, NULL);
        return single;
    }
    snprintf(message, sizeof message,
        "Error in vorn_bulk_allocate(), malloc failed for %6d objects of size %6lld (%9lld bytes), type "
        "'%s'.  Failing and exiting.",
        1, size, size, type_name ? type_name : "(null)");
    vorn_log(message, VORN_LOG_CRITICAL, VORN_LOG_SRC_BULK_ALLOC);
    exit(1);
}

void vorn_bulk_pool_refill(vorn_bulk_pool* pool)
{
    // Refilling over a non-empty list would lose the free objects still on it.
    if (!pool || pool->free_list)
        return;
    pool->free_list = vorn_bulk_allocate(pool->object_size, pool->type_name, pool->chunk_bytes);
}

void* vorn_bulk_pool_take(vorn_bulk_pool* pool)
{
    if (!pool->free_list)
        vorn_bulk_pool_refill(pool);
    void* object = pool->free_list;
    // The link must be read before the clearing below wipes it.
    pool->free_list = link_word(object);
    // Zeroing the whole rounded size also removes the returned mark from a recycled extra_desc, so
    // its next free is accepted.
    memset(object, 0, (size_t)rounded_size(pool->object_size));
    return object;
}

void vorn_bulk_pool_give(vorn_bulk_pool* pool, void* object)
{
    if (!object)
        return;
    set_link_word(object, pool->free_list);
    pool->free_list = object;
}

void vorn_bulk_allocate_stats(int* total_bytes, int* chunk_count)
{
    if (total_bytes)
        *total_bytes = bulk_total_bytes;
    if (chunk_count)
        *chunk_count = bulk_chunk_count;
}

extra_desc* alloc_extra_desc()
{
    return (extra_desc*)vorn_bulk_pool_take(&extra_desc_pool);
}

void free_extra_desc(extra_desc* record)
{
    if (!record)
        return;
    // The mark survives in the pool because the free-list link lies in e_values, not in next;
    // without this test a second free would link the record into the free list twice.
    if (record->next == returned_mark) {
        vorn_log(
            "Error in free_extra_desc(), record was already freed.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return;
    }
    safe_free(&record->s_text);
    safe_free(&record->l_text);
    safe_free(&record->a_text);
    record->next = returned_mark;
    vorn_bulk_pool_give(&extra_desc_pool, record);
}

void free_extra_desc_list(extra_desc** list)
{
    if (!list)
        return;
    extra_desc* record = *list;
    *list = NULL;
    while (record) {
        // A record already back in the pool has no link to follow: the
        // walk ends at it (free_extra_desc reports it).
        extra_desc* next = record->next == returned_mark ? NULL : record->next;
        // This call overwrites record->next with the mark, which is why next was fetched first.
        free_extra_desc(record);
        record = next;
    }
}

extra_desc* copy_extra_desc_list(extra_desc** destination, const extra_desc* source)
{
    // Build the copy before the old list goes, so a source inside the
    // destination is still there while it is read.
    extra_desc* head = NULL;
    // tail addresses the link to fill next; a new record's next is already NULL, so the list is
    // terminated after each step.
    extra_desc** tail = &head;
    for (const extra_desc* from = source; from; from = from->next) {
        extra_desc* to = alloc_extra_desc();
        memcpy(to->e_values, from->e_values, sizeof to->e_values);
        to->s_text = safe_strdup(from->s_text);
        to->l_text = safe_strdup(from->l_text);
        to->a_text = safe_strdup(from->a_text);
        *tail = to;
        tail = &to->next;
    }
    // Without a destination nobody would own the copy, so it is freed again.
    if (!destination) {
        free_extra_desc_list(&head);
        return NULL;
    }
    free_extra_desc_list(destination);
    *destination = head;
    return head;
}

void append_extra_desc(extra_desc** list, extra_desc* record)
{
    if (!list)
        return;
    // Walking the address of each link lets an empty list and a longer one share the final store.
    // A record already on the list would close a loop, and a later append would not end.
    extra_desc** link = list;
    while (*link)
        link = &(*link)->next;
    *link = record;
}
