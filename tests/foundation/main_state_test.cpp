/*
 * Checks that main_state_get hands out a single record that starts zeroed, and that the record's
 * fields keep their relative order.
 */
#include <gtest/gtest.h>
#include <cstddef>
#include "foundation/main_state.h"

namespace {

TEST(MainState, OneZeroedInstanceWithFieldsInOrder)
{
    MainState* a = main_state_get();
    EXPECT_EQ(a, main_state_get());
    // Holds only while nothing in this process has set the field earlier.
    EXPECT_EQ(a->state_ready, 0u);
    EXPECT_EQ(a->log_file, nullptr);
    // The order of the record is fixed: spot-check that it was kept.
    EXPECT_LT(offsetof(MainState, text_table), offsetof(MainState, build_text));
    EXPECT_LT(offsetof(MainState, log_file), offsetof(MainState, extension_slots));
    EXPECT_LT(offsetof(MainState, present_count), offsetof(MainState, game_code_start));
    EXPECT_LT(offsetof(MainState, pattern_results), offsetof(MainState, captured_header_value));
    EXPECT_LT(offsetof(MainState, content_mismatch), offsetof(MainState, frame_end_site));
    EXPECT_LT(offsetof(MainState, settings), offsetof(MainState, worker_thread_handle));
    // 41 results of 8 bytes each, 328 in all.
    EXPECT_EQ(sizeof(a->pattern_results), 41u * 8u);
}

} // namespace
