/*
 * Turns strings and byte runs into 32-bit hashes, and keeps item pointers in singly linked chains,
 * one chain to a bucket. An item's hash is masked to a bucket number when it is added, and the
 * full hash stays in its node, so growing the table moves nodes without calling the caller's
 * functions. Lookup and removal hash again and walk one chain. The contents class reads the
 * buckets directly to copy the pointers out, so the table must not change meanwhile.
 */
#include "vorn_hash_table.h"

#include <stdio.h>
#include <stdlib.h>

#include "vorn_log.h"

namespace {

// Unsigned arithmetic wraps modulo 2^32, so overflow in these adds and shifts is defined and
// simply part of the mixing.
inline uint32_t mix_byte(uint32_t h, uint32_t c)
{
    h += c;
    h += h << 10;
    h ^= h >> 6;
    return h;
}

inline uint32_t finish(uint32_t h)
{
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

vorn_void_pointer_hash_node** new_heads(int capacity)
{
    return (vorn_void_pointer_hash_node**)calloc((size_t)capacity, sizeof(vorn_void_pointer_hash_node*));
}

} // namespace

uint32_t vorn_hash_string(const char* text)
{
    uint32_t h = 0x5d3b915du;
    uint32_t n = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++, n++)
        h = mix_byte(h, *p);
    // The length is known only once the NUL is reached, so it goes in last, low byte first: 300
    // (0x012c) mixes in 0x2c, 1, 0, 0.
    h = mix_byte(h, n & 0xff);
    h = mix_byte(h, (n >> 8) & 0xff);
    h = mix_byte(h, (n >> 16) & 0xff);
    h = mix_byte(h, n >> 24);
    return finish(h);
}

// The length goes into the starting value here, not in after the data, so this does not reproduce
// vorn_hash_string() for the same text. An item_hash and key_hash pair must use the same one of
// the two.
uint32_t vorn_hash_bytes(const void* data, int length)
{
    uint32_t h = 0x5d3b915du + (uint32_t)length;
    const unsigned char* p = (const unsigned char*)data;
    for (int i = 0; i < length; i++)
        h = mix_byte(h, p[i]);
    return finish(h);
}

vorn_void_pointer_hash_table::vorn_void_pointer_hash_table(vorn_hash_item_function item_hash_function,
    vorn_hash_key_function key_hash_function, vorn_hash_equals_function equals_function)
    : item_hash(item_hash_function)
    , key_hash(key_hash_function)
    , equals(equals_function)
    , buckets(NULL)
    , capacity(VORN_HASH_TABLE_START)
    , mask(VORN_HASH_TABLE_START - 1)
    , count(0)
{
    buckets = new_heads(capacity);
    if (!buckets)
        vorn_log("Error in vorn_void_pointer_hash_table(), initial table alloc failed.", VORN_LOG_CRITICAL,
            VORN_LOG_SRC_LIBRARY);
}

vorn_void_pointer_hash_table::~vorn_void_pointer_hash_table()
{
    // clear() reaches the nodes through the bucket array, so it has to run before the array is
    // freed.
    clear();
    free(buckets);
    buckets = NULL;
    item_hash = NULL;
    key_hash = NULL;
    equals = NULL;
}

