// The colour-tagged lines of processed events.
//   writer        bounded appends into the caller's buffer
//   names         live names, detail names, the skill name
//   sides         names and colours of both sides and the prefix, by mode
//   lines         one writer per category
//   entry points  event_format_line, event_format_local_line
#include "overlay/event_lines.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/text_format.h"
#include "overlay/profession_display.h"

// --- writer ------------------------------------------------------------------------

struct LineOut {
    // The caller owns this memory; the writer appends to it and never frees or moves it.
    char* buffer;
    // Whole size of the buffer in bytes, with the terminating zero counted in.
    u32 size;
    // Bytes written so far without the terminating zero. It stays below size whenever size is not
    // 0, which the subtraction in line_printf relies on.
    u32 length;
    u32 cut; // something did not fit
};

enum { LINE_PIECE_BYTES = 1024 }; // above any piece: three names, a prefix and a form

// Formats into a local piece first, then copies as much of it as fits on whole characters. Once a
// piece has been cut, later calls add nothing, so a line can lose its end but never has a gap in
// the middle. The attribute lets the compiler check the arguments against the format.
__attribute__((format(gnu_printf, 2, 3))) static void line_printf(LineOut* out, const char* format, ...)
{
    // Also keeps the room computed below from wrapping around: a size of 0 or 1 stops here, and
    // past this point at least one byte is free besides the terminator.
    if (out->cut || out->length + 1 >= out->size) {
        out->cut = 1;
        return;
    }
    char piece[LINE_PIECE_BYTES];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    // A negative count means the formatting itself failed. The pieces already in the buffer stay
    // and the line ends there.
    if (n < 0) {
        out->cut = 1;
        return;
    }
    // One byte is held back for the terminator: with size 256 and length 250 the room is 5, so a
    // piece of 8 bytes is shortened to at most 5.
    u32 room = out->size - out->length - 1;
    // A cut never leaves half a character behind.
    u32 taken = (u32)n <= room && (u32)n < sizeof(piece) ? (u32)n : text_utf8_bytes_within(piece, room);
    memcpy(out->buffer + out->length, piece, taken);
    out->length += taken;
    // Terminated after each piece, so the buffer is a valid string between calls and whichever
    // piece turns out to be the last.
    out->buffer[out->length] = 0;
    if (taken < (u32)n)
        out->cut = 1;
}

// Empties the buffer at once, so an entry point that gives up early leaves an empty string behind,
// not the caller's old text.
static LineOut line_out(char* buffer, u32 size)
{
    LineOut out = {buffer, size, 0, 0};
    // With size 0 there is no byte to write and the buffer is not touched.
    if (size)
        buffer[0] = 0;
    return out;
}

// A line that was started and then turned out to have no form: nothing.
static u32 no_line(LineOut* out)
{
    if (out->size)
        out->buffer[0] = 0;
    return 0;
}

// --- names -------------------------------------------------------------------------

static const char* text_or_empty(const char* text)
{
    return text ? text : "";
}

// Copies text into out (size bytes) on whole characters, leaving `keep` bytes
// free behind it.
static u32 copy_cut(char* out, u32 size, const char* text, u32 keep)
{
    // The test avoids an unsigned wrap when the tail takes all the space. With size 64 and keep 10
    // the text gets 53 bytes; with keep 63 it gets none and out becomes an empty string.
    u32 limit = size > keep + 1 ? size - keep - 1 : 0;
    u32 n = text_utf8_bytes_within(text, limit);
    memcpy(out, text, n);
    out[n] = 0;
    return n;
}

// A master counts when it is set, is not the none_agent placeholder and is not the agent itself.
// Just this one step up is taken; a master's own master is not looked at.
static int has_master(CombatState* cs, const AgentRecord* a)
{
    return a->master && a->master != cs->none_agent && a->master != a;
}

