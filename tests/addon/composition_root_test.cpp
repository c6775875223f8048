// The connection points after the module's own order: the composition root
// connects every layer, then start-up constructs its records. Every point
// must still hold what was connected, and every point must be connected
// except those whose code is not built yet, which stay null.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include <vector>
#include "combat/agent_info.h"
#include "combat/agent_state.h"
#include "combat/buff_visitors.h"
#include "combat/combat_state.h"
#include "combat/detour_targets.h"
#include "combat/event_producers.h"
#include "combat/fight_state.h"
#include "combat/skill_table.h"
#include "combatlog/evtc_writer.h"
#include "extensions/extension_slots.h"
#include "foundation/fault_guard.h"
#include "foundation/message_log.h"
#include "foundation/settings_file.h"
#include "foundation/worker.h"
#include "addon/frame_hooks.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "host/proxy_libraries.h"
#include "addon/startup.h"
#include "addon/swapchain_hooks.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"
#include "overlay/player_name.h"
#include "overlay/string_table.h"
#include "overlay/window_proc.h"
#include "addon/composition_root.h"
#include "stats/stats_refresh.h"

namespace {

// A record of connection points, read as the pointer-sized words it is made of.
struct PointRecord {
    const char* name;
    const void* at;
    // The scan reads only whole pointer-sized words, so a tail shorter than a pointer is not
    // checked: of 20 bytes in a 64-bit build, offsets 0 and 8 are read and the last 4 bytes are
    // left out.
    u32 bytes;
};

// A point that stays null, and why.
struct ExpectedNull {
    const char* name;
    // Address of the null word itself. It is matched by equality, so it must lie a whole number of
    // pointers into one of the records that point_records() lists.
    const void* at;
    const char* why;
};

const char* const BUILT_IN_DEFAULT = "null takes the built-in default; tests put their own there";

// Gives addresses and sizes, not contents, so one list serves for both snapshots and still points
// at the live records after each step. A new record of connection points is covered by the test
// only once it is added here.
std::vector<PointRecord> point_records()
{
    // The combat hooks are a member of the combat state, so their address comes from that object
    // and not from a global of their own.
    CombatState* cs = combat_state_get();
    std::vector<PointRecord> records = {
#define RECORD(x) {#x, (const void*)&(x), (u32)sizeof(x)}
        RECORD(startup_hooks),
        RECORD(frame_hook_points),
        RECORD(swapchain_hook_points),
        RECORD(overlay_hook_points),
        RECORD(window_proc_points),
        RECORD(observation_hooks),
        RECORD(polling_hooks),
        RECORD(buff_estimate_hooks),
        RECORD(content_hooks),
        RECORD(extension_handover),
        RECORD(extension_hooks),
        RECORD(stats_window_points),
        RECORD(player_range_points),
        RECORD(evtc_writer_hooks),
        RECORD(hook_targets),
        RECORD(proxy_host_startup),
        RECORD(thread_attach_routine),
        RECORD(fault_report_hook),
        RECORD(event_sink),
        RECORD(local_event_sink),
        RECORD(settings_load_appearance),
        RECORD(settings_load_translations),
        RECORD(settings_version_check_thread),
        RECORD(string_table_download_start),
        RECORD(msglog_errors_added),
        RECORD(panel_frame_state),
        RECORD(panel_detail_fill),
#undef RECORD
        {"combat hooks", &cs->hooks, (u32)sizeof(cs->hooks)},
        {"fight hooks", fight_hooks(), (u32)sizeof(FightHooks)},
    };
    // Each kind of window draws through the callback its code sets.
    for (u32 kind = 0; kind < PANEL_KIND_COUNT; kind++)
        records.push_back({panel_kinds[kind].name, &panel_callbacks[kind].draw, (u32)sizeof(void*)});
    return records;
}

// The words that must still be null after start-up. Connecting one of them fails the test until
// its entry is removed here, and a null word without an entry fails it too.
std::vector<ExpectedNull> expected_nulls()
{
    FightHooks* f = fight_hooks();
    return {
        {"extension_hooks.before_mark_loaded", &extension_hooks.before_mark_loaded, BUILT_IN_DEFAULT},
        {"fight hooks: now", (const void*)&f->now, BUILT_IN_DEFAULT},
        {"fight hooks: unix_now", &f->unix_now, BUILT_IN_DEFAULT},
        {"fight hooks: self_texts", &f->self_texts, BUILT_IN_DEFAULT},
    };
}

// The result points into the caller's vector and is valid only as long as that vector is
// unchanged; null means that the word has to be connected.
const ExpectedNull* expected_null_at(const std::vector<ExpectedNull>& nulls, const void* word)
{
    for (const ExpectedNull& n : nulls)
        if (n.at == word)
            return &n;
    return nullptr;
}

// Entry i holds the bytes of records[i]; the test relies on both snapshots having the order of the
// one record list.
struct Snapshot {
    std::vector<std::vector<u8>> bytes;
};

Snapshot take_snapshot(const std::vector<PointRecord>& records)
{
    Snapshot s;
    for (const PointRecord& r : records)
        s.bytes.emplace_back((const u8*)r.at, (const u8*)r.at + r.bytes);
    return s;
}

// Copies the word out because a byte vector holds no pointer objects to read directly. The caller
// keeps offset + sizeof(void*) within the vector.
void* word_of(const std::vector<u8>& bytes, u32 offset)
{
    void* word = nullptr;
    memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

TEST(CompositionRoot, StartUpKeepsEveryConnectionAndOnlyUnbuiltPointsStayNull)
{
    std::vector<PointRecord> records = point_records();
    std::vector<ExpectedNull> nulls = expected_nulls();

    // The order is the point of the test: connect, copy, construct, copy again. A constructor that
    // clears its whole record would wipe a connection made earlier, and only the difference
    // between the two copies tells that from a point never connected.
    composition_root_connect();
    Snapshot connected = take_snapshot(records);
    host_construct_records(main_state_get());
    Snapshot constructed = take_snapshot(records);

    u32 expected_seen = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const PointRecord& r = records[i];
        for (u32 offset = 0; offset + sizeof(void*) <= r.bytes; offset += sizeof(void*)) {
            SCOPED_TRACE(testing::Message() << r.name << " word " << offset / sizeof(void*));
            void* before = word_of(connected.bytes[i], offset);
            void* after = word_of(constructed.bytes[i], offset);
            // A word that was null before may be filled by the construction; only a changed or
            // lost connection is an error here.
            if (before) {
                EXPECT_EQ(after, before) << "start-up's record construction undid a connection";
            }
            // Looked up by the word's live address, since the copies in the snapshots lie
            // elsewhere in memory.
            const ExpectedNull* expected = expected_null_at(nulls, (const u8*)r.at + offset);
            if (expected) {
                expected_seen++;
                EXPECT_EQ(after, nullptr) << expected->name << " is connected: it was null because " << expected->why;
            } else {
                // Every word counts as a pointer here, so a plain number added to one of these
                // records would fail whenever it is zero.
                EXPECT_NE(after, nullptr) << "not connected";
            }
        }
    }
    // With four entries, one whose address no scanned word has leaves the count at 3. Without this
    // check such an entry would go stale unnoticed.
    EXPECT_EQ(expected_seen, (u32)nulls.size()) << "an expected-null point lies outside the records read";
}

} // namespace
