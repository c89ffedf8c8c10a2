/*
 * Follows the extra question about deadlines from prompt to log line. A numbered prompt and a JSON
 * schema are built for the action items, token lists or request text are assembled, the request is
 * posted, and the answer is read back into one deadline per item or an outcome that names the
 * failure. The item count ties the steps together: it sets the numbering, the array bounds in the
 * schema and the length demanded of the answer. Apart from the post to a local port, the tests
 * work on fixed strings and values.
 */
#include "summarization/termijn_stap/termijn_stap.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::summarization;

TEST(TermijnStap, PromptNumbersTrimmedItemsAndEndsWithTheFixedInstruction)
{
    // The blank item keeps its number, shown as "2. ", because the answer is matched to the items
    // by number.
    const std::string prompt = build_termijn_prompt({"  Offerte sturen ", "", "Bellen"});
    const std::string head = "Hieronder staan de actiepunten uit uw antwoord, genummerd.\n\n1. Offerte sturen\n2. \n3. Bellen\n\n";
    ASSERT_TRUE(prompt.starts_with(head));
    // The head ends in two newlines, and stepping back one character makes the second of them the
    // start of the instruction.
    const std::string instruction = prompt.substr(head.size() - 1);
    // Counts bytes, the leading newline included, so any rewording of the fixed text shows up
    // here.
    EXPECT_EQ(instruction.size(), 415u);
    EXPECT_TRUE(instruction.starts_with("\nGeef per nummer de termijn die in het gesprek letterlijk is uitgesproken "
                                        "voor precies dat actiepunt"));
    EXPECT_TRUE(prompt.ends_with("antwoord dan \"geen\". Antwoord als JSON met per nummer het nummer en de termijn."));
}

TEST(TermijnStap, SchemaForThreeItems)
{
    // Compared as text, so key order matters. The item count fills both minItems and maxItems,
    // which leaves an answer of exactly three entries.
    EXPECT_EQ(termijn_schema_text(3),
              R"({"type":"object","properties":{"termijnen":{"type":"array","items":{"type":"object","properties":)"
              R"({"nr":{"type":"integer"},"termijn":{"type":"string","maxLength":80}},"required":["nr","termijn"]},)"
              R"("minItems":3,"maxItems":3}},"required":["termijnen"]})");
    EXPECT_TRUE(json::parse_value(termijn_schema_text(3)));
}

TEST(TermijnStap, AnswerReading)
{
    using Texts = std::vector<std::string>;
    const struct {
        const char* content;
        std::uint64_t n;
        // Holds the deadlines on success, otherwise the outcome. Wrong types give Json: "1" and
        // 1.0 are not accepted as integers, nor 7 as a text. Well-formed entries that do not run
        // from 1 to n give Aantal, as with numbers 1 and 3 for two items. "Geen." and an empty
        // text both become "niet afgesproken".
        std::variant<Texts, TermijnOutcome> expected;
    } cases[] = {
        {R"( {"termijnen":[{"nr":1,"termijn":"Geen."},{"nr":2,"termijn":"vóór vrijdag"}]} )", 2,
         Texts{"niet afgesproken", "vóór vrijdag"}},
        {R"({"termijnen":[{"nr":1,"termijn":"  eind mei "},{"nr":2,"termijn":""}]})", 2,
         Texts{"eind mei", "niet afgesproken"}},
        {R"({"termijnen":[{"nr":1,"termijn":"a"},{"nr":3,"termijn":"b"}]})", 2, TermijnOutcome::Aantal},
        {R"({"termijnen":[{"nr":"1","termijn":"a"},{"nr":2,"termijn":"b"}]})", 2, TermijnOutcome::Json},
        {R"({"termijnen":[{"nr":1.0,"termijn":"a"},{"nr":2,"termijn":"b"}]})", 2, TermijnOutcome::Json},
        {R"({"termijnen":[{"nr":1,"termijn":"a"},{"nr":2,"termijn":"b"},{"nr":3,"termijn":"c"}]})", 2,
         TermijnOutcome::Aantal},
        {R"({"termijnen":[{"nr":1,"termijn":7}]})", 1, TermijnOutcome::Json},
        {R"({"termijn":[]})", 0, TermijnOutcome::Json},
        {"```json {}```", 1, TermijnOutcome::Json},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_termijnen_answer(c.content, c.n), c.expected) << c.content;
}