// "name:instance", or for a minion its master's, followed by the minion mark
// with its own instance: the name is what gets cut, never the tail.
static void live_name(CombatState* cs, const AgentRecord* a, char out[EVENT_LINE_NAME_BYTES])
{
    char tail[EVENT_LINE_NAME_BYTES];
    const AgentRecord* named = a;
    if (has_master(cs, a)) {
        // From here the name and first instance number are the master's while the minion keeps its
        // own number in the mark: master 12 with minion 340 gives the tail ":12
        // <c=#808080>(minion:340)</c>".
        named = a->master;
        snprintf(tail, sizeof(tail), ":%u <c=#%s>(minion:%u)</c>", (u32)named->instance, "808080", (u32)a->instance);
    } else {
        snprintf(tail, sizeof(tail), ":%u", (u32)a->instance);
    }
    // The tail is built before the name is copied because its length decides how much of the name
    // may stay.
    u32 tail_bytes = (u32)strlen(tail);
    u32 n = copy_cut(out, EVENT_LINE_NAME_BYTES, text_or_empty(named->name), tail_bytes);
    // Overwrites the terminator copy_cut placed and brings the tail's own, hence the extra byte.
    // The name left exactly tail_bytes + 1 bytes free, so this ends within the buffer.
    memcpy(out + n, tail, tail_bytes + 1);
}

// A side of an event as the details lists show it: what its species or
// profession is called, cut to a few characters.
static void detail_name(CombatState* cs, u16 kind, u16 species, char out[EVENT_LINE_NAME_BYTES])
{
    const char* text;
    if (kind == AGENT_KIND_CHARACTER)
        text = combat_find_name_record(cs, species, cs->name_pools[NAME_POOL_SPECIES])->text;
    else if (kind == AGENT_KIND_GADGET)
        text = combat_find_name_record(cs, species, cs->name_pools[NAME_POOL_GADGETS])->text;
    else if (species > 9)
        text = "???";
    else
        text = text_or_empty(cs->fixed_texts[species]);
    u32 n = text_utf8_prefix_bytes(text, EVENT_LINE_DETAIL_NAME_CHARS); // at most 32 bytes
    memcpy(out, text, n);
    out[n] = 0;
}

static void skill_name(CombatState* cs, u32 skill_id, char out[EVENT_LINE_NAME_BYTES])
{
    // Nothing is appended to a skill name, so no bytes are kept free. A record without a name
    // gives empty text, and the lines that print a skill still show its id after the colon.
    copy_cut(out, EVENT_LINE_NAME_BYTES, text_or_empty(skill_record_get(cs, skill_id)->name), 0);
}

// --- sides -------------------------------------------------------------------------

struct LineSides {
    // Empty for live lines; otherwise a minus sign and the time between the event and end_tick.
    char prefix[32];
    // Both colours are borrowed pointers to the overlay helpers' strings and are not released
    // here.
    const char* actor_colour;
    const char* other_colour;
    char actor[EVENT_LINE_NAME_BYTES];
    char other[EVENT_LINE_NAME_BYTES];
    char skill[EVENT_LINE_NAME_BYTES];
};

// Colours come from each agent's current attitude, not from the iff value stored in the event,
// which detail_sides has to use because it is given no agents.
static void live_sides(CombatState* cs, AgentRecord* actor, AgentRecord* other, LineSides* s)
{
    // The compact forms put a space after the prefix, so a compact live line begins with that
    // space.
    s->prefix[0] = 0;
    live_name(cs, actor, s->actor);
    live_name(cs, other, s->other);
    s->actor_colour = overlay_colour_by_attitude(agent_attitude(actor));
    s->other_colour = overlay_colour_by_attitude(agent_attitude(other));
}

// Works from the event alone, with kinds and species in place of agent records. It fills one name
// and leaves the other empty.
static void detail_sides(CombatState* cs, const QueuedEvent* e, u32 mode, u64 end_tick, LineSides* s)
{
    // The ticks are unsigned, so an event later than end_tick must be caught before subtracting;
    // it shows as 0. An event at 7500 with end_tick 10000 gives 2.5 seconds.
    f32 seconds = e->ev.time > end_tick ? 0.0f : (f32)(end_tick - e->ev.time) / 1000.0f;
    s->prefix[0] = '-';
    text_format_duration(seconds, s->prefix + 1, sizeof(s->prefix) - 1, 0, 0, 0);
    // Both are emptied first because each branch below writes just one, and the line writers print
    // both without checking.
    s->actor[0] = s->other[0] = 0;
    const char* side_colour = overlay_colour_by_attitude(e->ev.iff);
    const char* own_colour = overlay_colour_by_attitude(0);
    // State changes take the destination's name in either mode. The buff forms of
    // state_change_line print `other` first, so that name leads their line.
    if (mode == EVENT_LINE_OUTGOING || e->category == CAT_STATECHANGE) {
        detail_name(cs, e->dst_kind, e->dst_species, s->other);
        s->actor_colour = own_colour;
        s->other_colour = side_colour;
    } else {
        detail_name(cs, e->src_kind, e->src_species, s->actor);
        s->actor_colour = side_colour;
        s->other_colour = own_colour;
    }
}

