#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qm_test.h"
#include "vorn_random.h"

namespace {

// Drawn while the program starts, possibly before the generator's own
// seeding has run: an all-zero generator would give 0 here.
const uint64_t drawn_during_static_init = vorn_rand_next();

vorn_random_state fresh()
{
    vorn_random_state s;
    // Filling with a non-zero pattern first makes a field that init forgets show up as 0xa5a5a5a5
    // instead of passing as a lucky zero.
    memset(&s, 0xa5, sizeof s);
    vorn_random_init(&s);
    return s;
}

// Compares raw bytes, so the saved rewind point counts as much as the live words. This works only
// while the struct has no padding, because several callers pass states that never had fresh()'s
// fill.
bool same(const vorn_random_state& a, const vorn_random_state& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The low half of an output is the new lag word; the high half is the carry into the next step.
uint32_t out32(vorn_random_state* s)
{
    return (uint32_t)vorn_random_next(s);
}

// The generator's rules written out on their own, so that expected states
// do not come from the code under test.
void model_step(vorn_random_state* s)
{
    // The cast makes the product 64 bits wide, and even the largest word plus carry fits. From the
    // start state, 0x075bcd15 * 809430660 + 362436 is 0x0163058abf1acc98: word 0 becomes
    // 0xbf1acc98 and the carry 0x0163058a.
    uint64_t t = (uint64_t)s->lag[s->index] * 809430660u + s->carry;
    s->lag[s->index] = (uint32_t)t;
    s->carry = (uint32_t)(t >> 32);
    s->index = (s->index + 1) % 8;
}

// Spreads one value over all eight lag words, then steps so that they affect each other through
// the carry. The words are taken from 0 upwards whatever the index is.
void model_mix(vorn_random_state* s, int value)
{
    uint32_t w = (uint32_t)value;
    for (int i = 0; i < 8; i++) {
        // The update comes before the XOR, so even a value of 0 changes word 0, by 1013904223.
        w = w * 1664525u + 1013904223u;
        s->lag[i] ^= w;
    }
    // Eight steps rewrite each word once and bring the index back to where it was.
    for (int i = 0; i < 8; i++)
        model_step(s);
}

// Bytes are mixed as signed chars: 0x80..0xff count as -128..-1.
void model_mix_bytes(vorn_random_state* s, const unsigned char* bytes, int count)
{
    for (int i = 0; i < count; i++)
        model_mix(s, bytes[i] < 0x80 ? bytes[i] : bytes[i] - 256);
}

TEST(Random, StartStateLagWordsAndFirstOutputs)
{
    vorn_random_state s = fresh();
    // Word 0 is 123456789, and each later word is the one before times 1664525 plus 1013904223,
    // modulo 2^32; the first such step gives 920370032, which is 0x36dbbb70.
    const uint32_t lag[8]
        = {0x075bcd15, 0x36dbbb70, 0xe036180f, 0x863b2622, 0x57f36f19, 0x8b808da4, 0x5f697cb3, 0x49f49a76};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(s.lag[i], lag[i]) << i;
        EXPECT_EQ(s.saved_lag[i], lag[i]) << i;
    }
    EXPECT_EQ(s.carry, 362436u);
    EXPECT_EQ(s.saved_carry, 362436u);
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.saved_index, 0);

    // The full 64 bits are compared here to pin the carry as well. Each of the three draws moves
    // the index by one, hence the 3 below.
    EXPECT_EQ(vorn_random_next(&s), 0x0163058abf1acc98ull);
    EXPECT_EQ(out32(&s), 0xf811cb4au);
    EXPECT_EQ(out32(&s), 0x943b0934u);
    EXPECT_EQ(s.index, 3);

    vorn_random_state r;
    // r holds garbage before this call, so the comparison passes only if reset writes the whole
    // struct, rewind point included.
    vorn_random_reset(&r);
    EXPECT_TRUE(same(r, fresh()));
    EXPECT_EQ(vorn_random_next_raw(&r), 0x0163058abf1acc98ull);
}

TEST(Random, SecondLcgStartState)
{
    vorn_random_state s;
    vorn_random_reset_lcg2(&s);
    uint32_t w = 123456789u;
    for (int i = 0; i < 8; i++) {
        // Compared before w advances, so word 0 is the plain 123456789 and word 1 is 123456789 *
        // 69069 + 12345 modulo 2^32, or 1526889226.
        EXPECT_EQ(s.lag[i], w) << i;
        EXPECT_EQ(s.saved_lag[i], w) << i;
        w = w * 69069u + 12345u;
    }
    EXPECT_EQ(s.carry, 362436u);
    EXPECT_EQ(s.index, 0);
}

