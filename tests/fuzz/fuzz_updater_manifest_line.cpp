// Any bytes as one manifest line: the parser never reads past the line, an
// entry it gives has a hash of 10 leading lower-case hex digits and a name
// that does not start with a separator, and the line written back for that
// entry parses to the same entry.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelu_file_manifest.h"
#include "vorn_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vorn_log_disable();
    return 0;
}

static void drop(pelu_manifest_entry* e)
{
    if (e) {
        e->release();
        delete e;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8000)
        return 0;
    char* line = static_cast<char*>(malloc(size + 1));
    memcpy(line, data, size);
    line[size] = 0;

    pelu_manifest_entry* e = NULL;
    int ok = pelu_parse_manifest_line("fuzz", line, &e);
    if (!ok && e)
        abort();
    if (e) {
        for (int i = 0; i < 10; i++)
            if (!strchr("0123456789abcdef", e->hash[i]) || !e->hash[i])
                abort();
        if (!e->name[0] || strchr(" \t\n", e->name[0]))
            abort();
        size_t n = strlen(e->hash) + strlen(e->name) + 32;
        char* again = static_cast<char*>(malloc(n));
        snprintf(again, n, "%s %10d %s", e->hash, (int)e->size, e->name);
        pelu_manifest_entry* back = NULL;
        if (!pelu_parse_manifest_line("fuzz", again, &back) || !back)
            abort();
        if (strcmp(back->hash, e->hash) || strcmp(back->name, e->name) || back->size != e->size)
            abort();
        drop(back);
        free(again);
    }
    drop(e);
    free(line);
    return 0;
}
