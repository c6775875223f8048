// The scenario reader. A scenario is plain text, one statement a line; '#'
// starts a comment, words are separated by blanks, a value with blanks is
// written in double quotes. Declarations come first, then the timeline.
//
//   map ID [type=N]                      the current map (kind 44; new maps type 20)
//   variant content-mismatch | second-thread | no-frame-end
//   variant window-class=NAME | fields=ID,DELTA
//   skill ID [name=TEXT] [buff]
//   player NAME instance=N account=TEXT character=TEXT profession=N
//          [elite=N] [subgroup=N] [guild=TEXT] [team=N] [local] [hidden]
//   character NAME instance=N species=N [species-name=TEXT] health=N [team=N]
//          [attitude=N] [level=N] [class=N] [defiance] [master=NAME] [hidden]
//   gadget NAME instance=N id=N health=N [attitude=N] [master=NAME] [hidden]
//   target NAME instance=N master=NAME [hidden]
//   unreadable NAME transform|health
//   upgrade ID [stats=C:V,...] [buff=SKILL] [set=ID] | set ID tiers=SKILL,...
//   trait ID [skill=SKILL] [convert=FROM:TO:PERCENT[:FLAGS],...] [restricted]
//   gear NAME SLOT item=ID [kind=N] [scale=N] [stats=C:V,...] [wvw=C:V,...]
//        [buff=SKILL] [upgrade=ID] [upgrade2=ID] [infusions=ID,...]
//   weapons NAME set=N state=N | build NAME traits=ID,...
//
//   at MS [every=MS until=MS] WHAT ...   the timeline; MS never runs back
//     appear A | leave A | combat A on|off | move A X Y Z [VX VY VZ]
//     strike A B skill=N [amount=N] [shield=N] [result=normal|crit|glance|
//            block|evade|interrupt|absorb|miss|defiance|bar]
//     cast A skill=N [X Y Z] | dodge A [form=roll|leap|slide]
//     buff A B skill=N duration=MS [inactive] | buff-change B skill=N duration=MS
//     buff-reset B skill=N [duration=MS] | buff-remove B skill=N [all] [by=A]
//     buff-expire B skill=N
//     down A [by=B] | die A [by=B] | health A VALUE [barrier=N]
//     defiance A STATE FRACTION | select A | map-load ID | clock UNIXTIME
//     effect A id=N [value=N] X Y Z      an effect placed in the world
//     cast-end A | channel A skill=N | stunbreak A | weapon A draw|stow
//     control A B kind=stagger|knockdown|float|launch|knockback|sink [amount=N]
//     cast-stop A how=cancel|complete|abort | control-cast A skill=N
//     agent-effect A B id=N [value=N] [second=N] [step=start|renew|end|drop]
//     effect-gone A value=N | displace A X Y Z | heal A B amount=N [skill=N]
//     rally A | revive A | agent-state A STATE
//     marker INDEX X Y Z | marker INDEX clear | tag A on|off
//     squad-join A subgroup=N | squad-leave A | subgroup A N
//     message-lag TICKS                  later messages carry an older tick
//     end                                the fight's last entry: the game quits
//
// Text is UTF-8. NAME is a word of the file's own; A and B name declared
// agents. Any error
// stops the reader with "gamesim: FILE:LINE: <what is wrong>".
#include "sim/scenario_reader.h"
#include <windows.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include "sim/messages.h"
#include "sim/world_objects.h"

// The reader stores a position in these tables, not the word: "glance" becomes 2 in e.result.
// Reordering the names therefore changes what a stored result means to the code that uses it. The
// closing nullptr ends the search loops, so it has to stay last.
const char* const strike_result_names[] = {"normal", "crit", "glance", "block", "evade", "interrupt",
                                           "absorb", "miss", "defiance", "bar", nullptr};
// cast-stop has no default: choice() is called with how= required, so index 0 is stored only when
// "cancel" is written out.
const char* const cast_stop_names[] = {"cancel", "complete", "abort", nullptr};
// An absent step= gives index 0, so the first name here is also the default of agent-effect.
const char* const agent_effect_step_names[] = {"start", "renew", "end", "drop", nullptr};
// As with the steps, the first name doubles as the default: a dodge without form= is stored as 0,
// "roll".
const char* const dodge_form_names[] = {"roll", "leap", "slide", nullptr};
// control searches this table itself and insists on a kind=, so no entry acts as a default.
const char* const control_kind_names[] = {"stagger", "knockdown", "float", "launch", "knockback", "sink", nullptr};

namespace {

// Counted in bytes up to the newline, a carriage return included. The error text in scenario_read
// spells out 4096 as well, so the two change together.
const u32 max_line = 4096;
// declare() repeats this limit as literal text in its error message; keep both in step.
const u32 max_agents = 4096;
// Upper bound for both the time of an entry and its until=.
const u64 max_time = 100000000; // ms, about 28 hours

// State carried from statement to statement while one scenario is read. Agents are entered by
// declare() and looked up by name from then on, which is why a name must be declared above the
// line that uses it. The Scenario behind out belongs to the caller.
struct Reader {
    const char* path;
    u32 line;
    // Empty means that nothing has failed yet. Some callers test this to see whether a helper has
    // already given its own message.
    std::string error;
    std::map<std::string, SimAgent*> agents;
    // Serves as a set: only the presence of an instance id is tested, and the stored bool is not
    // read.
    std::map<u32, bool> instances;
    // Time of the latest timeline entry. Equal times are accepted and smaller ones refused, so the
    // entries are stored in ascending order of their start.
    u64 last_time;
    Scenario* out;
};

// One line cut into words. The list holds every word including the first; keys and plain are
// filled from the second word on, so the statement's own name appears in neither.
struct Words {
    std::vector<std::string> list;
    // A key written twice on a line keeps its last value, because the later assignment replaces
    // the earlier one.
    std::map<std::string, std::string> keys;
    std::vector<std::string> plain; // not key=value
};

// Keeps the first message and ignores later ones, so a helper's precise reason survives when its
// caller also fails with a general one. For every=abc, number() records "bad number for every" and
// the caller's "must be at least 1" is dropped. It returns false so that callers can write return
// fail(...).
bool fail(Reader& r, const std::string& what)
{
    if (r.error.empty())
        r.error = what;
    return false;
}

// Cuts a line into words, checks their bytes, then sorts them into keys and plain words. The
// caller has to deal with NUL bytes first, since the scan takes a NUL as the end of the line.
bool split(Reader& r, const char* text, Words& w)
{
    const char* p = text;
    while (*p) {
        // A carriage return counts as a blank, so lines ending in CR LF read the same as lines
        // ending in LF, although the file is opened in binary mode.
        while (*p == ' ' || *p == '\t' || *p == '\r')
            ++p;
        // '#' opens a comment only where a word would begin. In a#b it is an ordinary character,
        // and so it is inside quotes.
        if (!*p || *p == '#')
            break;
        std::string word;
        bool quoted = false;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r') {
            // Quotes may open in the middle of a word and are dropped from it: name="Big Bear"
            // becomes the single word name=Big Bear. There is no escape, so a value cannot contain
            // a double quote. An empty pair "" still yields a word, an empty one.
            if (*p == '"') {
                quoted = true;
                ++p;
                while (*p && *p != '"')
                    word += *p++;
                if (*p != '"')
                    return fail(r, "unterminated quote");
                ++p;
            } else {
                word += *p++;
            }
        }
        (void)quoted;
        bool high = false;
        for (unsigned char c : word) {
            // Tabs between words have been consumed by now, so a tab found here was inside quotes
            // and is refused like any other control byte.
            if (c < 0x20 || c == 0x7F)
                return fail(r, "a byte that is not printable text");
            high = high || c >= 0x80;
        }
        // With a null output this call only measures, and MB_ERR_INVALID_CHARS makes it return 0
        // for malformed UTF-8. Pure ASCII words skip it; an empty word does too, which matters
        // because a length of 0 would also be reported as an error.
        if (high && !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, word.c_str(), (int)word.size(), nullptr, 0))
            return fail(r, "text that is not UTF-8");
        w.list.push_back(word);
    }
    // Starts at 1 because word 0 names the statement. The first '=' divides key from value, so
    // a=b=c is key a with value b=c, and a word that begins with '=' counts as plain.
    for (size_t i = 1; i < w.list.size(); ++i) {
        size_t eq = w.list[i].find('=');
        if (eq != std::string::npos && eq > 0)
            w.keys[w.list[i].substr(0, eq)] = w.list[i].substr(eq + 1);
        else
            w.plain.push_back(w.list[i]);
    }
    return true;
}

