/*
 * Filters messages through three process-wide settings before one line reaches the debug logfile,
 * and keeps the malloc-based string helpers that go with it. Joined messages are built first and
 * filtered afterwards, so a suppressed one still pays for the joining. The settings are plain ints
 * read and written without a lock.
 */
#include "vorn_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_debug_logfile.h"
#include "vorn_text_buffer.h"

int vorn_log_enabled = 1;
int vorn_log_mask = 0;
int vorn_log_level = 1;

void vorn_log(const char* message, int type_bits, int source)
{
    (void)source;
    if (!vorn_log_enabled)
        return;
    int surviving = type_bits & ~vorn_log_mask;
    if (surviving == 0)
        return;
    // A verbose message at the starting level 1 needs 3 and is dropped; raising the level to 2
    // changes nothing for it.
    int needed = (surviving & VORN_LOG_VERBOSE) ? 3 : 1;
    if (vorn_log_level < needed)
        return;
    vorn_client_debug_printf("%s\n", message ? message : "(null)");
}

void vorn_log_three(const char* head, const char* middle, const char* tail, int type_bits, int source)
{
    vorn_text_buffer message;
    message.clear();
    message.append(head);
    message.append(middle);
    message.append(tail);
    vorn_log(message.text, type_bits, source);
}

void vorn_log_enable()
{
    vorn_log_enabled = 1;
}

void vorn_log_disable()
{
    vorn_log_enabled = 0;
}

void vorn_log_set_mask(int bits)
{
    vorn_log_mask = bits;
}

void vorn_log_dump_bytes(const char* bytes, int count)
{
    for (int i = 0; bytes && i < count; i++) {
        // Only the level is consulted here, not the enabled switch or the mask.
        if (vorn_log_level > 1) {
            unsigned char c = (unsigned char)bytes[i];
            int shown = (c == '\n' || (c >= 32 && c <= 126)) ? c : '.';
            vorn_client_debug_printf("%c", shown);
        }
    }
    fflush(NULL);
}

void vorn_debug_hook()
{
}

char* safe_strdup(const char* s)
{
    if (!s)
        return NULL;
    size_t n = strlen(s) + 1;
    char* copy = (char*)malloc(n);
    if (copy)
        memcpy(copy, s, n);
    return copy;
}

void safe_free_slot(void** slot)
{
    if (slot && *slot) {
        free(*slot);
        *slot = NULL;
    }
}