// --- lines -------------------------------------------------------------------------

static void hit_line(LineOut* out, const QueuedEvent* e, const LineSides* s, u32 verbose)
{
    // Covers four categories with one argument list. They differ in where the amount comes from,
    // the skill colour and, in the verbose form, the wording.
    const CombatEvent& ev = e->ev;
    i32 amount = ev.value;
    const char* amount_colour = overlay_colour_by_result(ev.result, ev.shield_active);
    const char* skill_colour = "60FFFF";
    // Buff damage carries its amount in buff_dmg: with value 0 and buff_dmg 150 the line shows
    // 150. Its colour is chosen as for result 0, though the event's real result is still printed.
    if (e->category == CAT_BUFFDAMAGE) {
        amount = ev.buff_dmg;
        amount_colour = overlay_colour_by_result(0, ev.shield_active);
        skill_colour = "FF60FF";
    } else if (e->category == CAT_DEFIANCE || e->category == CAT_CROWD_CONTROL) {
        skill_colour = "6060FF";
    }
    u8 c = e->category;
    if (verbose) {
        // The three formats must keep the same placeholders in the same order, since they share
        // the arguments below. A change to one has to be made in all three.
        line_printf(out,
                    c == CAT_DEFIANCE ? "%s<c=#%s>%s</c> hit <c=#%s>%s</c> defiance <c=#%s>%d</c> with <c=#%s>%s:%u</c> "
                                        "result <c=#%s>%u</c>"
                    : c == CAT_CROWD_CONTROL ? "%s<c=#%s>%s</c> hit <c=#%s>%s</c> crowdcontrol <c=#%s>%d</c> with "
                                               "<c=#%s>%s:%u</c> result <c=#%s>%u</c>"
                                             : "%s<c=#%s>%s</c> hit <c=#%s>%s</c> for <c=#%s>%d</c> with "
                                               "<c=#%s>%s:%u</c> result <c=#%s>%u</c>",
                    s->prefix, s->actor_colour, s->actor, s->other_colour, s->other, amount_colour, amount,
                    skill_colour, s->skill, ev.skill_id, "A08080", (u32)ev.result);
        // A separate append: if the first part was already cut, this one is dropped as a whole.
        line_printf(out, " iff <c=#%s>%u</c>", "A0A0A0", (u32)ev.iff);
    } else {
        // The compact wording is the same for all four categories, so the skill colour is what
        // tells them apart; defiance and crowd control share theirs.
        line_printf(out, "%s <c=#%s>%s></c> <c=#%s>%s</c>: <c=#%s>%d</c> <c=#%s>%s:%u</c> <c=#%s>(%u)</c>", s->prefix,
                    s->actor_colour, s->actor, s->other_colour, s->other, amount_colour, amount, skill_colour,
                    s->skill, ev.skill_id, "A08080", (u32)ev.result);
    }
}

