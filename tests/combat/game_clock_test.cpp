/*
 * Tests for the clock that estimates the game's tick and the server's time, for the class of the
 * loaded map and for whether the UI may show. An update brings a tick and its arrival time in
 * milliseconds; the clock keeps two spaced samples, takes its rate from them and estimates the
 * ticks between updates. Its state is zeroed around each test, while the world and the fake
 * content are shared and put back by hand.
 */
#include <gtest/gtest.h>
#include <ctime>
#include "combat/game_clock.h"
#include "foundation/main_state.h"
#include "tests/combat/fight_fixture.h"

namespace {

class GameClock : public testing::Test {
protected:
    GameClockState* c = &main_state_get()->game_clock;
    void SetUp() override { *c = {}; }
    void TearDown() override { *c = {}; }
};

struct Update {
    u32 tick;
    u64 at;
};

TEST_F(GameClock, SamplesAreKeptApartAndTheRateComesFromThem)
{
    struct Row {
        const char* what;
        Update updates[4];
        // sample_tick[0] is the latest sample, [1] the one before. The rate is in ticks per second
        // between them: 100 to 106 in 250 ms gives 24.
        u32 latest_sample_tick, previous_sample_tick;
        f32 rate;
    } rows[] = {
        { "one update: no rate", { { 100, 1000 } }, 100, 0, 0.0f },
        { "150 ms later keeps the first sample", { { 100, 1000 }, { 104, 1150 } }, 100, 0, 0.0f },
        { "250 ms later takes a second one", { { 100, 1000 }, { 106, 1250 } }, 106, 100, 24.0f },
        { "the previous stays while it is not 300 ms older than the latest",
          { { 100, 1000 }, { 106, 1250 }, { 112, 1500 } }, 112, 100, 24.0f },
        { "and moves on once it is", { { 100, 1000 }, { 110, 1400 }, { 118, 1800 } }, 118, 110, 20.0f },
        { "a slow game", { { 100, 1000 }, { 105, 1400 } }, 105, 100, 12.5f },
    };
    for (const Row& r : rows) {
        *c = {};
        // Unused slots of a row are zero and must be skipped, because an update with tick 0
        // restarts the clock.
        for (const Update& u : r.updates)
            if (u.tick)
                game_clock_update_at(u.tick, u.at);
        EXPECT_EQ(c->sample_tick[0], r.latest_sample_tick) << r.what;
        EXPECT_EQ(c->sample_tick[1], r.previous_sample_tick) << r.what;
        EXPECT_FLOAT_EQ(game_tick_rate(), r.rate) << r.what;
    }
}

TEST_F(GameClock, TheEstimateRunsAtTheMeasuredSpeedFor400MsThenAt40)
{
    // 80 ms a tick measured.
    game_clock_update_at(100, 1000);
    game_clock_update_at(105, 1400);
    // From 105 at 1400, 400 ms at 80 ms a tick reach 110 at 1800. From there 40 ms a tick give 111
    // at 1840, 120 at 2200 and 360 at 11800.
    struct { u64 at; u32 tick; } rows[] = {
        { 1400, 105 }, { 1480, 106 }, { 1800, 110 }, { 1840, 111 }, { 2200, 120 }, { 11800, 360 },
    };
    for (auto& r : rows)
        EXPECT_EQ(game_tick_now_at(r.at), r.tick) << r.at;
    // A tick within 200 ms of the sample: the sample stays, the estimate
    // runs from the newer tick.
    game_clock_update_at(107, 1550);
    EXPECT_EQ(c->sample_tick[0], 105u);
    EXPECT_EQ(game_tick_now_at(1550), 107u);
    EXPECT_EQ(game_tick_now_at(1630), 108u);
    // 1400 minus 4200 wraps around in u64, on both sides alike; adding 105 * 40 gives 1400 again.
    EXPECT_EQ(c->tick_epoch, (u64)1400 - (u64)105 * 40);
}

TEST_F(GameClock, AMapLoadRestartsTheClock)
{
    game_clock_update_at(100, 1000);
    game_clock_update_at(110, 1400);
    // Tick 0 drops both samples; otherwise the new map's low ticks would be measured against 110.
    game_clock_update_at(0, 1500);
    EXPECT_EQ(game_tick_now_at(1600), 0u);
    EXPECT_EQ(game_tick_rate(), 0.0f);
    EXPECT_EQ(c->tick_epoch, 0u);
    // The new map's ticks start over; one sample gives 40 ms a tick.
    game_clock_update_at(5, 2000);
    EXPECT_EQ(game_tick_now_at(2000), 5u);
    EXPECT_EQ(game_tick_now_at(2400), 15u);
    EXPECT_EQ(game_tick_rate(), 0.0f);
    game_clock_update_at(12, 2300);
    EXPECT_FLOAT_EQ(game_tick_rate(), 7.0f / 300.0f * 1000.0f);
}

TEST_F(GameClock, ServerTimeFollowsTheServersClockOnceItArrived)
{
    EXPECT_EQ(game_server_time_now_at(5000, 1'700'000'000), 1'700'000'000u);
    // 700,000,000 plus 978,307,200 is 5 less than the local seconds passed last, hence the offset.
    // Before this update the local time is returned unchanged.
    game_server_clock_update_at(700'000'000, 5000, 1'678'307'205);
    EXPECT_EQ(c->server_offset, 5u);
    EXPECT_EQ(game_server_time_now_at(5000, 0), 700'000'000u + 978'307'200u);
    // 2999 ms after the update count as 2 whole seconds.
    EXPECT_EQ(game_server_time_now_at(7999, 0), 700'000'002u + 978'307'200u);
    // The fight's header takes it through its hook.
    u32 now = game_server_time_now();
    EXPECT_GE(now, 700'000'000u + 978'307'200u);
}

TEST_F(GameClock, MapClassesComeFromTheReferenceMapTypes)
{
    CombatState* cs = fightfx::world();
    fake::install();
    alignas(16) static u8 map[0x200] = {};
    fake::content()[{ CONTENT_MAP, 2417 }] = map;
    // The types become 100 to 110, so 102 stands at index 2, 103 at 3, 109 at 9 and 110 at 10,
    // while 55 matches none and counts as PvE without a map log.
    for (int i = 0; i < 11; i++)
        cs->constants.reference_map_types[i] = 100 + i;
    game_map_loaded(2417, 0, 0);
    struct { u16 type; u16 wvw, restricted, pve, log_map; } rows[] = {
        { 102, 0, 0, 1, 1 }, { 103, 1, 0, 0, 0 }, { 109, 1, 0, 0, 0 }, { 110, 0, 1, 0, 0 }, { 55, 0, 0, 1, 0 },
    };
    for (auto& r : rows) {
        fake::put<u16>(map, 0x2C, r.type);
        combat_map_state_update(cs);
        EXPECT_EQ(cs->map_wvw, r.wvw) << r.type;
        EXPECT_EQ(cs->map_restricted, r.restricted) << r.type;
        EXPECT_EQ(cs->map_pve, r.pve) << r.type;
        EXPECT_EQ(cs->map_log_map, r.log_map) << r.type;
        EXPECT_EQ(cs->map_record_missing, 0);
    }
    // Map 350 is restricted whatever its type.
    fake::content()[{ CONTENT_MAP, 350 }] = map;
    // The record still has type 55 from the last row, a PvE map, so the restriction comes from the
    // id.
    game_map_loaded(350, 0, 0);
    EXPECT_TRUE(game_map_is_restricted());
    game_map_loaded(4000, 0, 0);
    combat_map_state_update(cs);
    EXPECT_EQ(cs->map_record_missing, 1);
    EXPECT_EQ(game_map_type(), 0u);
    fake::content().erase({ CONTENT_MAP, 2417 });
    fake::content().erase({ CONTENT_MAP, 350 });
    cs->map_wvw = cs->map_pve = cs->map_restricted = cs->map_log_map = cs->map_record_missing = 0;
}

TEST_F(GameClock, TheUiShowsOnlyWithTheLocalPlayerInTheWorld)
{
    CombatState* cs = fightfx::world();
    fake::install();
    AgentRecord* self = fightfx::live_agent(301, AGENT_KIND_PLAYER, 1);
    MainState* ms = main_state_get();
    EXPECT_EQ(game_state_allows_ui(), 0) << "no local player yet";
    cs->self = self;
    fake::put<u8>(self->game_agent, 0x48, 8);
    EXPECT_EQ(game_state_allows_ui(), 0);
    // Bit 8 alone was not enough above; 0x20 has to be set as well.
    fake::put<u8>(self->game_agent, 0x48, 8 | 0x20);
    EXPECT_EQ(game_state_allows_ui(), 1);
    ms->game_ui_state = 10;
    EXPECT_EQ(game_state_allows_ui(), 0);
    ms->game_ui_state = 0;
    // An agent object that can no longer be read is not in the world.
    void* kept = self->game_agent;
    // The check has to answer 0 when the read fails. The real pointer goes back before
    // agent_remove uses the record.
    self->game_agent = fake::unmapped_page();
    EXPECT_EQ(game_state_allows_ui(), 0);
    self->game_agent = kept;
    // The local player's removal clears the clock.
    game_clock_update_at(100, 1000);
    agent_remove(self);
    EXPECT_EQ(c->latest_tick_receipt, 0u);
    EXPECT_EQ(cs->self, cs->none_agent);
}

} // namespace