int vorn_void_pointer_hash_table::add(void* item)
{
    // capacity and mask are set even when the constructor got no array, so a retry of the same
    // size fits them.
    if (!buckets) {
        buckets = new_heads(capacity);
        if (!buckets) {
            vorn_log("Error in vorn_void_pointer_hash_table(), initial table alloc failed.",
                VORN_LOG_CRITICAL, VORN_LOG_SRC_LIBRARY);
            return 0;
        }
    }
    // With 256 buckets, 129 items are accepted without growth and the next call doubles the table
    // to 512. This comes before the bucket is computed, because growing changes mask. If growing
    // fails, the insert goes on with longer chains.
    if (count > capacity / 2)
        expand_hash_table();

    uint32_t h = (uint32_t)item_hash(item);
    // The hash is masked as unsigned, so a negative result from item_hash still gives a valid
    // index: -1 with mask 255 selects bucket 255.
    int b = (int)(h & (uint32_t)mask);
    int chain = 0;
    // One walk both looks for the pointer and counts the chain. Only the bucket of the item's
    // present hash is searched, so an item whose key changed since it was added can escape the
    // duplicate test.
    for (vorn_void_pointer_hash_node* n = buckets[b]; n; n = n->next) {
        if (n->item == item) {
            vorn_log("Error in vorn_void_pointer_hash_table::add(), attempt to add duplicate thing.",
                VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
            return 0;
        }
        chain++;
    }
    if (chain > VORN_HASH_TABLE_LONG_CHAIN) {
        char message[200];
        snprintf(message, sizeof message,
            "Error in vorn_void_pointer_hash_table::add(), found %d things in bucket %d.", chain, b);
        vorn_log(message, VORN_LOG_SLOW, VORN_LOG_SRC_LIBRARY);
    }

    vorn_void_pointer_hash_node* node = (vorn_void_pointer_hash_node*)malloc(sizeof *node);
    if (!node) {
        vorn_log("Error in vorn_void_pointer_hash_table::add(), unable to allocate node.", VORN_LOG_CRITICAL,
            VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    node->item = item;
    node->next = buckets[b];
    node->hash = h;
    buckets[b] = node;
    count++;
    return 1;
}

void* vorn_void_pointer_hash_table::find(const void* key) const
{
    if (!buckets)
        return NULL;
    uint32_t h = (uint32_t)key_hash(key);
    // Stored hashes are not compared first, so equals() may be called with items that share only
    // the bucket, not the key.
    for (vorn_void_pointer_hash_node* n = buckets[h & (uint32_t)mask]; n; n = n->next)
        if (equals(n->item, key))
            return n->item;
    return NULL;
}

int vorn_void_pointer_hash_table::remove(void* item)
{
    if (!buckets)
        return 0;
    // The item is hashed again, so it must still be fit to read and have the key it was added
    // with. Remove an item before changing its key or freeing it.
    uint32_t h = (uint32_t)item_hash(item);
    // `link` is the address of the pointer that leads to the node, either the bucket head or the
    // previous node's next, so unlinking the first node needs no special case.
    for (vorn_void_pointer_hash_node** link = &buckets[h & (uint32_t)mask]; *link; link = &(*link)->next) {
        vorn_void_pointer_hash_node* n = *link;
        if (n->item == item) {
            *link = n->next;
            free(n);
            count--;
            return 1;
        }
    }
    return 0;
}

void vorn_void_pointer_hash_table::clear()
{
    if (buckets) {
        for (int b = 0; b < capacity; b++) {
            vorn_void_pointer_hash_node* n = buckets[b];
            while (n) {
                vorn_void_pointer_hash_node* next = n->next;
                free(n);
                n = next;
            }
            buckets[b] = NULL;
        }
    }
    count = 0;
}

void vorn_void_pointer_hash_table::expand_hash_table()
{
    if (!buckets)
        return;
    // 2^30 buckets is the largest power of two whose double fits an int.
    if (capacity > (1 << 29)) {
        vorn_log("Error in vorn_void_pointer_hash_table::expand_hash_table(), table is at its largest size.  "
                 "Using old table.",
            VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
        return;
    }
    int grown = capacity * 2;
    vorn_void_pointer_hash_node** heads = new_heads(grown);
    if (!heads) {
        char message[200];
        snprintf(message, sizeof message,
            "Error in vorn_void_pointer_hash_table::expand_hash_table(), unable to allocate table of size "
            "%d.  "
            "Using old table.",
            grown);
        vorn_log(message, VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
        return;
    }
    uint32_t grown_mask = (uint32_t)grown - 1;
    // Existing nodes are relinked and nothing is allocated in this loop, so the move cannot fail
    // halfway.
    for (int b = 0; b < capacity; b++) {
        vorn_void_pointer_hash_node* n = buckets[b];
        while (n) {
            vorn_void_pointer_hash_node* next = n->next;
            // One more hash bit now counts, so a node stays in bucket b or goes to b + capacity.
            // Growing from 256 to 512, hash 165 stays in bucket 165, while hash 421 moves from 165
            // to 421.
            uint32_t nb = n->hash & grown_mask;
            n->next = heads[nb];
            heads[nb] = n;
            n = next;
        }
    }
    free(buckets);
    buckets = heads;
    capacity = grown;
    mask = grown - 1;
}

vorn_void_pointer_hash_table_contents::vorn_void_pointer_hash_table_contents()
    : items(NULL)
    , count(0)
{
}

vorn_void_pointer_hash_table_contents::~vorn_void_pointer_hash_table_contents()
{
    count = 0;
    free(items);
    items = NULL;
}

void vorn_void_pointer_hash_table_contents::add(const vorn_void_pointer_hash_table& table)
{
    free(items);
    items = NULL;
    count = table.count;
    if (count > 0) {
        // calloc leaves the slots NULL, so if the walk finds fewer nodes than table.count, the
        // rest are NULL pointers within count.
        items = (void**)calloc((size_t)count, sizeof(void*));
        if (!items) {
            count = 0;
            vorn_log("Error in vorn_void_pointer_hash_table_contents::add(), unable to allocate item slots.",
                VORN_LOG_CRITICAL, VORN_LOG_SRC_LIBRARY);
            return;
        }
    }
    int found = 0;
    for (int b = 0; table.buckets && b < table.capacity; b++) {
        for (vorn_void_pointer_hash_node* n = table.buckets[b]; n; n = n->next) {
            // The bound protects the array if the chains hold more nodes than table.count says;
            // found still goes on counting so that the mismatch can be logged below.
            if (found < count)
                items[found] = n->item;
            found++;
        }
    }
    if (found != table.count) {
        char message[200];
        snprintf(message, sizeof message,
            "Error in vorn_void_pointer_hash_table_contents::add(), found %d things but cached table count "
            "was "
            "%d.",
            found, table.count);
        vorn_log(message, VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
    }
}
