/*
 * Runs the UTF-8 helpers over tables of byte strings and compares whole results, with non-ASCII
 * bytes often spelled as escapes so that the exact encoding is visible. Malformed input is part of
 * most tables: decoding, lower-casing and normalization turn it into U+FFFD, whereas trimming
 * leaves the raw bytes in place. Several tests also check one helper against another, such as
 * validity against lossy decoding and counting against conversion to UTF-32, so a change in how
 * invalid bytes are grouped has to be made consistently.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scribolant::utf8 {
namespace {

// U+FFFD REPLACEMENT CHARACTER
const std::string R = "\xEF\xBF\xBD";

// A truncated but so far well-formed prefix is replaced as a unit, so E2 82 gives one U+FFFD.
// Bytes that cannot continue a sequence are replaced separately: E0 must be followed by A0 to BF,
// so E0 80 AF gives three. The same reasoning gives three for ED A0 80 and four for F4 90 80 80.
TEST(Utf8DecodeLossy, ReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Some literals are split, as in "a\x80" "b", because a hex escape takes in every hex digit
    // that follows and would swallow the b.
    const std::vector<Case> cases = {
        {"plain ASCII", "Notulen van 3 mei", "Notulen van 3 mei"},
        {"valid Dutch and emoji", "Één vergadering \xF0\x9F\x98\x80", "Één vergadering \xF0\x9F\x98\x80"},
        {"empty", "", ""},
        {"lone continuation byte", "a\x80" "b", "a" + R + "b"},
        {"two continuation bytes", "\x80\xBF", R + R},
        {"truncated sequence at end", "ab\xE2\x82", "ab" + R},
        {"truncated four-byte at end", "\xF0\x9F\x98", R},
        {"truncated sequence before ASCII", "\xE2\x82x", R + "x"},
        {"lead byte followed by lead byte", "\xC3\xC3\xA9", R + "é"},
        {"overlong slash C0 AF", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogate ED A0 80", "\xED\xA0\x80", R + R + R},
        {"last scalar before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"F5 and FF never lead", "\xF5\x80\xFF", R + R + R},
        {"valid U+FFFD stays", R, R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repaired = decode_lossy(c.input);
        EXPECT_EQ(repaired, c.expected);
        // Validity is defined by decoding changing nothing, not by the absence of U+FFFD: the last
        // row contains a properly encoded U+FFFD and is valid.
        EXPECT_EQ(is_valid(c.input), repaired == c.input);
        EXPECT_TRUE(is_valid(repaired));
    }
}

// The mapping depends on context and may change the length, so it cannot work byte by byte in
// place. Capital sigma becomes the final form only after a letter and with no letter following,
// which is why a lone sigma and one before alpha get the ordinary form. U+0130 grows from two
// bytes to three, and U+1E9E shrinks from three to two.
TEST(Utf8CaseMapping, LowerCasesLikeFullUnicodeMapping)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // The last row shows that invalid bytes are repaired during mapping: FF comes out as U+FFFD.
    const std::vector<Case> cases = {
        {"ÉÉN", "één"},
        {"IJsselmeer", "ijsselmeer"},
        {"\xC4\xB2", "\xC4\xB3"},                                                      // Ĳ -> ĳ
        {"ΟΔΟΣ", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},                                   // final sigma
        {"ΟΔΟΣ ΟΔΟΣ.", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82."},
        {"ΣΑ", "\xCF\x83\xCE\xB1"},                                                    // not final
        {"Σ", "\xCF\x83"},                                                             // alone
        {"\xC4\xB0", "i\xCC\x87"},                                                     // İ -> i + U+0307
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                                  // ẞ -> ß
        {"Notulen 2024", "notulen 2024"},
        {"", ""},
        {"A\xFF", "a" + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_lower(c.input), c.expected);
    }
}

// One scalar may become two, as ß does with SS. Upper-casing therefore does not undo lower-casing:
// capital ẞ lowers to ß, which then raises to SS.
TEST(Utf8CaseMapping, UpperCasesWithSpecialCasing)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ß", "SS"},
        {"straße", "STRASSE"},
        {"één", "ÉÉN"},
        {"\xC4\xB3", "\xC4\xB2"},  // ĳ -> Ĳ
        {"i", "I"},                // no Turkish dotted capital
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_upper(c.input), c.expected);
    }
}

// Canonical equivalents become one spelling: a letter with a combining accent is joined, and an
// already composed letter stays as it is. The ligature ﬁ has only a compatibility decomposition,
// so NFC must not split it into two letters.
TEST(Utf8Nfc, ComposesCanonically)
{
    EXPECT_EQ(nfc("e\xCC\x81\xC3\xA9n"), "\xC3\xA9\xC3\xA9n");  // e + U+0301 -> é
    EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85");                  // Angstrom sign -> Å
    EXPECT_EQ(nfc("ﬁ"), "ﬁ");                                    // compatibility forms stay
    EXPECT_EQ(nfc("al NFC"), "al NFC");
    // C0 can never start a sequence, so it is replaced before the text is returned.
    EXPECT_EQ(nfc("x\xC0"), "x" + R);
}

// Trimming has to decode whole scalars from both ends. A bare A0 is the second byte of U+00A0 but
// not a space by itself, and a trailing E3 80 is only the start of U+3000, so both stop the trim
// and are returned unrepaired. U+200B is not White_Space despite its name.
TEST(Utf8Trim, RemovesWhiteSpacePropertyOnly)
{
    struct Case {
        const char* name;
        std::string input;
        std::string both;
        std::string start;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"ASCII", " \t\n tekst \r\n", "tekst", "tekst \r\n", " \t\n tekst"},
        {"no-break space U+00A0", "\xC2\xA0tekst\xC2\xA0", "tekst", "tekst\xC2\xA0", "\xC2\xA0tekst"},
        {"ideographic space U+3000", "\xE3\x80\x80tekst\xE3\x80\x80", "tekst", "tekst\xE3\x80\x80",
         "\xE3\x80\x80tekst"},
        {"zero width space U+200B stays", "\xE2\x80\x8Btekst\xE2\x80\x8B", "\xE2\x80\x8Btekst\xE2\x80\x8B",
         "\xE2\x80\x8Btekst\xE2\x80\x8B", "\xE2\x80\x8Btekst\xE2\x80\x8B"},
        {"inner space stays", "  twee woorden ", "twee woorden", "twee woorden ", "  twee woorden"},
        {"only spaces", " \xC2\xA0 ", "", "", ""},
        {"empty", "", "", "", ""},
        {"invalid byte stops trimming", " \xA0 ", "\xA0", "\xA0 ", " \xA0"},
        {"truncated sequence at end", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.input), c.both);
        EXPECT_EQ(trim_start(c.input), c.start);
        EXPECT_EQ(trim_end(c.input), c.end);
    }
}

// Scalars are counted, not bytes or visible characters: the emoji is four bytes but counts as 1,
// and i with a combining dot looks like one letter but counts as 2.
TEST(Utf8Counting, CountsAndTakesScalars)
{
    struct Case {
        std::string text;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"één", 3},
        {"\xF0\x9F\x98\x80", 1},
        {"i\xCC\x87", 2},
        {"a\xE2\x82", 2},  // an invalid subpart counts as the one U+FFFD it becomes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scalar_count(c.text), c.count);
        // The count must equal the length of the UTF-32 conversion, so callers can use either to
        // size or index text.
        EXPECT_EQ(scalar_count(c.text), to_u32(c.text).size());
    }

    // Cuts fall between scalars, never inside one: two scalars of "één" are four bytes. A limit
    // beyond the end returns the whole text, and 0 returns an empty string.
    EXPECT_EQ(take_scalars("één", 2), "éé");
    EXPECT_EQ(take_scalars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(take_scalars("ab", 5), "ab");
    EXPECT_EQ(take_scalars("ab", 0), "");
}

// The classes overlap, so they cannot be treated as exclusive categories. U+216B is alphabetic,
// numeric and uppercase at once, while the underscore belongs to none of them.
TEST(Utf8Classes, FollowUnicodeProperties)
{
    struct Case {
        char32_t c;
        bool alphabetic;
        bool numeric;
        bool upper;
        bool lower;
        bool white_space;
    };
    const std::vector<Case> cases = {
        {U'a', true, false, false, true, false},
        {U'é', true, false, false, true, false},
        {U'É', true, false, true, false, false},
        {U'ß', true, false, false, true, false},
        {U'7', false, true, false, false, false},
        {U'½', false, true, false, false, false},       // No
        {U'\u0663', false, true, false, false, false},  // Arabic-Indic three, Nd
        {U'\u216B', true, true, true, false, false},    // Roman numeral twelve, Nl
        {U'_', false, false, false, false, false},
        {U'\u00A0', false, false, false, false, true},
        {U'\u3000', false, false, false, false, true},
        {U'\u200B', false, false, false, false, false},
        {U'\n', false, false, false, false, true},
    };
    for (const Case& c : cases) {
        // Traced as a number because C++20 streams refuse char32_t.
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
        EXPECT_EQ(is_numeric(c.c), c.numeric);
        // Follows from the two columns instead of having its own, which ties the three functions
        // together.
        EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric);
        EXPECT_EQ(is_uppercase(c.c), c.upper);
        EXPECT_EQ(is_lowercase(c.c), c.lower);
        EXPECT_EQ(is_white_space(c.c), c.white_space);
    }
}

TEST(Utf8CodePoints, DecodeAtAndConversions)
{
    // Six bytes: C3 A9, FF, 61, E2, 82. The literal is split after FF because the letter a is
    // itself a hex digit.
    const std::string text = "é\xFF" "a\xE2\x82";
    std::size_t pos = 0;
    EXPECT_EQ(decode_at(text, pos), U'é');
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(decode_at(text, pos), U'\uFFFD');
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(decode_at(text, pos), U'a');
    EXPECT_EQ(decode_at(text, pos), U'\uFFFD');
    // Here E2 and 82 each yield a U+FFFD, although decode_lossy merges the same two bytes into
    // one. Counting by repeated decode_at would therefore disagree with scalar_count on malformed
    // text.
    EXPECT_EQ(pos, 5u);  // invalid bytes advance one at a time
    EXPECT_EQ(decode_at(text, pos), U'\uFFFD');
    EXPECT_EQ(pos, 6u);

    const std::u32string scalars = U"één \U0001F600 ĳ";
    EXPECT_EQ(to_u32(from_u32(scalars)), scalars);
    EXPECT_EQ(from_u32(U"a\U0001F600"), "a\xF0\x9F\x98\x80");
    // Surrogates and values beyond U+10FFFF cannot be encoded.
    EXPECT_EQ(from_u32(std::u32string{char32_t(0xD800), char32_t(0x110000), U'x'}), R + R + "x");

    // The first and last scalars of the encoded lengths meet here: 7F is the last one-byte value,
    // 80 and 7FF bound two bytes, 800 and FFFF three, 10000 and 10FFFF four. A limit off by one
    // would give an overlong or broken sequence.
    std::string out;
    append(out, U'\u007F');
    append(out, U'\u0080');
    append(out, U'\u07FF');
    append(out, U'\u0800');
    append(out, U'\uFFFF');
    append(out, U'\U00010000');
    append(out, U'\U0010FFFF');
    EXPECT_EQ(out, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
    EXPECT_TRUE(is_valid(out));
}

} // namespace
} // namespace scribolant::utf8
