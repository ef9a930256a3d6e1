// Any bytes as the compressed body of a server's list, in blocks of any
// size: the inflate and the line parser never read or write out of bounds,
// the record count matches the list, and every record has a name and a hash
// of at least 10 lower-case hex digits. Raw bytes are also fed as already
// inflated text. The first byte picks the block size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pelu_remote_list.h"
#include "vorn_log.h"

static void check(const http_fetch_remote_manifest_data& list)
{
    int n = 0;
    for (pelu_manifest_entry* e = list.records; e; e = e->next) {
        if (!e->name || !e->hash)
            abort();
        for (int i = 0; i < 10; i++)
            if (!((e->hash[i] >= '0' && e->hash[i] <= '9') || (e->hash[i] >= 'a' && e->hash[i] <= 'f')))
                abort();
        n++;
    }
    if (n != list.record_count)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 200000)
        return 0;
    vorn_log_disable();
    size_t block = 1 + data[0] % 97;
    http_fetch_remote_manifest_data list;
    if (!list.reset())
        return 0;
    for (size_t at = 1; at < size; at += block) {
        size_t n = size - at < block ? size - at : block;
        if (!http_fetch_remote_manifest_data::download_data_callback(&list, data + at, (int)n))
            break;
    }
    list.end_inflate();
    check(list);

    http_fetch_remote_manifest_data text;
    text.add_inflated_data((const char*)data, (int)size);
    check(text);
    return 0;
}
