#pragma once
// The EVTC combat-log file: a 16-byte header, the agent table (96-byte
// LogAgentEntry records), the skill table (68-byte records, ascending id) and
// the fight's 64-byte events, the metadata events the writer adds last.
// Every byte is part of the file's contract: readers outside this program
// parse it.
#include <cstdio>
#include "foundation/types.h"

struct CombatState;
struct LogSaveJob;
struct SkillRecord;

enum {
    EVTC_HEADER_BYTES = 16,
    EVTC_AGENT_BYTES = 96,
    EVTC_SKILL_BYTES = 68,
    EVTC_EVENT_BYTES = 64,
    EVTC_SKILL_NAME_BYTES = 64,
    EVTC_NOTE_CHARS = 31,
};

#pragma pack(push, 1)
struct EvtcHeader {
    char magic[4];      // "EVTC", no terminator
    char build_date[8]; // YYYYMMDD, no terminator
    u8 revision;        // 1
    u16 species_id;     // the log's subject
    u8 zero;
};
struct EvtcSkill {
    u32 id;
    char name[EVTC_SKILL_NAME_BYTES];
};
#pragma pack(pop)
static_assert(sizeof(EvtcHeader) == EVTC_HEADER_BYTES, "EVTC header is 16 bytes");
static_assert(sizeof(EvtcSkill) == EVTC_SKILL_BYTES, "EVTC skill records are 68 bytes");

// One game modifier of a skill as its buff-modifier event carries it. The
// modifier list is imported and laid out by the attribute simulation; it
// hands each entry over through evtc_writer_hooks.modifier_at.
struct EvtcModifierView {
    u32 formula_kind;
    u32 attribute_id;
    u32 third_word;
    f32 coefficients[3];
    u32 fifth_word, sixth_word;     // written at 24 and 28
    u32 seventh_word, eighth_word;  // written at 40 and 44
    u32 map_mode;                   // the modifier's map condition
    u32 value_type;
    u32 value;
};

// What the writer takes from parts of the system that keep their own records.
// Null entries mean "nothing there".
struct EvtcWriterHooks {
    // The entry of a skill's imported modifier list at index; 0 past its end.
    int (*modifier_at)(const SkillRecord* skill, u32 index, EvtcModifierView* out);
};
extern EvtcWriterHooks evtc_writer_hooks;

// Map classes of the fight a log holds (MapClass bits of the skill table's
// header), recorded when its job was built. The fight may have been on a map
// of no class: EVTC_MAP_RECORDED keeps that apart from "not recorded".
// EVTC_MAP_MESSAGE_VALUE: the captured message value (the header's state
// change 50) was non-zero then; the local player's leaving clears it before
// a map log is written.
enum : u32 { EVTC_MAP_RECORDED = 0x80000000u, EVTC_MAP_MESSAGE_VALUE = 0x40000000u };
u32 evtc_map_classes_now(CombatState* cs);

// Writes the whole file from offset 0 through one buffer. Changes the job:
// the attribute fields of its agent records (normalised), the two logging
// flags of its events, and the metadata events appended to its event list.
// map_classes: evtc_map_classes_now at the job's building. Returns the
// number of bytes written, or 0 after a failed write or allocation (the error
// is in the log file; the file then holds what was written so far).
u64 evtc_write_file(FILE* file, LogSaveJob* job, u32 map_classes);

// The agent attribute rule, exposed for its tests: every entry whose elite
// field is not 0xFFFFFFFF (players, and agents of no known kind) has each of
// its four attribute fields replaced by 10 when the largest value of that
// field among those entries is within a factor 1.5 of it, else by 0. The
// values compared are the clamped 16-bit ones the agent table holds.
struct LogAgentEntry;
void evtc_normalise_attributes(LogAgentEntry* const* entries, u32 count);
