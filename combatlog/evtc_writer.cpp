/*
 * Writes one combat log to an open file as a header, an agent table, a skill table and then the
 * event records. evtc_write_file runs the stages in order and stops at the first that fails.
 * Building the skill table also pushes metadata events onto the job's event list, so the events
 * have to be written last. Output goes through the single buffer of EvtcOut. The job's lists are
 * altered on the way: event flags are cleared, agent attributes rescaled and events appended, so a
 * job is good for one write.
 */
#include "combatlog/evtc_writer.h"
#include <windows.h>
#include <mmsystem.h>
#include <cstring>
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_state.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "foundation/main_state.h"
#include "combat/game_readers.h"

// Zero-initialised, so modifier_at is null until someone sets it; append_buff_info then emits no
// SC_META_31 events.
EvtcWriterHooks evtc_writer_hooks;

// Skills whose records every log carries, whether the fight used them or not.
static const u32 evtc_fixed_skills[] = { 717,   718,   719,   723,   725,   726,   736,   738,   740,   742,
                                         861,   873,   1187,  9162,  10233, 12518, 13061, 14458, 14459, 15788,
                                         15790, 19426, 29025, 29466, 30328, 42883, 43499, 44871, 51683 };

// The buffer size is also the upper limit for a single out_write.
enum { EVTC_OUT_BUFFER_BYTES = 1 << 20, EVTC_MAX_TIMINGS = 4096, EVTC_REVISION = 1 };

u32 evtc_map_classes_now(CombatState* cs)
{
    // This bit is set even when no class applies, so a recorded map without classes differs from a
    // plain 0, which modifier_applies treats as not recorded.
    u32 classes = EVTC_MAP_RECORDED;
    if (cs->map_pve)
        classes |= MAP_CLASS_PVE;
    if (cs->map_wvw)
        classes |= MAP_CLASS_WVW;
    if (cs->map_restricted)
        classes |= MAP_CLASS_RESTRICTED;
    if (cs->message_value_50)
        classes |= EVTC_MAP_MESSAGE_VALUE;
    return classes;
}

// Condition 5 asks for the message value of the log's own map, recorded
// with its classes.
static int modifier_applies(CombatState* cs, u32 mode, u32 map_classes)
{
    if (mode == 5 && (map_classes & EVTC_MAP_RECORDED))
        return (map_classes & EVTC_MAP_MESSAGE_VALUE) != 0;
    return combat_modifier_mode_applies(cs, mode, map_classes);
}

// --- buffered output ---------------------------------------------------------------------

// The file is written front to back, so one buffer replaces a seek and a
// write per record.
struct EvtcOut {
    FILE* file;
    u8* buffer;
    // Bytes waiting in the buffer; the log's length so far is offset + used.
    u32 used;
    u64 offset; // bytes handed to the file so far
    // Set by the first failed flush and not cleared again; later flushes then refuse at once.
    int failed;
};

static int out_flush(EvtcOut* out)
{
    if (out->failed)
        return 0;
    // The whole buffer goes out as one item, so a partial write counts as a failure. An empty
    // buffer is skipped and succeeds.
    if (out->used && fwrite_checked(out->buffer, out->used, 1, out->file) != 1) {
        out->failed = 1;
        return 0;
    }
    out->offset += out->used;
    out->used = 0;
    return 1;
}

// Appends bytes, flushing first when they would not fit. The length must not exceed
// EVTC_OUT_BUFFER_BYTES, because a flush frees no more than that. With 1,048,570 bytes used, a
// 16-byte piece would end at 1,048,586, past 1,048,576, so the buffer is emptied and the piece
// starts at 0.
static int out_write(EvtcOut* out, const void* bytes, u32 length)
{
    if (out->used + length > EVTC_OUT_BUFFER_BYTES && !out_flush(out))
        return 0;
    memcpy(out->buffer + out->used, bytes, length);
    out->used += length;
    return 1;
}

static int out_u32(EvtcOut* out, u32 value)
{
    return out_write(out, &value, sizeof(value));
}