TEST(Random, KnownSequencesAfterInit)
{
    vorn_random_state s = fresh();
    std::vector<int> dice;
    for (int i = 0; i < 10; i++)
        dice.push_back(vorn_random_rand(&s, 6));
    EXPECT_EQ(dice, (std::vector<int>{5, 6, 4, 6, 3, 4, 1, 1, 4, 5}));

    s = fresh();
    std::vector<int> big;
    for (int i = 0; i < 3; i++)
        big.push_back(vorn_random_rand(&s, 1000000));
    EXPECT_EQ(big, (std::vector<int>{969017, 978274, 563517}));

    s = fresh();
    vorn_text_buffer b;
    b.clear();
    // Here the top five bits of each output pick from 0-9 and a-v: 0xbf1acc98 >> 27 is 23, an 'n',
    // and the next output, 0xf811cb4a, gives 31, a 'v'.
    vorn_random_text(&s, &b, 8);
    EXPECT_STREQ(b.text, "nvivbi44");
    EXPECT_EQ(b.length, 8);

    s = fresh();
    EXPECT_DOUBLE_EQ(vorn_random_float(&s), (double)(0xbf1acc98u >> 1) / 2147483648.0);
}

TEST(Random, SeedSavesRewindPoint)
{
    vorn_random_state s;
    vorn_random_seed(&s, 42);
    EXPECT_EQ(out32(&s), 0x00831e8eu);
    // The rewind goes back to the state just after seeding, not to the common start state, whose
    // first output would be 0xbf1acc98.
    vorn_random_rewind(&s);
    EXPECT_EQ(out32(&s), 0x00831e8eu);

    struct Case {
        const char* name;
        void (*seed)(vorn_random_state*);
    } cases[] = {
        {"seed", [](vorn_random_state* st) { vorn_random_seed(st, -7); }},
        {"seed2", [](vorn_random_state* st) { vorn_random_seed2(st, 1, 2); }},
        {"seed3", [](vorn_random_state* st) { vorn_random_seed3(st, 1, 2, 3); }},
        {"init", [](vorn_random_state* st) { vorn_random_init(st); }},
    };
    std::set<uint32_t> firsts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn_random_state st;
        c.seed(&st);
        std::vector<uint32_t> first, again;
        // Twenty draws pass over the eight words more than twice, so the rewind has to restore
        // every word, not just the index.
        for (int i = 0; i < 20; i++)
            first.push_back(out32(&st));
        // Mixing and stirring change the live state, never the rewind point.
        vorn_random_mix(&st, 99);
        vorn_random_stir(&st, 12345);
        vorn_random_rewind(&st);
        for (int i = 0; i < 20; i++)
            again.push_back(out32(&st));
        EXPECT_EQ(first, again);
        // The set drops duplicates, so its size reaches 4 only if the four ways of seeding give
        // four different first outputs.
        firsts.insert(first[0]);
    }
    EXPECT_EQ(firsts.size(), 4u) << "different seeds gave the same sequence";
}

TEST(Random, SeedIsReproducibleAndOrderMatters)
{
    vorn_random_state a, b;
    vorn_random_seed2(&a, 1, 2);
    vorn_random_seed2(&b, 1, 2);
    EXPECT_TRUE(same(a, b));
    // If the two seeds were merely XORed into the words, (1, 2) and (2, 1) would end in the same
    // state.
    vorn_random_seed2(&b, 2, 1);
    EXPECT_FALSE(same(a, b));
}

TEST(Random, StirUsesWordZeroWhateverTheIndex)
{
    vorn_random_state a = fresh();
    // Three draws move the index away from 0, so a stir that changed the word at the index would
    // alter word 3 and fail the comparison.
    for (int i = 0; i < 3; i++)
        vorn_random_next(&a);
    vorn_random_state expected = a;
    vorn_random_stir(&a, 0x5a5a5a5a);
    expected.lag[0] ^= 0x5a5a5a5au;
    for (int i = 0; i < 17; i++)
        model_step(&expected);
    // 17 steps from index 3 end at index 4.
    EXPECT_EQ(a.index, 4);
    // The expected state is a copy with its rewind point untouched, so this also fails if the stir
    // writes to the saved fields.
    EXPECT_TRUE(same(a, expected));
}

