/*
 * Reads a transcript segment from a JSON node, given either as an object with named keys or as an
 * array of the five fields in order. One table drives both outcomes: a case carries the expected
 * segment or, when that is empty, the exact error text with its position.
 */
#include "summarization/types/segment.h"

#include <gtest/gtest.h>

namespace scribolant::summarization {
namespace {

TEST(SummarySegment, ReadsItsFiveKeysOrTheFiveFields)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<TranscriptSegment> expected;
        const char* error;
    };
    // The speaker may be null or absent in an object, but an array needs all five places, so four
    // elements fail. Unknown keys are skipped, while a repeated known key is an error. Columns
    // count from 1 and point at the last character read: the missing field is reported at the
    // closing brace, column 28, and the duplicate at the end of the second "id", column 14.
    const std::vector<Case> cases = {
        {"object, other keys skipped",
         R"({"id":"a","start":1,"end":2.5,"text":" hoi ","speaker":"Spreker 1","words":[1]})",
         TranscriptSegment{"a", 1, 2.5, " hoi ", std::string("Spreker 1")}, ""},
        {"null speaker", R"({"id":"a","start":0,"end":0,"text":"","speaker":null})",
         TranscriptSegment{"a", 0, 0, "", std::nullopt}, ""},
        {"absent speaker", R"({"id":"a","start":0,"end":0,"text":""})", TranscriptSegment{"a", 0, 0, "", std::nullopt},
         ""},
        {"positional", R"(["b",1,2,"x",null])", TranscriptSegment{"b", 1, 2, "x", std::nullopt}, ""},
        {"positional too short", R"(["b",1,2,"x"])", std::nullopt,
         "invalid length 4, expected struct TranscriptSegment with 5 elements at line 1 column 13"},
        {"missing text", R"({"id":"a","start":0,"end":0})", std::nullopt, "missing field `text` at line 1 column 28"},
        {"repeated key", R"({"id":"a","id":"b","start":0,"end":0,"text":""})", std::nullopt,
         "duplicate field `id` at line 1 column 14"},
    };
    for (const Case& c : cases) {
        // Adds the case name to failures below, which otherwise would not tell which row of the
        // table failed.
        SCOPED_TRACE(c.name);
        const auto node = json::parse(c.text);
        ASSERT_TRUE(node);
        const auto segment = read_summary_segment(*node);
        if (c.expected) {
            // Stops before the dereference that follows and shows the reader's own error text.
            ASSERT_TRUE(segment) << segment.error().text();
            EXPECT_EQ(*segment, *c.expected);
        } else {
            ASSERT_FALSE(segment);
            EXPECT_EQ(segment.error().text(), c.error);
        }
    }
}

} // namespace
} // namespace scribolant::summarization