// --- agents ------------------------------------------------------------------------------

static i16* attribute_field(LogAgentEntry* e, int which)
{
    // Indexes 0 to 3 must keep the order of the floors in evtc_normalise_attributes.
    switch (which) {
    case 0: return &e->attr_a;
    case 1: return &e->attr_b;
    case 2: return &e->attr_c;
    default: return &e->attr_d;
    }
}

// Replaces each attribute in place by 10 when the log's largest value is at most 1.5 times it,
// else by 0. With a largest of 1500, 1000 gives 10 and 999 gives 0. Entries whose elite is
// 0xFFFFFFFF neither count towards the maximum nor change. Run it once per list: a second pass
// would take the 10s and 0s for real values.
void evtc_normalise_attributes(LogAgentEntry* const* entries, u32 count)
{
    // The largest value of each field among the entries with an elite field,
    // starting from floors that a real build never falls below.
    i16 largest[4] = { 9, 71, 71, 71 };
    // The maxima must be complete before any field is overwritten, hence two passes.
    for (u32 i = 0; i < count; i++) {
        if (entries[i]->elite == 0xFFFFFFFF)
            continue;
        for (int f = 0; f < 4; f++)
            if (*attribute_field(entries[i], f) > largest[f])
                largest[f] = *attribute_field(entries[i], f);
    }
    for (u32 i = 0; i < count; i++) {
        if (entries[i]->elite == 0xFFFFFFFF)
            continue;
        for (int f = 0; f < 4; f++) {
            i16* field = attribute_field(entries[i], f);
            // Values below 1 count as 1, which keeps the division away from zero and negative
            // numbers. Such a field ends as 0, since even the smallest floor gives 9 / 1 = 9.
            f32 value = (f32)*field < 1.0f ? 1.0f : (f32)*field;
            *field = (f32)largest[f] / value <= 1.5f ? 10 : 0;
        }
    }
}

// Agent ids of the log, for "is this agent logged" once per event.
struct AgentIdSet {
    u64* slots; // 0 is free: agent ids start far above it
    u32 mask;
    // Id 0 cannot be stored in slots, where 0 means free, so its presence is kept here.
    int holds_zero;
};

// Makes an empty open-addressing set for up to count ids; returns 0 when memory runs out. The
// caller frees slots.
static int id_set_make(AgentIdSet* set, u32 count)
{
    u32 size = 16;
    // A power of two lets the mask replace a modulo, and at least twice the count leaves free
    // slots, without which a search for an absent id would not end. 100 ids give 256 slots and
    // mask 255.
    while (size < count * 2)
        size <<= 1;
    set->mask = size - 1;
    set->holds_zero = 0;
    set->slots = (u64*)heap_alloc((u64)size * sizeof(u64));
    if (!set->slots)
        return 0;
    memset(set->slots, 0, (u64)size * sizeof(u64));
    return 1;
}

// Folds the upper half of the id into the low bits, the ones the mask keeps.
static u32 id_hash(u64 id)
{
    id ^= id >> 33;
    id *= 0xFF51AFD7ED558CCDull;
    id ^= id >> 33;
    return (u32)id;
}

// Probes slot by slot from the hashed position, wrapping at the end, until it meets the id or a
// free slot. Adding an id twice changes nothing.
static void id_set_add(AgentIdSet* set, u64 id)
{
    if (id == 0) {
        set->holds_zero = 1;
        return;
    }
    for (u32 i = id_hash(id) & set->mask;; i = (i + 1) & set->mask) {
        if (set->slots[i] == id)
            return;
        if (set->slots[i] == 0) {
            set->slots[i] = id;
            return;
        }
    }
}

static int id_set_has(const AgentIdSet* set, u64 id)
{
    if (id == 0)
        return set->holds_zero;
    for (u32 i = id_hash(id) & set->mask;; i = (i + 1) & set->mask) {
        if (set->slots[i] == id)
            return 1;
        // A free slot ends the search: ids are never removed, so id_set_add would have used this
        // slot.
        if (set->slots[i] == 0)
            return 0;
    }
}

