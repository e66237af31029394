/*
 * Turns text into other text or numbers without consulting the locale: trimming, case mapping,
 * number formatting and parsing, hex and base 36. The Unicode part walks UTF-8 one code point at a
 * time through decode_at, looks each one up in sorted constant tables and writes the result back
 * with append_utf8. Bytes that do not decode are carried over unchanged, so these functions have
 * no failure result. The parsers and decoders report bad input as nullopt instead. Nothing here
 * keeps state between calls; the constant tables are all that is shared.
 */
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace halvorix::text {

namespace {

// --- UTF-8 ---

// Decodes one code point at s[i]. Returns its length, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    // Bytes are read as unsigned so that values from 0x80 up compare as positive numbers. The
    // first read happens before any length check, so the caller must guarantee i < s.size().
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        // The length test comes first and short-circuits, so a sequence cut off by the end of the
        // text fails without reading past it. The longer forms below use the same order.
        if (left < 2 || !cont(1)) return 0;
        // For the bytes C3 9F this gives (0x03 << 6) | 0x1F = 0xDF. Lead bytes C0 and C1 are kept
        // out by the range test because they could only spell values below 0x80 in two bytes.
        cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        // The bit pattern alone admits too much: E0 80 80 would decode to 0, an overlong form, and
        // ED A0 80 to the surrogate 0xD800. Both are refused after the value has been assembled.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        // F0 80 80 80 fails the lower bound as overlong, and F4 90 80 80 gives 0x110000, just past
        // the last code point. The lead byte test cannot catch either of them.
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    // Reached for a stray continuation byte (80 to BF), for C0 and C1, and for F5 and above. By
    // now cp may hold a rejected value from no branch at all, so callers must look at the returned
    // length before using it.
    return 0;
}

// The inverse of decode_at for one code point. It does not validate cp: callers pass values that
// decode_at accepted or that come from the case tables. For example 0x03A3 becomes CE A3, from
// 0xC0 | 14 and 0x80 | 0x23.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// --- case tables (generated from Unicode 14 data) ---

// Simple (one to one) mappings as runs: every code point first..last, taken
// in steps of `stride`, maps to itself + delta; the others in between map to
// themselves.
struct CaseRun {
    char32_t first;
    char32_t last;
    // Signed because a partner can lie on either side: 0x0061 moves by -32 to 0x0041, while 0x00FF
    // moves by 121 to 0x0178.
    std::int32_t delta;
    // Must be at least 1, as map_simple divides by it. A stride of 2 covers alternating upper and
    // lower case letters: in 0x0101..0x012F, 0x0103 maps to 0x0102 and 0x0102 stays as it is.
    std::int32_t stride;
};

// Mappings to more than one code point (SpecialCasing, unconditional rules).
struct CaseExpansion {
    // Search key of the table; the entries must stay sorted by it because find_expansion uses
    // binary search.
    char32_t from;
    // An entry that uses all three places, such as 0x0390, has no closing 0, so a reader must also
    // stop at the end of the array.
    std::array<char32_t, 3> to;  // ends at the first 0
};

// Runs must be sorted by `first` and must not overlap, since map_simple examines a single
// candidate run. Code points listed in kUpperExpansions are left out or stepped over here: 0x1F52
// lies inside the run 0x1F51..0x1F57, but its stride of 2 skips it.
constexpr CaseRun kUpperRuns[] = {
    {0x0061, 0x007A, -32, 1},
    {0x00B5, 0x00B5, 743, 1},
    {0x00E0, 0x00F6, -32, 1},
    {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1},
    {0x0101, 0x012F, -1, 2},
    {0x0131, 0x0131, -232, 1},
    {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2},
    {0x014B, 0x0177, -1, 2},
    {0x017A, 0x017E, -1, 2},
    {0x017F, 0x017F, -300, 1},
    {0x0180, 0x0180, 195, 1},
    {0x0183, 0x0185, -1, 2},
    {0x0188, 0x0188, -1, 1},
    {0x018C, 0x018C, -1, 1},
    {0x0192, 0x0192, -1, 1},
    {0x0195, 0x0195, 97, 1},
    {0x0199, 0x0199, -1, 1},
    {0x019A, 0x019A, 163, 1},
    {0x019E, 0x019E, 130, 1},
    {0x01A1, 0x01A5, -1, 2},
    {0x01A8, 0x01A8, -1, 1},
    {0x01AD, 0x01AD, -1, 1},
    {0x01B0, 0x01B0, -1, 1},
    {0x01B4, 0x01B6, -1, 2},
    {0x01B9, 0x01B9, -1, 1},
    {0x01BD, 0x01BD, -1, 1},
    {0x01BF, 0x01BF, 56, 1},
    {0x01C5, 0x01C5, -1, 1},
    {0x01C6, 0x01C6, -2, 1},
    {0x01C8, 0x01C8, -1, 1},
    {0x01C9, 0x01C9, -2, 1},
    {0x01CB, 0x01CB, -1, 1},
    {0x01CC, 0x01CC, -2, 1},
    {0x01CE, 0x01DC, -1, 2},
    {0x01DD, 0x01DD, -79, 1},
    {0x01DF, 0x01EF, -1, 2},
    {0x01F2, 0x01F2, -1, 1},
    {0x01F3, 0x01F3, -2, 1},
    {0x01F5, 0x01F5, -1, 1},
    {0x01F9, 0x021F, -1, 2},
    {0x0223, 0x0233, -1, 2},
    {0x023C, 0x023C, -1, 1},
    {0x023F, 0x0240, 10815, 1},
    {0x0242, 0x0242, -1, 1},
    {0x0247, 0x024F, -1, 2},
    {0x0250, 0x0250, 10783, 1},
    {0x0251, 0x0251, 10780, 1},
    {0x0252, 0x0252, 10782, 1},
    {0x0253, 0x0253, -210, 1},
    {0x0254, 0x0254, -206, 1},
    {0x0256, 0x0257, -205, 1},
    {0x0259, 0x0259, -202, 1},
    {0x025B, 0x025B, -203, 1},
    {0x025C, 0x025C, 42319, 1},
    {0x0260, 0x0260, -205, 1},
    {0x0261, 0x0261, 42315, 1},
    {0x0263, 0x0263, -207, 1},
    {0x0265, 0x0265, 42280, 1},
    {0x0266, 0x0266, 42308, 1},
    {0x0268, 0x0268, -209, 1},
    {0x0269, 0x0269, -211, 1},
    {0x026A, 0x026A, 42308, 1},
    {0x026B, 0x026B, 10743, 1},
    {0x026C, 0x026C, 42305, 1},
    {0x026F, 0x026F, -211, 1},
    {0x0271, 0x0271, 10749, 1},
    {0x0272, 0x0272, -213, 1},
    {0x0275, 0x0275, -214, 1},
    {0x027D, 0x027D, 10727, 1},
    {0x0280, 0x0280, -218, 1},
    {0x0282, 0x0282, 42307, 1},
    {0x0283, 0x0283, -218, 1},
    {0x0287, 0x0287, 42282, 1},
    {0x0288, 0x0288, -218, 1},
    {0x0289, 0x0289, -69, 1},
    {0x028A, 0x028B, -217, 1},
    {0x028C, 0x028C, -71, 1},
    {0x0292, 0x0292, -219, 1},
    {0x029D, 0x029D, 42261, 1},
    {0x029E, 0x029E, 42258, 1},
    {0x0345, 0x0345, 84, 1},
    {0x0371, 0x0373, -1, 2},
    {0x0377, 0x0377, -1, 1},
    {0x037B, 0x037D, 130, 1},
    {0x03AC, 0x03AC, -38, 1},
    {0x03AD, 0x03AF, -37, 1},
    {0x03B1, 0x03C1, -32, 1},
    {0x03C2, 0x03C2, -31, 1},
    {0x03C3, 0x03CB, -32, 1},
    {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1},
    {0x03D0, 0x03D0, -62, 1},
    {0x03D1, 0x03D1, -57, 1},
    {0x03D5, 0x03D5, -47, 1},
    {0x03D6, 0x03D6, -54, 1},
    {0x03D7, 0x03D7, -8, 1},
    {0x03D9, 0x03EF, -1, 2},
    {0x03F0, 0x03F0, -86, 1},
    {0x03F1, 0x03F1, -80, 1},
    {0x03F2, 0x03F2, 7, 1},
    {0x03F3, 0x03F3, -116, 1},
    {0x03F5, 0x03F5, -96, 1},
    {0x03F8, 0x03F8, -1, 1},
    {0x03FB, 0x03FB, -1, 1},
    {0x0430, 0x044F, -32, 1},
    {0x0450, 0x045F, -80, 1},
    {0x0461, 0x0481, -1, 2},
    {0x048B, 0x04BF, -1, 2},
    {0x04C2, 0x04CE, -1, 2},
    {0x04CF, 0x04CF, -15, 1},
    {0x04D1, 0x052F, -1, 2},
    {0x0561, 0x0586, -48, 1},
    {0x10D0, 0x10FA, 3008, 1},
    {0x10FD, 0x10FF, 3008, 1},
    {0x13F8, 0x13FD, -8, 1},
    {0x1C80, 0x1C80, -6254, 1},
    {0x1C81, 0x1C81, -6253, 1},
    {0x1C82, 0x1C82, -6244, 1},
    {0x1C83, 0x1C84, -6242, 1},
    {0x1C85, 0x1C85, -6243, 1},
    {0x1C86, 0x1C86, -6236, 1},
    {0x1C87, 0x1C87, -6181, 1},
    {0x1C88, 0x1C88, 35266, 1},
    {0x1D79, 0x1D79, 35332, 1},
    {0x1D7D, 0x1D7D, 3814, 1},
    {0x1D8E, 0x1D8E, 35384, 1},
    {0x1E01, 0x1E95, -1, 2},
    {0x1E9B, 0x1E9B, -59, 1},
    {0x1EA1, 0x1EFF, -1, 2},
    {0x1F00, 0x1F07, 8, 1},
    {0x1F10, 0x1F15, 8, 1},
    {0x1F20, 0x1F27, 8, 1},
    {0x1F30, 0x1F37, 8, 1},
    {0x1F40, 0x1F45, 8, 1},
    {0x1F51, 0x1F57, 8, 2},
    {0x1F60, 0x1F67, 8, 1},
    {0x1F70, 0x1F71, 74, 1},
    {0x1F72, 0x1F75, 86, 1},
    {0x1F76, 0x1F77, 100, 1},
    {0x1F78, 0x1F79, 128, 1},
    {0x1F7A, 0x1F7B, 112, 1},
    {0x1F7C, 0x1F7D, 126, 1},
    {0x1FB0, 0x1FB1, 8, 1},
    {0x1FBE, 0x1FBE, -7205, 1},
    {0x1FD0, 0x1FD1, 8, 1},
    {0x1FE0, 0x1FE1, 8, 1},
    {0x1FE5, 0x1FE5, 7, 1},
    {0x214E, 0x214E, -28, 1},
    {0x2170, 0x217F, -16, 1},
    {0x2184, 0x2184, -1, 1},
    {0x24D0, 0x24E9, -26, 1},
    {0x2C30, 0x2C5F, -48, 1},
    {0x2C61, 0x2C61, -1, 1},
    {0x2C65, 0x2C65, -10795, 1},
    {0x2C66, 0x2C66, -10792, 1},
    {0x2C68, 0x2C6C, -1, 2},
    {0x2C73, 0x2C73, -1, 1},
    {0x2C76, 0x2C76, -1, 1},
    {0x2C81, 0x2CE3, -1, 2},
    {0x2CEC, 0x2CEE, -1, 2},
    {0x2CF3, 0x2CF3, -1, 1},
    {0x2D00, 0x2D25, -7264, 1},
    {0x2D27, 0x2D27, -7264, 1},
    {0x2D2D, 0x2D2D, -7264, 1},
    {0xA641, 0xA66D, -1, 2},
    {0xA681, 0xA69B, -1, 2},
    {0xA723, 0xA72F, -1, 2},
    {0xA733, 0xA76F, -1, 2},
    {0xA77A, 0xA77C, -1, 2},
    {0xA77F, 0xA787, -1, 2},
    {0xA78C, 0xA78C, -1, 1},
    {0xA791, 0xA793, -1, 2},
    {0xA794, 0xA794, 48, 1},
    {0xA797, 0xA7A9, -1, 2},
    {0xA7B5, 0xA7C3, -1, 2},
    {0xA7C8, 0xA7CA, -1, 2},
    {0xA7D1, 0xA7D1, -1, 1},
    {0xA7D7, 0xA7D9, -1, 2},
    {0xA7F6, 0xA7F6, -1, 1},
    {0xAB53, 0xAB53, -928, 1},
    {0xAB70, 0xABBF, -38864, 1},
    {0xFF41, 0xFF5A, -32, 1},
    {0x10428, 0x1044F, -40, 1},
    {0x104D8, 0x104FB, -40, 1},
    {0x10597, 0x105A1, -39, 1},
    {0x105A3, 0x105B1, -39, 1},
    {0x105B3, 0x105B9, -39, 1},
    {0x105BB, 0x105BC, -39, 1},
    {0x10CC0, 0x10CF2, -64, 1},
    {0x118C0, 0x118DF, -32, 1},
    {0x16E60, 0x16E7F, -32, 1},
    {0x1E922, 0x1E943, -34, 1},
};

// Sorted by `from` for the binary search. These take precedence over kUpperRuns in append_mapped,
// and is_cased consults them too, since simple_upper returns such a code point unchanged.
constexpr CaseExpansion kUpperExpansions[] = {
    {0x00DF, {0x0053, 0x0053, 0}},
    {0x0149, {0x02BC, 0x004E, 0}},
    {0x01F0, {0x004A, 0x030C, 0}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552, 0}},
    {0x1E96, {0x0048, 0x0331, 0}},
    {0x1E97, {0x0054, 0x0308, 0}},
    {0x1E98, {0x0057, 0x030A, 0}},
    {0x1E99, {0x0059, 0x030A, 0}},
    {0x1E9A, {0x0041, 0x02BE, 0}},
    {0x1F50, {0x03A5, 0x0313, 0}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0}},
    {0x1F81, {0x1F09, 0x0399, 0}},
    {0x1F82, {0x1F0A, 0x0399, 0}},
    {0x1F83, {0x1F0B, 0x0399, 0}},
    {0x1F84, {0x1F0C, 0x0399, 0}},
    {0x1F85, {0x1F0D, 0x0399, 0}},
    {0x1F86, {0x1F0E, 0x0399, 0}},
    {0x1F87, {0x1F0F, 0x0399, 0}},
    {0x1F88, {0x1F08, 0x0399, 0}},
    {0x1F89, {0x1F09, 0x0399, 0}},
    {0x1F8A, {0x1F0A, 0x0399, 0}},
    {0x1F8B, {0x1F0B, 0x0399, 0}},
    {0x1F8C, {0x1F0C, 0x0399, 0}},
    {0x1F8D, {0x1F0D, 0x0399, 0}},
    {0x1F8E, {0x1F0E, 0x0399, 0}},
    {0x1F8F, {0x1F0F, 0x0399, 0}},
    {0x1F90, {0x1F28, 0x0399, 0}},
    {0x1F91, {0x1F29, 0x0399, 0}},
    {0x1F92, {0x1F2A, 0x0399, 0}},
    {0x1F93, {0x1F2B, 0x0399, 0}},
    {0x1F94, {0x1F2C, 0x0399, 0}},
    {0x1F95, {0x1F2D, 0x0399, 0}},
    {0x1F96, {0x1F2E, 0x0399, 0}},
    {0x1F97, {0x1F2F, 0x0399, 0}},
    {0x1F98, {0x1F28, 0x0399, 0}},
    {0x1F99, {0x1F29, 0x0399, 0}},
    {0x1F9A, {0x1F2A, 0x0399, 0}},
    {0x1F9B, {0x1F2B, 0x0399, 0}},
    {0x1F9C, {0x1F2C, 0x0399, 0}},
    {0x1F9D, {0x1F2D, 0x0399, 0}},
    {0x1F9E, {0x1F2E, 0x0399, 0}},
    {0x1F9F, {0x1F2F, 0x0399, 0}},
    {0x1FA0, {0x1F68, 0x0399, 0}},
    {0x1FA1, {0x1F69, 0x0399, 0}},
    {0x1FA2, {0x1F6A, 0x0399, 0}},
    {0x1FA3, {0x1F6B, 0x0399, 0}},
    {0x1FA4, {0x1F6C, 0x0399, 0}},
    {0x1FA5, {0x1F6D, 0x0399, 0}},
    {0x1FA6, {0x1F6E, 0x0399, 0}},
    {0x1FA7, {0x1F6F, 0x0399, 0}},
    {0x1FA8, {0x1F68, 0x0399, 0}},
    {0x1FA9, {0x1F69, 0x0399, 0}},
    {0x1FAA, {0x1F6A, 0x0399, 0}},
    {0x1FAB, {0x1F6B, 0x0399, 0}},
    {0x1FAC, {0x1F6C, 0x0399, 0}},
    {0x1FAD, {0x1F6D, 0x0399, 0}},
    {0x1FAE, {0x1F6E, 0x0399, 0}},
    {0x1FAF, {0x1F6F, 0x0399, 0}},
    {0x1FB2, {0x1FBA, 0x0399, 0}},
    {0x1FB3, {0x0391, 0x0399, 0}},
    {0x1FB4, {0x0386, 0x0399, 0}},
    {0x1FB6, {0x0391, 0x0342, 0}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0}},
    {0x1FC2, {0x1FCA, 0x0399, 0}},
    {0x1FC3, {0x0397, 0x0399, 0}},
    {0x1FC4, {0x0389, 0x0399, 0}},
    {0x1FC6, {0x0397, 0x0342, 0}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342, 0}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0}},
    {0x1FE6, {0x03A5, 0x0342, 0}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0}},
    {0x1FF3, {0x03A9, 0x0399, 0}},
    {0x1FF4, {0x038F, 0x0399, 0}},
    {0x1FF6, {0x03A9, 0x0342, 0}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399, 0}},
    {0xFB00, {0x0046, 0x0046, 0}},
    {0xFB01, {0x0046, 0x0049, 0}},
    {0xFB02, {0x0046, 0x004C, 0}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054, 0}},
    {0xFB06, {0x0053, 0x0054, 0}},
    {0xFB13, {0x0544, 0x0546, 0}},
    {0xFB14, {0x0544, 0x0535, 0}},
    {0xFB15, {0x0544, 0x053B, 0}},
    {0xFB16, {0x054E, 0x0546, 0}},
    {0xFB17, {0x0544, 0x053D, 0}},
};

