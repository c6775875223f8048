// The lists of the details windows, drawn in-process into a window without
// a device: which rows they show and with what values (ImGui's text log),
// the hovered word they leave, and the cancel and removal tooltips.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/draw_lists.h"
#include "overlay/string_table.h"
#include "stats/details_tables.h"
#include "tests/support/test_imgui.h"

namespace {

// The tests look skills up by id, up to 740, so the table has to reach past the highest id they
// use.
enum { SKILLS = 800 };

// Static storage, because the combat state keeps a pointer to this table. Setup writes only id,
// merge target and name, so another field that a test sets, such as a link, stays set for the
// tests that run later in the process.
SkillRecord skills[SKILLS];
// The longest name, "Skill799", takes 9 bytes with its terminator.
char names[SKILLS][16];

class DrawLists : public ::testing::Test {
protected:
    ImGuiContext* context = nullptr;
    CombatState* cs = combat_state_get();

    // Runs once for the suite. The combat state is shared by the process, so it is constructed
    // only if its live table does not exist yet.
    static void SetUpTestSuite()
    {
        CombatState* cs = combat_state_get();
        if (!cs->live_table) {
            combat_state_construct(cs);
            combat_state_make_sentinels(cs);
        }
        string_table_fill_defaults();
        for (u32 i = 0; i < SKILLS; i++) {
            skills[i].id = skills[i].merged_into = i;
            snprintf(names[i], sizeof names[i], "Skill%u", i);
            skills[i].name = names[i];
        }
        cs->skills = skills;
        cs->skill_count = SKILLS;
        // Static, since the combat state holds on to the pointer after this function returns. The
        // target list test expects this text for the player row with id 3.
        static char profession[] = "Lanternwright";
        cs->fixed_texts[3] = profession;
    }

    void SetUp() override
    {
        // Each test gets a fresh context, so no hover state or window carries over from the test
        // before.
        context = test_imgui_context(ImVec2(800, 600));
        cs->refresh_request = 0;
    }
    void TearDown() override { ImGui::DestroyContext(context); }