// An event kept only "if its agent is logged" is logged once one of its two
// agents is in the table; one naming no agent at all, once the table holds
// any agent.
static int release_kept_events(BlockPool* events, BlockPool* agents)
{
    u32 count = block_pool_count(agents);
    // With no agents there is nothing to match, so the kept events stay flagged and write_events
    // skips them.
    if (count == 0)
        return 1;
    AgentIdSet set;
    if (!id_set_make(&set, count))
        return 0;
    BlockPoolWalk walk;
    for (auto* a = (LogAgentEntry*)block_pool_first(agents, &walk); a; a = (LogAgentEntry*)block_pool_next(agents, &walk))
        id_set_add(&set, a->id);
    for (auto* e = (QueuedEvent*)block_pool_first(events, &walk); e; e = (QueuedEvent*)block_pool_next(events, &walk)) {
        if (!e->keep_if_agent_logged)
            continue;
        if ((e->ev.src_agent == 0 && e->ev.dst_agent == 0) || id_set_has(&set, e->ev.src_agent)
            || id_set_has(&set, e->ev.dst_agent)) {
            // Both flags are cleared because write_events skips an event that has either one set.
            e->not_logged = 0;
            e->keep_if_agent_logged = 0;
        }
    }
    heap_free(set.slots);
    return 1;
}

// Writes the agent count and then the first EVTC_AGENT_BYTES of each entry, so the start of
// LogAgentEntry must match the file's record layout. The entries are gathered first because
// normalising needs the whole table before the first one is written.
static int write_agents(EvtcOut* out, BlockPool* agents)
{
    u32 count = block_pool_count(agents);
    if (!out_u32(out, count))
        return 0;
    if (count == 0)
        return 1;
    auto** entries = (LogAgentEntry**)heap_alloc((u64)count * sizeof(LogAgentEntry*));
    if (!entries)
        return 0;
    u32 n = 0;
    BlockPoolWalk walk;
    // The bound on n protects the array should the walk yield more entries than were counted.
    for (auto* a = (LogAgentEntry*)block_pool_first(agents, &walk); a && n < count;
         a = (LogAgentEntry*)block_pool_next(agents, &walk))
        entries[n++] = a;
    evtc_normalise_attributes(entries, n);
    int ok = 1;
    for (u32 i = 0; i < n && ok; i++)
        ok = out_write(out, entries[i], EVTC_AGENT_BYTES);
    heap_free(entries);
    return ok;
}

// --- metadata events ---------------------------------------------------------------------

static QueuedEvent* meta_event(u8 code)
{
    // One event per thread is reused: each call wipes the one returned before, so a caller must
    // push its event before asking for the next. The zeroed flags also let it pass the filter in
    // write_events.
    static thread_local QueuedEvent event;
    memset(&event, 0, sizeof(event));
    event.ev.state_change = code;
    return &event;
}

// Stores a value at a byte offset within the event record, whatever field lies there. T sets the
// width, so callers name it: put_at<u16> at 44 fills bytes 44 and 45. The offset is not checked
// against the record's size.
template <typename T>
static void put_at(QueuedEvent* e, u32 offset, T value)
{
    memcpy((u8*)&e->ev + offset, &value, sizeof(T));
}

// A category constant the game never gave is 0, as is the category of a record
// not yet read: such a pair says nothing about the buff.
static bool category_is(const SkillRecord* s, u32 constant)
{
    return constant != 0 && s->category == constant;
}

// A constant is missing when it was never read (0) or the game had none (0xFFFF).
static bool content_constant_missing(u32 value)
{
    return value == 0 || value == 0xFFFF;
}