TEST(Random, RandStaysInRange)
{
    // 10000 and 10001 lie on either side of the change from one step to two; the values near
    // INT_MAX would expose an overflow when the result is shifted to start at 1.
    const int ns[] = {1, 2, 6, 100, 9999, 10000, 10001, 65536, 1000000, INT_MAX - 1, INT_MAX};
    vorn_random_state s;
    vorn_random_seed(&s, 2026);
    for (int n : ns) {
        SCOPED_TRACE(n);
        int lowest = INT_MAX, highest = 0;
        for (int i = 0; i < 20000; i++) {
            int r = vorn_random_rand(&s, n);
            ASSERT_GE(r, 1);
            ASSERT_LE(r, n);
            lowest = std::min(lowest, r);
            highest = std::max(highest, r);
        }
        // Both ends are certain to turn up only for small n. With n = 100, missing one of them in
        // 20000 draws has a chance of about 1 in 10^87; with n = 9999, a given end is missed about
        // one time in seven.
        if (n <= 100) {
            EXPECT_EQ(lowest, 1);
            EXPECT_EQ(highest, n);
        }
    }
}

TEST(Random, StepCountOfRand)
{
    // Up to 10000 one step, above two; n below 1 gives 1 for one step.
    const struct {
        int n;
        int steps;
    } cases[] = {{1, 1}, {10000, 1}, {10001, 2}, {INT_MAX, 2}, {0, 1}, {-1, 1}, {INT_MIN, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        vorn_random_state s = fresh(), ref = fresh();
        for (int i = 0; i < 50; i++) {
            int r = vorn_random_rand(&s, c.n);
            if (c.n <= 1) {
                ASSERT_EQ(r, 1);
            }
            for (int k = 0; k < c.steps; k++)
                vorn_random_next(&ref);
        }
        // Equality after 50 calls shows the step count is fixed: 10001 must take exactly 100
        // steps, with no redraws for awkward values.
        EXPECT_TRUE(same(s, ref));
    }
}

TEST(Random, RangeEitherOrderAndExtremes)
{
    // Both states start equal and take the same number of calls, so equal results show that
    // swapping the bounds does not change the value drawn.
    vorn_random_state a = fresh(), b = fresh();
    for (int i = 0; i < 1000; i++) {
        int x = vorn_random_range(&a, 5, 3);
        int y = vorn_random_range(&b, 3, 5);
        ASSERT_EQ(x, y);
        ASSERT_GE(x, 3);
        ASSERT_LE(x, 5);
    }
    // INT_MIN..INT_MAX spans 2^32 values, one more than 32 bits can count, and the pairs of equal
    // bounds leave a single possible result.
    const struct {
        int a, b;
    } cases[] = {{INT_MIN, INT_MAX}, {INT_MAX, INT_MIN}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX},
        {-1, INT_MAX}, {INT_MIN, 0}, {-10, 10}, {7, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ".." << c.b);
        int lo = std::min(c.a, c.b), hi = std::max(c.a, c.b);
        bool below_zero = false, above_zero = false;
        for (int i = 0; i < 2000; i++) {
            int r = vorn_random_range(&a, c.a, c.b);
            ASSERT_GE(r, lo);
            ASSERT_LE(r, hi);
            below_zero |= r < 0;
            above_zero |= r > 0;
        }
        // If the span were cut down to an int, the results could stay on one side of zero, so both
        // signs must appear.
        if (lo == INT_MIN && hi == INT_MAX) {
            EXPECT_TRUE(below_zero && above_zero) << "the full range is not covered";
        }
    }
}

TEST(Random, DiceCountLimitsAndSums)
{
    vorn_random_state s = fresh();
    vorn_random_state before = s;
    EXPECT_EQ(vorn_random_dice(&s, 0, 6), 0);
    EXPECT_EQ(vorn_random_dice(&s, -3, 6), 0);
    // 501 is the first count above the accepted maximum; 500 is still rolled in the loop below.
    EXPECT_EQ(vorn_random_dice(&s, 501, 6), 0);
    EXPECT_TRUE(same(s, before)) << "an out-of-range count took steps";

    for (int i = 0; i < 100; i++) {
        int r = vorn_random_dice(&s, 500, 6);
        ASSERT_GE(r, 500);
        ASSERT_LE(r, 3000);
    }
    EXPECT_EQ(vorn_random_dice(&s, 1, 1), 1);
    // 3d6 from the start state: the first three rand(6) values.
    vorn_random_state t = fresh();
    EXPECT_EQ(vorn_random_dice(&t, 3, 6), 5 + 6 + 4);
    // Sums that do not fit an int are held at INT_MAX.
    EXPECT_EQ(vorn_random_dice(&t, 500, INT_MAX), INT_MAX);
    // A die with fewer than one side counts as 1, as in vorn_random_rand(), so four of them give
    // 4.
    EXPECT_EQ(vorn_random_dice(&t, 4, -5), 4);
}

