// The event lines: one sentence per kind of event in live mode, verbose and
// compact, the detail modes' names and time prefix, the local line, bounded
// writes, and the lines processing writes into the MessageLog through the
// connection points.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "overlay/event_lines.h"
#include "addon/composition_root.h"
#include "tests/combat/polling_fixture.h"

namespace {

using namespace pollfx;
using fake::put;

// These ids return in the expected text as the number after the agent's name, as in "Hero:11".
enum : u16 { HERO = 11, BOSS = 12, PET = 13 };
// Indexes into the skill table of the combat state, and also the numbers printed after the skill
// names.
enum : u32 { STRIKE = 100, SCALDMARK = 200, EMBERHEART = 300 };

// Sentences of the two agents below: Hero (friendly) and Boss (hostile).
const std::string hero = "<c=#60FF60>Hero:11</c>", boss = "<c=#FF6060>Boss:12</c>";

// The cases fill this by position, so the order of the fields is part of every table below. In
// {CAT_STRIKEDAMAGE, 1500, 0, 0, STRIKE, 1, 0, 1, ...} the 1 after STRIKE is iff, the 0 is buff
// and the next 1 is result.
struct EventFields {
    u8 category;
    i32 value, buff_dmg;
    u32 overstack, skill;
    u8 iff, buff, result, activation, buff_remove, state_change, shield, extra;
};

// Whatever the fields do not cover, such as the time, the agents and the species, stays zero. A
// test that needs those sets them on the returned event.
QueuedEvent make_event(const EventFields& f)
{
    QueuedEvent e = {};
    e.category = f.category;
    e.ev.value = f.value;
    e.ev.buff_dmg = f.buff_dmg;
    e.ev.overstack = f.overstack;
    e.ev.skill_id = f.skill;
    e.ev.iff = f.iff;
    e.ev.buff = f.buff;
    e.ev.result = f.result;
    e.ev.activation = f.activation;
    e.ev.buff_remove = f.buff_remove;
    e.ev.state_change = f.state_change;
    e.ev.shield_active = f.shield;
    e.ev.extra = f.extra;
    return e;
}

// The agents, their bodies and the skill names are static: the combat state keeps pointers to them
// from one test to the next, also for the fixtures derived from this one. A test that changes a
// name must therefore put it back.
class EventLines : public PollingFixture {
protected:
    static inline Body hero_body, boss_body, pet_body;
    static inline AgentRecord *hero_agent, *boss_agent, *pet_agent;
    static inline char skill_names[3][SKILL_NAME_BYTES] = {"Strike", "Scaldmark", "Emberheart"};

    void SetUp() override
    {
        PollingFixture::SetUp();
        // Only the first setup in the process creates the agents; later ones find them and reuse
        // them.
        if (!hero_agent) {
            hero_agent = character(HERO, AGENT_KIND_PLAYER, &hero_body, 1);
            boss_agent = character(BOSS, AGENT_KIND_CHARACTER, &boss_body);
            pet_agent = character(PET, AGENT_KIND_CHARACTER, &pet_body);
            strcpy(hero_agent->name, "Hero");
            strcpy(boss_agent->name, "Boss");
            strcpy(pet_agent->name, "Pet");
            // Makes the pet a minion, so its lines carry the name of its master.
            pet_agent->master = hero_agent;
            // The record takes the pointer, not the text, which is why the names lie in static
            // arrays.
            cs->skills[STRIKE].name = skill_names[0];
            cs->skills[SCALDMARK].name = skill_names[1];
            cs->skills[EMBERHEART].name = skill_names[2];
            // Ready, so that processing keeps the names.
            cs->skills[STRIKE].initialised = cs->skills[SCALDMARK].initialised = cs->skills[EMBERHEART].initialised = 1;
        }
        // Attitudes as the game tells them: 0 friendly, 1 hostile, 2 neutral.
        put<u32>(hero_body.character(), LINK, 0);
        // Written before each test, not just once: the attitude picks the colour of a name, green
        // for 0, red for 1 and yellow for 2.
        put<u32>(boss_body.character(), LINK, 1);
        put<u32>(pet_body.character(), LINK, 2);
    }