// Pushes one SC_META_30 event for the buff, then one SC_META_31 for each modifier that applies on
// the log's map. Offset 36 holds the skill id in both, which ties them together.
static void append_buff_info(CombatState* cs, BlockPool* events, const SkillRecord* s, u32 map_classes)
{
    const void* details = (const void*)game_skilldef_get_details(s->definition);
    const ContentConstants& k = cs->constants;
    QueuedEvent* e = meta_event(SC_META_30);
    put_at<u32>(e, 32, game_skilldetails_get_u32_70(details));
    put_at<u32>(e, 36, s->id);
    put_at<u16>(e, 44, (u16)game_skilldetails_max_stacks(details, 1));
    put_at<u8>(e, 57, category_is(s, k.categories[0]) || category_is(s, k.categories[1]));
    put_at<u8>(e, 58, category_is(s, k.categories[2]));
    put_at<u8>(e, 59, s->type);
    put_at<u8>(e, 60, (u8)s->stacking_type);
    put_at<u8>(e, 61, category_is(s, k.categories[3]));
    block_pool_push(events, e);

    if (!evtc_writer_hooks.modifier_at)
        return;
    EvtcModifierView m;
    // Modifiers are fetched by rising index until the hook returns 0.
    for (u32 i = 0; evtc_writer_hooks.modifier_at(s, i, &m); i++) {
        if (!modifier_applies(cs, m.map_mode, map_classes))
            continue;
        e = meta_event(SC_META_31);
        put_at<f32>(e, 0, (f32)m.formula_kind);
        put_at<f32>(e, 4, (f32)m.attribute_id);
        put_at<f32>(e, 8, (f32)m.third_word);
        put_at<f32>(e, 12, m.coefficients[0]);
        put_at<f32>(e, 16, m.coefficients[1]);
        put_at<f32>(e, 20, m.coefficients[2]);
        put_at<f32>(e, 24, (f32)m.fifth_word);
        put_at<f32>(e, 28, (f32)m.sixth_word);
        put_at<u32>(e, 36, s->id);
        put_at<f32>(e, 40, (f32)m.seventh_word);
        put_at<f32>(e, 44, (f32)m.eighth_word);
        // The value at offset 32 and its kind at offset 60 depend on the modifier's type; when no
        // rule below matches, both stay 0. If base were 60, type 63 would also be base + 3: the
        // value stays the same, but the kind changes from 2 to 1.
        u32 base = k.fact_value_1001, t = m.value_type, w = m.value;
        if (t == 63) {
            put_at<f32>(e, 32, (f32)w);
            put_at<u8>(e, 60, 2);
        }
        // Not an alternative: a type 63 that is also one of the base's
        // offsets takes that rule's value and kind.
        if (t >= base) {
            if (t == base + 6 || t == base + 9) {
                f32 bits;
                // Here the word holds the bits of a float: 0x3F800000 must become 1.0, while a
                // numeric conversion would give 1065353216.
                memcpy(&bits, &w, sizeof(bits));
                put_at<f32>(e, 32, bits);
                put_at<u8>(e, 60, 1);
            } else if (t == base + 3 || t == base + 4) {
                put_at<f32>(e, 32, (f32)w);
                put_at<u8>(e, 60, 1);
            } else if (t == base + 13) {
                // Read as signed first, so 0xFFFFFFFF becomes -1 and not about 4.29 billion.
                put_at<f32>(e, 32, (f32)(i32)w);
                put_at<u8>(e, 60, 1);
            }
        }
        block_pool_push(events, e);
    }
}

