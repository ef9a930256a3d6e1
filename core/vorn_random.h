// Lag-8 multiply-with-carry random numbers.
//
// The whole generator is the plain record vorn_random_state: callers may keep
// private generators, seed them reproducibly, remember a point and rewind to
// it, and copy or compare states byte for byte. A state must be set up by one
// of the init, reset or seed operations before use; operations on a private
// state take no lock, so a state shared between threads needs the caller's own.
//
// vorn_random_global is the process-wide generator. It holds the fixed start
// state from the moment the program is loaded and is mixed with the time of
// day and the kernel's random device before main runs (its rewind point stays
// the fixed start state). The vorn_rand_* wrappers draw from it under a lock
// of their own, so they may be called from any thread.
#ifndef VORN_RANDOM_H
#define VORN_RANDOM_H

#include <stdint.h>

#include "vorn_text_buffer.h"

enum { VORN_RANDOM_LAG = 8 };

struct vorn_random_state {
    int index;                           // 0..7: the lag word the next step uses
    int saved_index;                     // rewind point
    uint32_t saved_lag[VORN_RANDOM_LAG]; // rewind point
    uint32_t lag[VORN_RANDOM_LAG];       // live lag words
    uint32_t saved_carry;                // rewind point
    uint32_t carry;                      // live carry
};

// The fixed start state (lag words from an LCG started at 123456789, carry
// 362436, index 0), also stored as the rewind point.
void vorn_random_init(vorn_random_state* state);
void vorn_random_reset(vorn_random_state* state); // same as vorn_random_init
// The start state built with the second LCG (69069, 12345).
void vorn_random_reset_lcg2(vorn_random_state* state);

// Start state, mix the values in order, then save the rewind point.
void vorn_random_seed(vorn_random_state* state, int a);
void vorn_random_seed2(vorn_random_state* state, int a, int b);
void vorn_random_seed3(vorn_random_state* state, int a, int b, int c);

// Mix `value` into the live state (8 steps); the rewind point is kept.
void vorn_random_mix(vorn_random_state* state, int value);
// XOR `value` into lag word 0 and take 17 steps; the rewind point is kept.
void vorn_random_stir(vorn_random_state* state, int value);
// Restore the live state from the rewind point.
void vorn_random_rewind(vorn_random_state* state);

// Mix the time of day (8 bytes) and 32 bytes of "/dev/urandom" into the live
// state. Without a readable random device only the time is mixed in.
void vorn_random_seed_entropy(vorn_random_state* state);
// Start state, then vorn_random_seed_entropy.
void vorn_random_reseed(vorn_random_state* state);

// One step. The result's high half is the new carry, its low half the new
// lag word, which is the step's 32-bit output.
uint64_t vorn_random_next(vorn_random_state* state);
uint64_t vorn_random_next_raw(vorn_random_state* state); // same as vorn_random_next

// An int in 1..n. n up to 10000 costs one step, larger n two; n below 1
// gives 1 (one step).
int vorn_random_rand(vorn_random_state* state, int n);
// An int between a and b inclusive, in either order; any two ints may be given.
int vorn_random_range(vorn_random_state* state, int a, int b);
// A double in [0, 1).
double vorn_random_float(vorn_random_state* state);
// The sum of `count` draws of vorn_random_rand(sides), at most INT_MAX; 0
// without a step when count is outside 1..500.
int vorn_random_dice(vorn_random_state* state, int count, int sides);
// Append n characters from '0'-'9' and 'a'-'v'. Each character costs one
// step; it is stored only while the buffer holds 5998 characters or fewer.
void vorn_random_text(vorn_random_state* state, vorn_text_buffer* out, int n);

// The process-wide generator and its wrappers.
extern vorn_random_state vorn_random_global;

void vorn_rand_reset(); // the fixed start state, no entropy
uint64_t vorn_rand_next();
double vorn_rand_float();
int vorn_rand(int n);
int vorn_rand_range(int a, int b);
int vorn_rand_dice(int count, int sides);
void vorn_rand_text(vorn_text_buffer* out, int n);
// '0'-'9' and 'a'-'z', with 'h', 'j', 's' drawn as 'i', 'k', 't'.
void vorn_rand_text_alnum(vorn_text_buffer* out, int n);
void vorn_rand_text_hex(vorn_text_buffer* out, int n);
// Characters of the base64 alphabet.
void vorn_rand_text_base64(vorn_text_buffer* out, int n);

// Seconds since the epoch from gettimeofday; 0 (and an error logged) when
// the call fails.
int vorn_gettimeofday_seconds();
// Seconds since the epoch x 1000000 + microseconds; 0 (logged) on failure.
int64_t vorn_gettimeofday_useconds();

#endif
