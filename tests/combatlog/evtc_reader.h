/*
 * Turns the bytes of an EVTC file into vectors of agents, skills and events. One offset moves from
 * front to back, and each table's size is checked against the file before its records are read.
 * The first broken rule ends the parse with a problem text, and what was read before it stays in
 * the result. Events are kept as raw bytes and decoded by their accessors on request.
 */
#pragma once
// An independent reader of EVTC files for the tests: it follows the file
// layout itself (header, agent table, skill table, 64-byte events) and shares
// no code or record type with the writer.
#include <cstring>
#include <string>
#include <vector>
#include "foundation/types.h"

struct EvtcReadAgent {
    u64 id;
    u32 kind_id, elite;
    i16 attributes[4]; // at 16, 18, 20, 24
    // Stored apart from each other, at 26 and 22, with the last attribute between them.
    i16 size_first, size_second;
    std::string name;  // up to the first terminator
    std::string raw_name; // all 64 bytes
    u8 squad, engaged;
};

struct EvtcReadSkill {
    u32 id;
    std::string name;
};

struct EvtcReadEvent {
    u8 bytes[64];
    u64 time() const { return get<u64>(0); }
    u64 src() const { return get<u64>(8); }
    u64 dst() const { return get<u64>(16); }
    i32 value() const { return get<i32>(24); }
    u32 skill() const { return get<u32>(36); }
    u8 state_change() const { return bytes[56]; }
    // Copying with memcpy avoids misaligned access. The offset isn't checked, so offset plus
    // sizeof(T) must stay within 64.
    template <typename T>
    T get(u32 offset) const
    {
        T v;
        memcpy(&v, bytes + offset, sizeof(T));
        return v;
    }
};

struct EvtcReadResult {
    std::string problem; // empty when the file is well-formed
    std::string magic, build_date;
    u8 revision = 0;
    u16 species = 0;
    std::vector<EvtcReadAgent> agents;
    std::vector<EvtcReadSkill> skills;
    std::vector<EvtcReadEvent> events;
    // Positions of the first skill record, just after the skill count, and of the first event.
    u64 skills_offset = 0, events_offset = 0;
};

inline EvtcReadResult evtc_read(const std::vector<u8>& file)
{
    EvtcReadResult r;
    // These little-endian readers don't check bounds; the size tests below have to come before
    // their use.
    auto u16_at = [&](u64 at) { return (u16)(file[at] | file[at + 1] << 8); };
    auto u32_at = [&](u64 at) { return (u32)u16_at(at) | (u32)u16_at(at + 2) << 16; };
    auto u64_at = [&](u64 at) { return (u64)u32_at(at) | (u64)u32_at(at + 4) << 32; };
    // 16 header bytes plus two 4-byte counts, the size with both tables empty.
    if (file.size() < 24)
        return r.problem = "shorter than header and counts", r;
    r.magic.assign((const char*)&file[0], 4);
    r.build_date.assign((const char*)&file[4], 8);
    r.revision = file[12];
    r.species = u16_at(13);
    if (r.magic != "EVTC")
        return r.problem = "magic", r;
    if (file[15] != 0)
        return r.problem = "header byte 15", r;
    for (char c : r.build_date)
        if (c < '0' || c > '9')
            return r.problem = "build date", r;
    u64 at = 16;
    u32 agent_count = u32_at(at);
    at += 4;
    // The 64-bit product can't wrap, and the extra 4 reserves room for the skill count: two agents
    // need 20 + 192 + 4 = 216 bytes.
    if (at + 96ull * agent_count + 4 > file.size())
        return r.problem = "agent table beyond the end", r;
    for (u32 i = 0; i < agent_count; i++, at += 96) {
        EvtcReadAgent a;
        a.id = u64_at(at);
        a.kind_id = u32_at(at + 8);
        a.elite = u32_at(at + 12);
        a.attributes[0] = (i16)u16_at(at + 16);
        a.attributes[1] = (i16)u16_at(at + 18);
        a.attributes[2] = (i16)u16_at(at + 20);
        a.size_second = (i16)u16_at(at + 22);
        a.attributes[3] = (i16)u16_at(at + 24);
        a.size_first = (i16)u16_at(at + 26);
        a.raw_name.assign((const char*)&file[at + 28], 64);
        a.name = std::string(a.raw_name.c_str());
        a.squad = file[at + 92];
        a.engaged = file[at + 93];
        if (u16_at(at + 94) != 0)
            return r.problem = "agent padding", r;
        // The name must end within its 64 bytes.
        if (a.raw_name.find('\0') == std::string::npos)
            return r.problem = "agent name without terminator", r;
        r.agents.push_back(a);
    }
    u32 skill_count = u32_at(at);
    at += 4;
    r.skills_offset = at;
    if (at + 68ull * skill_count > file.size())
        return r.problem = "skill table beyond the end", r;
    for (u32 i = 0; i < skill_count; i++, at += 68) {
        EvtcReadSkill s;
        s.id = u32_at(at);
        std::string raw((const char*)&file[at + 4], 64);
        if (raw.find('\0') == std::string::npos)
            return r.problem = "skill name without terminator", r;
        s.name = std::string(raw.c_str());
        // Equal ids fail as well, so duplicates are rejected.
        if (!r.skills.empty() && r.skills.back().id >= s.id)
            return r.problem = "skills not in ascending id order", r;
        r.skills.push_back(s);
    }
    r.events_offset = at;
    // The skill table check guarantees that at is not past the end, so this unsigned subtraction
    // can't wrap.
    if ((file.size() - at) % 64 != 0)
        return r.problem = "event area not whole records", r;
    for (; at < file.size(); at += 64) {
        EvtcReadEvent e;
        memcpy(e.bytes, &file[at], 64);
        r.events.push_back(e);
    }
    // A file without events fails here too; testing for empty first keeps back() valid.
    if (r.events.empty() || r.events.back().state_change() != 10)
        return r.problem = "last event is not the log end", r;
    // All eight bytes count: "ost" in the lowest three, which is 0x74736f, and zeros in the other
    // five.
    if (r.events.back().get<u64>(8) != ((u64)'o' | (u64)'s' << 8 | (u64)'t' << 16))
        return r.problem = "log end tag", r;
    return r;
}