// The counterpart of append_buff_info for skills that are not buffs: one SC_META_32 event, then
// one SC_META_33 per timing entry, each with the skill id at offset 36.
static void append_skill_info(BlockPool* events, const SkillRecord* s, u32 map_classes)
{
    const void* details = (const void*)game_skilldef_get_details(s->definition);
    QueuedEvent* e = meta_event(SC_META_32);
    const void* record = (const void*)game_skilldetails_get_record_120(details);
    // The signed word at byte 4 of the record is used only on a WvW map and only if it can be
    // copied; otherwise the value from the details takes its place.
    i32 signed_word = 0;
    if ((map_classes & MAP_CLASS_WVW) && record && guarded_copy((const u8*)record + 4, 4, &signed_word))
        put_at<f32>(e, 0, (f32)signed_word);
    else
        put_at<f32>(e, 0, (f32)game_squad_get_member_count(details));
    put_at<f32>(e, 4, game_skilldetails_get_float_a0(details));
    put_at<f32>(e, 8, game_skilldetails_get_float_a4(details));
    put_at<f32>(e, 12, s->alternative_time);
    put_at<u32>(e, 36, s->id);
    block_pool_push(events, e);

    const u8* timings = (const u8*)game_skill_get_timings(s->timing_holder);
    u32 count = game_skill_get_timing_count(s->timing_holder);
    // Without a table, or with a count above the limit, the skill keeps its SC_META_32 event and
    // gets no timings.
    if (!timings || count > EVTC_MAX_TIMINGS)
        return;
    for (u32 i = 0; i < count; i++) {
        u8 record9[9];
        // Entries are packed 9 bytes apart. A failed copy ends the list, and the timings already
        // pushed stay in the log.
        if (!guarded_copy(timings + 9ull * i, sizeof(record9), record9))
            return;
        e = meta_event(SC_META_33);
        put_at<u64>(e, 8, record9[0]);
        // Bytes 1 and 2 form a little-endian 16-bit number: E8 03 gives 1000.
        put_at<u64>(e, 16, (u64)(u16)(record9[1] | (record9[2] << 8)));
        put_at<u32>(e, 36, s->id);
        block_pool_push(events, e);
    }
}

// Pushes one SC_META_46 event for each marked id that the game can resolve; the others are left
// out. Offset 32 tells the kinds apart, 0 for CONTENT_KIND_180 and 1 for the other.
static void append_content_info(CombatState* cs, BlockPool* events, u32 kind, const u8* marks, u32 size)
{
    for (u32 id = 0; id < size; id++) {
        if (!marks[id])
            continue;
        const void* record = game_content_lookup_b(kind, id);
        if (!record)
            continue;
        QueuedEvent* e = meta_event(SC_META_46);
        u8 head[16] = {};
        // After a failed copy the event is still pushed, with its 16 head bytes zero.
        if (!guarded_copy(record, sizeof(head), head))
            memset(head, 0, sizeof(head));
        memcpy((u8*)&e->ev + 8, head, sizeof(head));
        if (kind == CONTENT_KIND_180) {
            // The value table keeps the f32 as its bits.
            u32 bits = cs->kind180_values && id < cs->size_kind180 ? cs->kind180_values[id] : 0;
            put_at<u32>(e, 28, bits);
            put_at<u32>(e, 32, 0);
            put_at<u16>(e, 40, game_content_get_u16_28(record));
        } else {
            put_at<u32>(e, 32, 1);
            put_at<u16>(e, 40, game_content_get_u16_3e(record));
        }
        put_at<u32>(e, 36, id);
        block_pool_push(events, e);
    }
}

static void append_note(BlockPool* events, const char* text)
{
    QueuedEvent* e = meta_event(SC_META_36);
    // The text overlays the record from its first byte, cut to EVTC_NOTE_CHARS plus a terminator.
    // That limit must end before the state-change code, which meta_event has already set.
    snprintf((char*)&e->ev, EVTC_NOTE_CHARS + 1, "%s", text);
    block_pool_push(events, e);
}

// Pushes a note for each condition that holds, then the SC_LOG_END event with the clocks and a
// tag. It runs after the other append functions so that the end event is pushed last.
static void append_notes_and_end(CombatState* cs, LogSaveJob* job)
{
    MainState* ms = main_state_get();
    if (job->run_on_species_id) {
        char text[EVTC_NOTE_CHARS + 1];
        snprintf(text, sizeof(text), "possible run-on species %u", job->run_on_species_id);
        append_note(job->events, text);
    }
    if (ms->missing_patterns[1])
        append_note(job->events, "missing nonessential patterns");
    if (ms->timer_not_invariant)
        append_note(job->events, "timer not invariant");
    // The category of skill 762 and the modifier words of skills 736 and 19426.
    if (content_constant_missing(cs->constants.categories[0])
        || content_constant_missing(cs->constants.modifier_words_first[7])
        || content_constant_missing(cs->constants.modifier_words_second[5]))
        append_note(job->events, "simulation incomplete");

    QueuedEvent* e = meta_event(SC_LOG_END);
    // Milliseconds from a 32-bit system counter, which wraps after about 49.7 days; widening it to
    // 64 bits does not change that.
    put_at<u64>(e, 0, (u64)timeGetTime());
    const char tag[8] = { 'o', 's', 't', 0, 0, 0, 0, 0 };
    memcpy((u8*)&e->ev + 8, tag, sizeof(tag));
    FightHooks* h = fight_hooks();
    // Without the game's clock the server time is the local one, as in the
    // log's header events.
    put_at<i32>(e, 24, h->server_time ? (i32)h->server_time() : (i32)fight_unix_now());
    put_at<i32>(e, 28, (i32)fight_unix_now());
    block_pool_push(job->events, e);
}