static void buff_apply_line(LineOut* out, const QueuedEvent* e, const LineSides* s, u32 verbose)
{
    const CombatEvent& ev = e->ev;
    const char* plain = overlay_colour_by_result(0, 0);
    // A nonzero extra changes how two fields are read. With value 2000 and overstack 7000, a
    // change reads "added 2000" and "duration 7000", while a plain application reads "duration
    // 2000" and "overstack 7000".
    int change = ev.extra != 0;
    if (verbose) {
        line_printf(out,
                    change ? "%s<c=#%s>%s</c> changed buff <c=#%s>%s:%u</c> on <c=#%s>%s</c> added <c=#%s>%d</c>"
                           : "%s<c=#%s>%s</c> applied buff <c=#%s>%s:%u</c> on <c=#%s>%s</c> duration <c=#%s>%d</c>",
                    s->prefix, s->actor_colour, s->actor, "60FFFF", s->skill, ev.skill_id, s->other_colour, s->other,
                    plain, ev.value);
        line_printf(out,
                    change ? " duration <c=#%s>%u</c> result <c=#%s>%u</c> iff <c=#%s>%u</c> active <c=#%s>%u</c>"
                           : " overstack <c=#%s>%u</c> result <c=#%s>%u</c> iff <c=#%s>%u</c> active <c=#%s>%u</c>",
                    plain, ev.overstack, "A08080", (u32)ev.buff, "A0A0A0", (u32)ev.iff, "A0A0A0",
                    (u32)ev.shield_active);
    } else {
        // Here "*" marks a change and "+" an application. The number in brackets is value in both
        // cases, so for a change it is the added time, not the new duration.
        line_printf(out,
                    change ? "%s <c=#%s>%s*</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>(%d)</c>"
                           : "%s <c=#%s>%s+</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>(%d)</c>",
                    s->prefix, s->actor_colour, s->actor, "60FFFF", s->skill, ev.skill_id, s->other_colour, s->other,
                    plain, ev.value);
    }
}

// The form does not depend on the kind of removal; verbose lines give it as the type number.
// Removals with buff_remove 3 are filtered out by category_has_line before they get here.
static void buff_remove_line(LineOut* out, const QueuedEvent* e, const LineSides* s, u32 verbose)
{
    const CombatEvent& ev = e->ev;
    const char* plain = overlay_colour_by_result(0, 0);
    if (verbose) {
        line_printf(out,
                    "%s<c=#%s>%s</c> removed buff <c=#%s>%s:%u</c> from <c=#%s>%s</c> duration remaining <c=#%s>%d</c>",
                    s->prefix, s->actor_colour, s->actor, "60FFFF", s->skill, ev.skill_id, s->other_colour, s->other,
                    plain, ev.value);
        line_printf(out, " type <c=#%s>%u</c> iff <c=#%s>%u</c> active <c=#%s>%u</c>", "A08080", (u32)ev.buff_remove,
                    "A0A0A0", (u32)ev.iff, "A0A0A0", (u32)ev.shield_active);
    } else {
        line_printf(out, "%s <c=#%s>%s-</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>(%d)</c>", s->prefix,
                    s->actor_colour, s->actor, "60FFFF", s->skill, ev.skill_id, s->other_colour, s->other, plain,
                    ev.value);
    }
}

// Activation times are non-negative milliseconds and show unsigned.
static int activation_line(LineOut* out, const QueuedEvent* e, const LineSides* s, u32 verbose)
{
    const CombatEvent& ev = e->ev;
    // A start carries the expected time in value and the return time in buff_dmg. The endings
    // further down use the same two fields the other way round.
    if (ev.activation == 1) {
        if (verbose)
            line_printf(out,
                        "%s<c=#%s>%s</c> started activating <c=#%s>%s:%u</c> expected <c=#%s>%u</c> return "
                        "<c=#%s>%u</c> result <c=#%s>%u</c>",
                        s->prefix, s->actor_colour, s->actor, "60FFFF", s->skill, ev.skill_id, "F38400",
                        (u32)ev.value, "A0A0A0", (u32)ev.buff_dmg, "A08080", (u32)ev.result);
        else
            line_printf(out, "%s <c=#%s>%s+ </c><c=#%s>%s:%u</c> <c=#%s>(%u)</c>", s->prefix, s->actor_colour,
                        s->actor, "60FFFF", s->skill, ev.skill_id, "F38400", (u32)ev.value);
        return 1;
    }
    // Other activation values have no form. Returning 0 before anything is written makes the
    // caller report no line.
    u8 a = ev.activation;
    if (a != 3 && a != 4 && a != 5)
        return 0;
    // For endings buff_dmg is the scaled time and value the elapsed one: 750 and 500 read "scaled
    // 750 elapsed 500", or "(750)" in compact form. Compact lines show a finish and an
    // interruption alike, and a sequence reset without a time.
    if (verbose)
        line_printf(out,
                    a == 3   ? "%s<c=#%s>%s</c> finished activating <c=#%s>%s:%u</c> scaled <c=#%s>%u</c> elapsed "
                               "<c=#%s>%u</c> result <c=#%s>%u</c>"
                    : a == 4 ? "%s<c=#%s>%s</c> interrupted activating <c=#%s>%s:%u</c> scaled <c=#%s>%u</c> elapsed "
                               "<c=#%s>%u</c> result <c=#%s>%u</c>"
                             : "%s<c=#%s>%s</c> sequence reset after <c=#%s>%s:%u</c> scaled <c=#%s>%u</c> elapsed "
                               "<c=#%s>%u</c> result <c=#%s>%u</c>",
                    s->prefix, s->actor_colour, s->actor, "60FFFF", s->skill, ev.skill_id, "F38400",
                    (u32)ev.buff_dmg, "A0A0A0", (u32)ev.value, "A08080", (u32)ev.result);
    else if (ev.activation == 5)
        line_printf(out, "%s <c=#%s>%s- </c><c=#%s>%s:%u</c>", s->prefix, s->actor_colour, s->actor, "60FFFF",
                    s->skill, ev.skill_id);
    else
        line_printf(out, "%s <c=#%s>%s- </c><c=#%s>%s:%u</c> <c=#%s>(%u)</c>", s->prefix, s->actor_colour, s->actor,
                    "60FFFF", s->skill, ev.skill_id, "F38400", (u32)ev.buff_dmg);
    return 1;
}