TEST(Random, FloatInUnitInterval)
{
    vorn_random_state s;
    vorn_random_seed(&s, 5);
    double lowest = 1, highest = 0;
    for (int i = 0; i < 100000; i++) {
        double f = vorn_random_float(&s);
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
        lowest = std::min(lowest, f);
        highest = std::max(highest, f);
    }
    // With 100000 draws the chance that none falls below 0.001 is about e^-100, so a miss means
    // the low end is not reached.
    EXPECT_LT(lowest, 0.001);
    EXPECT_GT(highest, 0.999);
}

TEST(Random, FloatDropsTheOutputsLowBit)
{
    // (x >> 1) / 2^31: an odd output gives the same fraction as the even
    // one below it, which x / 2^32 or another shift would not.
    vorn_random_state s = fresh(), copy = fresh();
    int odd = 0;
    for (int i = 0; i < 200; i++) {
        uint32_t x = out32(&copy);
        odd += x & 1;
        // Exact equality is fair here: a 31-bit integer divided by a power of two has no rounding
        // in a double.
        ASSERT_EQ(vorn_random_float(&s), (double)(x >> 1) / 2147483648.0) << i;
    }
    // Without at least one odd output the loop would prove nothing about the dropped bit.
    EXPECT_GT(odd, 0);
}

TEST(Random, TextStopsAtBufferEndButStillSteps)
{
    // The text holds at most 5999 characters and a closing zero. From 5995, a request for 10
    // stores 4, and the other 6 are drawn and dropped.
    const struct {
        int before;
        int n;
        int added;
    } cases[] = {{5995, 10, 4}, {5998, 3, 1}, {5999, 3, 0}, {6000, 3, 0}, {0, 0, 0}, {0, -4, 0}, {10, 5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " + " << c.n);
        vorn_text_buffer b;
        b.clear();
        b.append(std::string(c.before, 'x').c_str());
        // Read back rather than taken from c.before, because the buffer cannot hold all of the
        // 6000 case.
        int length = b.length;
        vorn_random_state s = fresh(), ref = fresh();
        vorn_random_text(&s, &b, c.n);
        EXPECT_EQ(b.length, length + c.added);
        EXPECT_EQ(b.text[c.before < 5999 ? c.before + c.added : 5999], 0);
        // A negative count runs no iteration, so the text call must not step the state either.
        for (int i = 0; i < c.n; i++)
            vorn_random_next(&ref);
        EXPECT_TRUE(same(s, ref)) << "one step per character, stored or not";
    }
}

// The global generator.

TEST(RandomGlobal, SeededBeforeMainWithStartStateAsRewindPoint)
{
    EXPECT_NE(drawn_during_static_init, 0u);
    vorn_random_state start = fresh();
    // The live words must have left the start state, while the saved ones must still equal it:
    // seeding mixes into the live state only.
    EXPECT_NE(memcmp(vorn_random_global.lag, start.lag, sizeof start.lag), 0) << "not seeded";
    EXPECT_EQ(memcmp(vorn_random_global.saved_lag, start.saved_lag, sizeof start.lag), 0);
    EXPECT_EQ(vorn_random_global.saved_carry, start.saved_carry);
    vorn_random_rewind(&vorn_random_global);
    EXPECT_EQ((uint32_t)vorn_rand_next(), 0xbf1acc98u);
}

TEST(RandomGlobal, WrappersFollowTheStartStateAfterReset)
{
    vorn_rand_reset();
    EXPECT_EQ(vorn_rand_next(), 0x0163058abf1acc98ull);
    vorn_rand_reset();
    std::vector<int> dice;
    for (int i = 0; i < 10; i++)
        dice.push_back(vorn_rand(6));
    EXPECT_EQ(dice, (std::vector<int>{5, 6, 4, 6, 3, 4, 1, 1, 4, 5}));
    vorn_rand_reset();
    vorn_text_buffer b;
    b.clear();
    vorn_rand_text(&b, 8);
    EXPECT_STREQ(b.text, "nvivbi44");
    vorn_rand_reset();
    EXPECT_EQ(vorn_rand_dice(3, 6), 15);
    vorn_rand_reset();
    // The first rand(6) after a reset is 5, and a range that begins at 1 adds no offset to it.
    EXPECT_EQ(vorn_rand_range(1, 6), 5);
    vorn_rand_reset();
    EXPECT_DOUBLE_EQ(vorn_rand_float(), (double)(0xbf1acc98u >> 1) / 2147483648.0);
}