// --- skills ------------------------------------------------------------------------------

struct EvtcMarks {
    // One byte per id, 1 when the log needs that id. The sizes below are read once in marks_fill,
    // so that the arrays and the loops over them agree.
    u8* skills;
    u8* kind180;
    u8* kind289;
    u32 skill_count, size180, size289;
};

static u8* marks_new(u32 size)
{
    // Size 0 still allocates one byte, so a null result means only that memory ran out.
    u8* marks = (u8*)heap_alloc(size ? size : 1);
    if (marks)
        memset(marks, 0, size ? size : 1);
    return marks;
}

// Also used after a partly failed marks_fill or once skills has been freed early, so heap_free
// must accept null here.
static void marks_free(EvtcMarks* m)
{
    heap_free(m->skills);
    heap_free(m->kind180);
    heap_free(m->kind289);
    m->skills = m->kind180 = m->kind289 = nullptr;
}

// The signed 64-bit id takes both u32 ids and signed event values without wrapping; -1 or an id
// equal to size is ignored.
static void mark(u8* marks, u32 size, i64 id)
{
    if (id >= 0 && id < (i64)size)
        marks[id] = 1;
}

// Collects the ids the log refers to: the fixed skills plus those named by events. It does not
// look at the logging flags, so an event that is not written still brings in its skill. On failure
// it returns 0 and leaves the arrays to marks_free.
static int marks_fill(CombatState* cs, BlockPool* events, EvtcMarks* m)
{
    m->skill_count = cs->skill_count;
    m->size180 = cs->size_kind180;
    m->size289 = cs->size_kind289;
    m->skills = marks_new(m->skill_count);
    m->kind180 = marks_new(m->size180);
    m->kind289 = marks_new(m->size289);
    if (!m->skills || !m->kind180 || !m->kind289)
        return 0;
    for (u32 id : evtc_fixed_skills)
        mark(m->skills, m->skill_count, id);
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(events, &walk); e; e = (QueuedEvent*)block_pool_next(events, &walk)) {
        // Most state changes do not count as naming a skill, hence the two exceptions. In
        // SC_LOCATED_EVENT the skill_id field is a CONTENT_KIND_180 id, and in SC_FRAME_SAMPLE the
        // value field is a CONTENT_KIND_289 id.
        u8 code = e->ev.state_change;
        if (e->category != CAT_STATECHANGE || code == SC_BUFF_STACK_REPORT || code == SC_EXTENSION_SKILL_EVENT)
            mark(m->skills, m->skill_count, e->ev.skill_id);
        if (code == SC_LOCATED_EVENT)
            mark(m->kind180, m->size180, e->ev.skill_id);
        else if (code == SC_FRAME_SAMPLE)
            mark(m->kind289, m->size289, e->ev.value);
    }
    return 1;
}

static u32 marked_count(const u8* marks, u32 size)
{
    u32 n = 0;
    // Works as a count because a mark is either 0 or 1.
    for (u32 i = 0; i < size; i++)
        n += marks[i];
    return n;
}