// Not a plain mirror of kUpperRuns, so an edit to one table does not settle the other: 0x212A
// lowers to 0x006B, but 0x006B uppers to 0x004B. The same sorting and no-overlap rules apply.
constexpr CaseRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1},
    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},
    {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},
    {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2},
    {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},
    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},
    {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},
    {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},
    {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

// The single entry turns one code point into two, so two bytes of input become three bytes of
// output (69 CC 87). kLowerRuns leaves 0x0130 out.
constexpr CaseExpansion kLowerExpansions[] = {
    {0x0130, {0x0069, 0x0307, 0}},
};

template <std::size_t N>
char32_t map_simple(const CaseRun (&runs)[N], char32_t cp) {
    // Finds the first run that starts after cp. The run just before it is then the only one that
    // can contain cp.
    const auto it = std::upper_bound(std::begin(runs), std::end(runs), cp,
                                     [](char32_t c, const CaseRun& r) { return c < r.first; });
    // No run starts at or below cp, so there is no preceding element to step back to.
    if (it == std::begin(runs)) return cp;
    const CaseRun& r = *(it - 1);
    // The candidate may end before cp or step over it. For 0x0102 in kUpperRuns the candidate
    // starts at 0x0101, the offset 1 is not a multiple of 2, and cp comes back unchanged.
    if (cp > r.last || (cp - r.first) % static_cast<char32_t>(r.stride) != 0) return cp;
    // The sum is done in signed arithmetic because delta can be negative; code points fit easily
    // in 32 signed bits.
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

template <std::size_t N>
const CaseExpansion* find_expansion(const CaseExpansion (&table)[N], char32_t cp) {
    // Stops at the first entry not below cp, which may be a different code point or the end of the
    // table; the next line tells these apart from a match. The returned pointer refers to the
    // constant table, so it needs no release.
    const auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                                     [](const CaseExpansion& e, char32_t c) { return e.from < c; });
    return (it != std::end(table) && it->from == cp) ? it : nullptr;
}

char32_t simple_upper(char32_t cp) {
    // ASCII is answered without a table search, with the same result the first run of the table
    // would give.
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    return map_simple(kUpperRuns, cp);
}

char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return map_simple(kLowerRuns, cp);
}