static int state_change_line(LineOut* out, const QueuedEvent* e, const LineSides* s, u32 verbose)
{
    const CombatEvent& ev = e->ev;
    const char* word;
    // The first four states pick a word and share the forms at the end. The two buff states write
    // their own line and return from inside the switch, since they never set the word.
    switch (ev.state_change) {
    case SC_CHANGE_UP: word = "up"; break;
    case SC_CHANGE_DEAD: word = "dead"; break;
    case SC_CHANGE_DOWN: word = "down"; break;
    case SC_STUNBREAK: word = "stunbreak"; break;
    case SC_BUFF_ACTIVATED:
    case SC_BUFF_RESET: {
        // Compact lines mark a reset with "?" and an activation with "!". With actor A and other
        // B, a verbose reset reads "B reset buff ... on A".
        int reset = ev.state_change == SC_BUFF_RESET;
        // The agent whose buff it is stands on the other side of "on".
        if (verbose)
            line_printf(out,
                        reset ? "%s<c=#%s>%s</c> reset buff <c=#%s>%s:%u</c> on <c=#%s>%s</c> duration <c=#%s>%d</c>"
                              : "%s<c=#%s>%s</c> activated buff <c=#%s>%s:%u</c> on <c=#%s>%s</c> duration "
                                "<c=#%s>%d</c>",
                        s->prefix, s->other_colour, s->other, "60FFFF", s->skill, ev.skill_id, s->actor_colour,
                        s->actor, "C0C0C0", ev.value);
        else
            line_printf(out,
                        reset ? "%s <c=#%s>%s?</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>%d</c>"
                              : "%s <c=#%s>%s!</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>%d</c>",
                        s->prefix, s->other_colour, s->other, "60FFFF", s->skill, ev.skill_id, s->actor_colour,
                        s->actor, "C0C0C0", ev.value);
        return 1;
    }
    default: return 0;
    }
    if (verbose) {
        // A stunbreak does not fit the "is" wording, so it has its own text; the compact form
        // below uses the word for all four states.
        if (ev.state_change == SC_STUNBREAK)
            line_printf(out, "%s<c=#%s>%s</c> stunbreak", s->prefix, s->actor_colour, s->actor);
        else
            line_printf(out, "%s<c=#%s>%s</c> is %s", s->prefix, s->actor_colour, s->actor, word);
    } else {
        line_printf(out, "%s <c=#%s>%s=</c> %s", s->prefix, s->actor_colour, s->actor, word);
    }
    return 1;
}

// --- entry points ------------------------------------------------------------------

