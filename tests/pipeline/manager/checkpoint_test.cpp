/*
 * Checks that pipeline checkpoints keep one exact JSON form when written and survive being read
 * back, and that malformed text is refused with an exact message and position. Small builders make
 * checkpoints and matching JSON text; the writer tests compare output with fixture files, the
 * round trip tests feed output back to the parser, and the reader tests walk through tables of
 * accepted and refused texts. The last tests cover debug texts, the separate reader for a priority
 * argument, and the classification of stages as active. The tests share no mutable state, so they
 * can run in any order, but several builders and tables depend on the same fixed field values and
 * on the order of the stages.
 */
#include "pipeline/manager/checkpoint.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace scribolant::pipeline {
namespace {

using Kind = PipelineStage::Kind;

// Returns the text of one fixture as a single string, so callers can compare it with writer output
// without normalising anything first.
std::string fixture(const std::string& name)
{
    return scribolant::testing::read_file(scribolant::testing::source_dir() / "tests/fixtures/pipeline" / name);
}

// Splits a fixture at line feeds. A final line break adds no extra entry, but a blank line in the
// middle does, and would upset the size checks made by the callers. A carriage return would stay
// at the end of its line and break the comparison.
std::vector<std::string> fixture_lines(const std::string& name)
{
    std::vector<std::string> lines;
    std::istringstream in(fixture(name));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The nine stages with the data this system writes, in declaration order.
std::vector<PipelineStage> written_stages()
{
    // The order matters: EachStageObjectMatchesTheGoldenLines uses the position in this list both
    // as the line index in stage_compact.txt and as the expected numeric value of the kind. A new
    // stage therefore has to go at the same place here, in the fixture and in the enum.
    return {
        stage::Idle{},
        stage::Transcribing{},
        stage::Diarizing{},
        stage::Summarizing{},
        stage::Reducing{},
        stage::Completed{},
        stage::AwaitingSpeakerReview{},
        stage::Interrupted(stage::Diarizing{}),
        stage::Failed{"Summarizing", "..."},
    };
}

// Every stage with data that exercises the writer: progress values, texts
// that need escaping, non-ASCII text, and Interrupted around every stage.
std::vector<PipelineStage> all_stages()
{
    // The largest unsigned 64-bit value, 18446744073709551615, fits neither a signed 64-bit
    // integer nor exactly in a double, so a round trip through either type would change it.
    // Summarizing appears twice to cover both a filled and an empty result list.
    std::vector<PipelineStage> plain = {
        stage::Idle{},
        stage::Transcribing{7, 12000, std::numeric_limits<std::uint64_t>::max()},
        stage::Diarizing{},
        stage::Summarizing{2, 5, {"eerste \"deel\"", "tweede\\deel\nmet regel", "één"}},
        stage::Summarizing{},
        stage::Reducing{},
        stage::Completed{},
        stage::AwaitingSpeakerReview{},
        stage::Failed{"Transcribing", "whisper-cli stopte: code 3\t(€)"},
    };
    // Work on a copy, because appending to the vector that the loop below walks over could
    // reallocate it and invalidate the loop's iterators and the inner reference.
    std::vector<PipelineStage> out = plain;
    for (const PipelineStage& inner : plain)
        out.push_back(stage::Interrupted(inner));
    out.push_back(stage::Interrupted(stage::Interrupted(stage::Summarizing{1, 2, {"x"}})));
    return out;
}

// Builds a checkpoint with fixed values that the fixture files also contain, so changing one here
// means changing the golden texts. Both timestamps start out equal; tests that need other times
// overwrite them.
PipelineCheckpoint record(PipelineStage stage, ProcessingPriority priority = ProcessingPriority::Background)
{
    PipelineCheckpoint checkpoint;
    checkpoint.session_id = "5f0c2a";
    checkpoint.stage = std::move(stage);
    checkpoint.priority = priority;
    checkpoint.created_at = "2025-03-04T09:15:02Z";
    checkpoint.updated_at = "2025-03-04T09:15:02Z";
    checkpoint.app_version = "1.0.0";
    return checkpoint;
}

// A compact record around the given stage and priority texts. The stage
// value starts at column 26.
std::string record_text(const std::string& stage, const std::string& priority = "\"background\"")
{
    // The default 21-character stage {"stage":"Completed"} used by many cases fills columns 26 to
    // 46, and the 12 characters of ,"priority": follow, so the priority value then starts at
    // column 59. The expected error columns rest on this layout, so even one added space would
    // shift them.
    return R"({"sessionId":"s","stage":)" + stage + R"(,"priority":)" + priority +
           R"(,"createdAt":"c","updatedAt":"u","appVersion":"1.0.0"})";
}

// ---- writing ---------------------------------------------------------------

TEST(CheckpointWrite, InterruptedExampleMatchesTheGoldenFileByteForByte)
{
    // Only the update time is moved on, to 09:40:11, while the creation time stays 09:15:02. With
    // two different values, a writer or reader that swapped the fields would be noticed.
    PipelineCheckpoint checkpoint = record(stage::Interrupted(stage::Transcribing{}));
    checkpoint.updated_at = "2025-03-04T09:40:11Z";
    const std::string golden = fixture("checkpoint_interrupted_pretty.json");
    // Stop on an empty fixture, so that the failure points at the golden text and not at the
    // writer or parser.
    ASSERT_FALSE(golden.empty());
    // Pretty output ends with the closing brace, as PlainStageSpansThreeLinesWithoutData also
    // checks, so an editor that adds a final line break to the golden file makes this fail.
    EXPECT_EQ(checkpoint_write(checkpoint, json::Style::Pretty), golden);

    // The reverse direction starts from the golden text itself, not from the writer's output, so
    // matching mistakes in writer and reader cannot cancel out.
    auto read = parse_checkpoint(golden);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, checkpoint);
}

TEST(CheckpointWrite, CompactRecordsMatchTheGoldenLines)
{
    // The order must follow the lines of checkpoint_compact_records.txt, since record k is
    // compared with line k.
    std::vector<PipelineCheckpoint> records = {
        record(stage::AwaitingSpeakerReview{}, ProcessingPriority::Foreground),
        record(stage::Summarizing{}),
        record(stage::Failed{"Diarizing", "..."}),
    };
    records[1].created_at = records[1].updated_at = "2025-03-04T10:02:47Z";
    records[2].created_at = records[2].updated_at = "2025-03-04T09:31:40Z";
    const auto lines = fixture_lines("checkpoint_compact_records.txt");
    // A fatal check, because the loop indexes the lines by the number of records and would read
    // past the end of a shorter fixture.
    ASSERT_EQ(lines.size(), records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(checkpoint_write(records[k], json::Style::Compact), lines[k]);
    }
}

TEST(CheckpointWrite, EachStageObjectMatchesTheGoldenLines)
{
    const auto stages = written_stages();
    const auto lines = fixture_lines("stage_compact.txt");
    ASSERT_EQ(lines.size(), stages.size());
    for (std::size_t k = 0; k < stages.size(); ++k) {
        SCOPED_TRACE(lines[k]);
        // Ties the numeric value of each kind to its place in the list: Idle is 0, Interrupted is
        // 7 and Failed is 8. Reordering the enum fails here even if the written names stay
        // correct.
        EXPECT_EQ(static_cast<std::size_t>(stages[k].kind()), k);
        EXPECT_EQ(json::write(stage_value(stages[k]), json::Style::Compact), lines[k]);
    }
}

// A stage without data must leave out the data member altogether; writing it as null would also be
// readable, but it is not the form this writer produces.
TEST(CheckpointWrite, PlainStageSpansThreeLinesWithoutData)
{
    const std::string text = checkpoint_write(record(stage::Diarizing{}), json::Style::Pretty);
    // The expected piece includes the closing brace and comma of the stage object, which proves
    // that nothing follows the name inside it and that another member of the record comes next.
    EXPECT_NE(text.find("  \"stage\": {\n    \"stage\": \"Diarizing\"\n  },\n"), std::string::npos) << text;
    // This searches the whole record, which works only because no other key or value contains the
    // word; "updatedAt" comes close but has "date". A session id with "data" in it would break the
    // check.
    EXPECT_EQ(text.find("data"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

TEST(CheckpointWrite, EmptyMapResultsIsAnEmptyArrayInBothForms)
{
    const PipelineCheckpoint checkpoint = record(stage::Summarizing{});
    // The line feed right after the brackets shows that the empty array stays on one line and that
    // map_results is the last member of the data, as no comma follows. The compact check shows the
    // same with the closing brace.
    EXPECT_NE(checkpoint_write(checkpoint, json::Style::Pretty).find("\"map_results\": []\n"), std::string::npos);
    EXPECT_NE(checkpoint_write(checkpoint, json::Style::Compact).find("\"map_results\":[]}"), std::string::npos);
}

TEST(CheckpointWrite, NonAsciiStaysUnescapedAndControlsAreEscaped)
{
    // The \x escape takes in every hexadecimal digit that follows it, so the control character has
    // to stay last in this literal or be split off from the text after it.
    PipelineCheckpoint checkpoint = record(stage::Failed{"Diarizing", "fout: \"één\"\n\x01"});
    checkpoint.session_id = "sessie-ü";
    const std::string text = checkpoint_write(checkpoint, json::Style::Compact);
    EXPECT_NE(text.find(R"("sessionId":"sessie-ü")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("error":"fout: \"één\"\n\u0001")"), std::string::npos) << text;
}

TEST(CheckpointWrite, ListIsAnArrayOfRecords)
{
    // With no checkpoints the result is still a valid JSON array, not an empty text.
    EXPECT_EQ(checkpoints_write({}, json::Style::Compact), "[]");
    const std::string one = checkpoint_write(record(stage::Completed{}), json::Style::Compact);
    // The expected list is put together from the single-record writer, so the two functions must
    // agree on the form of a record and the list may add only brackets and commas.
    EXPECT_EQ(checkpoints_write({record(stage::Completed{}), record(stage::Completed{})}, json::Style::Compact),
              "[" + one + "," + one + "]");
}

// ---- round trip ------------------------------------------------------------

TEST(CheckpointRoundTrip, EveryStageAndPriorityInBothForms)
{
    // The 19 stages, two priorities and two styles give 76 combinations.
    for (const PipelineStage& stage : all_stages()) {
        for (ProcessingPriority priority : {ProcessingPriority::Background, ProcessingPriority::Foreground}) {
            for (json::Style style : {json::Style::Pretty, json::Style::Compact}) {
                const PipelineCheckpoint checkpoint = record(stage, priority);
                const std::string text = checkpoint_write(checkpoint, style);
                SCOPED_TRACE(text);
                auto read = parse_checkpoint(text);
                ASSERT_TRUE(read) << read.error();
                EXPECT_EQ(*read, checkpoint);
                // Comparing the text as well as the value shows that writing is stable: a second
                // pass through reader and writer must not change a byte.
                EXPECT_EQ(checkpoint_write(*read, style), text);
            }
        }
    }
}

// An interrupted stage contains another stage, so a copy must get its own inner stage and not
// share the one of its source.
TEST(CheckpointRoundTrip, InterruptedCopiesAreIndependentValues)
{
    PipelineStage original = stage::Interrupted(stage::Summarizing{1, 2, {"a"}});
    PipelineStage copy = original;
    EXPECT_EQ(copy, original);
    // Replaces the inner stage of the copy with another one. If both shared it, the change would
    // show up in the debug text of the original, which is checked in full below.
    copy = stage::Interrupted(stage::Diarizing{});
    EXPECT_NE(copy, original);
    EXPECT_EQ(stage_debug_text(original), "Interrupted { was_in: Summarizing { map_chunks_completed: 1, "
                                          "map_chunks_total: 2, map_results: [\"a\"] } }");
}

// ---- reading: accepted forms -------------------------------------------------

struct AcceptCase {
    std::string name;
    std::string text;
    PipelineCheckpoint expected;
};

// The parsed counterpart of record_text: session id, timestamps and version must be the same
// constants in both, or every accepted case would fail.
PipelineCheckpoint small(PipelineStage stage, ProcessingPriority priority = ProcessingPriority::Background)
{
    PipelineCheckpoint checkpoint;
    checkpoint.session_id = "s";
    checkpoint.stage = std::move(stage);
    checkpoint.priority = priority;
    checkpoint.created_at = "c";
    checkpoint.updated_at = "u";
    checkpoint.app_version = "1.0.0";
    return checkpoint;
}

// For example, depth 3 gives [[[]]]. Depth 0 gives an empty string, which is not a JSON value and
// so cannot stand behind a key.
std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(CheckpointRead, AcceptedForms)
{
    // Alternative spellings that all lead to the same values: members in any order, arrays in
    // place of objects, and a name given as the key of a single-member map whose value is null.
    // Unknown members are skipped, but their nesting still counts: the outer object plus 126
    // arrays make 127 levels, the deepest text accepted here.
    const std::vector<AcceptCase> cases = {
        {"data null for a plain stage", record_text(R"({"stage":"Diarizing","data":null})"), small(stage::Diarizing{})},
        {"data before stage",
         record_text(R"({"data":{"segments_completed":1,"whisper_offset_ms":2,"audio_duration_ms":3},"stage":"Transcribing"})"),
         small(stage::Transcribing{1, 2, 3})},
        {"stage name as a single-key map", record_text(R"({"stage":{"Completed":null}})"), small(stage::Completed{})},
        {"unknown keys in the stage object and data are skipped",
         record_text(R"({"x":[1,{"y":null}],"stage":"Failed","data":{"note":true,"was_in":"Diarizing","error":"e"}})"),
         small(stage::Failed{"Diarizing", "e"})},
        {"stage as a two-element array", record_text(R"(["Diarizing",null])"), small(stage::Diarizing{})},
        {"data stage as a two-element array", record_text(R"(["Failed",{"was_in":"Summarizing","error":"e"}])"),
         small(stage::Failed{"Summarizing", "e"})},
        {"Interrupted around an array-form stage", record_text(R"({"stage":"Interrupted","data":{"was_in":["Reducing",null]}})"),
         small(stage::Interrupted(stage::Reducing{}))},
        {"priority as a single-key map", record_text(R"({"stage":"Idle"})", R"({"foreground":null})"),
         small(stage::Idle{}, ProcessingPriority::Foreground)},
        {"the largest 64-bit counts",
         record_text(R"({"stage":"Summarizing","data":{"map_chunks_completed":18446744073709551615,"map_chunks_total":0,"map_results":["a"]}})"),
         small(stage::Summarizing{std::numeric_limits<std::uint64_t>::max(), 0, {"a"}})},
        {"record as an array of six values", R"(["s",{"stage":"Diarizing"},"background","c","u","1.0.0"])",
         small(stage::Diarizing{})},
        {"extra member (a version number) is ignored", R"({"version":2,"sessionId":"s","stage":{"stage":"Completed"},"priority":"background","createdAt":"c","updatedAt":"u","appVersion":"1.0.0"})",
         small(stage::Completed{})},
        {"white space around every token and a final line break",
         " \t{\r\n \"sessionId\" : \"s\" ,\"stage\" :{ \"stage\" : \"Completed\" } , \"priority\":\"background\",\"createdAt\":\"c\",\"updatedAt\":\"u\",\"appVersion\":\"1.0.0\" }\n",
         small(stage::Completed{})},
        {"127 levels of nesting", R"({"deep":)" + nested_arrays(126) + R"(,"sessionId":"s","stage":{"stage":"Completed"},"priority":"background","createdAt":"c","updatedAt":"u","appVersion":"1.0.0"})",
         small(stage::Completed{})},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_checkpoint(c.text);
        // A fatal check ends the whole test, so cases after the first refused one do not run; the
        // trace names the case that stopped it.
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(CheckpointRead, ExtraMemberIsDroppedWhenWrittenAgain)
{
    auto read = parse_checkpoint(R"({"version":2,"sessionId":"s","stage":{"stage":"Completed"},"priority":"background","createdAt":"c","updatedAt":"u","appVersion":"1.0.0"})");
    ASSERT_TRUE(read) << read.error();
    // The unknown version member is accepted on reading but not kept, so reading and rewriting a
    // record loses such members.
    EXPECT_EQ(checkpoint_write(*read, json::Style::Compact),
              R"({"sessionId":"s","stage":{"stage":"Completed"},"priority":"background","createdAt":"c","updatedAt":"u","appVersion":"1.0.0"})");
}

// ---- reading: refused forms --------------------------------------------------

struct RefuseCase {
    std::string name;
    std::string text;
    // The full message with line and column. It is compared for equality, so a change of wording
    // or position in the parser has to be repeated here.
    std::string error;
};

// The names stand in declaration order. Cases put the unknown name in front of this text and the
// position after it.
const std::string kUnknownStageList =
    "expected one of `Idle`, `Transcribing`, `Diarizing`, `Summarizing`, `Reducing`, `Completed`, "
    "`AwaitingSpeakerReview`, `Interrupted`, `Failed`";

TEST(CheckpointRead, RefusedFormsGiveTheirTexts)
{
    // Ends a record whose beginning the case supplies, including the comma before it. The
    // remaining members are valid, so the fault in the beginning is the only one in the text.
    const std::string complete_tail = R"("priority":"background","createdAt":"c","updatedAt":"u","appVersion":"1.0.0"})";
    // Columns count from 1. A value of the wrong type is reported at its last character:
    // "Foreground" starts at column 59, is 12 characters long and gives 70. A map or array of the
    // wrong type is reported just before its opening bracket: the empty data map of Diarizing
    // opens at column 54 and gives 53. The nesting case has 8 characters before the arrays, so the
    // 127th bracket, which is level 128, stands at column 135.
    const std::vector<RefuseCase> cases = {
        // Plain JSON faults.
        {"not JSON at all", "minutes", "expected value at line 1 column 1"},
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"second record after the first", record_text(R"({"stage":"Completed"})") + "\n" + record_text(R"({"stage":"Completed"})"),
         "trailing characters at line 2 column 1"},
        {"cut off after a member", R"({"sessionId":"s")", "EOF while parsing an object at line 1 column 16"},
        {"cut off after a comma", R"({"sessionId":"s",)", "EOF while parsing a value at line 1 column 17"},
        {"trailing comma", R"({"sessionId":"s",})", "trailing comma at line 1 column 18"},
        {"key not a string", R"({sessionId:"s"})", "key must be a string at line 1 column 2"},
        {"128 levels of nesting", R"({"deep":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 135"},
        // The record itself.
        {"record of the wrong type", R"("checkpoint")", "invalid type: string \"checkpoint\", expected struct PipelineCheckpoint at line 1 column 12"},
        {"record array too short", R"(["s",{"stage":"Diarizing"},"background","c","u"])",
         "invalid length 5, expected struct PipelineCheckpoint with 6 elements at line 1 column 48"},
        {"record array too long", R"(["s",{"stage":"Diarizing"},"background","c","u","1.0.0",7])", "trailing characters at line 1 column 57"},
        {"duplicate sessionId", R"({"sessionId":"s","sessionId":"t","stage":{"stage":"Completed"},)" + complete_tail,
         "duplicate field `sessionId` at line 1 column 28"},
        {"missing appVersion", R"({"sessionId":"s","stage":{"stage":"Completed"},"priority":"background","createdAt":"c","updatedAt":"u"})",
         "missing field `appVersion` at line 1 column 103"},
        {"sessionId and priority missing names sessionId", R"({"stage":{"stage":"Completed"},"createdAt":"c","updatedAt":"u","appVersion":"1.0.0"})",
         "missing field `sessionId` at line 1 column 84"},
        {"sessionId a number", R"({"sessionId":5,"stage":{"stage":"Completed"},)" + complete_tail,
         "invalid type: integer `5`, expected a string at line 1 column 14"},
        {"createdAt null", R"({"sessionId":"s","stage":{"stage":"Completed"},"priority":"background","createdAt":null,"updatedAt":"u","appVersion":"1.0.0"})",
         "invalid type: null, expected a string at line 1 column 87"},
        // Priority.
        {"priority in the debug spelling", record_text(R"({"stage":"Completed"})", R"("Foreground")"),
         "unknown variant `Foreground`, expected `background` or `foreground` at line 1 column 70"},
        {"priority map with a non-null value", record_text(R"({"stage":"Completed"})", R"({"background":1})"),
         "invalid type: integer `1`, expected unit at line 1 column 73"},
        {"priority map with two members", record_text(R"({"stage":"Completed"})", R"({"background":null,"foreground":null})"),
         "expected value at line 1 column 77"},
        {"priority a number", record_text(R"({"stage":"Completed"})", "1"), "expected value at line 1 column 59"},
        // The stage object.
        {"stage a string", record_text(R"("Diarizing")"),
         "invalid type: string \"Diarizing\", expected adjacently tagged enum PipelineStage at line 1 column 36"},
        {"stage name in lower case", record_text(R"({"stage":"diarizing"})"),
         "unknown variant `diarizing`, " + kUnknownStageList + " at line 1 column 45"},
        {"stage name a number", record_text(R"({"stage":3})"), "expected value at line 1 column 35"},
        {"stage name map with a non-null value", record_text(R"({"stage":{"Completed":{}}})"),
         "invalid type: map, expected unit at line 1 column 47"},
        {"stage object without stage", record_text(R"({"data":null})"), "missing field `stage` at line 1 column 38"},
        {"duplicate stage key", record_text(R"({"stage":"Diarizing","stage":"Completed"})"), "duplicate field `stage` at line 1 column 53"},
        {"duplicate data key", record_text(R"({"stage":"Diarizing","data":null,"data":null})"), "duplicate field `data` at line 1 column 64"},
        {"Transcribing without data", record_text(R"({"stage":"Transcribing"})"), "missing field `data` at line 1 column 49"},
        {"plain stage with an empty data map", record_text(R"({"stage":"Diarizing","data":{}})"),
         "invalid type: map, expected unit variant PipelineStage::Diarizing at line 1 column 53"},
        {"data stage with data as an array", record_text(R"({"stage":"Failed","data":["Diarizing","e"]})"),
         "invalid type: sequence, expected struct variant PipelineStage::Failed at line 1 column 50"},
        {"Failed with only error", record_text(R"({"stage":"Failed","data":{"error":"e"}})"),
         "missing field `was_in` at line 1 column 63"},
        {"Failed with a nested stage as was_in", record_text(R"({"stage":"Failed","data":{"was_in":{"stage":"Diarizing"},"error":"e"}})"),
         "invalid type: map, expected a string at line 1 column 60"},
        {"duplicate field in data", record_text(R"({"stage":"Failed","data":{"was_in":"a","was_in":"b","error":"e"}})"),
         "duplicate field `was_in` at line 1 column 72"},
        {"negative segment count", record_text(R"({"stage":"Transcribing","data":{"segments_completed":-1,"whisper_offset_ms":0,"audio_duration_ms":0}})"),
         "invalid value: integer `-1`, expected usize at line 1 column 80"},
        {"1.0 for an integer", record_text(R"({"stage":"Transcribing","data":{"segments_completed":0,"whisper_offset_ms":1.0,"audio_duration_ms":0}})"),
         "invalid type: floating point `1.0`, expected u64 at line 1 column 103"},
        {"exponent for an integer", record_text(R"({"stage":"Summarizing","data":{"map_chunks_completed":1e3,"map_chunks_total":0,"map_results":[]}})"),
         "invalid type: floating point `1000.0`, expected usize at line 1 column 82"},
        {"count as a string", record_text(R"({"stage":"Summarizing","data":{"map_chunks_completed":0,"map_chunks_total":"2","map_results":[]}})"),
         "invalid type: string \"2\", expected usize at line 1 column 103"},
        {"count beyond 64 bits", record_text(R"({"stage":"Transcribing","data":{"segments_completed":18446744073709551616,"whisper_offset_ms":0,"audio_duration_ms":0}})"),
         "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 98"},
        {"map_results not an array", record_text(R"({"stage":"Summarizing","data":{"map_chunks_completed":0,"map_chunks_total":0,"map_results":"x"}})"),
         "invalid type: string \"x\", expected a sequence at line 1 column 119"},
        {"map_results holding a number", record_text(R"({"stage":"Summarizing","data":{"map_chunks_completed":0,"map_chunks_total":0,"map_results":["a",2]}})"),
         "invalid type: integer `2`, expected a string at line 1 column 122"},
        {"unknown stage inside Interrupted", record_text(R"({"stage":"Interrupted","data":{"was_in":{"stage":"Paused"}}})"),
         "unknown variant `Paused`, " + kUnknownStageList + " at line 1 column 82"},
        {"Interrupted with was_in a string", record_text(R"({"stage":"Interrupted","data":{"was_in":"Diarizing"}})"),
         "invalid type: string \"Diarizing\", expected adjacently tagged enum PipelineStage at line 1 column 76"},
        // The stage's array form.
        {"stage array empty", record_text("[]"), "invalid length 0, expected adjacently tagged enum PipelineStage at line 1 column 27"},
        {"stage array with only the name", record_text(R"(["Diarizing"])"),
         "invalid length 1, expected adjacently tagged enum PipelineStage at line 1 column 38"},
        {"stage array with a third element", record_text(R"(["Diarizing",null,null])"), "trailing characters at line 1 column 44"},
        {"stage array with the name as a map", record_text(R"([{"Diarizing":null},null])"),
         "invalid type: map, expected variant identifier at line 1 column 26"},
    };
    for (const RefuseCase& c : cases) {
        // The trace includes the text, so that an unexpected column can be counted out from the
        // test log.
        SCOPED_TRACE(c.name + ": " + c.text);
        auto read = parse_checkpoint(c.text);
        ASSERT_FALSE(read);
        // Two more position rules hold in the table. A repeated key is reported at the end of its
        // second occurrence, before its value is read: the second sessionId fills columns 18 to
        // 28. A missing field is only known at the closing brace and is reported there; when
        // several are missing, the first in declaration order is named.
        EXPECT_EQ(read.error(), c.error);
    }
}

// Checks that the nesting limit also holds for real stage data, which the reader handles
// recursively, and not only for skipped members.
TEST(CheckpointRead, NestedInterruptedStagesStopAtTheRecursionLimit)
{
    // Each Interrupted adds two levels (its stage object and its data).
    auto nested = [](int count) {
        // The variable does not hide the namespace of the same name, since a name before :: is
        // looked up among namespaces and types only.
        PipelineStage stage = stage::Diarizing{};
        for (int k = 0; k < count; ++k)
            stage = stage::Interrupted(stage);
        // A count of 0 leaves the plain Diarizing stage. Each further step wraps the previous
        // result, so the innermost stage remains Diarizing.
        return record(stage);
    };
    const PipelineCheckpoint deepest = nested(62);  // 1 + 2 * 62 + 1 = 126 levels
    auto read = parse_checkpoint(checkpoint_write(deepest, json::Style::Compact));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, deepest);

    // Here the depth is 1 + 2 * 63 + 1 = 128. This shape always has an even number of levels, so
    // the exact limit of 127 is covered by the plain arrays in AcceptedForms.
    auto too_deep = parse_checkpoint(checkpoint_write(nested(63), json::Style::Compact));
    ASSERT_FALSE(too_deep);
    // Calling rfind with position 0 tests for a prefix only. The column is left open because it
    // depends on the length of the generated text.
    EXPECT_EQ(too_deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << too_deep.error();
}

// ---- debug texts and the priority argument -----------------------------------

TEST(CheckpointDebugText, StagesAndPriorities)
{
    struct Case {
        PipelineStage stage;
        std::string text;
    };
    // Stages without data print as a bare name, the others with their fields in braces.
    // Interrupted prints the stage inside it in the same notation without quotes, while was_in of
    // Failed is a string and is therefore quoted and escaped.
    const std::vector<Case> cases = {
        {stage::Idle{}, "Idle"},
        {stage::Diarizing{}, "Diarizing"},
        {stage::Reducing{}, "Reducing"},
        {stage::Completed{}, "Completed"},
        {stage::AwaitingSpeakerReview{}, "AwaitingSpeakerReview"},
        {stage::Transcribing{}, "Transcribing { segments_completed: 0, whisper_offset_ms: 0, audio_duration_ms: 0 }"},
        {stage::Summarizing{}, "Summarizing { map_chunks_completed: 0, map_chunks_total: 0, map_results: [] }"},
        {stage::Summarizing{3, 4, {"a \"b\"", "c\\d"}},
         R"(Summarizing { map_chunks_completed: 3, map_chunks_total: 4, map_results: ["a \"b\"", "c\\d"] })"},
        {stage::Interrupted(stage::Diarizing{}), "Interrupted { was_in: Diarizing }"},
        {stage::Interrupted(stage::Summarizing{}),
         "Interrupted { was_in: Summarizing { map_chunks_completed: 0, map_chunks_total: 0, map_results: [] } }"},
        {stage::Failed{"Diarizing", "geen model\n"}, R"(Failed { was_in: "Diarizing", error: "geen model\n" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stage_debug_text(c.stage), c.text);
    }
    EXPECT_EQ(priority_debug_name(ProcessingPriority::Background), "Background");
    EXPECT_EQ(priority_debug_name(ProcessingPriority::Foreground), "Foreground");
    // Pins the underlying numbers and the one-byte size, so that reordering the enum or widening
    // its type is noticed.
    EXPECT_EQ(static_cast<int>(ProcessingPriority::Background), 0);
    EXPECT_EQ(static_cast<int>(ProcessingPriority::Foreground), 1);
    EXPECT_EQ(sizeof(ProcessingPriority), 1u);
}

TEST(CheckpointPriorityArgument, AcceptsWordsAndSingleKeyMapsOnly)
{
    struct Case {
        std::string json;
        // Empty when the input must be refused; then the error text is compared instead.
        std::optional<ProcessingPriority> priority;
        std::string error;
    };
    // The messages carry no position, because this reader gets an already parsed node and not the
    // text. They also differ from those for a priority inside a record: the number 1 gives
    // "expected string or map" here but "expected value" in parse_checkpoint. A map must have
    // exactly one member, so both the empty map and the one with two are refused.
    const std::vector<Case> cases = {
        {R"("background")", ProcessingPriority::Background, ""},
        {R"("foreground")", ProcessingPriority::Foreground, ""},
        {R"({"background":null})", ProcessingPriority::Background, ""},
        {R"({"foreground":null})", ProcessingPriority::Foreground, ""},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"background":null,"foreground":null})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"background":0})", std::nullopt, "invalid type: integer `0`, expected unit"},
        {R"({"urgent":null})", std::nullopt, "unknown variant `urgent`, expected `background` or `foreground`"},
        {R"("Foreground")", std::nullopt, "unknown variant `Foreground`, expected `background` or `foreground`"},
        {"1", std::nullopt, "invalid type: integer `1`, expected string or map"},
        {"null", std::nullopt, "invalid type: null, expected string or map"},
        {"[\"background\"]", std::nullopt, "invalid type: sequence, expected string or map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto node = json::parse(c.json);
        // Each input is valid JSON, the refused ones too, so a failure here concerns the parser
        // and not the priority reader.
        ASSERT_TRUE(node);
        auto read = read_priority_argument(*node);
        if (c.priority) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.priority);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(CheckpointStageClasses, ActiveStagesAreTheFourARunIsInside)
{
    // The answer depends on the kind alone. Interrupted is therefore not active, even when the
    // stage it contains is, such as Diarizing.
    const std::vector<std::pair<Kind, bool>> cases = {
        {Kind::Idle, false},      {Kind::Transcribing, true}, {Kind::Diarizing, true},
        {Kind::Summarizing, true}, {Kind::Reducing, true},     {Kind::Completed, false},
        {Kind::AwaitingSpeakerReview, false}, {Kind::Interrupted, false}, {Kind::Failed, false},
    };
    for (const auto& [kind, active] : cases) {
        SCOPED_TRACE(std::string(stage_name(kind)));
        EXPECT_EQ(stage_is_active(kind), active);
    }
}

} // namespace
} // namespace scribolant::pipeline