// Close enough to the Cased property for the final-sigma rule: a character
// with a case partner.
bool is_cased(char32_t cp) {
    // The third test is needed for characters such as 0x00DF, which neither simple mapping changes
    // but which uppercases to two letters.
    return simple_upper(cp) != cp || simple_lower(cp) != cp ||
           (cp >= 0x80 && find_expansion(kUpperExpansions, cp) != nullptr);
}

template <std::size_t N>
void append_mapped(std::string& out, char32_t cp, const CaseExpansion (&expansions)[N],
                   char32_t (*simple)(char32_t)) {
    // Both expansion tables start above 0x7F, so ASCII can skip the search. The caller must pass
    // an expansion table and a simple mapping for the same direction.
    if (cp >= 0x80) {
        if (const CaseExpansion* e = find_expansion(expansions, cp)) {
            for (char32_t c : e->to) {
                if (c == 0) break;
                append_utf8(out, c);
            }
            return;
        }
    }
    // Reached when there is no expansion; a code point without a partner is written back as
    // itself.
    append_utf8(out, simple(cp));
}

}  // namespace

// --- white space ---

bool is_white_space(char32_t cp) {
    // Zero-width characters such as 0x200B and 0xFEFF are not in the set, so trimming leaves them
    // in place. The listed values lie below 0x10000, which is what limits the backward search in
    // trim_unicode to three bytes.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::size_t white_space_length_at(std::string_view s) {
    // decode_at reads its first byte unconditionally, so an empty view has to be answered here.
    // Malformed bytes also give 0 and therefore end a trim.
    if (s.empty()) return 0;
    char32_t cp = 0;
    const std::size_t n = decode_at(s, 0, cp);
    return (n != 0 && is_white_space(cp)) ? n : 0;
}

