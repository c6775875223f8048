// Colours of the in-game log lines' parts, and the short text and icon of a
// profession and elite specialisation pair.
//   colours       attitude, result, buff
//   professions   the pair table and its lookup
//   display       text and icon of a pair
#include "overlay/profession_display.h"
#include "combat/combat_state.h"
#include "foundation/main_state.h"
#include "overlay/overlay_icons.h"
#include "overlay/string_table.h"

// --- colours -----------------------------------------------------------------------

const char* overlay_colour_by_attitude(u32 attitude)
{
    switch (attitude) {
    case 0:
    case 3: return "60FF60";
    case 2:
    case 4: return "FFFF60"; // 4: the game does not tell
    case 1: return "FF6060";
    default: return "FFFFFF";
    }
}

const char* overlay_colour_by_result(u32 result, u32 shield)
{
    if (shield)
        return "FFFF60";
    if (result == 1)
        return "FF6060";
    if (result == 2)
        return "8040FF";
    return "F38400";
}

const char* overlay_colour_by_buff(u32 buff)
{
    return buff ? "FF60FF" : "60FFFF";
}

// --- professions -------------------------------------------------------------------

enum { PROFESSION_COUNT = 9, ELITES_PER_PROFESSION = 3, ICON_ELITE_OFFSET = 10 };

struct ProfessionRow {
    u32 text;                           // no elite
    u32 elite[ELITES_PER_PROFESSION];   // the game's specialisation codes
    u32 elite_text[ELITES_PER_PROFESSION];
};

// Row p - 1 is profession p. An elite's icon entry is 10 + its code, the
// profession's own is p.
static const ProfessionRow profession_rows[PROFESSION_COUNT] = {
    {101, {27, 62, 65}, {102, 119, 979}},
    {103, {18, 61, 68}, {104, 120, 980}},
    {105, {43, 57, 70}, {106, 121, 981}},
    {107, {5, 55, 72}, {108, 122, 982}},
    {109, {7, 58, 71}, {110, 123, 983}},
    {111, {48, 56, 67}, {112, 124, 984}},
    {113, {40, 59, 66}, {114, 125, 985}},
    {115, {34, 60, 64}, {116, 126, 986}},
    {117, {52, 63, 69}, {118, 127, 987}},
};

struct ProfessionMatch {
    u32 text;  // 0 when the pair is not recognised
    u32 entry; // icon table entry
};

// A profession accepts the elite codes of its own row and of every row before
// it; one outside 1 to 9 accepts those of all rows but no "no elite".
static ProfessionMatch profession_match(u32 profession, u32 elite)
{
    ProfessionMatch none = {0, 0};
    int known = profession >= 1 && profession <= PROFESSION_COUNT;
    if (elite == 0) {
        if (!known)
            return none;
        ProfessionMatch own = {profession_rows[profession - 1].text, profession};
        return own;
    }
    u32 rows = known ? profession : (u32)PROFESSION_COUNT;
    for (u32 row = 0; row < rows; row++) {
        for (u32 k = 0; k < ELITES_PER_PROFESSION; k++) {
            if (profession_rows[row].elite[k] == elite) {
                ProfessionMatch found = {profession_rows[row].elite_text[k], ICON_ELITE_OFFSET + elite};
                return found;
            }
        }
    }
    return none;
}

// --- display -----------------------------------------------------------------------

const char* overlay_profession_text(u32 profession, u32 elite)
{
    ProfessionMatch m = profession_match(profession, elite);
    return m.text ? string_table_text(m.text) : "???";
}

ID3D11ShaderResourceView* overlay_profession_icon(u32 profession, u32 elite)
{
    auto** table = (ID3D11ShaderResourceView**)main_state_get()->icon_table;
    u32 bound = combat_state_get()->size_kind380;
    if (!table || elite > bound)
        return nullptr;
    ProfessionMatch m = profession_match(profession, elite);
    // The table holds bound + 11 entries: every entry a match can give fits.
    return m.text && m.entry < bound + ICON_TABLE_EXTRA ? table[m.entry] : nullptr;
}
