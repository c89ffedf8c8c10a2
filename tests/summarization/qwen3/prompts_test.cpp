/*
 * Pins the exact text of the Qwen3 prompts and JSON schemas, since a small change in wording can
 * alter what the model answers. One fixed transcript and three option settings go through the
 * builders, and the joined output is compared with golden files. The other tests state single
 * rules directly: message roles and framing, time labels, date references, section selection and
 * the order of schema keys. These still hold their ground when the golden files are rewritten.
 */
#include "summarization/qwen3/prompts.h"
#include "summarization/qwen3/schema.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace scribolant::summarization {
namespace {

// SCRIBOLANT_UPDATE_GOLDEN=1 rewrites the golden files (review the diff).
void expect_golden(const std::string& name, const std::string& actual)
{
    // The path lies in the source tree, so an update changes the golden files there. With the
    // variable set, the comparison reads back what was just written and therefore passes.
    const auto path = testing::source_dir() / "tests/summarization/qwen3/golden" / name;
    if (std::getenv("SCRIBOLANT_UPDATE_GOLDEN"))
        testing::write_file(path, actual);
    EXPECT_EQ(actual, testing::read_file(path)) << name;
}

const std::vector<TranscriptSegment>& fixture()
{
    // Each segment covers a case: a fractional start time, a phrase that yields a date reference,
    // a missing speaker, and a speaker with empty text. Changing one alters the golden prompts.
    static const std::vector<TranscriptSegment> segments = {
        {"1", 65.4, 70.0, "Welkom allemaal bij het overleg.", std::string("Spreker 1")},
        {"2", 70.0, 80.0, "Ik stuur het rapport over twee weken rond.", std::string("Jan de Vries")},
        {"3", 80.0, 90.0, "(gelach)", std::nullopt},
        {"4", 90.0, 754.0, "", std::string("Spreker 1")},
    };
    return segments;
}

struct Setting {
    const char* name;
    PromptOptions options;
};

// Three settings: no options given, every option filled in, and every option given but off or
// blank. The name becomes part of the golden file name, so renaming a setting needs a new file.
std::vector<Setting> settings()
{
    PromptOptions all;
    all.sections = SectionMap{{"casuistiek", true}, {"attentionPoints", true}, {"openQuestions", true}};
    all.recording_date = "Woensdag 15 januari 2026";
    all.terms = std::vector<std::string>{"Scrum", "J. de Vries", "NVWA"};
    // The outer spaces are deliberate, so the golden text shows how the builders treat them.
    all.custom_instructions = "  Noem de begroting expliciet. ";
    PromptOptions none;
    none.sections = SectionMap{{"summary", false}, {"themas", false}, {"decisions", false}, {"actionItems", false}};
    // Blank strings and an empty list are present yet hold nothing, which is a different input
    // from an unset option. The golden file records what the builders make of them.
    none.recording_date = "   ";
    none.terms = std::vector<std::string>{};
    none.custom_instructions = " \n ";
    return {{"default", {}}, {"all", all}, {"none", none}};
}

std::string messages_text(const ChatMessages& messages)
{
    std::string text;
    for (const ChatMessage& message : messages)
        text += "--- " + message.role + "\n" + message.content + "\n";
    return text;
}

TEST(Prompts, EveryBuilderMatchesItsGoldenText)
{
    const auto& segments = fixture();
    const std::string label = time_range_label(segments.front().start, segments.back().end);
    const std::string summaries = "{\"kernsamenvatting\":\"A\"}\n{\"kernsamenvatting\":\"B\"}";
    for (const Setting& s : settings()) {
        const PromptOptions& o = s.options;
        std::string out;
        // Puts a heading with the builder's name above each text, so one golden file per setting
        // holds all builders and a difference can be traced to one of them.
        const auto add = [&](const char* builder, const std::string& text) {
            out += "===== " + std::string(builder) + "\n" + text + "\n";
        };
        add("build_single_messages", messages_text(build_single_messages(segments, o)));
        // The chunk index counts from zero and the second number is the total, so 0, 3 means the
        // first of three chunks.
        add("build_chunk_messages", messages_text(build_chunk_messages(segments, 0, 3, label, o)));
        add("build_batch_reduce_messages", messages_text(build_batch_reduce_messages(summaries, 1, 2, label, o)));
        // Decisions and action items are passed as JSON text. The calls with "[]" further down
        // cover the case where both lists are empty.
        add("build_final_reduce_messages",
            messages_text(build_final_reduce_messages(summaries, label, o, "[\"besluit\"]", "[{\"item\":\"x\"}]")));
        add("chatml_single_prompt", chatml_single_prompt(segments, o));
        add("chatml_chunk_prompt", chatml_chunk_prompt(segments, 2, 3, label, o));
        add("chatml_batch_reduce_prompt", chatml_batch_reduce_prompt(summaries, 0, 2, label, o));
        add("chatml_final_reduce_prompt", chatml_final_reduce_prompt(summaries, label, o, "[]", "[]"));
        add("chatml_compact_single_prompt", chatml_compact_single_prompt(segments, o));
        add("chatml_compact_reduce_prompt", chatml_compact_reduce_prompt(summaries, label, o, "[]", "[]"));
        expect_golden(std::string("prompts_") + s.name + ".txt", out);
    }
}

TEST(Prompts, FramesAndLinesHoldTheirShape)
{
    const auto& segments = fixture();
    // Fractions of a second are dropped: 65.4 s is 1 minute and 5 s, and 754 s is 12 minutes and
    // 34 s.
    EXPECT_EQ(time_range_label(65.4, 754.0), "01:05 - 12:34");
    // A negative time becomes 00:00. For a time too large for 32 bits both parts stop at
    // 4294967295, the highest unsigned value, instead of wrapping round.
    EXPECT_EQ(time_range_label(-3, 1e12), "00:00 - 4294967295:4294967295");
    // A segment without a speaker gets no prefix, one with empty text keeps its "Spreker 1: "
    // line, and no newline follows the last line.
    EXPECT_EQ(transcript_text(segments),
              "Spreker 1: Welkom allemaal bij het overleg.\nJan de Vries: Ik stuur het rapport over twee weken "
              "rond.\n(gelach)\nSpreker 1: ");

    for (const Setting& s : settings()) {
        SCOPED_TRACE(s.name);
        // Summaries and lists are empty strings here, because only the three messages and their
        // roles matter.
        for (const ChatMessages& messages :
             {build_single_messages(segments, s.options), build_chunk_messages(segments, 0, 1, "x", s.options),
              build_batch_reduce_messages("", 0, 1, "x", s.options),
              build_final_reduce_messages("", "x", s.options, "", "")}) {
            ASSERT_EQ(messages.size(), 3u);
            EXPECT_EQ(messages[0].role, "system");
            EXPECT_EQ(messages[1].role, "user");
            // The last message opens the assistant's answer with a brace, so the model continues a
            // JSON object instead of starting with prose.
            EXPECT_EQ(messages[2], (ChatMessage{"assistant", "{"}));
        }
        const std::string single = chatml_single_prompt(segments, s.options);
        EXPECT_TRUE(single.starts_with("<|im_start|>system\n"));
        // The assistant turn has no <|im_end|>, which leaves it open for the model to complete.
        EXPECT_TRUE(single.ends_with("\n\n<|im_end|>\n<|im_start|>assistant\n{"));
    }
    // Index 2 of 3 is shown to the model as chunk 3/3, counted from one.
    const auto chunk = build_chunk_messages(segments, 2, 3, "x", {});
    EXPECT_TRUE(chunk[0].content.ends_with("Dit is chunk 3/3 van een langere meeting."));
}

TEST(Prompts, DateReferencesComeFromTheSegmentsOfTheCall)
{
    PromptOptions o;
    o.recording_date = "15 januari 2026";
    // Index 1 is the user message. The second fixture segment says "over twee weken", which
    // counted from 15 January gives 29 January 2026.
    const std::string user = build_single_messages(fixture(), o)[1].content;
    EXPECT_NE(user.find("DATUMREFERENTIES (gebruik deze exacte datums, reken NIET zelf):\n"
                        "- \"over twee weken\" = 29 januari 2026\n\n- metadata:"),
              std::string::npos);
    // The reduce prompts carry the date without references.
    const std::string final_user = build_final_reduce_messages("", "x", o, "", "")[1].content;
    EXPECT_NE(final_user.find("OPNAMEDATUM: De vergadering vond plaats op 15 januari 2026.\n"), std::string::npos);
    EXPECT_EQ(final_user.find("DATUMREFERENTIES"), std::string::npos);
}

TEST(PromptBlocks, SectionSelection)
{
    struct Case {
        const char* name;
        std::optional<SectionMap> map;
        SectionFlags expected;
    };
    const SectionFlags defaults;
    SectionFlags with_casus = defaults;
    with_casus.casuistiek = true;
    SectionFlags without_summary = defaults;
    without_summary.summary = false;
    // A missing map and an empty one both give the defaults, and a map changes only the keys it
    // names. "Summary" with a capital is not "summary", so it switches nothing off, and the
    // unknown key "other" is ignored.
    const std::vector<Case> cases = {
        {"no map", std::nullopt, defaults},
        {"empty map", SectionMap{}, defaults},
        {"casuistiek on", SectionMap{{"casuistiek", true}}, with_casus},
        {"summary off", SectionMap{{"summary", false}}, without_summary},
        {"keys compare exactly", SectionMap{{"Summary", false}, {"other", true}}, defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selected_sections(c.map), c.expected);
    }
    SectionFlags off{false, false, false, false, false, false, false};
    // With every section off, the single and final key lists still hold the metadata, while the
    // chunk list is empty.
    EXPECT_EQ(json_keys_single(off), "metadata{vergadering,datum}");
    EXPECT_EQ(json_keys_chunk(off), "");
    EXPECT_EQ(json_keys_final(off), "metadata{vergadering,datum}");
}

TEST(Schema, SingleAndChunkSchemasMatchTheirGoldenText)
{
    std::string out;
    // The sets cover ordinary labels, none at all, a duplicate with a blank and the nobody label,
    // and characters that JSON must escape.
    const std::vector<std::pair<const char*, std::vector<std::string>>> label_sets = {
        {"two speakers", {"Spreker 1", "Spreker 2"}},
        {"no labels", {}},
        {"repeats, blanks and the nobody label", {"A", "A", "  ", "niemand genoemd"}},
        {"escaping", {"Zeg \"hoi\"", "C:\\pad"}},
    };
    // Three settings times four label sets give twelve headings, each followed by the single
    // schema and the sections schema.
    for (const Setting& s : settings())
        for (const auto& [name, labels] : label_sets) {
            out += std::string("===== ") + s.name + ", " + name + "\n";
            out += minutes_schema_for_single(s.options.sections, labels).get<std::string>() + "\n";
            out += minutes_schema_for_sections(s.options.sections, labels).get<std::string>() + "\n";
        }
    expect_golden("schemas.txt", out);

    // Every schema is JSON, and the root's `required` names its properties.
    const auto schema = json::Value::parse(minutes_schema_for_single(std::nullopt, {"Spreker 1"}).get<std::string>());
    std::vector<std::string> names;
    for (const auto& [key, value] : schema["properties"].items())
        names.push_back(key);
    // Vectors compare element by element, so this fixes the order of the properties as well as
    // their names, and `required` must list them in that same order.
    EXPECT_EQ(names, (std::vector<std::string>{"metadata", "kernsamenvatting", "besluiten", "actiepunten", "themas"}));
    EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), names);
}

} // namespace
} // namespace scribolant::summarization