TEST(RandomGlobal, TextAlphabets)
{
    const struct {
        const char* name;
        void (*draw)(vorn_text_buffer*, int);
        std::string alphabet;
    } cases[] = {
        {"text", vorn_rand_text, "0123456789abcdefghijklmnopqrstuv"},
        {"alnum", vorn_rand_text_alnum, "0123456789abcdefgiklmnopqrtuvwxyz"},
        {"hex", vorn_rand_text_hex, "0123456789abcdef"},
        {"base64", vorn_rand_text_base64, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorn_text_buffer b;
        b.clear();
        c.draw(&b, 5000);
        ASSERT_EQ(b.length, 5000);
        std::set<char> seen(b.text, b.text + b.length);
        std::set<char> expected(c.alphabet.begin(), c.alphabet.end());
        EXPECT_EQ(seen, expected);
        // Limits of the buffer hold for every alphabet.
        b.clear();
        b.append(std::string(5995, 'x').c_str());
        c.draw(&b, 10);
        EXPECT_EQ(b.length, 5999);
        c.draw(&b, 10);
        EXPECT_EQ(b.length, 5999);
        c.draw(nullptr, 10);
    }
    // 'i', 'k' and 't' come twice as often in the alnum alphabet. Over
    // 118,000 draws the expected counts (6,556 and 3,278) stand 14 standard
    // deviations clear of the 3:2 line: a seed cannot make this fail.
    int k = 0, m = 0;
    for (int round = 0; round < 20; round++) {
        vorn_text_buffer b;
        b.clear();
        vorn_rand_text_alnum(&b, 5900);
        for (int i = 0; i < b.length; i++) {
            k += b.text[i] == 'k';
            m += b.text[i] == 'm';
        }
    }
    EXPECT_GT(k, m * 3 / 2);
}

TEST(RandomGlobal, TwoThreadsLoseNoStep)
{
    const int per_thread = 100000;
    vorn_rand_reset();
    auto work = [] {
        for (int i = 0; i < per_thread; i++) {
            // The threads alternate between two entry points that each take one step, as 6 is
            // below the two-step limit. The final state therefore depends only on the total of
            // 200000 steps, not on how the threads interleave.
            if (i % 2)
                vorn_rand_next();
            else
                vorn_rand(6);
        }
    };
    std::thread a(work), b(work);
    // Both threads must have ended before the global state is compared, since that read takes no
    // lock.
    a.join();
    b.join();
    vorn_random_state ref = fresh();
    for (int i = 0; i < 2 * per_thread; i++)
        vorn_random_next(&ref);
    EXPECT_TRUE(same(vorn_random_global, ref)) << "concurrent draws corrupted the global state";
}

TEST(RandomTime, SecondsAndMicroseconds)
{
    time_t before = time(NULL);
    int s = vorn_gettimeofday_seconds();
    int64_t us = vorn_gettimeofday_useconds();
    time_t after = time(NULL);
    // time() reads the coarse clock, which may trail gettimeofday() by a
    // tick: across a second boundary the fine clock is one second ahead.
    EXPECT_GE(s, (int)before);
    EXPECT_LE(s, (int)after + 1);
    EXPECT_GE(us / 1000000, (int64_t)before);
    EXPECT_LE(us / 1000000, (int64_t)after + 1);
}

// Entropy seeding: 8 time bytes, then 32 device bytes. Whether a state came
// from the time alone can be checked by replaying every microsecond between
// two readings of the clock.
bool seeded_from(const vorn_random_state& s, int64_t t0, int64_t t1, const unsigned char* device, int count)
{
    // Both ends are included because the seeding may read the clock in the same microsecond as
    // either outer reading.
    for (int64_t t = t0; t <= t1; t++) {
        vorn_random_state r = fresh();
        unsigned char time_bytes[8];
        // The time is mixed lowest byte first, and all eight bytes count, including the zero ones
        // at the top.
        for (int i = 0; i < 8; i++)
            time_bytes[i] = (unsigned char)((uint64_t)t >> (8 * i));
        model_mix_bytes(&r, time_bytes, 8);
        model_mix_bytes(&r, device, count);
        if (same(r, s))
            return true;
    }
    return false;
}

bool seeded_from_time_alone(const vorn_random_state& s, int64_t t0, int64_t t1)
{
    // With a count of 0 the device pointer is never read, so null is fine here.
    return seeded_from(s, t0, t1, nullptr, 0);
}

TEST(RandomEntropy, RealDeviceAddsMoreThanTheTime)
{
    vorn_random_state s, again;
    int64_t t0 = vorn_gettimeofday_useconds();
    vorn_random_reseed(&s);
    vorn_random_reseed(&again);
    int64_t t1 = vorn_gettimeofday_useconds();
    EXPECT_FALSE(seeded_from_time_alone(s, t0, t1));
    // Both seedings can fall within the same microsecond, in which case only the device bytes keep
    // them apart.
    EXPECT_FALSE(same(s, again)) << "two seedings close together gave the same state";
    vorn_random_state start = fresh();
    EXPECT_EQ(memcmp(s.saved_lag, start.saved_lag, sizeof s.saved_lag), 0) << "rewind point touched";
}

// Without a usable random device (none at all, or one that gives no bytes)
// the seeding still mixes in the time. Runs in a child with a mount
// namespace of its own, so the test's process keeps its /dev.
TEST(RandomEntropy, NoDeviceSeedsFromTimeAlone)
{
    enum { SETUP_OK = 0, MISMATCH = 1, NOT_HIDDEN = 2, NO_NAMESPACE = 77 };
    const char* ways[] = {"missing", "empty"};
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
                _exit(NO_NAMESPACE);
            int hidden = strcmp(way, "missing") == 0
                ? mount("tmpfs", "/dev", "tmpfs", 0, NULL)
                : mount("/dev/null", "/dev/urandom", NULL, MS_BIND, NULL);
            if (hidden != 0)
                _exit(NO_NAMESPACE);
            FILE* f = fopen("/dev/urandom", "rb");
            if (f && fgetc(f) != EOF)
                _exit(NOT_HIDDEN);
            if (f)
                fclose(f);
            vorn_random_state s;
            int64_t t0 = vorn_gettimeofday_useconds();
            vorn_random_reseed(&s);
            int64_t t1 = vorn_gettimeofday_useconds();
            _exit(seeded_from_time_alone(s, t0, t1) ? SETUP_OK : MISMATCH);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == NO_NAMESPACE)
            QM_SKIP_MISSING("no mount namespace here (needs root)");
        EXPECT_EQ(WEXITSTATUS(status), SETUP_OK);
    }
}