// Parses an unsigned decimal from 0 to max; v is written only on success. The digit check has to
// come before strtoull, which would otherwise accept leading blanks and a sign, turning -1 into a
// huge value.
bool number(Reader& r, const std::string& text, u64 max, u64& v, const char* what)
{
    // The largest u64, 18446744073709551615, has 20 digits, so anything longer is refused at once,
    // leading zeros included.
    if (text.empty() || text.size() > 20)
        return fail(r, std::string("bad number for ") + what + ": '" + text.substr(0, 40) + "'");
    for (char c : text)
        if (c < '0' || c > '9')
            return fail(r, std::string("bad number for ") + what + ": '" + text.substr(0, 40) + "'");
    errno = 0;
    unsigned long long n = strtoull(text.c_str(), nullptr, 10);
    // A 20-digit text can still exceed 64 bits; strtoull then sets errno to ERANGE, which is why
    // errno is cleared just before the call.
    if (errno || n > max)
        return fail(r, std::string(what) + " out of range: " + text.substr(0, 40));
    v = n;
    return true;
}

// Parses a finite number of magnitude up to 1e9. Unlike number() it accepts a sign, a fraction and
// an exponent.
bool real(Reader& r, const std::string& text, f32& v, const char* what)
{
    char* end = nullptr;
    errno = 0;
    double d = text.empty() ? 0 : strtod(text.c_str(), &end);
    // The test for empty text must come first: end is still null in that case and must not be
    // dereferenced. A character left at *end means trailing text, as in 12x. The isfinite test
    // turns away the words inf and nan, which strtod understands.
    if (text.empty() || *end || errno || !std::isfinite(d) || fabs(d) > 1e9)
        return fail(r, std::string("bad number for ") + what + ": '" + text.substr(0, 40) + "'");
    v = (f32)d;
    return true;
}

// Reads KEY=N. When the key is absent and optional, v receives the fallback instead of keeping its
// old content, so callers can reuse one v for a row of keys without a value leaking from one to
// the next.
bool key_number(Reader& r, Words& w, const char* key, u64 max, u64& v, bool required, u64 fallback = 0)
{
    auto it = w.keys.find(key);
    if (it == w.keys.end()) {
        if (required)
            return fail(r, std::string("missing ") + key + "=");
        v = fallback;
        return true;
    }
    return number(r, it->second, max, v, key);
}

