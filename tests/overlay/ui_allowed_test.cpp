// What every overlay frame hands its windows and the extensions' frames:
// whether the game's UI may show, which needs the local player in the world,
// and whether the local player is in combat.
#include <gtest/gtest.h>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "foundation/main_state.h"
#include "overlay/panel_registry.h"
#include "tests/combat/fight_fixture.h"

namespace {

u32 draws, drawn_ui;
void count_draw(PanelRecord*, u32 ui_allowed, u32)
{
    draws++;
    drawn_ui = ui_allowed;
}

TEST(UiAllowed, OnlyWithTheGameShowingItsUiAndTheLocalPlayerInTheWorld)
{
    CombatState* cs = fightfx::world();
    MainState* ms = main_state_get();
    SettingsBlock saved = ms->settings;
    ms->settings.always_draw_windows = ms->settings.hide_in_combat = ms->settings.show_in_combat = 0;
    AgentRecord* self = fightfx::live_agent(301, AGENT_KIND_PLAYER, 1);
    fake::Agent* game = fake::agents_by_instance()[301];
    // The character state by which the local player's agent is known.
    fake::put<u8>(game->character, fake::STATE_OFFSET, 8);
    cs->self = self;

    PanelRegistry* registry = panel_registry_get();
    memset(panel_callbacks, 0, sizeof panel_callbacks);
    panel_registry_construct(registry);
    PanelSetup setup = {};
    setup.callbacks.draw = count_draw;
    setup.visible = 1;
    ASSERT_NE(panel_create(registry, "probe", &setup), nullptr);

    const struct {
        const char* what;
        u64 ui_state;
        u8 agent_flags;
        u8 in_combat;
        u32 allowed;
    } cases[] = {
        {"in the world", 0, 8 | 0x20, 0, 1},
        {"in the world, fighting", 0, 8 | 0x20, 1, 1},
        {"not yet in the world", 0, 8, 0, 0},
        {"the game hides its UI", 10, 8 | 0x20, 0, 0},
        {"another UI state", 11, 8 | 0x20, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ms->game_ui_state = c.ui_state;
        fake::put<u8>(game->agent, 0x48, c.agent_flags);
        self->in_combat = c.in_combat;
        u32 allowed = 7, in_combat = 7;
        panel_frame_state(&allowed, &in_combat);
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(in_combat, c.in_combat);
        // The windows get what the frame state gives; a window that is not
        // always drawn shows only while the UI is allowed.
        draws = 0;
        ms->present_count++;
        panel_draw_all(registry);
        EXPECT_EQ(draws, c.allowed);
        if (draws) {
            EXPECT_EQ(drawn_ui, 1u);
        }
    }
    cs->self = cs->none_agent;
    u32 allowed = 7, in_combat = 7;
    panel_frame_state(&allowed, &in_combat);
    EXPECT_EQ(allowed, 0u) << "no local player";
    EXPECT_EQ(in_combat, 0u);

    ms->game_ui_state = 0;
    ms->settings = saved;
    self->in_combat = 0;
    agent_remove(self);
}

} // namespace