// A device with known bytes, bound over "/dev/urandom" in a child with a
// mount namespace of its own: all 32 bytes are mixed, signed and in order;
// a device that gives fewer leaves the time alone; bytes past 32 are unread.
TEST(RandomEntropy, DeviceBytesAreMixedSignedFirstByteFirst)
{
    enum { SETUP_OK = 0, MISMATCH = 1, NOT_BOUND = 2, NO_NAMESPACE = 77 };
    unsigned char bytes[40];
    for (int i = 0; i < 40; i++)
        bytes[i] = (unsigned char)(0x90 + 37 * i); // distinct, both halves of the byte range
    const struct {
        int size;  // bytes the device holds
        int mixed; // bytes the seeding should have mixed in
    } cases[] = {{32, 32}, {40, 32}, {31, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char path[] = "/tmp/qm_urandom_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes, c.size), c.size);
        close(fd);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0
                || mount(path, "/dev/urandom", NULL, MS_BIND, NULL) != 0)
                _exit(NO_NAMESPACE);
            FILE* f = fopen("/dev/urandom", "rb");
            if (!f || fgetc(f) != bytes[0])
                _exit(NOT_BOUND);
            fclose(f);
            vorn_random_state s;
            int64_t t0 = vorn_gettimeofday_useconds();
            vorn_random_reseed(&s);
            int64_t t1 = vorn_gettimeofday_useconds();
            _exit(seeded_from(s, t0, t1, bytes, c.mixed) ? SETUP_OK : MISMATCH);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        unlink(path);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == NO_NAMESPACE)
            QM_SKIP_MISSING("no mount namespace here (needs root)");
        EXPECT_EQ(WEXITSTATUS(status), SETUP_OK);
    }
}

} // namespace
