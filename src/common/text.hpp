#pragma once
// Text helpers that never consult the C locale. GTK calls setlocale(LC_ALL,
// "") at start-up; with a Spanish locale strtod("0.5") reads 0 and printf
// writes "0,5", and toupper() follows Turkish rules under a Turkish locale.
// Everything here uses std::from_chars/std::to_chars and fixed Unicode
// tables instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::text {

// --- Unicode white space and case ---

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// (U+200B ZERO WIDTH SPACE and U+FEFF are not white space.)
bool is_white_space(char32_t cp);

// Byte length of the white-space character that starts `s` (UTF-8), or 0
// when `s` does not start with one.
std::size_t white_space_length_at(std::string_view s);

// `s` without its leading and trailing white space. Invalid UTF-8 is never
// white space, so trimming stops at it.
std::string_view trim_unicode(std::string_view s);

// Full Unicode case mappings (Unicode 14 UnicodeData + the unconditional
// rules of SpecialCasing), independent of any locale: 'i' -> 'I' always,
// 'ß' -> "SS", 'ﬁ' -> "FI", 'ŉ' -> "ʼN". Bytes that are not valid UTF-8 are
// copied unchanged.
std::string to_upper_unicode(std::string_view s);
// 'İ' -> "i̇" (i + U+0307); a capital sigma becomes final 'ς' when it ends a
// word (a cased letter before it, none right after it), otherwise 'σ'.
std::string to_lower_unicode(std::string_view s);

// A trading pair as stored and compared: trimmed, then upper-cased.
std::string normalize_symbol(std::string_view s);

// --- numbers ---

// The shortest decimal text that reads back as the same double, in plain
// notation: 0.1 -> "0.1", 2.0 -> "2", 1e21 -> "1000000000000000000000",
// 1e-7 -> "0.0000001". Negative zero keeps its sign ("-0") so it too reads
// back unchanged. NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_shortest(double v);

// Exactly `decimals` digits after the point (0 or less: none), rounded
// correctly from the double's exact value: format_fixed(0.5, 2) -> "0.50".
// NaN and infinities as in format_shortest.
std::string format_fixed(double v, int decimals);

// Reads a decimal number; the whole text must be the number. Accepted: an
// optional '-', digits with an optional point and fraction, an optional
// exponent ("1e-7"), and "inf"/"infinity"/"nan" in any case. Refused: a
// leading '+', any white space, a ',' point, empty text, and values outside
// the double range ("1e400").
std::optional<double> parse_f64(std::string_view s);
// Decimal integers with the same strictness (optional '-', digits only).
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Drops the zeros that end the fraction of a decimal text, and the point when
// nothing is left after it: "1.50000000" -> "1.5", "2.000" -> "2",
// "0.0" -> "0". A text without a point, or with an exponent, is returned
// unchanged ("100" stays "100").
std::string trim_trailing_zeros(std::string_view s);

// --- encodings ---

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);
// Upper- or lower-case digits; nothing for an odd length or another byte.
std::optional<std::string> hex_decode(std::string_view hex);

// Lower-case base 36 ("0".."9", "a".."z"): 0 -> "0", 35 -> "z", 36 -> "10".
std::string to_base36(std::uint64_t v);
// Either case; nothing for empty text, another character or overflow.
std::optional<std::uint64_t> from_base36(std::string_view s);

}  // namespace halvorix::text