// Names are UTF-8 in the file (checked by split) and UTF-16 in the game.
std::wstring wide(const std::string& s)
{
    if (s.empty())
        return std::wstring();
    // UTF-16 never needs more units than UTF-8 needs bytes: a two-byte letter becomes one unit, a
    // four-byte character two. One unit per byte is therefore enough room, and the string is cut
    // to the real length afterwards.
    std::wstring out(s.size(), L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), (int)s.size(), &out[0], (int)out.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

bool has_plain(const Words& w, const char* word)
{
    for (auto& p : w.plain)
        if (p == word)
            return true;
    return false;
}

// Refuses keys outside the allowed list and more than positional plain words that are not flags.
// It sets an upper limit only: too few words pass, so a caller that indexes plain must check the
// size itself. In "player P local", P counts as positional and local as a flag, which fits a limit
// of 1.
bool check_keys(Reader& r, const Words& w, std::initializer_list<const char*> allowed,
                std::initializer_list<const char*> flags, size_t positional)
{
    for (auto& k : w.keys) {
        bool ok = false;
        for (const char* a : allowed)
            ok = ok || k.first == a;
        if (!ok)
            return fail(r, "unknown word '" + k.first.substr(0, 40) + "='");
    }
    size_t extra = 0;
    for (auto& p : w.plain) {
        bool ok = false;
        for (const char* f : flags)
            ok = ok || p == f;
        if (!ok)
            ++extra;
    }
    if (extra > positional)
        return fail(r, "unknown word '" + w.plain.back().substr(0, 40) + "'");
    return true;
}

// KEY=WORD where WORD is one of names; its index (0 when absent and not required).
bool choice(Reader& r, Words& w, const char* key, const char* const names[], bool required, u32& index)
{
    index = 0;
    auto it = w.keys.find(key);
    // An absent optional key leaves index at 0, which makes the first name in the table the
    // default.
    if (it == w.keys.end())
        return required ? fail(r, std::string("missing ") + key + "=") : true;
    for (u32 k = 0; names[k]; ++k)
        if (it->second == names[k]) {
            index = k;
            return true;
        }
    return fail(r, "unknown word '" + it->second.substr(0, 40) + "'");
}

// Looks up an agent declared earlier. Null means that the error is already recorded, so callers
// just return false.
SimAgent* agent_named(Reader& r, const std::string& name)
{
    auto it = r.agents.find(name);
    if (it == r.agents.end()) {
        fail(r, "agent '" + name.substr(0, 40) + "' not declared");
        return nullptr;
    }
    return it->second;
}

// Handles player, character, gadget and target. It fills a SimAgentSpec from the keys, creates the
// agent in the world and only then enters the name and instance id, so a statement that fails on
// the way leaves neither behind in the reader.
bool declare(Reader& r, Words& w)
{
    const std::string& what = w.list[0];
    if (w.plain.empty())
        return fail(r, what + " needs a name");
    // The name is the first word without '=', so flags such as local or hidden belong after it.
    const std::string name = w.plain[0];
    if (r.agents.count(name))
        return fail(r, "agent '" + name.substr(0, 40) + "' declared twice");
    if (r.agents.size() >= max_agents)
        return fail(r, "too many agents (at most 4096)");
    SimAgentSpec s = {};
    u64 v = 0;
    if (!key_number(r, w, "instance", 65535, v, true))
        return false;
    // Instance ids run from 1 to 65535 and are shared by all four kinds of agent: a gadget cannot
    // reuse the id of a player.
    if (v == 0 || r.instances.count((u32)v))
        return fail(r, "instance id must be unique and not 0");
    s.instance = (u16)v;
    // Starting values for every kind. The branches below replace some of them: a player gets team
    // 1 and attitude 0 unless team= says otherwise.
    s.level = 80;
    s.team = 2;
    s.attitude = 2;
    auto master = w.keys.find("master");
    // The master is searched among the agents already entered, so it must be declared on an
    // earlier line, and an agent cannot name itself.
    if (master != w.keys.end() && !(s.master = agent_named(r, master->second)))
        return false;
    f32 health = 0;
    if (what == "player") {
        if (!check_keys(r, w, {"instance", "account", "character", "profession", "elite", "subgroup", "guild", "team"},
                        {"local", "hidden"}, 1))
            return false;
        s.kind = SIM_KIND_PLAYER;
        // Tests only that the keys are present; account="" passes and gives an empty text.
        if (!w.keys.count("account") || !w.keys.count("character"))
            return fail(r, "player needs account= and character=");
        s.account = wide(w.keys["account"]);
        s.name = wide(w.keys["character"]);
        // Indexing the map inserts an empty value when guild= is absent, so the guild becomes an
        // empty text. That does no harm to the key check, which has already run.
        s.guild = wide(w.keys["guild"]);
        if (!key_number(r, w, "profession", 9, v, true))
            return false;
        s.profession = (u16)v;
        if (!key_number(r, w, "elite", 1000, v, false))
            return false;
        s.elite = (u16)v;
        if (!key_number(r, w, "subgroup", 15, v, false))
            return false;
        s.subgroup = (u16)v;
        if (!key_number(r, w, "team", 65535, v, false, 1))
            return false;
        s.team = (u16)v;
        s.attitude = 0;
        s.local = has_plain(w, "local");
        s.character_class = 1;
        // Players always begin with this health; health= is not among the keys they may have.
        s.health = s.max_health = 20000.0f;
    } else {
        bool character = what == "character", gadget = what == "gadget";
        if (!check_keys(r, w, {"instance", "species", "species-name", "health", "team", "attitude", "level", "master", "id",
                               "class"},
                        {"defiance", "hidden"}, 1))
            return false;
        s.kind = character ? SIM_KIND_CHARACTER : gadget ? SIM_KIND_GADGET : SIM_KIND_ATTACK_TARGET;
        if (character) {
            if (!key_number(r, w, "species", 65535, v, true))
                return false;
            s.species = (u32)v;
            auto sn = w.keys.find("species-name");
            // The converted name is a temporary that ends with this statement, so the pointer may
            // be used during the call only. Null says that the scenario gave no name.
            world_add_species((u16)v, sn == w.keys.end() ? nullptr : wide(sn->second).c_str());
        } else if (gadget) {
            if (!key_number(r, w, "id", 327675, v, true))
                return false;
            s.species = (u32)v;
        } else if (!s.master) {
            // s.master is null at this point only if master= was absent, since an unknown name has
            // already returned above.
            return fail(r, "target needs master=");
        }
        if (w.keys.count("health") && !real(r, w.keys["health"], health, "health"))
            return false;
        if (character || gadget) {
            // Catches an absent health= too, because health starts at 0.
            if (health <= 0)
                return fail(r, what + " needs health= above 0");
            s.health = s.max_health = health;
        }
        // The form used from here on: when key_number succeeds, the comma expression stores the
        // value and yields false, so the condition is true only on a parse error. The store has to
        // follow directly, as v is overwritten by the next key.
        if (!key_number(r, w, "team", 65535, v, false, 2) || (s.team = (u16)v, false))
            return false;
        if (!key_number(r, w, "attitude", 4, v, false, 2) || (s.attitude = (u32)v, false))
            return false;
        if (!key_number(r, w, "level", 100, v, false, 80) || (s.level = (u16)v, false))
            return false;
        s.defiance = has_plain(w, "defiance");
        if (!key_number(r, w, "class", 255, v, false) || (s.character_class = (u16)v, false))
            return false;
    }
    world_team_record(s.team);
    SimAgent* a = world_add_agent(s);
    // A hidden agent exists in the world and can be named by the timeline, but it is not present
    // at the start.
    a->present = !has_plain(w, "hidden");
    r.agents[name] = a;
    r.instances[s.instance] = true;
    return true;
}

// Turns one "at" line into a ScenarioEntry. The time and the repeat options are taken off the
// front, the rest is sorted again into its own Words, and a switch checks the words of each
// action. The entry's fields are shared between actions: skill, value, extra, result, flag and
// point hold different things depending on the action.
bool timeline(Reader& r, Words& w)
{
    ScenarioEntry e = {};
    e.line = r.line;
    u64 v = 0;
    if (w.list.size() < 3)
        return fail(r, "'at' needs a time and what happens");
    if (!number(r, w.list[1], max_time, e.at, "time"))
        return false;
    // Compared with the start of the previous entry, not with its until=, so a later line may
    // begin while an earlier repetition is still running.
    if (e.at < r.last_time)
        return fail(r, "time runs back");
    r.last_time = e.at;
    // Words after the time: optional every= until=, then the action.
    size_t i = 2;
    // A second Words is needed because the one made by split() counts the time and the action
    // among its plain words and every= among its keys. Here word 0 is the action, so plain[0] is
    // its first argument.
    Words rest;
    for (; i < w.list.size(); ++i) {
        const std::string& word = w.list[i];
        // rfind with position 0 is a prefix test. The options are taken only before the action;
        // written after it, every= lands in the action's keys, and check_keys refuses it.
        if (word.rfind("every=", 0) == 0) {
            if (!number(r, word.substr(6), 3600000, e.every, "every") || e.every == 0)
                return fail(r, "every= must be at least 1");
        } else if (word.rfind("until=", 0) == 0) {
            if (!number(r, word.substr(6), max_time, e.until, "until"))
                return false;
        } else {
            break;
        }
    }
    // An absent until= reads as 0, so this also catches a forgotten one: at 1000 every=500
    // compares 0 with 1000 and fails.
    if (e.every && e.until < e.at)
        return fail(r, "a repeated entry needs until= at or after its time");
    if (i >= w.list.size())
        return fail(r, "'at' needs what happens");
    rest.list.assign(w.list.begin() + (long)i, w.list.end());
    for (size_t k = 1; k < rest.list.size(); ++k) {
        size_t eq = rest.list[k].find('=');
        if (eq != std::string::npos && eq > 0)
            rest.keys[rest.list[k].substr(0, eq)] = rest.list[k].substr(eq + 1);
        else
            rest.plain.push_back(rest.list[k]);
    }
    const std::string& what = rest.list[0];
    // The index found here becomes e.action and is compared with the ACT_ constants, so the names
    // must stand in the order of those constants. A new action needs a name here, a constant at
    // the same place and a case below; without the case its words would be stored unchecked.
    static const char* const actions[] = {"appear", "leave", "combat", "move", "strike", "cast", "dodge", "buff",
                                          "buff-change", "buff-reset", "buff-remove", "down", "die", "health",
                                          "defiance", "select", "map-load", "clock", "effect", "cast-end",
                                          "channel", "control", "stunbreak", "weapon", "cast-stop", "agent-effect",
                                          "effect-gone", "rally", "revive", "displace", "heal", "control-cast",
                                          "agent-state", "marker", "tag", "squad-join", "squad-leave", "subgroup",
                                          "buff-expire", "message-lag", "end", nullptr};
    int action = -1;
    for (int k = 0; actions[k]; ++k)
        if (what == actions[k])
            action = k;
    if (action < 0)
        return fail(r, "unknown word '" + what.substr(0, 40) + "'");
    e.action = (u32)action;
    // k counts plain words only, so keys written between the agents do not shift them: in "strike
    // A skill=5 B", B is still word 1.
    auto agent_at = [&](size_t k) -> SimAgent* {
        if (k >= rest.plain.size()) {
            fail(r, what + " needs an agent");
            return nullptr;
        }
        return agent_named(r, rest.plain[k]);
    };
    // Copies count plain words, beginning at from, into e.point starting at 0. It does not check
    // how many words there are, so each caller tests the size first.
    auto reals = [&](size_t from, size_t count) -> bool {
        for (size_t k = 0; k < count; ++k)
            if (!real(r, rest.plain[from + k], e.point[k], "position"))
                return false;
        return true;
    };
    switch (action) {
    case ACT_APPEAR: case ACT_LEAVE: case ACT_SELECT: case ACT_CAST_END: case ACT_STUNBREAK: case ACT_RALLY:
    case ACT_REVIVE: case ACT_SQUAD_LEAVE:
        if (!check_keys(r, rest, {}, {}, 1) || !(e.a = agent_at(0)))
            return false;
        break;
    case ACT_DODGE:
        // The chosen form travels in e.result, as do the kind of stop, the step, the strike result
        // and the kind of control in the cases below.
        if (!check_keys(r, rest, {"form"}, {}, 1) || !(e.a = agent_at(0)) || !choice(r, rest, "form", dodge_form_names, false, e.result))
            return false;
        break;
    case ACT_CAST_STOP:
        if (!check_keys(r, rest, {"how"}, {}, 1) || !(e.a = agent_at(0)) || !choice(r, rest, "how", cast_stop_names, true, e.result))
            return false;
        break;
    case ACT_AGENT_EFFECT:
        if (!check_keys(r, rest, {"id", "value", "second", "step"}, {}, 2) || !(e.a = agent_at(0)) || !(e.b = agent_at(1)) ||
            !choice(r, rest, "step", agent_effect_step_names, false, e.result))
            return false;
        // An effect's id is kept in e.skill, both here and for the effect action; second= goes to
        // e.extra.
        if (!key_number(r, rest, "id", 0xFFFFFFFF, v, true) || (e.skill = (u32)v, false))
            return false;
        if (!key_number(r, rest, "value", 0xFFFFFFFF, v, false) || (e.value = (u32)v, false))
            return false;
        if (!key_number(r, rest, "second", 0xFFFFFFFF, v, false) || (e.extra = (u32)v, false))
            return false;
        break;
    case ACT_EFFECT_GONE:
        if (!check_keys(r, rest, {"value"}, {}, 1) || !(e.a = agent_at(0)))
            return false;
        if (!key_number(r, rest, "value", 0xFFFFFFFF, v, true) || (e.value = (u32)v, false))
            return false;
        break;
    case ACT_DISPLACE:
        if (!check_keys(r, rest, {}, {}, 4) || !(e.a = agent_at(0)))
            return false;
        // check_keys has ruled out more than four words, so this catches the ones that are too few
        // before reals() indexes them.
        if (rest.plain.size() != 4)
            return fail(r, "displace needs X Y Z");
        if (!reals(1, 3))
            return false;
        break;
    case ACT_HEAL:
        if (!check_keys(r, rest, {"amount", "skill"}, {}, 2) || !(e.a = agent_at(0)) || !(e.b = agent_at(1)))
            return false;
        // The limit is the largest value of a signed 32-bit integer, as for the amount and shield
        // of a strike.
        if (!key_number(r, rest, "amount", 0x7FFFFFFF, v, true) || (e.value = (u32)v, false))
            return false;
        if (!key_number(r, rest, "skill", 0xFFFFFFFF, v, false) || (e.skill = (u32)v, false))
            return false;
        break;
    case ACT_CONTROL_CAST:
        if (!check_keys(r, rest, {"skill"}, {}, 1) || !(e.a = agent_at(0)))
            return false;
        if (!key_number(r, rest, "skill", 0xFFFFFFFF, v, true) || (e.skill = (u32)v, false))
            return false;
        break;
    case ACT_AGENT_STATE:
        if (!check_keys(r, rest, {}, {}, 2) || !(e.a = agent_at(0)))
            return false;
        if (rest.plain.size() < 2)
            return fail(r, "agent-state needs a state");
        if (!number(r, rest.plain[1], 0xFFFF, v, "state"))
            return false;
        e.value = (u32)v;
        break;
    case ACT_MARKER:
        if (!check_keys(r, rest, {}, {}, 4))
            return false;
        // Four words are an index with a position; two words are accepted only if the second is
        // "clear".
        if (rest.plain.size() != 4 && !(rest.plain.size() == 2 && rest.plain[1] == "clear"))
            return fail(r, "marker needs an index and X Y Z, or clear");
        // number() accepts 0, so that case gets its own message here. If number() failed, its
        // message is already recorded and stays.
        if (!number(r, rest.plain[0], 8, v, "marker") || v == 0)
            return r.error.empty() ? fail(r, "marker index from 1 to 8") : false;
        e.value = (u32)v;
        // True places the marker at e.point, false clears it.
        e.flag = rest.plain.size() == 4;
        if (e.flag && !reals(1, 3))
            return false;
        break;
    case ACT_TAG:
        if (!check_keys(r, rest, {}, {}, 2) || !(e.a = agent_at(0)))
            return false;
        if (rest.plain.size() < 2 || (rest.plain[1] != "on" && rest.plain[1] != "off"))
            return fail(r, "tag needs on or off");
        e.flag = rest.plain[1] == "on";
        break;
    // Both take a player and a subgroup from 1 to 15. A join gives it as subgroup=N, a change as
    // the second plain word, hence the different positional limits.
    case ACT_SQUAD_JOIN:
    case ACT_SUBGROUP: {
        bool join = action == ACT_SQUAD_JOIN;
        if (!check_keys(r, rest, {"subgroup"}, {}, join ? 1 : 2) || !(e.a = agent_at(0)))
            return false;
        if (e.a->spec.kind != SIM_KIND_PLAYER)
            return fail(r, what + " needs a player");
        if (join && !key_number(r, rest, "subgroup", 15, v, true))
            return false;
        // When the number is missing, fail() returns false and this condition does not return. v
        // is still 0 then, so the check for 0 below ends the statement while the first message
        // stands. That check must therefore remain after this one.
        if (!join && (rest.plain.size() < 2 ? fail(r, "subgroup needs a number") : !number(r, rest.plain[1], 15, v, "subgroup")))
            return false;
        if (v == 0)
            return fail(r, "subgroup from 1 to 15");
        e.value = (u32)v;
        break;
    }
    case ACT_MESSAGE_LAG:
        if (!check_keys(r, rest, {}, {}, 1))
            return false;
        if (rest.plain.empty())
            return fail(r, "message-lag needs a number of ticks");
        if (!number(r, rest.plain[0], 1000000, v, "message-lag"))
            return false;
        e.value = (u32)v;
        break;
    case ACT_COMBAT:
        if (!check_keys(r, rest, {}, {}, 2) || !(e.a = agent_at(0)))
            return false;
        if (rest.plain.size() < 2 || (rest.plain[1] != "on" && rest.plain[1] != "off"))
            return fail(r, "combat needs on or off");
        e.flag = rest.plain[1] == "on";
        break;
    case ACT_MOVE:
        if (!check_keys(r, rest, {}, {}, 7) || !(e.a = agent_at(0)))
            return false;
        // Either a position alone or a position and a velocity: seven words are the agent and six
        // numbers, which land in e.point[0] to e.point[5].
        if (rest.plain.size() != 4 && rest.plain.size() != 7)
            return fail(r, "move needs X Y Z and optionally VX VY VZ");
        if (!reals(1, rest.plain.size() - 1))
            return false;
        break;
    case ACT_STRIKE: {
        if (!check_keys(r, rest, {"skill", "amount", "shield", "result"}, {}, 2) || !(e.a = agent_at(0)) || !(e.b = agent_at(1)))
            return false;
        if (!key_number(r, rest, "skill", 0xFFFFFFFF, v, true) || (e.skill = (u32)v, false))
            return false;
        if (!key_number(r, rest, "amount", 0x7FFFFFFF, v, false) || (e.value = (u32)v, false))
            return false;
        if (!key_number(r, rest, "shield", 0x7FFFFFFF, v, false) || (e.extra = (u32)v, false))
            return false;
        // An absent result= counts as "normal", so a plain strike needs only its agents and a
        // skill.
        std::string result = rest.keys.count("result") ? rest.keys["result"] : "normal";
        int found = -1;
        for (int k = 0; strike_result_names[k]; ++k)
            if (result == strike_result_names[k])
                found = k;
        if (found < 0)
            return fail(r, "unknown word '" + result.substr(0, 40) + "'");
        e.result = (u32)found;
        break;
    }
    case ACT_CAST:
        if (!check_keys(r, rest, {"skill"}, {}, 4) || !(e.a = agent_at(0)))
            return false;
        if (!key_number(r, rest, "skill", 0xFFFFFFFF, v, true) || (e.skill = (u32)v, false))
            return false;
        if (rest.plain.size() == 4 && !reals(1, 3))
            return false;
        break;
    case ACT_BUFF:
    case ACT_BUFF_CHANGE:
    case ACT_BUFF_RESET:
    case ACT_BUFF_REMOVE:
    case ACT_BUFF_EXPIRE: {
        // Only these two take a source from the line. For a buff it is the first agent; a removal
        // may name it with by=.
        bool sourced = action == ACT_BUFF || action == ACT_BUFF_REMOVE;
        bool keys_ok = action == ACT_BUFF          ? check_keys(r, rest, {"skill", "duration", "by"}, {"inactive"}, 2)
                       : action == ACT_BUFF_REMOVE ? check_keys(r, rest, {"skill", "duration", "by"}, {"all"}, 1)
                                                   : check_keys(r, rest, {"skill", "duration", "by"}, {}, 1);
        if (!keys_ok)
            return false;
        // For the whole buff family e.b is the agent that has the buff and e.a its source. That is
        // why a line with a single agent fills b and leaves a empty.
        if (action == ACT_BUFF) {
            if (!(e.a = agent_at(0)) || !(e.b = agent_at(1)))
                return false;
        } else if (!(e.b = agent_at(0))) {
            return false;
        }
        if (sourced && rest.keys.count("by") && !(e.a = agent_named(r, rest.keys["by"])))
            return false;
        if (!key_number(r, rest, "skill", 0xFFFFFFFF, v, true) || (e.skill = (u32)v, false))
            return false;
        // Applying and changing a buff need a duration; for the others an absent one is stored as
        // 0.
        bool needs_duration = action == ACT_BUFF || action == ACT_BUFF_CHANGE;
        if (!key_number(r, rest, "duration", 0xFFFFFFFF, v, needs_duration) || (e.value = (u32)v, false))
            return false;
        // The flag depends on the action: "inactive" for a buff, "all" for a removal. For a reset
        // it tells whether duration= was written, because an explicit duration=0 and an absent one
        // both leave e.value at 0.
        e.flag = has_plain(rest, action == ACT_BUFF ? "inactive" : "all");
        if (action == ACT_BUFF_RESET)
            e.flag = rest.keys.count("duration") != 0;
        // Registers the skill as a buff while reading, with the same call that "skill ID buff"
        // makes without a name. A buff used in the timeline thus needs no declaration of its own.
        world_add_skill(e.skill, nullptr, true);
        break;
    }
    case ACT_DOWN:
    case ACT_DIE:
        if (!check_keys(r, rest, {"by"}, {}, 1) || !(e.a = agent_at(0)))
            return false;
        // The optional by= agent goes to e.b, while the agent that goes down or dies is e.a.
        if (rest.keys.count("by") && !(e.b = agent_named(r, rest.keys["by"])))
            return false;
        break;
    case ACT_HEALTH:
        if (!check_keys(r, rest, {"barrier"}, {}, 2) || !(e.a = agent_at(0)))
            return false;
        // Two failures share this test. Too few words get their own message; otherwise real() has
        // recorded what is wrong with the value.
        if (rest.plain.size() < 2 || !real(r, rest.plain[1], e.point[0], "health"))
            return rest.plain.size() < 2 ? fail(r, "health needs a value") : false;
        // Health is point[0] and barrier point[1], both as absolute numbers, not as fractions.
        if (rest.keys.count("barrier") && !real(r, rest.keys["barrier"], e.point[1], "barrier"))
            return false;
        break;
    case ACT_DEFIANCE:
        if (!check_keys(r, rest, {}, {}, 3) || !(e.a = agent_at(0)))
            return false;
        if (rest.plain.size() < 3)
            return fail(r, "defiance needs a state and a fraction");
        // The state, from 0 to 3, goes to e.extra and the fraction to point[0].
        if (!number(r, rest.plain[1], 3, v, "state") || (e.extra = (u32)v, false) || !real(r, rest.plain[2], e.point[0], "fraction"))
            return false;
        break;
    case ACT_MAP_LOAD:
    case ACT_CLOCK:
        if (!check_keys(r, rest, {}, {}, 1))
            return false;
        if (rest.plain.empty())
            return fail(r, what + " needs a number");
        // A map id must fit 16 bits, a clock value 32 bits.
        if (!number(r, rest.plain[0], action == ACT_MAP_LOAD ? 0xFFFF : 0xFFFFFFFF, v, what.c_str()))
            return false;
        // 978307200 is the Unix time of 1 January 2001, 00:00 UTC.
        if (action == ACT_CLOCK && v < 978307200)
            return fail(r, "clock before 2001");
        e.value = (u32)v;
        break;
    case ACT_EFFECT:
        if (!check_keys(r, rest, {"id", "value"}, {}, 4) || !(e.a = agent_at(0)))
            return false;
        if (rest.plain.size() != 4)
            return fail(r, "effect needs X Y Z");
        if (!key_number(r, rest, "id", 0xFFFFFFFF, v, true) || (e.skill = (u32)v, false))
            return false;
        if (!key_number(r, rest, "value", 0xFFFFFFFF, v, false) || (e.value = (u32)v, false))
            return false;
        if (!reals(1, 3))
            return false;
        break;
    case ACT_CHANNEL:
        if (!check_keys(r, rest, {"skill"}, {}, 1) || !(e.a = agent_at(0)))
            return false;
        if (!key_number(r, rest, "skill", 0xFFFFFFFF, v, true) || (e.skill = (u32)v, false))
            return false;
        break;
    case ACT_WEAPON:
        if (!check_keys(r, rest, {}, {}, 2) || !(e.a = agent_at(0)))
            return false;
        if (rest.plain.size() < 2 || (rest.plain[1] != "draw" && rest.plain[1] != "stow"))
            return fail(r, "weapon needs draw or stow");
        e.flag = rest.plain[1] == "draw";
        break;
    case ACT_CONTROL: {
        if (!check_keys(r, rest, {"kind", "amount"}, {}, 2) || !(e.a = agent_at(0)) || !(e.b = agent_at(1)))
            return false;
        // An absent kind= and an empty one both give an empty text here, and both are answered
        // with "control needs kind=".
        std::string kind = rest.keys.count("kind") ? rest.keys["kind"] : "";
        int found = -1;
        for (int k = 0; control_kind_names[k]; ++k)
            if (kind == control_kind_names[k])
                found = k;
        if (found < 0)
            return fail(r, kind.empty() ? std::string("control needs kind=") : "unknown word '" + kind.substr(0, 40) + "'");
        e.result = (u32)found;
        // Without amount= the value is 1000; the highest accepted is 30000.
        if (!key_number(r, rest, "amount", 30000, v, false, 1000) || (e.value = (u32)v, false))
            return false;
        break;
    }
    case ACT_END:
        if (!check_keys(r, rest, {}, {}, 0))
            return false;
        break;
    }
    // Starts equal to the entry's own time, so the first due moment is at, whether or not the
    // entry repeats.
    e.next = e.at;
    r.out->entries.push_back(e);
    return true;
}


// Gear slots by name, in the equipment record's order.
const char* const gear_slot_names[] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "t1", "t2", "t3", "t4", "t5",
                                       "w1", "w2", "p1-main", "p1-off", "p2-main", "p2-off", nullptr};

