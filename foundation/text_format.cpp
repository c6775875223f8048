/*
 * Turns numbers, sizes and durations into short text, and shortens, cleans and measures strings in
 * memory the caller owns. The formatters append piece by piece through TextOut, which cuts at the
 * end of the buffer, so what they return is the length really written, not the length wanted. The
 * UTF-8 helpers step by text_utf8_char_length, which counts a broken byte as one character; a walk
 * thus always moves on and does not step over the terminator. The code keeps no state between
 * calls.
 */
#include "foundation/text_format.h"
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// A text being built in a caller's buffer: appends are cut at the buffer's
// end, and the text always ends with a zero.
struct TextOut {
    char* buffer;
    u32 size;
    u32 length;
};

static TextOut text_out(char* buffer, u32 size)
{
    // A buffer of size 0 is not touched; out_printf then returns at once and the formatters report
    // length 0.
    if (size > 0)
        buffer[0] = 0;
    return { buffer, size, 0 };
}

__attribute__((format(gnu_printf, 2, 3))) static void out_printf(TextOut* out, const char* format, ...)
{
    if (out->length + 1 >= out->size)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out->buffer + out->length, out->size - out->length, format, args);
    va_end(args);
    if (n < 0) {
        out->buffer[out->length] = 0;
        return;
    }
    u32 room = out->size - out->length - 1;
    // vsnprintf returns the length the whole piece would have had, so the advance is capped. With
    // size 8 and length 5 the room is 2: a piece of 6 characters adds 2, and the length stops at
    // 7, where the terminator is.
    out->length += (u32)n < room ? (u32)n : room;
}

// The zero text of the number, size and duration formatters.
static u32 zero_text(char* buffer, u32 size, int dash, const char* zero)
{
    TextOut out = text_out(buffer, size);
    out_printf(&out, "%s", dash ? "-" : zero);
    return out.length;
}

// Decimals beyond this only pad zeros that no window has room for.
enum { MAX_DECIMALS = 40 };

static int clamp_decimals(i64 decimals)
{
    return decimals < 0 ? 0 : decimals > MAX_DECIMALS ? MAX_DECIMALS : (int)decimals;
}

// A precision of 0 or more is the least number of decimals, and a value between -1 and 1 prints as
// plain 0. A negative precision shows such small values with one significant digit, and larger
// ones with the fewest decimals of their range.
u32 text_format_number(f32 value, char* buffer, u32 size, int dash, i32 precision)
{
    if (value == 0.0f || !std::isfinite(value))
        return zero_text(buffer, size, dash, "0");
    TextOut out = text_out(buffer, size);
    f32 c = std::fabs(value);
    f32 sign = value < 0.0f ? -1.0f : 1.0f;
    int significant = precision < 0;
    i64 decimals = precision;
    if (significant) {
        // Widened before the sign is turned, since the lowest i32 has no positive counterpart.
        f32 q = (f32)(-(i64)precision);
        // Values just under 1 are lifted to 1. With precision -1 the limit is 0.9, so 0.95 prints
        // as 1; with -2 the limit is 0.95.
        if (c > 1.0f - 1.0f / (10.0f * q) && c < 1.0f)
            c = 1.0f;
        decimals = 0;
    }
    if (c < 1.0f) {
        if (!significant) {
            out_printf(&out, "0");
            return out.length;
        }
        // One significant digit: h walks down 0.9999, 0.09999 ... to below c.
        f32 h = 0.9999f;
        int k = 0;
        // For 0.034, h ends at 0.009999 with k at 2. The quotient 3.4 is cut to 3, and 3 times h,
        // printed with 2 decimals, gives 0.03.
        while (h >= c) {
            h /= 10.0f;
            k++;
        }
        c = std::trunc(c / h) * h;
        out_printf(&out, "%.*f", clamp_decimals(k), (double)(sign * c));
        return out.length;
    }
    struct Range {
        f32 below;
        f32 divisor;
        const char* suffix;
        int min_decimals;
    };
    // Rows must stay in rising order, as the first bound above the value wins; the last one
    // catches every finite value. Decimals shrink as millions grow, which keeps four digits:
    // 1.500M, 15.00M, 150.0M.
    static const Range ranges[] = {
        { 10000.0f, 1.0f, "", 0 },
        { 1000000.0f, 1000.0f, "k", 1 },
        { 10000000.0f, 1000000.0f, "M", 3 },
        { 100000000.0f, 1000000.0f, "M", 2 },
        { 1000000000.0f, 1000000.0f, "M", 1 },
        { INFINITY, 1000000000.0f, "B", 2 },
    };
    for (const Range& r : ranges) {
        if (c >= r.below)
            continue;
        f32 shown = sign * c / r.divisor;
        // The larger of the two decimal counts wins: 12500 gives 12.5k with precision 0 and 12.50k
        // with precision 2.
        out_printf(&out, "%.*f%s", clamp_decimals(decimals < r.min_decimals ? r.min_decimals : decimals), (double)shown,
                   r.suffix);
        break;
    }
    return out.length;
}