    // Formats one event in live mode and checks on the way that the returned count is the length
    // of the text without its terminator. Without agents given, Hero acts on Boss.
    std::string live(const EventFields& f, int verbose, AgentRecord* actor = nullptr, AgentRecord* other = nullptr)
    {
        QueuedEvent e = make_event(f);
        char line[384];
        u32 n = event_format_line(&e, actor ? actor : hero_agent, other ? other : boss_agent, line, sizeof(line),
                                  EVENT_LINE_LIVE, 0, (u32)verbose);
        EXPECT_EQ(n, (u32)strlen(line));
        return line;
    }
};

// One event with both of its renderings. Two empty strings mean that this kind of event writes no
// line at all, in which case the returned length must be 0 as well.
struct LineCase {
    const char* what;
    EventFields fields;
    std::string verbose, compact; // "" for no line
};

TEST_F(EventLines, EachKindOfEventInLiveMode)
{
    // The colour of a skill depends on the kind of event: this one for strikes, buff applications
    // and activations, another for buff damage, and a third for defiance and crowd control.
    const std::string strike = "<c=#60FFFF>Strike:100</c>", emberheart = "<c=#60FFFF>Emberheart:300</c>";
    // The same field means different things by category. A strike takes its amount from value,
    // buff damage from buff_dmg. A started activation shows value 800 as expected and buff_dmg 600
    // as return, while an ended one shows buff_dmg 900 as scaled and value 750 as elapsed. The
    // buff application cases have buff 1 and result 0, and the line prints result 1. An active
    // shield turns the amount yellow whatever the result; without it, result 1 is red.
    const LineCase cases[] = {
        {"strike", {CAT_STRIKEDAMAGE, 1500, 0, 0, STRIKE, 1, 0, 1, 0, 0, 0, 0, 0},
         hero + " hit " + boss + " for <c=#FF6060>1500</c> with " + strike +
             " result <c=#A08080>1</c> iff <c=#A0A0A0>1</c>",
         " <c=#60FF60>Hero:11></c> " + boss + ": <c=#FF6060>1500</c> " + strike + " <c=#A08080>(1)</c>"},
        {"strike into a shield", {CAT_STRIKEDAMAGE, 700, 0, 0, STRIKE, 1, 0, 2, 0, 0, 0, 1, 0},
         hero + " hit " + boss + " for <c=#FFFF60>700</c> with " + strike +
             " result <c=#A08080>2</c> iff <c=#A0A0A0>1</c>",
         " <c=#60FF60>Hero:11></c> " + boss + ": <c=#FFFF60>700</c> " + strike + " <c=#A08080>(2)</c>"},
        {"buff damage", {CAT_BUFFDAMAGE, 0, 300, 0, SCALDMARK, 1, 1, 0, 0, 0, 0, 1, 0},
         hero + " hit " + boss + " for <c=#FFFF60>300</c> with <c=#FF60FF>Scaldmark:200</c>" +
             " result <c=#A08080>0</c> iff <c=#A0A0A0>1</c>",
         " <c=#60FF60>Hero:11></c> " + boss + ": <c=#FFFF60>300</c> <c=#FF60FF>Scaldmark:200</c> <c=#A08080>(0)</c>"},
        {"defiance", {CAT_DEFIANCE, 200, 0, 0, STRIKE, 1, 0, 10, 0, 0, 0, 0, 0},
         hero + " hit " + boss + " defiance <c=#F38400>200</c> with <c=#6060FF>Strike:100</c>" +
             " result <c=#A08080>10</c> iff <c=#A0A0A0>1</c>",
         " <c=#60FF60>Hero:11></c> " + boss + ": <c=#F38400>200</c> <c=#6060FF>Strike:100</c> <c=#A08080>(10)</c>"},
        {"crowd control", {CAT_CROWD_CONTROL, 2, 0, 0, STRIKE, 1, 0, 12, 0, 0, 0, 0, 0},
         hero + " hit " + boss + " crowdcontrol <c=#F38400>2</c> with <c=#6060FF>Strike:100</c>" +
             " result <c=#A08080>12</c> iff <c=#A0A0A0>1</c>",
         " <c=#60FF60>Hero:11></c> " + boss + ": <c=#F38400>2</c> <c=#6060FF>Strike:100</c> <c=#A08080>(12)</c>"},
        {"buff application", {CAT_BUFFAPPLY, 5000, 0, 200, EMBERHEART, 0, 1, 0, 0, 0, 0, 1, 0},
         hero + " applied buff " + emberheart + " on " + boss + " duration <c=#F38400>5000</c>" +
             " overstack <c=#F38400>200</c> result <c=#A08080>1</c> iff <c=#A0A0A0>0</c> active <c=#A0A0A0>1</c>",
         " <c=#60FF60>Hero:11+</c>" + emberheart + " > " + boss + " <c=#F38400>(5000)</c>"},
        {"buff change", {CAT_BUFFAPPLY, 1000, 0, 4000, EMBERHEART, 0, 1, 0, 0, 0, 0, 0, 1},
         hero + " changed buff " + emberheart + " on " + boss + " added <c=#F38400>1000</c>" +
             " duration <c=#F38400>4000</c> result <c=#A08080>1</c> iff <c=#A0A0A0>0</c> active <c=#A0A0A0>0</c>",
         " <c=#60FF60>Hero:11*</c>" + emberheart + " > " + boss + " <c=#F38400>(1000)</c>"},
        {"buff removal", {CAT_BUFFREMOVE, 1200, 0, 0, EMBERHEART, 1, 0, 0, 0, 1, 0, 0, 0},
         hero + " removed buff " + emberheart + " from " + boss + " duration remaining <c=#F38400>1200</c>" +
             " type <c=#A08080>1</c> iff <c=#A0A0A0>1</c> active <c=#A0A0A0>0</c>",
         " <c=#60FF60>Hero:11-</c>" + emberheart + " > " + boss + " <c=#F38400>(1200)</c>"},
        {"buff removal a visitor found", {CAT_BUFFREMOVE, 1200, 0, 0, EMBERHEART, 1, 0, 0, 0, 3, 0, 0, 0}, "", ""},
        {"activation started", {CAT_ACTIVATION, 800, 600, 0, STRIKE, 0, 0, 2, 1, 0, 0, 0, 0},
         hero + " started activating " + strike + " expected <c=#F38400>800</c> return <c=#A0A0A0>600</c>" +
             " result <c=#A08080>2</c>",
         " <c=#60FF60>Hero:11+ </c>" + strike + " <c=#F38400>(800)</c>"},
        {"activation finished", {CAT_ACTIVATION, 750, 900, 0, STRIKE, 0, 0, 0, 3, 0, 0, 0, 0},
         hero + " finished activating " + strike + " scaled <c=#F38400>900</c> elapsed <c=#A0A0A0>750</c>" +
             " result <c=#A08080>0</c>",
         " <c=#60FF60>Hero:11- </c>" + strike + " <c=#F38400>(900)</c>"},
        {"activation interrupted", {CAT_ACTIVATION, 750, 900, 0, STRIKE, 0, 0, 0, 4, 0, 0, 0, 0},
         hero + " interrupted activating " + strike + " scaled <c=#F38400>900</c> elapsed <c=#A0A0A0>750</c>" +
             " result <c=#A08080>0</c>",
         " <c=#60FF60>Hero:11- </c>" + strike + " <c=#F38400>(900)</c>"},
        {"sequence reset", {CAT_ACTIVATION, 750, 900, 0, STRIKE, 0, 0, 0, 5, 0, 0, 0, 0},
         hero + " sequence reset after " + strike + " scaled <c=#F38400>900</c> elapsed <c=#A0A0A0>750</c>" +
             " result <c=#A08080>0</c>",
         " <c=#60FF60>Hero:11- </c>" + strike},
        {"activation 2", {CAT_ACTIVATION, 750, 900, 0, STRIKE, 0, 0, 0, 2, 0, 0, 0, 0}, "", ""},
        {"activation 6", {CAT_ACTIVATION, 750, 900, 0, STRIKE, 0, 0, 0, 6, 0, 0, 0, 0}, "", ""},
        {"up", {CAT_STATECHANGE, 0, 0, 0, 0, 0, 0, 0, 0, 0, SC_CHANGE_UP, 0, 0}, hero + " is up",
         " <c=#60FF60>Hero:11=</c> up"},
        {"dead", {CAT_STATECHANGE, 0, 0, 0, 0, 0, 0, 0, 0, 0, SC_CHANGE_DEAD, 0, 0}, hero + " is dead",
         " <c=#60FF60>Hero:11=</c> dead"},
        {"down", {CAT_STATECHANGE, 0, 0, 0, 0, 0, 0, 0, 0, 0, SC_CHANGE_DOWN, 0, 0}, hero + " is down",
         " <c=#60FF60>Hero:11=</c> down"},
        {"stun break", {CAT_STATECHANGE, 700, 0, 0, 0, 0, 0, 0, 0, 0, SC_STUNBREAK, 0, 0}, hero + " stunbreak",
         " <c=#60FF60>Hero:11=</c> stunbreak"},
        {"entering combat", {CAT_STATECHANGE, 0, 0, 0, 0, 0, 0, 0, 0, 0, SC_ENTER_COMBAT, 0, 0}, "", ""},
        {"a log start", {CAT_STATECHANGE, 0, 0, 0, 0, 0, 0, 0, 0, 0, SC_LOG_START, 0, 0}, "", ""},
        {"buff heal", {CAT_BUFFHEAL, 0, 300, 0, SCALDMARK, 0, 1, 0, 0, 0, 0, 0, 0}, "", ""},
        {"strike heal", {CAT_STRIKEHEAL, 300, 0, 0, STRIKE, 0, 0, 0, 0, 0, 0, 0, 0}, "", ""},
        {"pseudo hit", {CAT_PSEUDO_HIT, 1, 0, 0, STRIKE, 1, 0, 11, 0, 0, 0, 0, 0}, "", ""},
        {"no category", {0, 1, 0, 0, STRIKE, 1, 0, 0, 0, 0, 0, 0, 0}, "", ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case runs through both styles, so a kind that is silent in one must be silent in
        // the other.
        EXPECT_EQ(live(c.fields, 1), c.verbose);
        EXPECT_EQ(live(c.fields, 0), c.compact);
    }
}

TEST_F(EventLines, BuffActivationNamesTheNoneAgentFirstAndTheBuffsAgentAfterOn)
{
    // The none agent's attitude is "not told": yellow.
    const std::string none = "<c=#FFFF60>0:0</c>", emberheart = "<c=#60FFFF>Emberheart:300</c>";
    // Stands in the place of the other agent, yet the sentence starts with it: for these two
    // changes the agent passed first is the one that has the buff and comes last.
    AgentRecord* nobody = cs->none_agent;
    // The value is the duration, 3000, which both styles print.
    EventFields activated = {CAT_STATECHANGE, 3000, 0, 0, EMBERHEART, 0, 0, 0, 0, 0, SC_BUFF_ACTIVATED, 0, 0};
    EXPECT_EQ(live(activated, 1, hero_agent, nobody),
              none + " activated buff " + emberheart + " on " + hero + " duration <c=#C0C0C0>3000</c>");
    EXPECT_EQ(live(activated, 0, hero_agent, nobody),
              " <c=#FFFF60>0:0!</c>" + emberheart + " > " + hero + " <c=#C0C0C0>3000</c>");
    // Only the state change differs, so any difference in the text comes from it: "activated"
    // becomes "reset", and the compact mark "!" becomes "?".
    EventFields reset = activated;
    reset.state_change = SC_BUFF_RESET;
    EXPECT_EQ(live(reset, 1, hero_agent, nobody),
              none + " reset buff " + emberheart + " on " + hero + " duration <c=#C0C0C0>3000</c>");
    EXPECT_EQ(live(reset, 0, hero_agent, nobody),
              " <c=#FFFF60>0:0?</c>" + emberheart + " > " + hero + " <c=#C0C0C0>3000</c>");
}

TEST_F(EventLines, AMinionShowsItsMasterAndItsOwnInstanceInItsOwnColour)
{
    EventFields strike = {CAT_STRIKEDAMAGE, 90, 0, 0, STRIKE, 1, 0, 0, 0, 0, 0, 0, 0};
    // The name and the first number are the master's, 11, and the minion's own 13 follows in grey.
    // The colour is yellow from the pet's neutral attitude, although its master is green.
    EXPECT_EQ(live(strike, 1, pet_agent, boss_agent),
              "<c=#FFFF60>Hero:11 <c=#808080>(minion:13)</c></c> hit " + boss +
                  " for <c=#F38400>90</c> with <c=#60FFFF>Strike:100</c> result <c=#A08080>0</c> iff <c=#A0A0A0>1</c>");

    // A master's long name is cut on whole characters; the mark stays whole.
    std::string long_name;
    // Two bytes for each character, so a cut at an odd byte would leave half of one.
    for (int i = 0; i < 30; i++)
        long_name += "\xC3\xA9"; // 60 bytes
    // The mark ":11 <c=#808080>(minion:13)</c>" takes 30 bytes. Of the 63 allowed, 33 remain for
    // the name, which is room for at most 16 whole characters, or 32 bytes.
    strcpy(hero_agent->name, long_name.c_str());
    std::string line = live(strike, 0, pet_agent, boss_agent);
    // Put back before the assertion below, which could leave the test early; the agent is shared
    // with later tests.
    strcpy(hero_agent->name, "Hero");
    // The compact line closes the actor with ">" inside its colour, so the mark is searched for
    // together with that ending.
    std::string mark = ":11 <c=#808080>(minion:13)</c>></c>";
    size_t at = line.find(mark);
    ASSERT_NE(at, std::string::npos) << line;
    // What lies between the opening colour and the mark is the name as it was cut.
    std::string name = line.substr(strlen(" <c=#FFFF60>"), at - strlen(" <c=#FFFF60>"));
    EXPECT_EQ(name.size() % 2, 0u) << "no half character";
    EXPECT_LE(name.size() + strlen(":11 <c=#808080>(minion:13)</c>"), 63u);
    // The cut may only drop the tail: what remains is the start of the long name.
    EXPECT_EQ(name, long_name.substr(0, name.size()));
}

// In the detail modes the names come from the kind and species stored in the event, not from
// agents, so this fixture adds name records and a profession text to look up.
class EventLinesDetail : public EventLines {
protected:
    static inline char profession_name[] = "Flamewright";
    void SetUp() override
    {
        EventLines::SetUp();
        // The pools outlive a test, so a record is added only when the search returns the "none"
        // record. Otherwise each setup would add the same species again.
        NameRecord* colossus = combat_find_name_record(cs, 4242, cs->name_pools[NAME_POOL_SPECIES]);
        if (colossus == cs->name_none)
            colossus = combat_add_name_record(cs, 4242, cs->name_pools[NAME_POOL_SPECIES]);
        strcpy(colossus->text, "Grellmoor Colossus");
        NameRecord* cannon = combat_find_name_record(cs, 777, cs->name_pools[NAME_POOL_GADGETS]);
        if (cannon == cs->name_none)
            cannon = combat_add_name_record(cs, 777, cs->name_pools[NAME_POOL_GADGETS]);
        strcpy(cannon->text, "Cannon");
        // Copied into the buffer that the combat state already has for profession 6, so that
        // buffer must exist by now.
        strcpy(cs->fixed_texts[6], profession_name);
    }
    // A player of profession 6 strikes a character of species 4242 at tick
    // 10000; the list ends at 15500.
    std::string detail(EventFields f, u32 mode, int verbose, u16 src_kind = AGENT_KIND_PLAYER, u16 src_species = 6,
                       u16 dst_kind = AGENT_KIND_CHARACTER, u16 dst_species = 4242, u64 end = 15500)
    {
        QueuedEvent e = make_event(f);
        e.ev.time = 10000;
        e.src_kind = src_kind, e.src_species = src_species;
        e.dst_kind = dst_kind, e.dst_species = dst_species;
        char line[384];
        // Both agents are the none agent, so a name that appears in the line can only come from
        // the kind and species above.
        u32 n = event_format_line(&e, cs->none_agent, cs->none_agent, line, sizeof(line), mode, end, (u32)verbose);
        EXPECT_EQ(n, (u32)strlen(line));
        return line;
    }
};

TEST_F(EventLinesDetail, OneSideByItsSpeciesAfterTheTimeToTheEnd)
{
    EventFields strike = {CAT_STRIKEDAMAGE, 1500, 0, 0, STRIKE, 1, 0, 1, 0, 0, 0, 0, 0};
    // The shared end of the verbose line. In front of it stands the time to the end of the list:
    // (15500 - 10000) ms is 5.50 s, written with a minus sign.
    const std::string tail = "<c=#FF6060>1500</c> with <c=#60FFFF>Strike:100</c> result <c=#A08080>1</c> iff "
                             "<c=#A0A0A0>1</c>";
    // Outgoing: the destination by its species name, in the colour of iff.
    EXPECT_EQ(detail(strike, EVENT_LINE_OUTGOING, 1),
              "-5.50s<c=#60FF60></c> hit <c=#FF6060>Grellmoo</c> for " + tail);
    // Incoming: the source by its profession.
    EXPECT_EQ(detail(strike, EVENT_LINE_INCOMING, 0),
              "-5.50s <c=#FF6060>Flamewri></c> <c=#60FF60></c>: <c=#FF6060>1500</c> <c=#60FFFF>Strike:100</c> "
              "<c=#A08080>(1)</c>");
    // Incoming state changes name the destination too.
    EventFields down = {CAT_STATECHANGE, 0, 0, 0, 0, 1, 0, 0, 0, 0, SC_CHANGE_DOWN, 0, 0};
    EXPECT_EQ(detail(down, EVENT_LINE_INCOMING, 1), "-5.50s<c=#60FF60></c> is down");
    // In this mode, too, the activation starts with the other side: the destination's species
    // comes first, in the colour of iff, and the side left empty follows.
    EventFields activated = {CAT_STATECHANGE, 3000, 0, 0, EMBERHEART, 1, 0, 0, 0, 0, SC_BUFF_ACTIVATED, 0, 0};
    EXPECT_EQ(detail(activated, EVENT_LINE_INCOMING, 0),
              "-5.50s <c=#FF6060>Grellmoo!</c><c=#60FFFF>Emberheart:300</c> > <c=#60FF60></c> <c=#C0C0C0>3000</c>");

    const struct { const char* what; u16 kind, species; const char* name; } names[] = {
        {"a gadget by its gadget name", AGENT_KIND_GADGET, 777, "Cannon"},
        {"a player's profession above 9", AGENT_KIND_PLAYER, 12, "???"},
        {"an attack target's code above 9", AGENT_KIND_ATTACK_TARGET, 4242, "???"},
        {"a profession without a text", AGENT_KIND_PLAYER, 0, ""},
        {"a species without a name record", AGENT_KIND_CHARACTER, 999, "0"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.what);
        EXPECT_EQ(detail(strike, EVENT_LINE_INCOMING, 0, n.kind, n.species),
                  std::string("-5.50s <c=#FF6060>") + n.name + "></c> <c=#60FF60></c>: <c=#FF6060>1500</c> "
                  "<c=#60FFFF>Strike:100</c> <c=#A08080>(1)</c>");
    }
    // An event after the end is 0 s before it.
    EXPECT_EQ(detail(down, EVENT_LINE_OUTGOING, 0, AGENT_KIND_PLAYER, 6, AGENT_KIND_CHARACTER, 4242, 9000),
              "-0.00s <c=#60FF60>=</c> down");
}

TEST_F(EventLines, TheLocalLineKeepsTheSignedAmounts)
{
    // The local line writes the amount with its sign and the result in hexadecimal, so 255 reads
    // "ff". In the second case the skill id is 0: no name is shown, and the number after the colon
    // is the activation field, 4.
    const struct { const char* what; EventFields f; std::string line; } cases[] = {
        {"strike", {CAT_STRIKEDAMAGE, -1500, 0, 0, STRIKE, 1, 0, 0, 0, 0, 0, 0, 0},
         hero + " hit " + boss + " for <c=#F38400>-1500</c> with <c=#60FFFF>Strike:100</c> result "
                "<c=#A08080>0</c> <c=#C0C0C0>iff 1</c>"},
        {"buff damage without a skill id, shielded", {CAT_BUFFDAMAGE, 0, -250, 0, 0, 1, 1, 255, 4, 0, 0, 1, 0},
         hero + " hit " + boss + " for <c=#FFFF60>-250</c> with <c=#FF60FF>:4</c> result <c=#A08080>ff</c> "
                "<c=#C0C0C0>iff 1</c>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QueuedEvent e = make_event(c.f);
        char line[384];
        // No mode or style is passed: the local line has a single form.
        u32 n = event_format_local_line(&e, hero_agent, boss_agent, line, sizeof(line));
        EXPECT_EQ(std::string(line), c.line);
        EXPECT_EQ(n, (u32)strlen(line));
    }
}

TEST_F(EventLines, ASmallBufferIsCutOnWholeCharactersAndStaysTerminated)
{
    EventFields strike = {CAT_STRIKEDAMAGE, 1500, 0, 0, STRIKE, 1, 0, 1, 0, 0, 0, 0, 0};
    std::string full = live(strike, 1);
    QueuedEvent e = make_event(strike);
    char line[64];
    // Filled with a known byte, so a write past the given size would show.
    memset(line, 'x', sizeof(line));
    // A size of 40 leaves room for 39 characters and the terminator, and the count returned is
    // what was written, not what the full line would need.
    EXPECT_EQ(event_format_line(&e, hero_agent, boss_agent, line, 40, EVENT_LINE_LIVE, 0, 1), 39u);
    EXPECT_EQ(std::string(line), full.substr(0, 39));
    EXPECT_EQ(line[40], 'x') << "nothing past the size";
    EXPECT_EQ(event_format_local_line(&e, hero_agent, boss_agent, line, 20), 19u);
    EXPECT_EQ(strlen(line), 19u);

    // A cut that would split a character leaves all of it out.
    strcpy(hero_agent->name, "H\xC3\xA9ro");
    // The colour tag takes 11 bytes and "H" one more. The next character needs two bytes, which
    // with the terminator makes 15 and does not fit into 14. One byte of it would fit, but the
    // line ends at 12 instead.
    EXPECT_EQ(event_format_line(&e, hero_agent, boss_agent, line, 14, EVENT_LINE_LIVE, 0, 1), 12u);
    EXPECT_STREQ(line, "<c=#60FF60>H");
    strcpy(hero_agent->name, "Hero");

    // No room, no line.
    line[0] = 'x';
    // With size 0 not even a terminator may be written, so the byte set above must survive. With
    // size 1 there is room for the terminator alone, and the count is 0 in both cases.
    EXPECT_EQ(event_format_line(&e, hero_agent, boss_agent, line, 0, EVENT_LINE_LIVE, 0, 1), 0u);
    EXPECT_EQ(line[0], 'x');
    EXPECT_EQ(event_format_line(&e, hero_agent, boss_agent, line, 1, EVENT_LINE_LIVE, 0, 1), 0u);
    EXPECT_EQ(line[0], 0);
}

// Processing writes the lines through the connection points the
// composition root sets: the area line into the squad channel (and the self
// channel when the player takes part), the local line into the local one.
class EventLinesConnected : public EventLines {
protected:
    void SetUp() override
    {
        EventLines::SetUp();
        composition_root_connect();
        // The events stay in this thread: nothing is handed to a worker.
        event_sink = fake::test_sink;
        local_event_sink = nullptr;
    }
    void TearDown() override
    {
        // The hooks are global. Left in place, they would go on writing lines during the tests of
        // other fixtures.
        fight_hooks()->format_line = nullptr;
        fight_hooks()->format_local_line = nullptr;
        // The test changes the player and the state byte midway, so both are reset here for the
        // case that it does not reach its end.
        cs->self = cs->none_agent;
        put<u8>(hero_body.character(), fake::STATE_OFFSET, 0);
        EventLines::TearDown();
    }
    // Builds a strike from the allocated event. The agents travel as pointers cast to integers,
    // and the category is not set here, so the kind of line depends on what processing makes of
    // the event.
    static QueuedEvent* queued(AgentRecord* src, AgentRecord* dst, i32 value)
    {
        QueuedEvent* e = queued_event_alloc();
        e->ev.src_agent = (u64)src;
        e->ev.dst_agent = (u64)dst;
        e->ev.skill_id = STRIKE;
        e->ev.value = value;
        e->ev.time = fightfx::clock_ms;
        return e;
    }
};

TEST_F(EventLinesConnected, AreaAndLocalEventsGetTheirLinesInTheirChannels)
{
    // Ends just before the iff number, so the comparison covers the sentence up to there and
    // leaves the rest of the line open.
    const std::string strike_by_hero = hero + " hit " + boss + " for <c=#F38400>1500</c> with "
                                       "<c=#60FFFF>Strike:100</c> result <c=#A08080>0</c> iff <c=#A0A0A0>";
    // The squad channel is read for the area event and the local channel for the other two, so a
    // line that went to the wrong channel is not found.
    combat_process_event(cs, queued(hero_agent, boss_agent, 1500));
    EXPECT_EQ(std::string(fightfx::newest_line(MSGLOG_COMBAT_SQUAD)).substr(0, strike_by_hero.size()), strike_by_hero);

    // The local line of an event the player took part in, and of one before
    // the player is known.
    put<u8>(hero_body.character(), fake::STATE_OFFSET, 8);
    cs->self = hero_agent;
    // The amount is negative and must arrive so in the line, as the local formatter keeps the
    // sign.
    combat_process_local_event(cs, queued(hero_agent, boss_agent, -1500));
    EXPECT_EQ(std::string(fightfx::newest_line(MSGLOG_COMBAT_LOCAL)),
              hero + " hit " + boss + " for <c=#F38400>-1500</c> with <c=#60FFFF>Strike:100</c> result "
                     "<c=#A08080>0</c> <c=#C0C0C0>iff 1</c>");
    cs->self = cs->none_agent;
    put<u8>(hero_body.character(), fake::STATE_OFFSET, 0);
    // With no player known, the event of the pet still gets its line, under the name of its master
    // and with the pet's own instance.
    combat_process_local_event(cs, queued(pet_agent, boss_agent, -40));
    EXPECT_EQ(std::string(fightfx::newest_line(MSGLOG_COMBAT_LOCAL)),
              "<c=#FFFF60>Hero:11 <c=#808080>(minion:13)</c></c> hit " + boss +
                  " for <c=#F38400>-40</c> with <c=#60FFFF>Strike:100</c> result <c=#A08080>0</c> <c=#C0C0C0>iff 0</c>");
}

} // namespace