// Returns a view into the caller's text, not a copy, so the text must outlive the result. Text
// made up of white space alone gives an empty view.
std::string_view trim_unicode(std::string_view s) {
    while (const std::size_t n = white_space_length_at(s)) s.remove_prefix(n);
    // From the back: a white-space character is 1 to 3 bytes long and its
    // first byte is never a continuation byte, so trying each length from the
    // end finds it exactly.
    for (;;) {
        std::size_t n = 0;
        // The size test keeps the subtraction below from wrapping when fewer than three bytes are
        // left.
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            // The decoded length must equal the whole suffix. With text ending in " x", the
            // two-byte suffix starts with a space of length 1, which is not 2, so the space before
            // the x is kept. For a trailing E2 80 83, lengths 1 and 2 start on continuation bytes
            // and fail, and length 3 matches.
            if (white_space_length_at(s.substr(s.size() - len)) == len) {
                n = len;
                break;
            }
        }
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

// --- case ---

std::string to_upper_unicode(std::string_view s) {
    std::string out;
    // A first guess, since the output can grow: 0x0390 takes two bytes, and its three-part
    // expansion takes six.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = decode_at(s, i, cp);
        if (n == 0) {
            // Copies one malformed byte and retries at the next, so a bad byte does not swallow a
            // valid character that follows it.
            out.push_back(s[i++]);
            continue;
        }
        append_mapped(out, cp, kUpperExpansions, simple_upper);
        i += n;
    }
    return out;
}

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool after_cased = false;  // the previous code point was cased
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = decode_at(s, i, cp);
        if (n == 0) {
            out.push_back(s[i++]);
            // A malformed byte breaks the word, so a capital sigma directly after it counts as not
            // preceded by a letter.
            after_cased = false;
            continue;
        }
        if (cp == 0x03A3) {  // capital sigma
            char32_t next = 0;
            // The bound is tested before decode_at, which would otherwise read past the end. End
            // of text, malformed bytes and an uncased neighbour such as a space or digit all count
            // as the end of a word.
            const bool cased_next = i + n < s.size() && decode_at(s, i + n, next) != 0 && is_cased(next);
            // Picks the final form 0x03C2 at the end of a word and 0x03C3 elsewhere. Two capital
            // sigmas alone become 0x03C3 then 0x03C2: the first has no letter before it, the
            // second has one before and none after. A lone sigma becomes 0x03C3.
            append_utf8(out, (after_cased && !cased_next) ? 0x03C2 : 0x03C3);
        } else {
            append_mapped(out, cp, kLowerExpansions, simple_lower);
        }
        // Judged on the source code point, not on what was written, and set for sigma as well, so
        // the next round sees the original neighbour.
        after_cased = is_cased(cp);
        i += n;
    }
    return out;
}

