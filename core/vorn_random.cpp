/*
 * A draw comes down to one or more calls of vorn_random_next, which multiplies one of eight lag
 * words, adds the carry and stores both halves of the result back. The seed functions start from a
 * constant state, fold their values in through vorn_random_mix and save a copy that
 * vorn_random_rewind restores. The vorn_rand_* functions hold one mutex while they run the same
 * code on vorn_random_global, which is mixed with time and device bytes during static
 * initialisation. The text makers spend a step per character even when the buffer is full.
 */
#include "vorn_random.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/time.h>

#include "vorn_base64.h"
#include "vorn_log.h"

enum : uint32_t {
    MWC_MULTIPLIER = 809430660u,
    MWC_START_CARRY = 362436u,
    MWC_START_WORD = 123456789u,
    LCG_MULTIPLIER = 1664525u,
    LCG_INCREMENT = 1013904223u,
    LCG2_MULTIPLIER = 69069u,
    LCG2_INCREMENT = 12345u
};

// The start state as a constant, so that vorn_random_global holds it from
// load time on: code that draws during static initialisation, before the
// entropy seeding below has run, never sees an all-zero generator.
static constexpr vorn_random_state random_start_state(uint32_t multiplier, uint32_t increment)
{
    // The loop and the lines after it set every field; the braces are needed because a constant
    // expression before C++20 may not hold an uninitialised variable.
    vorn_random_state s{};
    uint32_t w = MWC_START_WORD;
    for (int i = 0; i < VORN_RANDOM_LAG; i++) {
        // The first lag word is the start word itself; the other seven follow from it by 32-bit
        // arithmetic that wraps.
        s.lag[i] = w;
        s.saved_lag[i] = w;
        w = w * multiplier + increment;
    }
    s.carry = MWC_START_CARRY;
    s.saved_carry = MWC_START_CARRY;
    s.index = 0;
    s.saved_index = 0;
    return s;
}

static constexpr vorn_random_state start_state = random_start_state(LCG_MULTIPLIER, LCG_INCREMENT);
// Both start states share lag word 0 and the carry, so their first step gives the same result and
// they part from the second step on.
static constexpr vorn_random_state start_state_lcg2 = random_start_state(LCG2_MULTIPLIER, LCG2_INCREMENT);

vorn_random_state vorn_random_global = start_state;

// Serialises the vorn_rand_* wrappers; constant-initialised like the state.
static pthread_mutex_t random_global_lock = PTHREAD_MUTEX_INITIALIZER;

void vorn_random_init(vorn_random_state* state)
{
    *state = start_state;
}

void vorn_random_reset(vorn_random_state* state)
{
    *state = start_state;
}

void vorn_random_reset_lcg2(vorn_random_state* state)
{
    *state = start_state_lcg2;
}

// The seed functions call this after their last mix, so that a rewind returns to the seeded state
// and not to the bare start state.
static void random_save(vorn_random_state* state)
{
    for (int i = 0; i < VORN_RANDOM_LAG; i++)
        state->saved_lag[i] = state->lag[i];
    state->saved_index = state->index;
    state->saved_carry = state->carry;
}

void vorn_random_rewind(vorn_random_state* state)
{
    for (int i = 0; i < VORN_RANDOM_LAG; i++)
        state->lag[i] = state->saved_lag[i];
    state->index = state->saved_index & (VORN_RANDOM_LAG - 1);
    state->carry = state->saved_carry;
}

uint64_t vorn_random_next(vorn_random_state* state)
{
    // The record is open to callers, so the index is masked before use: 9 becomes 1 and -1 becomes
    // 7, and the access stays inside the array.
    int i = state->index & (VORN_RANDOM_LAG - 1);
    // The sum cannot overflow: at most (2^32 - 1) * multiplier + (2^32 - 1), which is below 2^64.
    // All lag words and the carry at zero would give zero for ever, which is why a state needs its
    // set-up first.
    uint64_t t = (uint64_t)state->lag[i] * MWC_MULTIPLIER + state->carry;
    state->lag[i] = (uint32_t)t;
    state->carry = (uint32_t)(t >> 32);
    state->index = (i + 1) & (VORN_RANDOM_LAG - 1);
    return t;
}

uint64_t vorn_random_next_raw(vorn_random_state* state)
{
    return vorn_random_next(state);
}

static uint32_t random_output(vorn_random_state* state)
{
    return (uint32_t)vorn_random_next(state);
}

void vorn_random_mix(vorn_random_state* state, int value)
{
    // The value is run through the LCG before its first use, so even 0 changes the lag words: word
    // 0 is then XORed with 1013904223.
    uint32_t w = (uint32_t)value;
    for (int i = 0; i < VORN_RANDOM_LAG; i++) {
        w = w * LCG_MULTIPLIER + LCG_INCREMENT;
        state->lag[i] ^= w;
    }
    // Eight steps pass once through every lag word and bring the index back to where it was, while
    // the carry spreads the change from word to word.
    for (int i = 0; i < 8; i++)
        vorn_random_next(state);
}