TEST(TermijnStap, TokenHelpers)
{
    // When the last token of the second list equals the first of the third, it is written once:
    // {5,7} and {7,9} give 5, 7, 9. With 8 in front nothing is dropped.
    EXPECT_EQ(join_token_ids({1, 2}, {5, 7}, {7, 9}), (std::vector<std::uint64_t>{1, 2, 5, 7, 9}));
    EXPECT_EQ(join_token_ids({1, 2}, {5, 7}, {8, 9}), (std::vector<std::uint64_t>{1, 2, 5, 7, 8, 9}));
    // An empty middle list has no last token to compare, so the outer lists are simply joined.
    EXPECT_EQ(join_token_ids({1}, {}, {7}), (std::vector<std::uint64_t>{1, 7}));

    EXPECT_EQ(parse_tokenize_tokens(json::Value::parse(R"({"tokens":[3,0,12]})")),
              (std::vector<std::uint64_t>{3, 0, 12}));
    // An empty token list is a valid result and differs from the nullopt given for a negative
    // number or a non-array.
    EXPECT_EQ(parse_tokenize_tokens(json::Value::parse(R"({"tokens":[]})")), std::vector<std::uint64_t>{});
    EXPECT_FALSE(parse_tokenize_tokens(json::Value::parse(R"({"tokens":[3,-1]})")));
    EXPECT_FALSE(parse_tokenize_tokens(json::Value::parse(R"({"tokens":"3"})")));

    // The second prefix must follow the first directly; a single space between them already gives
    // no result.
    EXPECT_EQ(strip_two_prefixes("P1answerM", "P1", "answer"), "M");
    EXPECT_FALSE(strip_two_prefixes("P1 answerM", "P1", "answer"));
    EXPECT_FALSE(strip_two_prefixes("X", "P1", ""));
}

TEST(TermijnStap, SchemaSplicedIntoTheBody)
{
    json::Value body = {{"a", 1}};
    // A string value is taken as JSON text and inserted as it stands, without quotes or escaping,
    // so its own key order survives. The parsed value further down is serialised instead.
    EXPECT_EQ(termijn_json_text(body, json::Value(R"({"type":"object"})")),
              R"({"a":1,"json_schema":{"type":"object"}})");
    EXPECT_EQ(termijn_json_text(body, json::Value::parse(R"({"x":[1]})")), R"({"a":1,"json_schema":{"x":[1]}})");
    // Without members to append to, the body is returned as it is and the schema does not appear;
    // the same holds for an array.
    EXPECT_EQ(termijn_json_text(json::Value::object(), json::Value("{}")), "{}");
    EXPECT_EQ(termijn_json_text(json::Value::array({1}), json::Value("{}")), "[1]");
}

TEST(TermijnStap, LogLine)
{
    TermijnResult r;
    r.uitkomst = TermijnOutcome::Aantal;
    r.ms = 8123;
    r.timeout_s = 180;
    r.route = TermijnRoute::Tokens;
    r.items = 4;
    r.prompt_tokens = 96;
    r.prompt_n = 96;
    r.predicted_n = 61;
    // Printed as two figures with a slash; once reset, the field shows a dash so that the key
    // stays present in the line.
    r.herteken = std::pair<std::uint64_t, std::uint64_t>{212, 212};
    EXPECT_EQ(termijn_log_line("Chunk 2/5", r),
              "termijn=chunk=2/5 uitkomst=aantal ms=8123 timeout_s=180 route=tokens items=4 prompt_tokens=96 "
              "prompt_n=96 predicted_n=61 herteken=212/212");
    r.herteken.reset();
    // A chunk label needs digits on both sides of the slash. "SINGLE" counts as 1/1, and anything
    // else shown here is logged as a dash.
    const std::pair<const char*, const char*> labels[] = {
        {"SINGLE", "1/1"}, {"Chunk 3/7", "3/7"}, {"Chunk 3/", "-"}, {"Chunk x/7", "-"}, {"other", "-"}};
    for (const auto& [label, shown] : labels) {
        const std::string line = termijn_log_line(label, r);
        EXPECT_TRUE(line.starts_with(std::string("termijn=chunk=") + shown + " ")) << line;
        EXPECT_TRUE(line.ends_with(" herteken=-"));
    }
}

TEST(TermijnStap, TimingsNeedAllFourFigures)
{
    EXPECT_EQ(chat_timings(json::Value::parse(
                  R"({"timings":{"prompt_n":10,"prompt_ms":2,"predicted_n":3,"predicted_ms":1.5}})")),
              (ChatTimings{10, 2.0, 3, 1.5}));
    // One absent figure voids the whole set, so a caller never gets partly filled timings; a
    // negative count is refused too.
    EXPECT_FALSE(chat_timings(json::Value::parse(R"({"timings":{"prompt_n":10,"prompt_ms":2,"predicted_n":3}})")));
    EXPECT_FALSE(chat_timings(
        json::Value::parse(R"({"timings":{"prompt_n":-1,"prompt_ms":2,"predicted_n":3,"predicted_ms":1}})")));
}

TEST(TermijnStap, PostToNothingIsFout)
{
    // Port 9 on the loopback: nothing listens there.
    const auto answer = termijn_post_chat("http://127.0.0.1:9", "/completion", "{}", std::chrono::seconds(5));
    // ASSERT is needed here because std::get throws when the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<TermijnPostError>(answer));
    EXPECT_EQ(std::get<TermijnPostError>(answer), TermijnPostError::Fout);
}