u32 text_format_size(f32 bytes, char* buffer, u32 size, int dash)
{
    // Written as a negated comparison so that NaN, which fails every comparison, lands here along
    // with negatives and fractions of a byte.
    if (!(bytes >= 1.0f))
        return zero_text(buffer, size, dash, "0B");
    // Capped before the cast, because converting a float beyond the 64-bit range is undefined. The
    // divisions below cut and do not round: 1536 bytes show as 1kB.
    i64 n = bytes >= 9.2e18f ? INT64_MAX : (i64)bytes;
    TextOut out = text_out(buffer, size);
    if (n >= 1048576)
        out_printf(&out, "%lldMB", (long long)(n / 1048576));
    else if (n < 1024)
        out_printf(&out, "%lldB", (long long)n);
    else
        out_printf(&out, "%lldkB", (long long)(n / 1024));
    return out.length;
}

// unit_limit says after how many units of days, hours and minutes to stop, with 0 for no limit.
// 3725.5 seconds give 1h02m05.50s without a limit, 1h02m with 2 and 1h with 1. Times under a
// minute show their seconds whatever the limit.
u32 text_format_duration(f32 seconds, char* buffer, u32 size, int dash, u32 unit_limit, int whole_seconds)
{
    f32 x = std::isfinite(seconds) ? seconds : 0.0f;
    int negative = x < 0.0f;
    x = std::fabs(x);
    if (x > 9.2e18f)
        x = 9.2e18f;
    i64 secs = (i64)x;
    // Cut, not rounded, so it stays within 0 to 99 and never has to carry into the seconds.
    int hundredths = (int)((x - (f32)secs) * 100.0f);
    // With unit_limit 0 a zero duration is written out in full below, as 0.00s or 0s.
    if (secs == 0 && hundredths == 0 && unit_limit != 0)
        return zero_text(buffer, size, dash, "0s");

    TextOut out = text_out(buffer, size);
    // The sign appears only when a digit other than zero is left, so -0.001 does not become
    // -0.00s.
    if (negative && (secs != 0 || hundredths != 0))
        out_printf(&out, "-");
    u32 units_left = unit_limit; // 0: unlimited
    int written = 0;
    struct Unit {
        i64 seconds;
        char letter;
    };
    static const Unit units[] = { { 86400, 'd' }, { 3600, 'h' }, { 60, 'm' } };
    for (const Unit& unit : units) {
        // Skips leading units that are too large. Once one is written, the later ones follow even
        // when zero: 3600 gives 1h00m00.00s.
        if (secs < unit.seconds && !written)
            continue;
        // Days come first whenever they are written, so they are never padded.
        out_printf(&out, "%0*lld%c", written ? 2 : 0, (long long)(secs / unit.seconds), unit.letter);
        secs %= unit.seconds;
        written = 1;
        if (unit_limit != 0 && --units_left == 0)
            return out.length;
    }
    out_printf(&out, "%0*lld", written ? 2 : 0, (long long)secs);
    if (whole_seconds)
        out_printf(&out, "s");
    else
        out_printf(&out, ".%02ds", hundredths);
    return out.length;
}

// Appends one UTF-8 character when it fits whole; returns its length, or 0.
static u32 append_char(TextOut* out, const char* at)
{
    u32 n = text_utf8_char_length(at);
    // Needs room for the whole character and the terminator, so a multi-byte character is never
    // split.
    if (out->length + n + 1 > out->size)
        return 0;
    memcpy(out->buffer + out->length, at, n);
    out->length += n;
    out->buffer[out->length] = 0;
    return n;
}

// Without a name, the number's leading digits are used. A name without spaces is cut to its
// beginning, so Golem at width 3 gives Gol; otherwise the first character of each word is taken,
// so Big Red Golem gives BRG. A multi-byte character counts as two columns and may exceed the
// width by one.
u32 text_abbreviate(char* buffer, u32 size, const char* name, u32 number, u32 width)
{
    TextOut out = text_out(buffer, size);
    if (size == 0)
        return 0;
    if (!name) {
        char digits[16];
        snprintf(digits, sizeof(digits), "%u", number);
        u32 n = (u32)strlen(digits);
        if (n > width)
            n = width;
        if (n > size - 1)
            n = size - 1;
        memcpy(buffer, digits, n);
        buffer[n] = 0;
        return n;
    }
    u32 count = 0;
    const char* p = name;
    if (!strchr(name, ' ')) {
        while (*p && count < width) {
            u32 n = append_char(&out, p);
            if (n == 0)
                break;
            p += n;
            count += n > 1 ? 2 : 1;
        }
        return out.length;
    }
    while (count < width) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        u32 n = append_char(&out, p);
        if (n == 0)
            break;
        count += n > 1 ? 2 : 1;
        while (*p && *p != ' ')
            p++;
    }
    return out.length;
}