void vorn_random_stir(vorn_random_state* state, int value)
{
    state->lag[0] ^= (uint32_t)value;
    // Seventeen is twice round the eight words plus one, so word 0 is used at least twice wherever
    // the index stood, and the index ends one further on.
    for (int i = 0; i < 17; i++)
        vorn_random_next(state);
}

void vorn_random_seed(vorn_random_state* state, int a)
{
    vorn_random_init(state);
    vorn_random_mix(state, a);
    random_save(state);
}

void vorn_random_seed2(vorn_random_state* state, int a, int b)
{
    vorn_random_init(state);
    vorn_random_mix(state, a);
    vorn_random_mix(state, b);
    random_save(state);
}

void vorn_random_seed3(vorn_random_state* state, int a, int b, int c)
{
    vorn_random_init(state);
    vorn_random_mix(state, a);
    vorn_random_mix(state, b);
    vorn_random_mix(state, c);
    random_save(state);
}

// Each byte is mixed as a signed char widened to int, first byte first.
static void random_mix_bytes(vorn_random_state* state, const unsigned char* bytes, int count)
{
    // The sign matters to the resulting state: byte 0xFF is mixed as -1, not as 255, also on
    // platforms where plain char is unsigned.
    for (int i = 0; i < count; i++)
        vorn_random_mix(state, (int)(signed char)bytes[i]);
}

// This adds to whatever the live state holds and never saves it, so a rewind afterwards drops the
// entropy again.
void vorn_random_seed_entropy(vorn_random_state* state)
{
    uint64_t now = (uint64_t)vorn_gettimeofday_useconds();
    unsigned char time_bytes[8];
    for (int i = 0; i < 8; i++)
        time_bytes[i] = (unsigned char)(now >> (8 * i));
    random_mix_bytes(state, time_bytes, 8);

    FILE* device = fopen("/dev/urandom", "rbe");
    if (!device)
        return;
    unsigned char block[32];
    size_t got = fread(block, 1, sizeof block, device);
    // A short read is dropped whole, because the unread rest of the block would be uninitialised.
    if (got == sizeof block)
        random_mix_bytes(state, block, (int)sizeof block);
    fclose(device);
}

void vorn_random_reseed(vorn_random_state* state)
{
    vorn_random_init(state);
    vorn_random_seed_entropy(state);
}

// floor(z * n / 2^32) + 1 with z from two steps: n may be up to 2^32, so
// z * n fits in 64 bits unsigned.
static int64_t random_rand_wide(vorn_random_state* state, uint64_t n)
{
    uint32_t x = random_output(state);
    uint32_t y = random_output(state);
    // y fills all 32 bits and the high half of x is folded into the low 16. With z = 2^31 and n =
    // 1000000 the result is 500000 + 1.
    uint32_t z = (x >> 16) ^ y;
    return (int64_t)(((uint64_t)z * n) >> 32) + 1;
}

// An integer in 1..n for 1 <= n <= 2^32, with the one-step form for small n.
static int64_t random_rand_span(vorn_random_state* state, uint64_t n)
{
    if (n <= 10000) {
        uint32_t x = random_output(state);
        // Only the high 16 bits are scaled: with n = 6 and a high half of 40000, 240000 / 65536
        // gives 3, so the result is 4. The limit of 10000 keeps the product at or below 655350000,
        // inside a signed 32-bit int.
        return (int64_t)((int32_t)(x >> 16) * (int32_t)n / 65536) + 1;
    }
    return random_rand_wide(state, n);
}

int vorn_random_rand(vorn_random_state* state, int n)
{
    if (n < 1) {
        // The draw is thrown away, but it moves the generator on just as a small valid n would.
        random_output(state);
        return 1;
    }
    return (int)random_rand_span(state, (uint64_t)n);
}

int vorn_random_range(vorn_random_state* state, int a, int b)
{
    int64_t lo = a < b ? a : b;
    int64_t hi = a < b ? b : a;
    // For a = 2 and b = -3 the span is 6, and a draw of 1..6 plus -3 - 1 gives -3..2. The 64-bit
    // lo and hi let INT_MIN..INT_MAX make a span of 2^32, which random_rand_wide accepts.
    return (int)(random_rand_span(state, (uint64_t)(hi - lo + 1)) + lo - 1);
}

double vorn_random_float(vorn_random_state* state)
{
    uint32_t x = random_output(state);
    // Dropping one bit leaves 31, so the largest quotient is 2147483647 / 2147483648, still below
    // 1 and exact in a double.
    return (double)(x >> 1) / 2147483648.0;
}

int vorn_random_dice(vorn_random_state* state, int count, int sides)
{
    if (count < 1 || count > 500)
        return 0;
    // 500 draws of up to INT_MAX need more than 32 bits, so the sum is kept in 64 and cut on
    // return.
    int64_t sum = 0;
    for (int i = 0; i < count; i++)
        sum += vorn_random_rand(state, sides);
    return sum > INT_MAX ? INT_MAX : (int)sum;
}