// Writes the number of marked skills and a record for each in rising id order, and pushes each
// skill's metadata events in the same pass. The marks must not change between count and loop, or
// the count would no longer match the records.
static int write_skills(EvtcOut* out, CombatState* cs, LogSaveJob* job, const EvtcMarks* m, u32 map_classes)
{
    if (!out_u32(out, marked_count(m->skills, m->skill_count)))
        return 0;
    for (u32 id = 0; id < m->skill_count; id++) {
        if (!m->skills[id])
            continue;
        SkillRecord* s = skill_record_ensure(cs, id, nullptr);
        if (game_skilldef_is_buff(s->definition))
            append_buff_info(cs, job->events, s, map_classes);
        else
            append_skill_info(job->events, s, map_classes);
        // Zeroed so that the bytes after the name's terminator are defined in the file. A skill
        // without a name gets its id in decimal.
        EvtcSkill record = {};
        record.id = id;
        // The name may be rewritten by the worker as it arrives: copy at most
        // the room, stopping at its terminator.
        if (s->name && s->name[0])
            snprintf(record.name, sizeof(record.name), "%.*s", (int)(sizeof(record.name) - 1), s->name);
        else
            snprintf(record.name, sizeof(record.name), "%u", id);
        if (!out_write(out, &record, sizeof(record)))
            return 0;
    }
    return 1;
}

// Writes the first EVTC_EVENT_BYTES of every event that neither flag holds back. No count precedes
// them, unlike the agents and skills.
static int write_events(EvtcOut* out, BlockPool* events)
{
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(events, &walk); e; e = (QueuedEvent*)block_pool_next(events, &walk)) {
        if (e->not_logged || e->keep_if_agent_logged)
            continue;
        if (!out_write(out, &e->ev, EVTC_EVENT_BYTES))
            return 0;
    }
    return 1;
}

static void header_fill(EvtcHeader* h, u32 species_id)
{
    memset(h, 0, sizeof(*h));
    memcpy(h->magic, "EVTC", 4);
    const char* build = main_state_get()->build_text;
    // Fills the whole field without a terminator, padding with the digit 0: a build text of "12"
    // gives 12 followed by zeros, and a null one gives only zeros.
    for (u32 i = 0; i < sizeof(h->build_date); i++)
        h->build_date[i] = build && i < strnlen(build, sizeof(h->build_date)) ? build[i] : '0';
    h->revision = EVTC_REVISION;
    // The header has room for the low 16 bits only.
    h->species_id = (u16)species_id;
}

// Returns the bytes written, or 0 on any failure. The file stays open for the caller to close, and
// the job remains the caller's to free.
u64 evtc_write_file(FILE* file, LogSaveJob* job, u32 map_classes)
{
    CombatState* cs = combat_state_get();
    EvtcOut out = {};
    out.file = file;
    out.buffer = (u8*)heap_alloc(EVTC_OUT_BUFFER_BYTES);
    EvtcMarks marks = {};
    int ok = out.buffer && fseek(file, 0, SEEK_SET) == 0;

    EvtcHeader header;
    header_fill(&header, job->species_id);
    ok = ok && out_write(&out, &header, sizeof(header));
    ok = ok && release_kept_events(job->events, job->agents);
    ok = ok && write_agents(&out, job->agents);
    ok = ok && marks_fill(cs, job->events, &marks);
    ok = ok && write_skills(&out, cs, job, &marks, map_classes);
    // The skill marks are no longer needed and go before more events are added; the null keeps
    // marks_free from freeing them twice.
    if (ok) {
        heap_free(marks.skills);
        marks.skills = nullptr;
        append_content_info(cs, job->events, CONTENT_KIND_180, marks.kind180, marks.size180);
        append_content_info(cs, job->events, CONTENT_KIND_289, marks.kind289, marks.size289);
        append_notes_and_end(cs, job);
    }
    marks_free(&marks);
    ok = ok && write_events(&out, job->events);
    ok = ok && out_flush(&out);
    if (!ok && !out.failed)
        logfile_printf("error: combat log not written: out of memory");
    heap_free(out.buffer);
    // The final flush has moved everything into offset, so this is the full length. It cannot be 0
    // on success, because the header is always written.
    return ok ? out.offset : 0;
}
