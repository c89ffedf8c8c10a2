/*
 * Checks the Regex wrapper on UTF-8 text, much of it Dutch: Unicode-aware classes, searching from
 * an offset, stepping over empty matches and replacing with group references. Offsets are in
 * bytes, yet a match may not begin or end inside a character, and several tests pin down that
 * combination. Patterns that may be wrong go through compile, which returns an error, while tests
 * with known good patterns use must. The last two tests share one object between threads and move
 * one around.
 */
#include "common/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace scribolant {
namespace {

using Span = std::pair<std::size_t, std::size_t>;

// Reduces matches to start and end so they can be compared with a literal list; captured groups
// are dropped. The end lies one past the last byte: één at the start of a text is {0, 5}, since é
// takes two bytes.
std::vector<Span> spans(const std::vector<RegexMatch>& matches)
{
    std::vector<Span> out;
    for (const RegexMatch& m : matches)
        out.emplace_back(m.start, m.end);
    return out;
}

TEST(Regex, UnicodeAwareClassesAndCase)
{
    struct Case {
        const char* name;
        std::string pattern;
        RegexCase case_mode;
        std::string subject;
        bool matches;
        std::string first;  // text of the first match when it matches
    };
    // The \b rows depend on é and ë counting as word characters. If they did not, a word boundary
    // would appear in the middle of héëxtra and the pattern would match there. A subject with
    // invalid UTF-8 counts as no match and not as an error, even though the letter searched for
    // comes before the bad byte.
    const std::vector<Case> cases = {
        {"\\w takes accented letters", "^\\w+$", RegexCase::Sensitive, "één", true, "één"},
        {"\\w takes ĳ", "\\w+", RegexCase::Sensitive, "\xC4\xB3s", true, "\xC4\xB3s"},
        {"\\d takes other digits", "^\\d$", RegexCase::Sensitive, "\xD9\xA3", true, "\xD9\xA3"},
        {"\\b does not split café", "\\bé\\w*", RegexCase::Sensitive, "café één", true, "één"},
        {"\\b around a Dutch word", "\\bgaan\\b", RegexCase::Sensitive, "wij gaan naar huis", true, "gaan"},
        {"\\b refuses a word inside a word", "\\bgaan\\b", RegexCase::Sensitive, "doorgaande", false, ""},
        {"\\b before an accented word", "\\bëxtra\\b", RegexCase::Sensitive, "héëxtra", false, ""},
        {"inline (?i) with Ë", "(?i)beleëdigd", RegexCase::Sensitive, "BELEËDIGD", true, "BELEËDIGD"},
        {"Insensitive mode with Ë", "ë", RegexCase::Insensitive, "NAËF", true, "Ë"},
        {"Sensitive mode keeps case", "ë", RegexCase::Sensitive, "NAËF", false, ""},
        {"dot is one scalar", "^.$", RegexCase::Sensitive, "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"invalid UTF-8 matches nothing", "a", RegexCase::Sensitive, "a\xFF", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto re = Regex::compile(c.pattern, c.case_mode);
        ASSERT_TRUE(re.has_value()) << re.error();
        // is_match and find are asked separately and must agree on the same subject.
        EXPECT_EQ(re->is_match(c.subject), c.matches);
        auto found = re->find(c.subject);
        ASSERT_EQ(found.has_value(), c.matches);
        if (found) {
            EXPECT_EQ(found->group(c.subject, 0), c.first);
        }
    }
}

TEST(Regex, CompileErrorNamesTheOffset)
{
    // Offset 3 is the end of the pattern, where the closing parenthesis was still expected.
    auto re = Regex::compile("(ab");
    ASSERT_FALSE(re.has_value());
    EXPECT_NE(re.error().find("at offset 3"), std::string::npos) << re.error();
    EXPECT_FALSE(Regex::compile("a{2,1}").has_value());
    // Invalid UTF-8 in a pattern is a compile error, unlike in a subject, where it just gives no
    // match.
    EXPECT_FALSE(Regex::compile("\xFF").has_value());
}

TEST(Regex, FindFromAnOffsetAndGroups)
{
    // Two alternatives, so exactly one group takes part in a match. In xxbxa the b at 2 sets group
    // 2 and the a at 4 sets group 1.
    const Regex re = Regex::must("(a)|(b)");
    const std::string subject = "xxbxa";
    auto m = re.find(subject);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->start, 2u);
    EXPECT_FALSE(m->has_group(1));
    EXPECT_TRUE(m->has_group(2));
    EXPECT_EQ(m->group(subject, 2), "b");
    // A group that took no part gives an empty text, the same as a group that matched nothing. Use
    // has_group to tell them apart; it also returns false for a number the pattern does not have.
    EXPECT_EQ(m->group(subject, 1), "");
    EXPECT_FALSE(m->has_group(7));
    // Group 0, the whole match, is counted too. An unset group keeps its slot, with npos as its
    // start.
    ASSERT_EQ(m->groups.size(), 3u);
    EXPECT_EQ(m->groups[1].first, std::string::npos);

    auto later = re.find(subject, 3);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->start, 4u);
    // 5 is the length of the subject and 99 lies past it. Both give no match and not an error.
    EXPECT_FALSE(re.find(subject, 5).has_value());
    EXPECT_FALSE(re.find(subject, 99).has_value());

