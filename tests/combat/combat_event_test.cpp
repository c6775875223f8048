/*
 * Pins down how combat events are sorted into categories, how queued records are recycled and how
 * a 32-bit tick is extended to 64 bits. The record tests draw on one store shared by the whole
 * process: ordinary frees go to the spares directly, those of the processing thread gather in a
 * chain first, and what exceeds the spares goes back to the heap. What one test frees can
 * therefore be handed out in the next, which is why contents and order are checked as well as
 * counts.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "combat/combat_event.h"
#include "foundation/clock.h"
#include "foundation/heap.h"

namespace {

TEST(CombatEvent, CategoryRule)
{
    // The first rows set several competing fields at once, so they fix the precedence: state
    // change, activation, removal, buff, and the result last. Result 10 alone means defiance, but
    // with a state change it has no say.
    struct Case {
        const char* what;
        u8 state_change, activation, buff_remove, buff, result;
        i32 value;
        u8 category;
    } cases[] = {
        { "state change beats everything", 5, 1, 1, 1, 10, 3, CAT_STATECHANGE },
        { "activation beats removal", 0, 3, 1, 1, 0, 0, CAT_ACTIVATION },
        { "removal beats buff", 0, 0, 2, 1, 0, 9, CAT_BUFFREMOVE },
        { "buff with duration is an application", 0, 0, 0, 1, 0, 1500, CAT_BUFFAPPLY },
        { "negative buff value still applies", 0, 0, 0, 1, 0, -1, CAT_BUFFAPPLY },
        { "buff without value is damage", 0, 0, 0, 1, 1, 0, CAT_BUFFDAMAGE },
        { "plain strike", 0, 0, 0, 0, 0, 1200, CAT_STRIKEDAMAGE },
        { "kill strike", 0, 0, 0, 0, 8, 1200, CAT_STRIKEDAMAGE },
        { "defiance", 0, 0, 0, 0, 10, 50, CAT_DEFIANCE },
        { "pseudo hit", 0, 0, 0, 0, 11, 0, CAT_PSEUDO_HIT },
        { "crowd control", 0, 0, 0, 0, 12, 3000, CAT_CROWD_CONTROL },
        { "unknown result", 0, 0, 0, 0, 200, 1, CAT_STRIKEDAMAGE },
    };
    for (const Case& c : cases) {
        CombatEvent ev = {};
        ev.state_change = c.state_change, ev.activation = c.activation, ev.buff_remove = c.buff_remove;
        ev.buff = c.buff, ev.result = c.result, ev.value = c.value;
        EXPECT_EQ(event_category(&ev), c.category) << c.what;
    }
}

TEST(CombatEvent, LocalCategorySplitsBySign)
{
    CombatEvent ev = {};
    ev.buff = 1;
    ev.buff_dmg = 0;
    EXPECT_EQ(event_category_local(&ev), CAT_BUFFDAMAGE);
    ev.buff_dmg = 10;
    EXPECT_EQ(event_category_local(&ev), CAT_BUFFHEAL);
    // buff_dmg keeps its 10 from above. That -4 still gives damage shows that without the buff
    // flag the sign of value decides.
    ev.buff = 0;
    ev.value = -4;
    EXPECT_EQ(event_category_local(&ev), CAT_STRIKEDAMAGE);
    ev.value = 4;
    EXPECT_EQ(event_category_local(&ev), CAT_STRIKEHEAL);
}

TEST(CombatEvent, StateChangeMarks)
{
    u8 marks[256];
    // Prefilled with a value that is neither 0 nor 1, so a byte the fill leaves out would add 170
    // to the sum below.
    memset(marks, 0xAA, sizeof(marks));
    state_change_marks_fill(marks);
    int marked = 0;
    for (int i = 0; i < 256; i++)
        marked += marks[i];
    EXPECT_EQ(marked, 11);
    // These eleven codes at 1 use up the whole sum of 11, so every other byte in the table has to
    // be 0.
    for (int code : { 0, 1, 2, 3, 4, 5, 11, 18, 27, 28, 48 })
        EXPECT_EQ(marks[code], 1) << code;
    for (int code : { 6, 7, 9, 10, 47, 52, 255 })
        EXPECT_EQ(marks[code], 0) << code;
}

TEST(CombatEvent, QueuedRecordIsZeroFilledAndStampedWithTheTick)
{
    QueuedEvent* qe = queued_event_alloc();
    ASSERT_NE(qe, nullptr);
    const u8* bytes = (const u8*)qe;
    for (size_t i = 0; i < sizeof(QueuedEvent); i++)
        ASSERT_EQ(bytes[i], 0) << i;
    // The clock may move on during the stamp, so the time is checked against readings from both
    // sides instead of one exact value.
    u64 before = tick_now();
    queued_event_stamp(qe);
    u64 after = tick_now();
    EXPECT_GE(qe->ev.time, before);
    EXPECT_LE(qe->ev.time, after);
    queued_event_free(qe);
}

// Freed records are handed out again: every one must come back as zeroed as
// a fresh one, from any thread.
TEST(CombatEvent, RecycledRecordsComeBackZeroFilled)
{
    enum { THREADS = 4, ROUNDS = 2000 };
    // Static, so the lambda can use it without a capture; a lambda that captures would not convert
    // to the thread function CreateThread takes.
    static volatile LONG dirty;
    auto churn = [](void*) -> DWORD {
        for (int r = 0; r < ROUNDS; r++) {
            QueuedEvent* batch[8];
            for (QueuedEvent*& qe : batch) {
                qe = queued_event_alloc();
                const u8* bytes = (const u8*)qe;
                for (size_t i = 0; i < sizeof(QueuedEvent); i++)
                    if (bytes[i])
                        InterlockedIncrement(&dirty);
                // Dirties the whole record before it is freed, so one handed out again without
                // being zeroed is noticed, whichever thread receives it.
                memset(qe, 0xA5, sizeof(QueuedEvent));
            }
            for (QueuedEvent* qe : batch)
                queued_event_free(qe);
        }
        return 0;
    };
    HANDLE threads[THREADS];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, churn, nullptr, 0, nullptr);
    WaitForMultipleObjects(THREADS, threads, TRUE, INFINITE);
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_EQ(dirty, 0);
}

// The processing thread's frees wait in a chain that reaches the producers
// whole: none of a chain is handed out before it is full, then all of it,
// zero-filled, ahead of older spares.
TEST(CombatEvent, ProcessedRecordsComeBackAChainAtATime)
{
    std::vector<QueuedEvent*> chain(QUEUED_EVENT_CHAIN);
    for (QueuedEvent*& qe : chain) {
        qe = queued_event_alloc();
        memset(qe, 0x5A, sizeof(QueuedEvent));
    }
    // Stops one short: the last record is kept back, so the chain lacks exactly one. This relies
    // on no records waiting from earlier, or the chain would fill too soon.
    for (u32 i = 0; i + 1 < QUEUED_EVENT_CHAIN; i++)
        queued_event_free_processed(chain[i]);
    QueuedEvent* meanwhile = queued_event_alloc();
    EXPECT_EQ(std::find(chain.begin(), chain.end(), meanwhile), chain.end()) << "a chain not yet full is held back";
    // Freed the ordinary way, this record becomes the newest spare before the chain arrives. That
    // is why it must come out right after the chain further down.
    queued_event_free(meanwhile);
    queued_event_free_processed(chain.back());
    std::vector<QueuedEvent*> again(QUEUED_EVENT_CHAIN);
    u32 dirty = 0;
    for (QueuedEvent*& qe : again) {
        qe = queued_event_alloc();
        for (size_t i = 0; i < sizeof(QueuedEvent); i++)
            dirty += ((const u8*)qe)[i] != 0;
    }
    EXPECT_TRUE(std::is_permutation(again.begin(), again.end(), chain.begin())) << "the whole chain, before older spares";
    EXPECT_EQ(dirty, 0u);
    EXPECT_EQ(queued_event_alloc(), meanwhile) << "then the spares below it";
    for (QueuedEvent* qe : again)
        queued_event_free(qe);
    queued_event_free(meanwhile);
}

TEST(Clock, TickExtendsAcrossTheWrap)
{
    // Runs on its own view of the extension: readings taken around a wrap.
    u64 a = tick_extend(0xFFFFFF00u);
    u64 b = tick_extend(0x00000010u);
    // From 0xFFFFFF00 it is 0x100 ticks to the wrap and 0x10 beyond it, together 0x110.
    EXPECT_EQ(b - a, 0x110u);
    // A late reading from before the wrap stays in the earlier epoch.
    u64 late = tick_extend(0xFFFFFFF0u);
    EXPECT_LT(late, b);
    u64 c = tick_extend(0x00000020u);
    // The late reading must not have moved the extension: the next one is still 0x10 after b, not
    // a whole epoch further.
    EXPECT_EQ(c - b, 0x10u);
}

} // namespace

TEST(CombatEvent, QueuedRecordsAndTheirSparesAreCounted)
{
    const u32 n = QUEUED_EVENT_SPARE_MAX + 904; // more than the spares kept
    std::vector<QueuedEvent*> records(n);
    u64 blocks_before = heap_blocks_in_use;
    for (QueuedEvent*& qe : records)
        qe = queued_event_alloc();
    u64 blocks_held = heap_blocks_in_use;
    // At most QUEUED_EVENT_SPARE_MAX of the n records can come from spares, so at least 904 are
    // new heap blocks.
    EXPECT_GE(blocks_held, blocks_before + (n - QUEUED_EVENT_SPARE_MAX))
        << "records beyond the spares come from the counted heap";
    for (QueuedEvent* qe : records)
        queued_event_free(qe);
    u64 blocks_after = heap_blocks_in_use;
    // Taking n records has emptied the spares, so the frees first fill them to the limit and
    // exactly the remaining 904 go back to the heap.
    EXPECT_EQ(blocks_after, blocks_held - (n - QUEUED_EVENT_SPARE_MAX))
        << "beyond the spares they go back; the spares stay counted";
    EXPECT_GE(blocks_after, blocks_before);

    for (QueuedEvent*& qe : records)
        qe = queued_event_alloc();
    blocks_held = heap_blocks_in_use;
    for (QueuedEvent* qe : records)
        queued_event_free_processed(qe);
    u64 returned = blocks_held - heap_blocks_in_use;
    EXPECT_LE(returned, n - QUEUED_EVENT_SPARE_MAX) << "the processing thread's chains fill the spares first";
    // Fewer than one full chain can still be waiting, so the number returned falls short of 904 by
    // less than QUEUED_EVENT_CHAIN.
    EXPECT_GT(returned + QUEUED_EVENT_CHAIN, n - QUEUED_EVENT_SPARE_MAX) << "then go back whole, but the one held";
}