static int random_can_store(const vorn_text_buffer* out)
{
    // This is the same limit that append_char applies; a length of VORN_TEXT_BUFFER_OVERFLOW fails
    // it too.
    return out->length <= VORN_TEXT_BUFFER_SIZE - 2;
}

void vorn_random_text(vorn_random_state* state, vorn_text_buffer* out, int n)
{
    if (!out)
        return;
    for (int i = 0; i < n; i++) {
        // The top five bits give 0..31: 9 becomes '9', 10 becomes 'a' and 31 becomes 'v'. The draw
        // stands before the room test, so the state afterwards depends on n and not on how full
        // the buffer was.
        uint32_t d = random_output(state) >> 27;
        int c = d <= 9 ? '0' + (int)d : 'a' + (int)(d - 10);
        if (random_can_store(out))
            out->append_char(c);
    }
}

// The global generator.

// Seeds vorn_random_global from the time and the random device while the
// program starts. It lives in this file, beside the state it seeds, so the
// state already holds its constant start value when this runs.
namespace {
struct random_global_seeder {
    random_global_seeder()
    {
        pthread_mutex_lock(&random_global_lock);
        vorn_random_seed_entropy(&vorn_random_global);
        pthread_mutex_unlock(&random_global_lock);
    }
};
random_global_seeder random_global_seeding;
} // namespace

namespace {
// The mutex is not recursive, so a function holding this guard must call the vorn_random_*
// functions on the global state, never another vorn_rand_* wrapper.
struct random_global_guard {
    random_global_guard() { pthread_mutex_lock(&random_global_lock); }
    ~random_global_guard() { pthread_mutex_unlock(&random_global_lock); }
    random_global_guard(const random_global_guard&) = delete;
    random_global_guard& operator=(const random_global_guard&) = delete;
};
} // namespace

void vorn_rand_reset()
{
    random_global_guard guard;
    vorn_random_init(&vorn_random_global);
}

uint64_t vorn_rand_next()
{
    random_global_guard guard;
    return vorn_random_next(&vorn_random_global);
}

double vorn_rand_float()
{
    random_global_guard guard;
    return vorn_random_float(&vorn_random_global);
}

int vorn_rand(int n)
{
    random_global_guard guard;
    return vorn_random_rand(&vorn_random_global, n);
}

int vorn_rand_range(int a, int b)
{
    random_global_guard guard;
    return vorn_random_range(&vorn_random_global, a, b);
}

int vorn_rand_dice(int count, int sides)
{
    random_global_guard guard;
    return vorn_random_dice(&vorn_random_global, count, sides);
}

void vorn_rand_text(vorn_text_buffer* out, int n)
{
    random_global_guard guard;
    vorn_random_text(&vorn_random_global, out, n);
}

void vorn_rand_text_alnum(vorn_text_buffer* out, int n)
{
    if (!out)
        return;
    random_global_guard guard;
    for (int i = 0; i < n; i++) {
        int r = vorn_random_rand(&vorn_random_global, 36);
        int c;
        if (r <= 10) {
            c = '0' + (r - 1);
        } else {
            c = 'a' + (r - 11);
            // A draw of 18 gives 'h', which is moved to 'i', the letter 19 also gives; 'i', 'k'
            // and 't' therefore come up twice as often as the others.
            if (c == 'h' || c == 'j' || c == 's')
                c++;
        }
        if (random_can_store(out))
            out->append_char(c);
    }
}

void vorn_rand_text_hex(vorn_text_buffer* out, int n)
{
    if (!out)
        return;
    random_global_guard guard;
    for (int i = 0; i < n; i++) {
        int r = vorn_random_rand(&vorn_random_global, 16);
        int c = r <= 10 ? '0' + (r - 1) : 'a' + (r - 11);
        if (random_can_store(out))
            out->append_char(c);
    }
}

void vorn_rand_text_base64(vorn_text_buffer* out, int n)
{
    if (!out)
        return;
    random_global_guard guard;
    for (int i = 0; i < n; i++) {
        // The draw of 1..64 is shifted to 0..63, the range of a base64 digit.
        int r = vorn_random_rand(&vorn_random_global, 64) - 1;
        if (random_can_store(out))
            out->append_char(vorn_base64_encode_char(r));
    }
}

// Time of day.

int vorn_gettimeofday_seconds()
{
    struct timeval tv;
    if (gettimeofday(&tv, NULL) != 0) {
        vorn_log(
            "Error in vorn_gettimeofday_seconds(), syscall failed.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    return (int)tv.tv_sec;
}

int64_t vorn_gettimeofday_useconds()
{
    struct timeval tv;
    if (gettimeofday(&tv, NULL) != 0) {
        vorn_log(
            "Error in vorn_gettimeofday_useconds(), syscall failed.", VORN_LOG_MISUSE, VORN_LOG_SRC_LIBRARY);
        return 0;
    }
    // The seconds are widened before the multiplication, since the product is far beyond 32 bits.
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}