// Length up to the next place where a line may break. A space belongs to the word before it, so
// "Hello world" gives 6; a newline or colour tag does not. At the very start those give 0, and the
// caller has to step over them itself.
u32 text_word_length(const char* text)
{
    if (!text)
        return 0;
    u32 n = 0;
    for (; text[n]; n++) {
        const char* at = text + n;
        if (*at == ' ')
            return n + 1;
        if (*at == '\n')
            return n;
        if (*at != '<')
            continue;
        if (strncmp(at, "</c>", 4) == 0)
            return n;
        // The length test comes first, so at[10] is read only when the text reaches that far.
        if (strncmp(at, "<c=#", 4) == 0 && text_has_length(at + 4, 7) && at[10] == '>')
            return n;
    }
    return n;
}

// Looks at no more than n characters and stops at the first zero, so a long text is not scanned to
// its end.
int text_has_length(const char* text, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        if (text[i] == 0)
            return 0;
    }
    return 1;
}

void text_replace_char(char* text, char from, char to)
{
    for (; *text; text++) {
        if (*text == from)
            *text = to;
    }
}

void text_remove_char(char* text, char removed)
{
    // Works in place: the write position never overtakes the read position, so no unread character
    // is overwritten.
    char* write = text;
    for (const char* read = text; *read; read++) {
        if (*read != removed)
            *write++ = *read;
    }
    *write = 0;
}

static const char filename_removed[] = "<>:\"/\\|?*";

void text_sanitize_filename(char* text)
{
    char* write = text;
    for (const char* read = text; *read; read++) {
        if (!strchr(filename_removed, *read))
            *write++ = *read;
    }
    *write = 0;
}

void text_sanitize_filename_wide(wchar_t* text)
{
    wchar_t* write = text;
    for (const wchar_t* read = text; *read; read++) {
        // The range test must come first: narrowed to a char, 0x0122 would turn into 0x22, the
        // quote, and a valid letter would be lost.
        if (*read >= 0x80 || !strchr(filename_removed, (char)*read))
            *write++ = *read;
    }
    *write = 0;
}

// Changes ASCII letters only. Bytes of multi-byte characters lie outside A to Z, so they stay
// intact and the length returned is also the old one.
u32 text_utf8_lower(char* text)
{
    u32 n = 0;
    for (; text[n]; n++) {
        if (text[n] >= 'A' && text[n] <= 'Z')
            text[n] = (char)(text[n] + ('a' - 'A'));
    }
    return n;
}

static int is_continuation(char c)
{
    return ((u8)c & 0xC0) == 0x80;
}

// Expects a position before the terminator, since a zero byte also counts as 1. A stray
// continuation byte or a broken sequence gives 1 as well.
u32 text_utf8_char_length(const char* at)
{
    u8 lead = (u8)at[0];
    if (lead < 0x80)
        return 1;
    // Each following byte is read only when the one before it was a
    // continuation, so a sequence cut by the end of the text stops there.
    if ((lead & 0xE0) == 0xC0)
        return is_continuation(at[1]) ? 2 : 1;
    if ((lead & 0xF0) == 0xE0)
        return is_continuation(at[1]) && is_continuation(at[2]) ? 3 : 1;
    if ((lead & 0xF8) == 0xF0)
        return is_continuation(at[1]) && is_continuation(at[2]) && is_continuation(at[3]) ? 4 : 1;
    return 1;
}

// Turns a count of characters into bytes, stopping early when the text is shorter.
u32 text_utf8_prefix_bytes(const char* text, u32 n)
{
    u32 bytes = 0;
    for (u32 i = 0; i < n && text[bytes]; i++)
        bytes += text_utf8_char_length(text + bytes);
    return bytes;
}

u32 text_utf8_bytes_within(const char* text, u32 limit)
{
    u32 n = 0;
    while (text[n]) {
        u32 step = text_utf8_char_length(text + n);
        // Stops before a character that would cross the limit: a one-byte letter followed by a
        // two-byte one gives 1 for limit 2.
        if (n + step > limit)
            break;
        n += step;
    }
    return n;
}

// size must be at least 1, as the terminator is always written. Null gives an empty text, and
// memmove allows the text to lie inside the output buffer.
void text_copy_utf8_within(char* out, u32 size, const char* text)
{
    u32 n = text ? text_utf8_bytes_within(text, size - 1) : 0;
    if (n)
        memmove(out, text, n);
    out[n] = 0;
}

int text_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Tells a non-digit apart from the digit 0, so callers have to test for a negative result
    // before using it.
    return -1;
}

// Both pointers must lead to three floats in the same axis order.
f32 distance3(const f32* a, const f32* b)
{
    f32 dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}
