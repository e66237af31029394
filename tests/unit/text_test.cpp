/*
 * Pins down the exact results of the text helpers: Unicode trimming and case mapping, number
 * formatting and strict parsing, hex and base 36. Many tests walk a table of inputs and expected
 * bytes and name the failing row, so a new edge case is often just a new row. Two tests switch the
 * process-wide locale through ScopedLocale, because the results must not follow the user's
 * language; they skip themselves where that locale is not installed. Input that cannot be parsed
 * is expected as nullopt, not as a default value.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace halvorix::text;

// Switches LC_ALL for the scope of a test and back; answers whether the
// locale exists on this machine.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name) {
        // A null name only queries the locale. The answer is copied into a string before the
        // switch, because the next setlocale call may overwrite the buffer it points to.
        const char* current = std::setlocale(LC_ALL, nullptr);
        saved_ = current ? current : "C";
        // On failure setlocale returns null and leaves the locale as it was, so the test can skip
        // and the destructor has nothing to undo.
        active_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    // The locale belongs to the whole process, so without this, tests that run later would inherit
    // a decimal comma or Turkish case rules.
    ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
    bool active() const { return active_; }

private:
    std::string saved_;
    bool active_ = false;
};

TEST(Text, TrimUnicodeWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    // Literals are split after the escapes because a hex escape takes all the hex digits that
    // follow: \xA0 directly before BTC would swallow the B. Malformed UTF-8 must come back byte
    // for byte.
    const std::vector<Case> cases = {
        {"  btcusdt \t\r\n", "btcusdt"},
        {"\xC2\xA0" "BTC" "\xC2\xA0", "BTC"},                         // U+00A0
        {"\xE3\x80\x80" "BTC" "\xE3\x80\x80", "BTC"},                 // U+3000
        {"\xC2\x85" "BTC" "\xC2\x85", "BTC"},                         // U+0085
        {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF" "x" "\xE2\x81\x9F\xE2\x80\xA9", "x"},
        {"\xE2\x80\x8B" "BTC" "\xE2\x80\x8B", "\xE2\x80\x8B" "BTC" "\xE2\x80\x8B"},  // U+200B is not
        {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},                     // nor U+FEFF
        {"a b", "a b"},                                               // inner space stays
        {" \xA0 ", "\xA0"},                                           // a lone byte is not NBSP
        {"\xC2 ", "\xC2"},                                            // truncated sequence stays
        {"\xE2\x80", "\xE2\x80"},
        {" \t ", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, CaseMappings) {
    struct Case {
        std::string in, upper, lower;
    };
    // Mappings may change the length: ß becomes two letters, and İ grows from two bytes to three
    // in lower case. Sigma depends on its place, so mapping each code point on its own cannot
    // pass.
    const std::vector<Case> cases = {
        {"btc_usdt1", "BTC_USDT1", "btc_usdt1"},
        {"stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},                  // ß
        {"\xEF\xAC\x81" "x", "FIX", "\xEF\xAC\x81" "x"},                      // ﬁ ligature
        {"\xEF\xAC\x86", "ST", "\xEF\xAC\x86"},                               // ﬆ
        {"\xC5\x89", "\xCA\xBC" "N", "\xC5\x89"},                             // ŉ -> ʼN
        {"\xC3\xA9\xC3\x89", "\xC3\x89\xC3\x89", "\xC3\xA9\xC3\xA9"},         // éÉ
        {"\xD0\xB6\xD0\x96", "\xD0\x96\xD0\x96", "\xD0\xB6\xD0\xB6"},         // жЖ
        {"\xC3\xBF", "\xC5\xB8", "\xC3\xBF"},                                 // ÿ -> Ÿ
        {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},                                // İ -> i + U+0307
        {"\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},         // ΟΣ -> ος (final)
        {"\xCE\xA3\xCE\x9F", "\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},         // ΣΟ -> σο
        {"a\xFF" "b\xC3", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},                  // bad bytes kept
        {"\xED\xA0\x80" "a", "\xED\xA0\x80" "A", "\xED\xA0\x80" "a"},         // encoded surrogate kept
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_upper_unicode(c.in), c.upper) << c.in;
        EXPECT_EQ(to_lower_unicode(c.in), c.lower) << c.in;
    }
}

TEST(Text, CaseIgnoresTurkishLocale) {
    ScopedLocale tr("tr_TR.UTF-8");
    if (!tr.active()) GTEST_SKIP() << "tr_TR.UTF-8 is not installed";
    EXPECT_EQ(to_upper_unicode("i"), "I");
    EXPECT_EQ(to_lower_unicode("I"), "i");
    EXPECT_EQ(normalize_symbol(" btcusdt\xE3\x80\x80"), "BTCUSDT");
}

TEST(Text, NormalizeSymbol) {
    EXPECT_EQ(normalize_symbol("\xC2\xA0 ethusdt\n"), "ETHUSDT");
}

TEST(Text, FormatShortest) {
    struct Case {
        double v;
        std::string text;
    };
    // Expects the fewest digits that read back as the same double, written without an exponent:
    // 2^64 needs only the 17 digits 18446744073709552, and zeros fill the remaining places.
    const std::vector<Case> cases = {
        {0.1, "0.1"},
        {2.0, "2"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {123456.789, "123456.789"},
        {-1.5, "-1.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e23, "100000000000000000000000"},  // not the exact binary value 99999999999999991611392
        {18446744073709551616.0, "18446744073709552000"},
        {1.5e-5, "0.000015"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_shortest(c.v), c.text) << c.text;

    // The smallest positive double has its one digit at decimal place 324 and the largest has 309
    // digits before the point, so a short fixed buffer could hold neither.
    const std::string tiny = format_shortest(5e-324);
    EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
    EXPECT_EQ(parse_f64(tiny), 5e-324);
    const std::string huge = format_shortest(std::numeric_limits<double>::max());
    EXPECT_EQ(huge.size(), 309u);
    EXPECT_EQ(parse_f64(huge), std::numeric_limits<double>::max());
}

TEST(Text, FormatFixed) {
    EXPECT_EQ(format_fixed(0.5, 2), "0.50");
    EXPECT_EQ(format_fixed(1.005, 2), "1.00");  // 1.005 is slightly below in binary
    EXPECT_EQ(format_fixed(2.5, 0), "2");       // ties to even on the exact value
    EXPECT_EQ(format_fixed(-0.000000015, 8), "-0.00000001");  // likewise just below the tie
    // A negative number of decimals counts as zero.
    EXPECT_EQ(format_fixed(12.3, -1), "12");
    EXPECT_EQ(format_fixed(1e21, 1), "1000000000000000000000.0");
}

TEST(Text, ParseNumbersStrictly) {
    EXPECT_EQ(parse_f64("0.5"), 0.5);
    EXPECT_EQ(parse_f64("-1e-7"), -1e-7);
    EXPECT_EQ(parse_f64("10"), 10.0);
    // The whole string must be a number in plain form. 1e400 is well formed but too large for a
    // double, and gives nullopt rather than infinity.
    for (const char* bad : {"", "+1", " 1", "1 ", "0,5", "1.2.3", "abc", "1e400", "0x10"})
        EXPECT_EQ(parse_f64(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_u64("-1"), std::nullopt);
    EXPECT_EQ(parse_u64("+1"), std::nullopt);
}

// GTK switches to the user's locale; a Spanish one uses ',' as decimal point.
TEST(Text, NumbersIgnoreSpanishLocale) {
    ScopedLocale es("es_ES.UTF-8");
    if (!es.active()) GTEST_SKIP() << "es_ES.UTF-8 is not installed";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");  // the locale really took
    EXPECT_EQ(parse_f64("0.5"), 0.5);
    EXPECT_EQ(parse_f64("0,5"), std::nullopt);
    EXPECT_EQ(format_shortest(0.5), "0.5");
    EXPECT_EQ(format_fixed(1234.5, 8), "1234.50000000");
}

TEST(Text, TrimTrailingZeros) {
    struct Case {
        std::string in, out;
    };
    // Zeros are dropped only after a decimal point, and the point goes too when nothing is left
    // behind it. In 1.0e10 the last zero belongs to the exponent, so dropping it would change the
    // value.
    const std::vector<Case> cases = {
        {"1.50000000", "1.5"}, {"2.000", "2"}, {"0.0", "0"},   {"100", "100"},
        {"10.01", "10.01"},    {"-3.10", "-3.1"}, {"1.0e10", "1.0e10"}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_trailing_zeros(c.in), c.out) << c.in;
}

TEST(Text, HexAndBase36) {
    // The explicit length is needed because the bytes start with a NUL, which would otherwise end
    // the string at once.
    EXPECT_EQ(hex_encode(std::string("\x00\xAB\x7F", 3)), "00ab7f");
    EXPECT_EQ(hex_decode("00AB7f"), std::string("\x00\xAB\x7F", 3));
    EXPECT_EQ(hex_decode("abc"), std::nullopt);
    EXPECT_EQ(hex_decode("zz"), std::nullopt);

    EXPECT_EQ(to_base36(0), "0");
    EXPECT_EQ(to_base36(35), "z");
    EXPECT_EQ(to_base36(1700000000000ULL), "loyw3v28");
    EXPECT_EQ(from_base36(to_base36(UINT64_MAX)), UINT64_MAX);
    // As long as UINT64_MAX itself in base 36, 13 digits, so counting digits cannot reject it; the
    // overflow has to be detected.
    EXPECT_EQ(from_base36("3w5e11264sgsg"), std::nullopt);  // UINT64_MAX + 1
    EXPECT_EQ(from_base36("LOYW3V28"), 1700000000000ULL);
    EXPECT_EQ(from_base36("a-b"), std::nullopt);
}

}  // namespace
