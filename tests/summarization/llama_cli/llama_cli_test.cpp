/*
 * Checks how a meeting summary is recovered from raw language model output that may hold log
 * lines, reasoning, templates or JSON that was cut off. The main table feeds such output to
 * parse_llm_output and checks the summary or error, and the diagnostic line that tells which
 * strategy succeeded. Later tests take the steps apart: closing cut JSON, stripping markers and
 * reasoning, escaping control characters and spotting placeholder summaries.
 */
#include "summarization/llama_cli/llama_cli.h"

#include "common/diag.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::summarization;

namespace {

const std::string kReal = R"({"summary":"Echte samenvatting","decisions":["Besluit A"],"actionItems":[]})";
// The dots are what is_template_summary looks for, which lets the scan pass over an example the
// model has echoed and reach the real object.
const std::string kTemplate = R"({"summary":"...","decisions":["..."],"actionItems":[]})";

struct Case {
    const char* name;
    std::string output;
    std::string summary;                // expected summary; empty: an error
    std::vector<std::string> decisions; // checked when summary is set
    std::string error;                  // expected display text of the error
    std::string line;                   // a "[Parser]" line the case must print
};

} // namespace

TEST(ParseLlmOutput, Strategies)
{
    // Sentinels are tried first. Bad JSON between a complete pair is an error at once, while a
    // missing end marker still allows a search by braces. Otherwise candidates are taken from the
    // end of the text, so the answer after an echoed template is candidate #1. Positions count
    // characters and not bytes: "Één – twee: " is 12 characters but 16 bytes in UTF-8.
    const Case cases[] = {
        {"two sentinel pairs: the last is read",
         "<START_JSON>{\"summary\":\"eerste\"}<END_JSON> en <START_JSON>{\"summary\":\"tweede\"}<END_JSON>", "tweede",
         {}, "", "[Parser] Sentinel extraction - SUCCESS"},
        {"sentinel with bad JSON", "<START_JSON>{oops}<END_JSON>", "", {}, "Invalid JSON output: Sentinel JSON invalid: ",
         "[Parser] Sentinel extraction parse failed: "},
        {"end sentinel missing, braces rescue", "<START_JSON> {\"summary\":\"x\"} trailing", "x", {}, "",
         "[Parser] Fallback brace extraction - SUCCESS (END sentinel was missing)"},
        {"end sentinel missing, no rescue", "<START_JSON> {\"summary\":", "", {},
         "Invalid JSON output: Missing <END_JSON> sentinel and could not extract valid JSON - likely truncation",
         "[Parser] ERROR: Missing <END_JSON> and fallback extraction failed"},
        {"template then the real object", "Voorbeeld: " + kTemplate + "\nAntwoord: " + kReal, "Echte samenvatting",
         {"Besluit A"}, "", "(reverse candidate #1)"},
        {"only a template: skipped by the scan, read by the direct strategy", kTemplate, "...", {}, "",
         "[Parser] Direct JSON parse successful after sanitization"},
        {"raw line feed and tab in a string", "{\"summary\":\"regel1\nregel2\tx\"}", "regel1\nregel2\tx", {}, "",
         "[Parser] Valid MeetingSummary found at position 0 (reverse candidate #1) after sanitization"},
        {"reasoning block first", "<think>denk {\"summary\":\"nee\"}</think>" + kReal, "Echte samenvatting",
         {"Besluit A"}, "", ""},
        {"unterminated reasoning removes the rest", kReal + "<think>" + kTemplate, "Echte samenvatting",
         {"Besluit A"}, "", ""},
        {"log lines around the answer", "load_backend: loaded CPU\n" + kReal + "\n> ", "Echte samenvatting",
         {"Besluit A"}, "", ""},
        {"capital fence", "```JSON\n{\"summary\": \"a\", }\n```", "", {}, "", ""},
        {"missing outer braces", "\"summary\": \"zonder haken\", \"decisions\": []", "zonder haken", {}, "",
         "[Parser] Repaired missing outer braces - SUCCESS after sanitization"},
        {"cut inside the decisions", R"({"summary":"Klaar","decisions":["Een","Twee)", "Klaar", {"Een", "Twee"}, "",
         "[Parser] Truncation repair successful (closed 1 objects, 1 arrays, in_string=true)"},
        {"cut inside an action item within its array",
         R"({"summary":"Klaar","decisions":["Een"],"actionItems":[{"item":"Bel)", "Klaar", {"Een"}, "",
         "[Parser] Truncation repair - SUCCESS (partial data recovered)"},
        {"no brace at all", "Geen JSON hier", "", {}, "Invalid JSON output: Model did not return valid JSON",
         "[Parser] No '{' character found in model output"},
        {"multi-byte text before the object", "Één – twee: " + kReal, "Echte samenvatting", {"Besluit A"}, "",
         "found at position 12 (reverse candidate #1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the parse to catch its diagnostics, and is new for each row so a
        // line from an earlier row cannot satisfy the check.
        diag::Capture capture;
        auto parsed = parse_llm_output(c.output);
        if (c.summary.empty() && !c.error.empty()) {
            ASSERT_FALSE(parsed);
            // Only the start is compared, because the JSON library's own message can follow it.
            EXPECT_TRUE(parsed.error().display().starts_with(c.error)) << parsed.error().display();
        } else if (!c.summary.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().display();
            EXPECT_EQ(parsed->summary, c.summary);
            if (!c.decisions.empty()) {
                EXPECT_EQ(parsed->decisions, c.decisions);
            }
            // The JSON in these rows holds no time, so the parser has to fill it in; a field left
            // at zero would fail here.
            EXPECT_GT(parsed->generated_at, 1700000000);
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(capture.contains(c.line)) << c.line;
        }
    }
}