static int category_has_line(const QueuedEvent* e)
{
    // Runs before any name is looked up, so skipped events cost little. Passing here does not
    // promise a line: activations and state changes can still be refused by their writers. A
    // category added here also needs a case in event_format_line, or its line stays empty.
    switch (e->category) {
    case CAT_STRIKEDAMAGE:
    case CAT_BUFFDAMAGE:
    case CAT_DEFIANCE:
    case CAT_CROWD_CONTROL:
    case CAT_BUFFAPPLY:
    case CAT_ACTIVATION:
    case CAT_STATECHANGE: return 1;
    // A removal a buff visitor found is already told by the removal of all.
    case CAT_BUFFREMOVE: return e->ev.buff_remove != 3;
    default: return 0; // heals and pseudo hits
    }
}

// Returns the bytes written without the terminator, or 0 for no line. A line that was cut returns
// its shortened length, with no other sign of the cut.
u32 event_format_line(const QueuedEvent* e, AgentRecord* actor, AgentRecord* other, char* buffer, u32 size, u32 mode,
                      u64 end_tick, u32 verbose)
{
    LineOut out = line_out(buffer, size);
    // The null test must come first because category_has_line reads the event.
    if (!e || !size || !category_has_line(e))
        return 0;
    CombatState* cs = combat_state_get();
    LineSides s;
    // Live lines need both agents and ignore end_tick. The other modes never read the two agents,
    // so these may be null there.
    if (mode == EVENT_LINE_LIVE) {
        if (!actor || !other)
            return 0;
        live_sides(cs, actor, other, &s);
    } else {
        detail_sides(cs, e, mode, end_tick, &s);
    }
    // Neither of the side functions fills s.skill, so this has to run before any writer prints it.
    skill_name(cs, e->ev.skill_id, s.skill);
    switch (e->category) {
    case CAT_STRIKEDAMAGE:
    case CAT_BUFFDAMAGE:
    case CAT_DEFIANCE:
    case CAT_CROWD_CONTROL: hit_line(&out, e, &s, verbose); break;
    case CAT_BUFFAPPLY: buff_apply_line(&out, e, &s, verbose); break;
    case CAT_BUFFREMOVE: buff_remove_line(&out, e, &s, verbose); break;
    case CAT_ACTIVATION:
        if (!activation_line(&out, e, &s, verbose))
            return no_line(&out);
        break;
    case CAT_STATECHANGE:
        if (!state_change_line(&out, e, &s, verbose))
            return no_line(&out);
        break;
    }
    return out.length;
}

// One fixed form with no prefix and no check of the category, so the caller decides which events
// are worth a line. Both agents are required, as their live names and attitudes are used.
u32 event_format_local_line(const QueuedEvent* e, AgentRecord* source, AgentRecord* destination, char* buffer,
                            u32 size)
{
    LineOut out = line_out(buffer, size);
    if (!e || !size || !source || !destination)
        return 0;
    CombatState* cs = combat_state_get();
    const CombatEvent& ev = e->ev;
    char src[EVENT_LINE_NAME_BYTES], dst[EVENT_LINE_NAME_BYTES], skill[EVENT_LINE_NAME_BYTES];
    live_name(cs, source, src);
    live_name(cs, destination, dst);
    skill_name(cs, ev.skill_id, skill);
    // Zero fields fall back to others: value 0 with buff_dmg 320 shows 320, and skill id 0 shows
    // the activation number after the colon instead. The result is printed in hexadecimal here, so
    // 10 appears as "a", unlike the decimal used by event_format_line.
    line_printf(&out,
                "<c=#%s>%s</c> hit <c=#%s>%s</c> for <c=#%s>%d</c> with <c=#%s>%s:%u</c> result <c=#%s>%lx</c> "
                "<c=#%s>iff %u</c>",
                overlay_colour_by_attitude(agent_attitude(source)), src,
                overlay_colour_by_attitude(agent_attitude(destination)), dst,
                overlay_colour_by_result(ev.result, ev.shield_active), ev.value ? ev.value : ev.buff_dmg,
                overlay_colour_by_buff(ev.buff), skill, ev.skill_id ? ev.skill_id : (u32)ev.activation, "A08080",
                (unsigned long)ev.result, "C0C0C0", (u32)ev.iff);
    return out.length;
}
