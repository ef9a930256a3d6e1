// The library's message sink, owned-string primitives and the debug hook.
//
// Every unit of the library reports through vorn_log(); an accepted message is
// written as one line of the debug logfile (vorn_debug_logfile.h).
#ifndef VORN_LOG_H
#define VORN_LOG_H

// Type bits: a message carries exactly one.
enum {
    VORN_LOG_CRITICAL = 0x001, // the operation cannot go on
    VORN_LOG_FAILURE = 0x002,  // a run-time failure of an operation
    VORN_LOG_MISUSE = 0x004,   // a caller error or broken invariant
    VORN_LOG_SLOW = 0x008,     // a performance warning
    VORN_LOG_GIVE_UP = 0x010,  // giving up on a task; data-file syntax errors
    VORN_LOG_SUSPECT = 0x020,  // suspicious data that is still used
    VORN_LOG_FORMAT = 0x040,   // malformed input
    VORN_LOG_PROTOCOL = 0x080, // protocol and header diagnostics
    VORN_LOG_VERBOSE = 0x100   // verbose trace, printed only at level 3 or more
};

// Source numbers: which unit reports. Carried along, not used by the sink.
enum {
    VORN_LOG_SRC_LIBRARY = 1,
    VORN_LOG_SRC_NETWORK = 2,
    VORN_LOG_SRC_HTTP = 3,
    VORN_LOG_SRC_SSL = 5,
    VORN_LOG_SRC_XML = 6,
    VORN_LOG_SRC_THREAD = 7,
    VORN_LOG_SRC_BULK_ALLOC = 9,
    VORN_LOG_SRC_SIGNAL_SAFE_LOGFILE = 10,
    VORN_LOG_SRC_DOWNLOADER = 11,
    VORN_LOG_SRC_UPDATER = 12,
    VORN_LOG_SRC_DEBUG_LOGFILE = 80,
    VORN_LOG_SRC_CONFIG_DIR = 81
};

// Process-wide filter settings. Constant-initialised, so they hold their
// values during static initialisation and at exit.
extern int vorn_log_enabled; // 0 switches vorn_log off entirely (starts at 1)
extern int vorn_log_mask;    // type bits that vorn_log suppresses (starts at 0)
extern int vorn_log_level;   // verbosity (starts at 1)

// Print `message` and a newline on the debug logfile when logging is enabled,
// some of `type_bits` survive the mask, and the level allows it (3 or more
// for VORN_LOG_VERBOSE, 1 or more for the rest). Never fails, never allocates.
void vorn_log(const char* message, int type_bits, int source);

// vorn_log() of `head`, `middle` and `tail` joined in a text buffer (a NULL
// part reads "(null)", a long message is cut at the buffer's size). For the
// common "fixed text, a name, fixed text" message.
void vorn_log_three(const char* head, const char* middle, const char* tail, int type_bits, int source);

void vorn_log_enable();
void vorn_log_disable();
void vorn_log_set_mask(int bits);

// Print `count` bytes for debugging (non-printables as '.', at level 2 or
// more), then flush every stdio output stream.
void vorn_log_dump_bytes(const char* bytes, int count);

// Does nothing: a place for a developer's breakpoint.
void vorn_debug_hook();

// Heap copy of `s` (malloc), owned by the caller; NULL for NULL or when
// memory runs out.
char* safe_strdup(const char* s);

// Free *slot and clear it. A NULL slot or a slot holding NULL is left alone,
// so a second call is harmless.
void safe_free_slot(void** slot);

template <typename T> inline void safe_free(T** slot)
{
    if (slot) {
        void* p = const_cast<void*>(static_cast<const void*>(*slot));
        safe_free_slot(&p);
        *slot = nullptr;
    }
}

#endif