TEST(ParseLlmOutput, CutInsideAnObjectInAnArrayKeepsTheItemsSoFar)
{
    diag::Capture capture;
    auto parsed = parse_llm_output(R"({"summary":"S","actionItems":[{"item":"Offerte sturen"},{"item":"Bel)");
    ASSERT_TRUE(parsed) << parsed.error().display();
    ASSERT_EQ(parsed->action_items.size(), 2u);
    EXPECT_EQ(parsed->action_items[0].item, "Offerte sturen");
    // The cut item is kept with the text it had, so a repaired summary can end in a shortened
    // word.
    EXPECT_EQ(parsed->action_items[1].item, "Bel");
}

TEST(ParseLlmOutput, TruncationClosesInnermostFirst)
{
    // An open string is closed first, then brackets and braces from the inside out. In the fourth
    // row the quote is escaped, so the string is still open and the brace after it is plain text;
    // the closing is therefore a quote and one brace.
    const struct {
        const char* text;
        const char* closing;
    } cases[] = {
        {R"({"a":[{"b":"x)", "\"}]}"},
        {R"({"a":["x)", "\"]}"},
        {R"({"a":{"b":[1,2)", "]}}"},
        {R"({"a":"\"})", "\"}"},
        {R"({})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncation_repair(c.text).closing, c.closing) << c.text;
}

TEST(OutputFilters, AssistantMarkerAndThinkTags)
{
    EXPECT_EQ(strip_assistant_marker("user: vraag\r\nsystem\nassistant\n  antwoord \n> "), "antwoord");
    EXPECT_EQ(strip_assistant_marker("xassistant\nbody"), "body");
    EXPECT_EQ(strip_assistant_marker("  common_perf_print: t\nhallo"), "hallo");
    // Blanks on both sides of a removed block stay, which leaves two between b and d; only the
    // outer ends are trimmed.
    EXPECT_EQ(strip_think_tags(" <think>a</think> b <think>c</think> d "), "b  d");
    EXPECT_EQ(strip_think_tags("a <think> rest"), "a");
    // Control characters inside a string become escapes, while those outside it are dropped. The
    // second check shows that existing escapes are not escaped again.
    EXPECT_EQ(sanitize_json_strings("{\"a\n\":\x01 \"\x02\"}\n"), "{\"a\\n\": \"\\u0002\"}");
    EXPECT_EQ(sanitize_json_strings(R"({"a":"\"\n"})"), R"({"a":"\"\n"})");
}

TEST(OutputFilters, TemplateDetection)
{
    MeetingSummary s;
    EXPECT_TRUE(is_template_summary(s));  // empty everything
    s.summary = " ... ";
    EXPECT_TRUE(is_template_summary(s));
    s.summary = "Kort";
    s.decisions = {"..."};
    // Four letters are too few to make an item real and five are enough, even with a short summary
    // and a placeholder decision.
    s.action_items = {RawActionItem{"abcd", {}, {}, {}}};
    EXPECT_TRUE(is_template_summary(s));
    s.action_items = {RawActionItem{"abcde", {}, {}, {}}};
    EXPECT_FALSE(is_template_summary(s));
    s.action_items.clear();
    s.summary = "Tien bytes";
    // With the items gone, the ten-byte summary alone is enough, although the decisions still hold
    // the placeholder.
    EXPECT_FALSE(is_template_summary(s));
}