    // Lookbehind sees the text before the start offset.
    const Regex after_digit = Regex::must("(?<=\\d)x");
    EXPECT_EQ(after_digit.find("1x", 1)->start, 1u);

    // A start inside a multi-byte scalar moves on to the next scalar.
    const Regex any = Regex::must(".");
    // é fills bytes 0 and 1, so offset 1 is its second byte and the search starts at the a on
    // offset 2.
    auto inside = any.find("éa", 1);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->start, 2u);
}

TEST(Regex, FindAllStepsOverEmptyMatchesByScalar)
{
    struct Case {
        std::string pattern;
        std::string subject;
        std::vector<Span> expected;
    };
    // After an empty match the search moves on by a whole character: x* on aé matches at 0, 1 and
    // 3, not at 2 inside the é. After a non-empty match an empty one may follow directly, as a* on
    // baaa shows with {1, 4} and then {4, 4}.
    const std::vector<Case> cases = {
        {"\\w+", "één, twee; drie", {{0, 5}, {7, 11}, {13, 17}}},
        {"x*", "aé", {{0, 0}, {1, 1}, {3, 3}}},
        {"a*", "baaa", {{0, 0}, {1, 4}, {4, 4}}},
        {"\\b", "ik ga", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
        {"x*", "", {{0, 0}}},
        {"z", "abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.subject);
        EXPECT_EQ(spans(Regex::must(c.pattern).find_all(c.subject)), c.expected);
    }
}

TEST(Regex, ReplaceAllExpandsReferences)
{
    struct Case {
        const char* name;
        std::string pattern;
        std::string subject;
        std::string replacement;
        std::string expected;
    };
    // A reference is $ with a number or name, optionally in braces. Digits are taken as long as
    // they last, so $1b is group 1 followed by b, and ${1}1 needs the braces to avoid group 11.
    // Unset and unknown groups insert nothing, $$ gives one dollar sign, and a $ that starts no
    // reference stays as written.
    const std::vector<Case> cases = {
        {"numbered groups", "(\\w+)@(\\w+)", "jan@thuis en piet@werk", "$2:$1", "thuis:jan en werk:piet"},
        {"dollar sign", "(\\d+)", "kost 5 euro", "$$$1", "kost $5 euro"},
        {"named group", "(?<naam>\\w+)!", "hé jij!", "<${naam}>", "hé <jij>"},
        {"name without braces", "(?<naam>\\w+)!", "jij!", "[$naam]", "[jij]"},
        {"braces delimit a number", "(a)", "a", "${1}1", "a1"},
        {"digits run as far as they go", "(a)", "a", "$1b", "ab"},
        {"unset group inserts nothing", "(a)|(b)", "ab", "[$1$2]", "[a][b]"},
        {"unknown group inserts nothing", "(a)", "a", "[$9${nope}]", "[]"},
        {"lone dollar kept", "a", "a", "$", "$"},
        {"dollar before other text kept", "a", "a", "$-${", "$-${"},
        {"empty matches between scalars", "x*", "één", "-", "-é-é-n-"},
        {"whole group zero", "\\w+", "notulen", "<$0>", "<notulen>"},
        {"no match keeps the subject", "z", "abc", "$1", "abc"},
        {"invalid UTF-8 is left alone", "a", "a\xFF", "b", "a\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Regex::must(c.pattern).replace_all(c.subject, c.replacement), c.expected);
    }
}

TEST(Regex, SharedAcrossThreads)
{
    // At least one letter must come before "en", so the word "en" itself stays while LOPEN becomes
    // LOP.
    const Regex re = Regex::must("\\b(\\w+)en\\b", RegexCase::Insensitive);
    const std::string subject = "Wij LOPEN en praten over de notulen van vergaderingen";
    const std::string expected = re.replace_all(subject, "$1");
    // Sized before the threads start, so the strings stay where they are and a thread writes just
    // its own element without a lock.
    std::vector<std::string> results(8);
    {
        // The inner block matters: the jthread destructors join at its end, so the results are
        // complete before they are read below.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t) {
            // t is captured by value because the loop changes it while threads are running. The
            // other variables are captured by reference and outlive the threads.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i)
                    results[t] = re.replace_all(subject, "$1");
            });
        }
    }
    EXPECT_EQ(expected, "Wij LOP en prat over de notul van vergadering");
    for (const std::string& r : results)
        EXPECT_EQ(r, expected);
}

TEST(Regex, MovedRegexKeepsWorking)
{
    Regex a = Regex::must("b+");
    Regex b = std::move(a);
    EXPECT_TRUE(b.is_match("abbbc"));
    // Assigns back into the moved-from object, which must accept a new value. The test never
    // matches with an object after moving from it.
    a = std::move(b);
    EXPECT_EQ(a.replace_all("abbbc", "-"), "a-c");
}

} // namespace
} // namespace scribolant