// "A:B:C,A:B:C": each part split on ':' into up to `fields` numbers.
bool number_groups(Reader& r, const std::string& text, u32 fields, u32 least, std::vector<std::vector<std::string>>& out)
{
    size_t start = 0;
    // The comparison includes the end of the text on purpose. An empty list or one with a trailing
    // comma gives a last group holding one empty text, which is then refused instead of being
    // dropped: "1," becomes "1" and "".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::vector<std::string> group;
        size_t at = 0;
        while (true) {
            size_t colon = part.find(':', at);
            group.push_back(part.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
        // Every group is held to the same bounds. With fields 4 and least 3, "1:2:50" and
        // "1:2:50:1" pass and "1:2" does not.
        if (group.size() < least || group.size() > fields)
            return fail(r, "bad list: '" + text.substr(0, 40) + "'");
        out.push_back(group);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

// Reads CODE:VALUE pairs. An absent key is no error and leaves out as it was.
bool stat_list(Reader& r, Words& w, const char* key, std::vector<SimStat>& out)
{
    auto it = w.keys.find(key);
    if (it == w.keys.end())
        return true;
    std::vector<std::vector<std::string>> groups;
    if (!number_groups(r, it->second, 2, 2, groups))
        return false;
    for (auto& g : groups) {
        u64 code = 0, value = 0;
        // number() takes digits only, so the minus sign is removed first and applied afterwards:
        // 5:-10 gives code 5 and value -10. The limit of 0x7FFFFFFF keeps the negated value within
        // an i32. A second minus sign remains in the text and is refused.
        bool negative = !g[1].empty() && g[1][0] == '-';
        if (!number(r, g[0], 0xFFFF, code, "attribute code") ||
            !number(r, negative ? g[1].substr(1) : g[1], 0x7FFFFFFF, value, "attribute value"))
            return false;
        out.push_back({(u32)code, negative ? -(i32)value : (i32)value});
    }
    return true;
}

// The same splitting with groups of exactly one number, so a ':' inside an id list is an error.
// The key itself serves as the name in error messages.
bool id_list(Reader& r, Words& w, const char* key, std::vector<u32>& out)
{
    auto it = w.keys.find(key);
    if (it == w.keys.end())
        return true;
    std::vector<std::vector<std::string>> groups;
    if (!number_groups(r, it->second, 1, 1, groups))
        return false;
    for (auto& g : groups) {
        u64 v = 0;
        if (!number(r, g[0], 0xFFFFFFFF, v, key))
            return false;
        out.push_back((u32)v);
    }
    return true;
}

// upgrade ID [stats=C:V,...] [buff=SKILL] [set=ID]
// set ID tiers=SKILL,...
// trait ID [skill=SKILL] [convert=FROM:TO:PERCENT[:FLAGS],...] [restricted]
bool gear_content(Reader& r, Words& w)
{
    const std::string& what = w.list[0];
    u64 id = 0, v = 0;
    // An id of 0 is refused along with a missing one. If number() has already recorded a reason,
    // that reason is kept.
    if (w.plain.empty() || !number(r, w.plain[0], 0xFFFFFFFF, id, what.c_str()) || !id)
        return r.error.empty() ? fail(r, what + " needs an id") : false;
    if (what == "upgrade") {
        std::vector<SimStat> stats;
        u64 buff = 0, set = 0;
        if (!check_keys(r, w, {"stats", "buff", "set"}, {}, 1) || !stat_list(r, w, "stats", stats) ||
            !key_number(r, w, "buff", 0xFFFFFFFF, buff, false) || !key_number(r, w, "set", 0xFFFFFFFF, set, false))
            return false;
        world_gear_upgrade((u32)id, stats, (u32)buff, (u32)set);
        return true;
    }
    if (what == "set") {
        std::vector<u32> tiers;
        if (!check_keys(r, w, {"tiers"}, {}, 1) || !id_list(r, w, "tiers", tiers))
            return false;
        world_gear_set((u32)id, tiers);
        return true;
    }
    // Reached only by "trait", as the two other words have returned above.
    std::vector<SimConversion> conversions;
    if (!check_keys(r, w, {"skill", "convert"}, {"restricted"}, 1) || !key_number(r, w, "skill", 0xFFFFFFFF, v, false))
        return false;
    if (w.keys.count("convert")) {
        std::vector<std::vector<std::string>> groups;
        if (!number_groups(r, w.keys["convert"], 4, 3, groups))
            return false;
        for (auto& g : groups) {
            // Flags are 1 when the fourth part is left out: "10:20:13" is stored as from 10, to
            // 20, 13 percent, flags 1.
            u64 from = 0, to = 0, flags = 1;
            f32 percent = 0;
            if (!number(r, g[0], 0xFFFF, from, "from") || !number(r, g[1], 0xFFFF, to, "to") ||
                !real(r, g[2], percent, "percent") || (g.size() > 3 && !number(r, g[3], 0xFFFFFFFF, flags, "map flags")))
                return false;
            conversions.push_back({(u32)from, (u32)to, percent, (u32)flags});
        }
    }
    world_gear_trait((u32)id, (u32)v, has_plain(w, "restricted"), conversions);
    return true;
}

// gear A SLOT item=ID [kind=N] [scale=N] [stats=C:V,...] [wvw=C:V,...] [buff=SKILL]
//        [upgrade=ID] [upgrade2=ID] [infusions=ID,...]
// weapons A set=N state=N
// build A traits=ID,...
bool gear_of_player(Reader& r, Words& w)
{
    const std::string& what = w.list[0];
    if (w.plain.empty())
        return fail(r, what + " needs a player");
    // Gear statements refer to a player by name, so they have to come after the line that declares
    // it.
    SimAgent* a = agent_named(r, w.plain[0]);
    if (!a)
        return false;
    if (a->spec.kind != SIM_KIND_PLAYER)
        return fail(r, what + " is for players");
    u64 v = 0;
    if (what == "weapons") {
        u64 set = 0;
        if (!check_keys(r, w, {"set", "state"}, {}, 1) || !key_number(r, w, "set", 0xFFFF, set, true) ||
            !key_number(r, w, "state", 255, v, true))
            return false;
        world_gear_weapons(a, (u16)set, (u8)v);
        return true;
    }
    if (what == "build") {
        std::vector<u32> chosen;
        if (!check_keys(r, w, {"traits"}, {}, 1) || !id_list(r, w, "traits", chosen))
            return false;
        if (chosen.size() > 9)
            return fail(r, "a build chooses at most nine traits");
        // Each trait must have been declared on an earlier line. The check covers the whole list
        // before the build is handed over, so a bad list changes nothing.
        for (u32 t : chosen)
            if (!world_gear_find_trait(t))
                return fail(r, "trait " + std::to_string(t) + " not declared");
        world_gear_build(a, chosen);
        return true;
    }
    SimGearItem g = {};
    if (!check_keys(r, w, {"item", "kind", "scale", "stats", "wvw", "buff", "upgrade", "upgrade2", "infusions"}, {}, 2))
        return false;
    if (w.plain.size() < 2)
        return fail(r, "gear needs a slot");
    // SIM_GEAR_SLOTS stands for "not found", since 0 is the real slot a1.
    g.slot = SIM_GEAR_SLOTS;
    for (u32 k = 0; gear_slot_names[k]; ++k)
        if (w.plain[1] == gear_slot_names[k])
            g.slot = k;
    if (g.slot == SIM_GEAR_SLOTS)
        return fail(r, "unknown slot '" + w.plain[1].substr(0, 40) + "'");
    // One chain of parse-and-store steps that stops at the first failure. The order matters only
    // in that each store directly follows its key, because all of them share v. Without kind= the
    // weapon kind is 24, which is also the highest accepted.
    if (!key_number(r, w, "item", 0xFFFFFFFF, v, true) || (g.item = (u32)v, false) ||
        !key_number(r, w, "kind", 24, v, false, 24) || (g.weapon_kind = (u16)v, false) ||
        !key_number(r, w, "scale", 0xFFFF, v, false) || (g.scale = (u16)v, false) ||
        !key_number(r, w, "buff", 0xFFFFFFFF, v, false) || (g.buff = (u32)v, false) ||
        !key_number(r, w, "upgrade", 0xFFFFFFFF, v, false) || (g.upgrade = (u32)v, false) ||
        !key_number(r, w, "upgrade2", 0xFFFFFFFF, v, false) || (g.upgrade2 = (u32)v, false) ||
        !stat_list(r, w, "stats", g.stats) || !stat_list(r, w, "wvw", g.wvw_stats) ||
        !id_list(r, w, "infusions", g.infusions))
        return false;
    // Every listed infusion has to be a declared upgrade; an explicit 0 is looked up like any
    // other id.
    for (u32 id : g.infusions)
        if (!world_gear_find_upgrade(id))
            return fail(r, "upgrade " + std::to_string(id) + " not declared");
    // Here 0 means that the slot has no upgrade, so it is not looked up.
    for (u32 id : {g.upgrade, g.upgrade2})
        if (id && !world_gear_find_upgrade(id))
            return fail(r, "upgrade " + std::to_string(id) + " not declared");
    world_gear_put(a, g);
    return true;
}

// Sends a line to its handler by its first word, which the caller guarantees to exist. Handlers
// act at once on the world or on the Scenario; nothing is collected for later.
bool statement(Reader& r, Words& w)
{
    const std::string& what = w.list[0];
    if (what == "at")
        return timeline(r, w);
    // The first stored entry closes the declarations, so every timeline line is read against the
    // complete set of agents.
    if (!r.out->entries.empty())
        return fail(r, "declarations come before the timeline");
    u64 v = 0;
    if (what == "map") {
        if (!check_keys(r, w, {"type"}, {}, 1) || w.plain.empty())
            return w.plain.empty() ? fail(r, "map needs an id") : false;
        // Zero parses as a number but is no valid id, hence the separate message when number() has
        // not left one.
        if (!number(r, w.plain[0], 0xFFFF, v, "map") || !v)
            return r.error.empty() ? fail(r, "map id 0") : false;
        r.out->map = (u32)v;
        // A map the game already has (the reference maps) keeps its type
        // unless one is given; a new one is of a plain PvE type by default.
        u64 type = 0;
        if (!key_number(r, w, "type", 0xFFFF, type, false, 20))
            return false;
        if (!world_content(44, (u32)v) || w.keys.count("type"))
            world_add_map((u32)v, (u16)type, nullptr);
        return true;
    }
    if (what == "variant") {
        if (!check_keys(r, w, {"window-class", "fields"}, {"content-mismatch", "second-thread", "no-frame-end"}, 0))
            return false;
        // Replaces the 4 that is set before reading starts. The variant settings add up over
        // several lines: the flags are only ever switched on, never off.
        if (has_plain(w, "content-mismatch"))
            r.out->content_check = 9;
        r.out->second_thread = r.out->second_thread || has_plain(w, "second-thread");
        r.out->no_frame_end = r.out->no_frame_end || has_plain(w, "no-frame-end");
        if (w.keys.count("window-class"))
            r.out->window_class = wide(w.keys["window-class"]);
        if (w.keys.count("fields")) {
            std::string f = w.keys["fields"];
            size_t comma = f.find(',');
            if (comma == std::string::npos)
                return fail(r, "fields= needs ID,DELTA");
            u64 id = 0;
            // The sign is taken off because number() accepts digits only. For fields=12,-1 the id
            // is 12 and the delta -1; deltas run from -8 to 8.
            std::string d = f.substr(comma + 1);
            bool negative = !d.empty() && d[0] == '-';
            if (!d.empty() && (d[0] == '-' || d[0] == '+'))
                d = d.substr(1);
            if (!number(r, f.substr(0, comma), 0xFFFF, id, "message id") || !number(r, d, 8, v, "field delta"))
                return false;
            if (!sim_message_fields((u32)id))
                return fail(r, "no message of id " + f.substr(0, comma));
            // Each statement adds one pair. A repeated fields= on the same line would replace the
            // first, so several messages need several variant lines.
            r.out->field_deltas.push_back({(u32)id, negative ? -(i32)v : (i32)v});
        }
        return true;
    }
    if (what == "skill") {
        if (!check_keys(r, w, {"name"}, {"buff"}, 1) || w.plain.empty())
            return w.plain.empty() ? fail(r, "skill needs an id") : false;
        if (!number(r, w.plain[0], 0xFFFFFFFF, v, "skill") || !v)
            return r.error.empty() ? fail(r, "skill id 0") : false;
        auto name = w.keys.find("name");
        // As with species, the name passed is a temporary that is valid only during the call.
        world_add_skill((u32)v, name == w.keys.end() ? nullptr : wide(name->second).c_str(), has_plain(w, "buff"));
        return true;
    }
    if (what == "unreadable") {
        if (!check_keys(r, w, {}, {"transform", "health"}, 1) || w.plain.empty())
            return false;
        SimAgent* a = agent_named(r, w.plain[0]);
        if (!a)
            return false;
        // One line records one of the two; an agent that should have both needs two lines.
        if (has_plain(w, "transform"))
            r.out->unmapped_transform.push_back(a);
        else if (has_plain(w, "health"))
            r.out->unmapped_health.push_back(a);
        else
            return fail(r, "unreadable needs transform or health");
        return true;
    }
    if (what == "player" || what == "character" || what == "gadget" || what == "target")
        return declare(r, w);
    if (what == "upgrade" || what == "set" || what == "trait")
        return gear_content(r, w);
    if (what == "gear" || what == "weapons" || what == "build")
        return gear_of_player(r, w);
    return fail(r, "unknown word '" + what.substr(0, 40) + "'");
}

} // namespace

// Reads the file line by line, cutting each with split() and handing it to statement(), and stops
// at the first error, which is printed with file and line. Lines take effect as they are read, so
// after a failure the world still holds the agents and content declared above the bad line.
bool scenario_read(const char* path, Scenario& out)
{
    out.path = path;
    out.content_check = 4;
    // The path is UTF-8, as the program takes it from its wide command line.
    wchar_t wide_path[MAX_PATH * 2];
    // A path that is not convertible or does not fit the buffer makes the conversion return 0, and
    // it is then reported like a file that cannot be opened. Binary mode hands over the bytes
    // unchanged, so a Ctrl-Z byte does not end the file early.
    FILE* f = MultiByteToWideChar(CP_UTF8, 0, path, -1, wide_path, MAX_PATH * 2) ? _wfopen(wide_path, L"rb") : nullptr;
    if (!f) {
        fprintf(stderr, "gamesim: %s: cannot open the scenario\n", path);
        return false;
    }
    Reader r = {};
    r.path = path;
    r.out = &out;
    std::vector<char> buffer(max_line + 2);
    bool ok = true;
    while (ok) {
        // Reads one line, whatever bytes it holds; a NUL byte is an error.
        std::string text;
        int c = 0;
        bool nul = false;
        // c is an int so that EOF stays distinct from the byte 0xFF. NUL bytes are noted here
        // because split() gets a C string and would silently ignore everything after the first
        // one.
        while ((c = fgetc(f)) != EOF && c != '\n') {
            if (c == 0)
                nul = true;
            // Keeps at most 4097 bytes, one more than allowed. That is enough to recognize an
            // overlong line without storing all of it, while the loop still reads on to the
            // newline.
            if (text.size() <= max_line)
                text += (char)c;
        }
        // After a final newline the next read gives only EOF, which is not counted as a line. A
        // last line without a newline has text, so it is handled first and the loop ends at the
        // second EOF test.
        if (c == EOF && text.empty())
            break;
        ++r.line;
        Words w;
        if (nul)
            ok = fail(r, "a byte that is not printable text");
        else if (text.size() > max_line)
            ok = fail(r, "line longer than 4096 bytes");
        else if (!split(r, text.c_str(), w))
            ok = false;
        else if (!w.list.empty())
            ok = statement(r, w);
        if (c == EOF)
            break;
    }
    fclose(f);
    if (ok && out.entries.empty()) {
        ++r.line;
        ok = fail(r, "no timeline");
    }
    if (!ok) {
        fprintf(stderr, "gamesim: %s:%u: %s\n", path, r.line, r.error.c_str());
        return false;
    }
    return true;
}

// Applies variant words given outside a file by putting "variant " in front and running the same
// split() and statement() as a line of the file, so both places accept the same syntax and limits.
bool scenario_variant(const char* words, Scenario& out)
{
    if (!out.content_check)
        out.content_check = 4;
    Reader r = {};
    r.path = "--variant";
    r.out = &out;
    r.line = 1;
    Words w;
    std::string text = std::string("variant ") + words;
    // The word count must exceed 1 because "variant" alone would be accepted as a statement that
    // does nothing. That case records no error, so the message falls back to "nothing named".
    bool ok = split(r, text.c_str(), w) && w.list.size() > 1 && statement(r, w);
    if (!ok)
        fprintf(stderr, "gamesim: --variant %s: %s\n", words, r.error.empty() ? "nothing named" : r.error.c_str());
    return ok;
}