    // One frame with `draw` inside a fixed window; its text log.
    std::string frame(const std::function<void()>& draw, ImVec2 mouse = ImVec2(-1, -1))
    {
        // The default mouse position lies outside the window, so no row is hovered unless a test
        // passes a point.
        ImGuiIO& io = ImGui::GetIO();
        // ImGui asserts on a time step that is not positive once the first frame has passed.
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = mouse;
        ImGui::NewFrame();
        // The window sits at the origin without a title bar, so a test can hit the first row with
        // fixed coordinates.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 500));
        ImGui::Begin("lists", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
        ImGui::LogToBuffer();
        draw();
        // Copied before the log is finished, because finishing clears the buffer.
        std::string log = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
        // The frame ends without being rendered: only the text and the item state are wanted, and
        // there is no device to draw to.
        ImGui::EndFrame();
        return log;
    }

    // Tooltips are windows of their own beside the mouse, which show from
    // their second frame; the end of a window ends the toolkit's log, so the
    // text goes to a file as it is drawn.
    std::string tooltip_frame(const std::function<void()>& draw)
    {
        const char* path = "draw_lists_tooltip.txt";
        // The first frame only makes the tooltip window exist; its text is not kept.
        frame(draw, ImVec2(100, 100));
        frame([&] {
            // The toolkit runs one log at a time and ignores a second start, so the buffer log
            // that the frame began must end before the file log can begin.
            ImGui::LogFinish();
            ImGui::LogToFile(-1, path);
            draw();
        }, ImVec2(100, 100));
        std::string text;
        // If the file cannot be opened the text stays empty, and the expectations that look for a
        // value fail.
        if (FILE* f = fopen(path, "rb")) {
            char buffer[4096];
            size_t n = fread(buffer, 1, sizeof buffer, f);
            text.assign(buffer, n);
            fclose(f);
        }
        // The toolkit appends to its log file, so a file left behind would put this tooltip's text
        // in front of the next one's.
        remove(path);
        return text;
    }

    static bool has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }
};

// The row pointers point into the object's own entries, so a copy would still refer to the
// original's rows. Rows 0 and 1 share a skill and differ in being the minion's; rows 2 and 3 are
// buff rows.
struct SkillRows {
    SkillEntry entries[4] = {};
    SkillEntry* rows[5] = {};
    SkillRows()
    {
        // The two damage rows add up to 2000, so this one's share is 1500 / 2000 = 75.0%. The 8000
        // of the buff row must stay out of that sum.
        entries[0].skill = &skills[100], entries[0].total = 1500, entries[0].hits = 3;
        entries[1].skill = &skills[100], entries[1].total = 500, entries[1].from_minion = 1;
        entries[2].skill = &skills[740], entries[2].total = 8000, entries[2].buff_row = 1;
        entries[3].skill = &skills[300], entries[3].condition_total = 0, entries[3].buff_row = 1;
        for (u32 i = 0; i < 4; i++) {
            entries[i].in_use = 1;
            rows[i] = &entries[i];
        }
        rows[4] = &entries[3] + 1; // never reached: the walk stops at the count
    }
};

TEST_F(DrawLists, SkillListShowsTheRowsOfItsMode)
{
    SkillRows s;
    // Skill 740 gets a link and skill 300 has none, which is what separates the plain buff mode
    // from the one that shows hidden buffs too. The total of 8000 on its row then reads as "8s".
    skills[740].has_link = 1;
    DamageBlock tallies = {};
    tallies.seconds = 10;
    // Starts as a value that is not the "none" mark, so the check after each frame proves that the
    // list writes it even when no row is hovered.
    u64 hovered = 7;
    const struct {
        const char* what;
        u32 flags;
        const char* filter;
        std::vector<const char*> shown, hidden;
    } cases[] = {
        {"damage: plain rows, not a buff row without damage", 0, "", {"Skill100", "(m)", "75.0%"}, {"Skill740", "Skill300"}},
        {"buffs: buff rows with a link", LIST_BUFFS, "", {"Skill740", "8s"}, {"Skill100", "Skill300"}},
        {"buffs, hidden ones too", LIST_BUFFS | LIST_HIDDEN_BUFFS, "", {"Skill740", "Skill300"}, {"Skill100"}},
        {"a name filter, any case", LIST_BUFFS | LIST_HIDDEN_BUFFS, "skill3", {"Skill300"}, {"Skill740"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log = frame([&] { draw_skill_list(s.rows, 4, &tallies, nullptr, &hovered, c.filter, 0, c.flags, 0); });
        for (const char* t : c.shown)
            EXPECT_TRUE(has(log, t)) << t << " in " << log;
        for (const char* t : c.hidden)
            EXPECT_FALSE(has(log, t)) << t << " in " << log;
        EXPECT_EQ(hovered, (u64)LIST_NONE_HOVERED);
    }
}

TEST_F(DrawLists, CompactSkillListShowsPercentsAndLeavesZeroRowsBlank)
{
    SkillRows s;
    // With the minion's row at zero the own row holds the whole sum, 1500 of 1500, hence 100%.
    s.entries[1].total = 0;
    // Also covers a call without tallies and without a place for the hovered word.
    std::string log = frame([&] { draw_skill_list(s.rows, 4, nullptr, nullptr, nullptr, "", 2, 0, 0); });
    EXPECT_TRUE(has(log, "Skill100")) << log;
    EXPECT_TRUE(has(log, "100%")) << log;
    // First and last match are the same place, so the name occurs exactly once although two rows
    // carry this skill.
    EXPECT_EQ(log.find("Skill100"), log.rfind("Skill100")) << "the zero row shows no name: " << log;
}

TEST_F(DrawLists, HoveringARowNamesItsKeyAndClickingChoosesIt)
{
    SkillRows s;
    u64 hovered = LIST_NONE_HOVERED;
    auto draw = [&] { draw_skill_list(s.rows, 4, nullptr, nullptr, &hovered, "", 0, LIST_INDEX, 0); };
    ImVec2 first_row(60, 12);
    // The toolkit finds the window under the mouse from windows it has already seen, so hovering
    // needs more than one frame.
    for (int i = 0; i < 3; i++)
        frame(draw, first_row);
    // The key of an own row is the address of its skill record. The minion's row has the same
    // skill, so the two keys must differ.
    EXPECT_EQ(hovered, (u64)(uintptr_t)&skills[100]) << "the own row, not the minion's";
}

TEST_F(DrawLists, TargetListNamesPlayersByProfessionAndSkipsRowsWithoutDamage)
{
    TargetEntry entries[3] = {};
    // One row has only strike damage and the next only condition damage; both count. The sum is
    // 800 over 10 seconds, so the rows read 600 / 10 = 60/s with 75.0% and 200 / 10 = 20/s with
    // 25.0%.
    entries[0].in_use = 1, entries[0].id = 3, entries[0].kind = AGENT_KIND_PLAYER, entries[0].strike_damage = 600;
    entries[0].name = cs->name_none;
    entries[1].in_use = 1, entries[1].id = 4, entries[1].kind = AGENT_KIND_PLAYER, entries[1].condition_damage = 200;
    entries[1].name = cs->name_none;
    // No damage of either kind, so neither the row nor its index "3:" may appear.
    entries[2].in_use = 1, entries[2].id = 5, entries[2].kind = AGENT_KIND_PLAYER, entries[2].name = cs->name_none;
    TargetEntry* rows[3] = {&entries[0], &entries[1], &entries[2]};
    DamageBlock tallies = {};
    tallies.seconds = 10;
    u64 hovered = 1;
    std::string log = frame([&] { draw_target_list(rows, 3, &tallies, nullptr, &hovered, "", 0, LIST_INDEX); });
    EXPECT_TRUE(has(log, "Lanternwright")) << log;
    EXPECT_TRUE(has(log, "600 (60/s, 75.0%)")) << log;
    EXPECT_TRUE(has(log, "200 (20/s, 25.0%)")) << log;
    EXPECT_TRUE(has(log, "1:")) << log;
    EXPECT_FALSE(has(log, "3:")) << "the row without damage is not listed: " << log;
    EXPECT_EQ(hovered, (u64)TARGET_LIST_NONE_HOVERED);
}

TEST_F(DrawLists, SubgroupListSkipsEmptyRows)
{
    // The amounts 6000 and 2000 give 75.0% and 25.0%. Group 3 has nothing and is left out.
    SubgroupEntry entries[3] = {{2, 1, 6000}, {1, 1, 2000}, {3, 1, 0}};
    SubgroupEntry* rows[3] = {&entries[0], &entries[1], &entries[2]};
    u64 hovered = 5;
    std::string log = frame([&] { draw_subgroup_list(rows, 3, nullptr, &hovered, 0, 0, 0); });
    EXPECT_TRUE(has(log, "2 (subgroup)")) << log;
    EXPECT_TRUE(has(log, "(75.0%)")) << log;
    EXPECT_TRUE(has(log, "(25.0%)")) << log;
    EXPECT_FALSE(has(log, "3 (subgroup)")) << log;
    EXPECT_EQ(hovered, (u64)LIST_NONE_HOVERED);
    log = frame([&] { draw_subgroup_list(rows, 3, nullptr, &hovered, 1, 0, 0); });
    EXPECT_TRUE(has(log, "75%")) << "compact: percent only: " << log;
    EXPECT_FALSE(has(log, "1 (subgroup)")) << log;
}

TEST_F(DrawLists, CancelAndRemovalTooltips)
{
    // A missing pool and, further down, an emptied one both give "n/a".
    EXPECT_TRUE(has(frame([] { draw_cancel_list(nullptr, nullptr, 1); }), "n/a"));
    BlockPool* cancels = block_pool_new(16, sizeof(CancelEntry));
    // The two orders disagree on purpose: 200 has the larger count, 3 against 1, and 201 the
    // longer time, 9000 against 1500. A comparator that was ignored or swapped would fail one of
    // the checks.
    CancelEntry c1 = {200, 3, 1500}, c2 = {201, 1, 9000};
    block_pool_push(cancels, &c1);
    block_pool_push(cancels, &c2);
    std::string log = frame([&] { draw_cancel_list(cancels, cancel_list_by_count_cmp, 1); });
    // Newest first after the sort: the larger count first.
    ASSERT_TRUE(has(log, "Skill200") && has(log, "Skill201")) << log;
    EXPECT_LT(log.find("Skill200"), log.find("Skill201")) << log;
    EXPECT_TRUE(has(log, "  3 | ")) << log;
    log = frame([&] { draw_cancel_list(cancels, cancel_list_by_time_cmp, 0); });
    EXPECT_LT(log.find("Skill201"), log.find("Skill200")) << "the longer time first: " << log;
    block_pool_delete(cancels);

    BlockPool* removals = block_pool_new(16, sizeof(RemovalEntry));
    // One entry for each key, so a list that ignored the key would show both skills.
    RemovalEntry cleanse = {736, 2, 0, REMOVAL_KEY_CLEANSE, 0, 4000}, strip = {740, 1, 0, REMOVAL_KEY_STRIP, 0, 1000};
    block_pool_push(removals, &cleanse);
    block_pool_push(removals, &strip);
    log = frame([&] { draw_category_list(removals, REMOVAL_KEY_CLEANSE); });
    EXPECT_TRUE(has(log, "Skill736")) << log;
    EXPECT_FALSE(has(log, "Skill740")) << log;
    EXPECT_TRUE(has(log, "|   2")) << log;
    block_pool_clear(removals);
    EXPECT_TRUE(has(frame([&] { draw_category_list(removals, REMOVAL_KEY_STRIP); }), "n/a"));
    block_pool_delete(removals);
}

TEST_F(DrawLists, TooltipsOfARow)
{
    SkillEntry plain = {};
    // One result of this kind in 4 hits gives 25.0%.
    plain.skill = &skills[100], plain.in_use = 1, plain.hits = 4, plain.result_1 = 1, plain.total = 400;
    std::string log = tooltip_frame([&] { draw_skill_tooltip(&plain, nullptr, 0); });
    EXPECT_TRUE(has(log, "25.0%")) << "crit of 4 hits: " << log;
    EXPECT_TRUE(has(log, "id 100")) << log;
    SkillEntry empty = plain;
    // With no hits the divisor is taken as 1, so the share is 0 / 1 and not a division by zero.
    empty.hits = 0, empty.result_1 = 0;
    log = tooltip_frame([&] { draw_skill_tooltip(&empty, nullptr, 0); });
    EXPECT_TRUE(has(log, "0.0%")) << "no hits counts as one: " << log;

    TargetEntry t = {};
    // One flanking strike of two gives 50.0%.
    t.id = 42, t.kind = AGENT_KIND_GADGET, t.strikes = 2, t.flanking = 1;
    log = tooltip_frame([&] { draw_target_tooltip(&t, nullptr, 0, 0); });
    EXPECT_TRUE(has(log, "50.0%")) << log;
    EXPECT_TRUE(has(log, "id 42") && has(log, " gadget")) << log;
}

} // namespace