// Trimming yields a view and uppercasing then builds a new string, so the result does not depend
// on the lifetime of s. " btcusdt " gives "BTCUSDT"; blank input gives an empty string.
std::string normalize_symbol(std::string_view s) { return to_upper_unicode(trim_unicode(s)); }

// --- numbers ---

namespace {

// Answers nullopt for finite values, which tells the formatters to go on. The sign of a NaN is
// dropped, that of an infinity kept.
std::optional<std::string> non_finite_text(double v) {
    if (std::isnan(v)) return std::string("NaN");
    if (std::isinf(v)) return std::string(v < 0 ? "-inf" : "inf");
    return std::nullopt;
}

}  // namespace

std::string format_shortest(double v) {
    if (auto t = non_finite_text(v)) return *t;
    // Shortest round-trip digits come from the scientific form; they are then
    // laid out in plain notation, padded with zeros. (The fixed form of
    // to_chars would print the exact binary value of large numbers, e.g.
    // 1e23 as 99999999999999991611392.)
    char buf[64];
    // The shortest scientific form of a double needs far fewer than 64 characters, so the call
    // cannot run out of room and its error code is not examined.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so the plus in "1e+23" is stepped over by
    // adding the comparison's 0 or 1.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);

    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;  // the significant digits without the point
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // The value is 0.DIGITS x 10^(exponent + 1).
    const int point = exponent + 1;
    // Signed so that it can be compared with `point`, which is negative for small values.
    const int n = static_cast<int>(digits.size());
    // For 1e-07 the digits are "1" and point is -6, which gives "0.", six zeros and the 1:
    // 0.0000001.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // The digits end at or before the decimal point. 1e23 has one digit and point 24, so 23
        // zeros follow; zero has point 1 and one digit and prints as "0".
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // The point falls inside the digits: 1234.5 has the digits "12345" and point 4, so they
        // split into "1234" and "5".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

std::string format_fixed(double v, int decimals) {
    if (auto t = non_finite_text(v)) return *t;
    // Bounds the buffer below as well as the output: a negative count acts as 0, one above 400 as
    // 400.
    decimals = std::clamp(decimals, 0, 400);
    // The largest double has 309 digits before the point; with a sign and the point itself that is
    // 311, so 320 plus the decimals is enough for any finite value.
    std::string out(320 + static_cast<std::size_t>(decimals), '\0');
    // Rounding works on the exact binary value: 1.005 with two decimals gives "1.00", because the
    // stored double is slightly below 1.005. A small negative can keep its sign, as in "-0.00".
    const auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    return out;
}

std::optional<double> parse_f64(std::string_view s) {
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requires the whole text to be consumed, so "1.5x" fails, as do a leading space, a leading
    // plus and a value out of range. "inf" and "nan" do parse, so a caller that needs a finite
    // number has to test for it.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    std::int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // A leading minus is allowed, a plus is not. 9223372036854775808 is one past the maximum and
    // fails instead of wrapping.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // For an unsigned target from_chars takes no sign at all, so "-1" fails here and does not turn
    // into a huge number.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string trim_trailing_zeros(std::string_view s) {
    const auto point = s.find('.');
    // Without a point the zeros are part of the value, as in "100", and with an exponent the last
    // zeros may belong to it, as in "1.5e10". Both are returned as they are.
    if (point == std::string_view::npos || s.find_first_of("eE") != std::string_view::npos)
        return std::string(s);
    std::size_t end = s.size();
    while (end > point + 1 && s[end - 1] == '0') --end;
    // "1.500" stops at "1.5"; "2.000" loses its zeros down to the point, and then the point goes
    // too, leaving "2".
    if (end == point + 1) end = point;  // nothing left after the point
    return std::string(s.substr(0, end));
}

// --- encodings ---

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Reading each char as unsigned keeps c >> 4 within 0 to 15; a negative char would index
    // outside kDigits.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

namespace {
// Serves both hex and base 36, so it accepts letters up to z in either case and leaves the base
// limit to the caller. 99 is above both limits.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}
}  // namespace

std::optional<std::string> hex_decode(std::string_view hex) {
    // Each byte needs two digits, so an odd length fails. Empty input passes and gives an empty
    // string, which is distinct from nullopt.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit_value(hex[i]);
        const int lo = digit_value(hex[i + 1]);
        if (hi > 15 || lo > 15) return std::nullopt;
        // "4a" gives (4 << 4) | 10 = 74, the byte for J. The result is raw bytes and may contain
        // NUL.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

std::string to_base36(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The largest 64-bit value takes 13 digits in base 36, so 16 places are enough without a
    // terminator.
    char buf[16];
    char* p = buf + sizeof buf;
    // Digits come out lowest first and are therefore stored from the back: 100 gives s (28), then
    // 2, read as "2s". Testing after the step makes 0 print as "0".
    do {
        *--p = kDigits[v % 36];
        v /= 36;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

std::optional<std::uint64_t> from_base36(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = digit_value(c);
        if (d >= 36) return std::nullopt;
        // Tests before multiplying, since unsigned overflow would wrap unnoticed: v * 36 + d fits
        // exactly when v is at most (UINT64_MAX - d) / 36 rounded down.
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 36) return std::nullopt;
        // "2s" gives 2 * 36 + 28 = 100. Leading zeros and capitals are accepted too, so different
        // texts such as "02S" can mean the same number.
        v = v * 36 + static_cast<std::uint64_t>(d);
    }
    return v;
}

}  // namespace halvorix::text
