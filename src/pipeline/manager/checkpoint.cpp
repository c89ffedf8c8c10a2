/*
 * Converts pipeline checkpoints to JSON and back. Writing builds a value tree in which stage_value
 * calls itself for the stage held by an Interrupted one. Reading runs from parse_checkpoint
 * through read_checkpoint to read_stage, which takes an object or an array and passes the tag and
 * its data to read_stage_data; that calls read_stage again for Interrupted. Errors on this path
 * keep a position until parse_checkpoint turns them into text. The order of the checks is part of
 * the behaviour, since it decides which error a record with several faults reports.
 */
#include "pipeline/manager/checkpoint.h"

#include <array>
#include <optional>
#include <vector>

namespace scribolant::pipeline {

namespace {

using json::Error;
using json::Node;
using json::Read;
using Kind = PipelineStage::Kind;

// Indexed by the numeric value of Kind, so the order must match both the enum and the alternatives
// of PipelineStage::Variant: index 2 is Diarizing in all three. A stage added or moved in one
// place needs the same change in the others.
constexpr std::array<std::string_view, 9> kStageNames = {
    "Idle",      "Transcribing",          "Diarizing",   "Summarizing", "Reducing",
    "Completed", "AwaitingSpeakerReview", "Interrupted", "Failed",
};

// The leading backtick closes the one opened before the rejected name, so "Paused" gives: unknown
// variant `Paused`, expected one of `Idle` and so on. The list is written by hand and has to be
// kept in step with kStageNames.
constexpr std::string_view kUnknownStage =
    "`, expected one of `Idle`, `Transcribing`, `Diarizing`, `Summarizing`, `Reducing`, `Completed`, "
    "`AwaitingSpeakerReview`, `Interrupted`, `Failed`";
constexpr std::string_view kUnknownPriority = "`, expected `background` or `foreground`";
constexpr std::string_view kStageEnum = "adjacently tagged enum PipelineStage";

// The counts are machine-word integers and the times 64-bit ones; the error
// texts name the types so.
constexpr std::string_view kCountType = "usize";
constexpr std::string_view kTimeType = "u64";

// The order of each field list matters: require_all walks it from the front and reports the first
// field that is absent.
const std::vector<std::string_view> kCheckpointFields = {
    "sessionId", "stage", "priority", "createdAt", "updatedAt", "appVersion",
};
const std::vector<std::string_view> kTranscribingFields = {
    "segments_completed", "whisper_offset_ms", "audio_duration_ms",
};
const std::vector<std::string_view> kSummarizingFields = {
    "map_chunks_completed", "map_chunks_total", "map_results",
};
const std::vector<std::string_view> kInterruptedFields = {"was_in"};
const std::vector<std::string_view> kFailedFields = {"was_in", "error"};

// Decides whether "data" is mandatory or must be null. It has to agree with the cases in
// read_stage_data and the branches in stage_value, or a stage that was written could not be read
// back.
bool has_data(Kind kind)
{
    switch (kind) {
    case Kind::Transcribing:
    case Kind::Summarizing:
    case Kind::Interrupted:
    case Kind::Failed:
        return true;
    default:
        return false;
    }
}

std::optional<Kind> stage_named(std::string_view name)
{
    // The position found is the Kind value itself, so the cast needs no further table. The match
    // is exact, including case.
    for (std::size_t k = 0; k < kStageNames.size(); ++k) {
        if (kStageNames[k] == name)
            return static_cast<Kind>(k);
    }
    return std::nullopt;
}

std::optional<ProcessingPriority> priority_named(std::string_view word)
{
    if (word == "background")
        return ProcessingPriority::Background;
    if (word == "foreground")
        return ProcessingPriority::Foreground;
    return std::nullopt;
}

PipelineStage plain_stage(Kind kind)
{
    switch (kind) {
    case Kind::Transcribing: return stage::Transcribing{};
    case Kind::Diarizing: return stage::Diarizing{};
    case Kind::Summarizing: return stage::Summarizing{};
    case Kind::Reducing: return stage::Reducing{};
    case Kind::Completed: return stage::Completed{};
    case Kind::AwaitingSpeakerReview: return stage::AwaitingSpeakerReview{};
    // Interrupted has no default constructor, so it is given a default stage, which is Idle.
    case Kind::Interrupted: return stage::Interrupted(PipelineStage{});
    case Kind::Failed: return stage::Failed{};
    case Kind::Idle: break;
    }
    return stage::Idle{};
}

// A unit variant given as its name, or as a map whose single key is the name
// and whose value is null ({"Completed": null}).
template <typename T, typename Lookup>
Read<T> read_unit_variant(const Node& node, Lookup lookup, std::string_view unknown_suffix)
{
    auto unknown = [&](std::string_view name) {
        return "unknown variant `" + std::string(name) + std::string(unknown_suffix);
    };
    if (node.is_string()) {
        std::optional<T> value = lookup(node.string());
        if (!value)
            return Err(json::error_at(node, unknown(node.string())));
        return *value;
    }
    if (node.is_object()) {
        if (node.empty())
            return Err(Error{"expected value", node.end()});
        // Checks follow the order of reading: name, then value, then extra keys. {"Nope": 1,
        // "Idle": null} therefore reports Nope as unknown and says nothing of the 1 or the second
        // key.
        std::optional<T> value = lookup(node.key(0));
        if (!value) {
            json::Position at = node.key_end(0);
            return Err(Error{unknown(node.key(0)), at});
        }
        if (!node.items()[0].is_null())
            return Err(json::invalid_type(node.items()[0], "unit"));
        if (node.size() > 1) {
            // Reading stops just after the null, where the map should close.
            json::Position at = node.items()[0].end();
            ++at.column;
            return Err(Error{"expected value", at});
        }
        return *value;
    }
    return Err(Error{"expected value", node.position()});
}

Read<Kind> read_stage_tag(const Node& node)
{
    return read_unit_variant<Kind>(node, stage_named, kUnknownStage);
}

Read<ProcessingPriority> read_priority_field(const Node& node)
{
    return read_unit_variant<ProcessingPriority>(node, priority_named, kUnknownPriority);
}

// Values of present fields are read first; a missing one is reported once
// the record has been read, the first in declaration order.
Read<Ok> require_all(const json::Record& record, const std::vector<std::string_view>& fields)
{
    // If "stage" and "createdAt" are both absent, "stage" is the one named, as it comes first in
    // kCheckpointFields.
    for (std::string_view field : fields)
        TRY(record.required(field));
    return Ok{};
}

Read<std::vector<std::string>> read_map_results(const Node& node)
{
    if (!node.is_array())
        return Err(json::invalid_type(node, "a sequence"));
    std::vector<std::string> out;
    out.reserve(node.size());
    // The first element that is not a string ends the reading with its error; an empty array gives
    // an empty list.
    for (const Node& item : node.items())
        out.push_back(TRY(json::read_string(item)));
    return out;
}

Read<PipelineStage> read_stage_data(Kind kind, const Node& node)
{
    const std::string name(kStageNames[static_cast<std::size_t>(kind)]);
    // A plain stage may carry an explicit null, as in {"stage": "Idle", "data": null}, although
    // stage_value leaves the member out. Even an empty object is refused here.
    if (!has_data(kind)) {
        if (!node.is_null())
            return Err(json::invalid_type(node, "unit variant PipelineStage::" + name));
        return plain_stage(kind);
    }
    const std::string expecting = "struct variant PipelineStage::" + name;
    if (!node.is_object())
        return Err(json::invalid_type(node, expecting));

    switch (kind) {
    case Kind::Transcribing: {
        auto record = TRY(json::Record::open(node, expecting, kTranscribingFields));
        stage::Transcribing value;
        // Absent fields are passed over at this point and caught by require_all below. A wrongly
        // typed whisper_offset_ms is thus reported ahead of a missing segments_completed.
        if (const Node* n = record.optional("segments_completed"))
            value.segments_completed = TRY(json::read_u64(*n, kCountType));
        if (const Node* n = record.optional("whisper_offset_ms"))
            value.whisper_offset_ms = TRY(json::read_u64(*n, kTimeType));
        if (const Node* n = record.optional("audio_duration_ms"))
            value.audio_duration_ms = TRY(json::read_u64(*n, kTimeType));
        TRY(require_all(record, kTranscribingFields));
        return PipelineStage(std::move(value));
    }
    case Kind::Summarizing: {
        auto record = TRY(json::Record::open(node, expecting, kSummarizingFields));
        stage::Summarizing value;
        if (const Node* n = record.optional("map_chunks_completed"))
            value.map_chunks_completed = TRY(json::read_u64(*n, kCountType));
        if (const Node* n = record.optional("map_chunks_total"))
            value.map_chunks_total = TRY(json::read_u64(*n, kCountType));
        if (const Node* n = record.optional("map_results"))
            value.map_results = TRY(read_map_results(*n));
        TRY(require_all(record, kSummarizingFields));
        return PipelineStage(std::move(value));
    }
    case Kind::Interrupted: {
        auto record = TRY(json::Record::open(node, expecting, kInterruptedFields));
        // The inner stage goes through read_stage again, so it may be in object or array form and
        // may itself be Interrupted. With a single field there is no other value to read first, so
        // required() is called directly.
        PipelineStage was_in = TRY(read_stage(*TRY(record.required("was_in"))));
        return PipelineStage(stage::Interrupted(std::move(was_in)));
    }
    // Here was_in is plain text, unlike the stage object of Interrupted, and it is not compared
    // with the known stage names.
    case Kind::Failed: {
        auto record = TRY(json::Record::open(node, expecting, kFailedFields));
        stage::Failed value;
        if (const Node* n = record.optional("was_in"))
            value.was_in = TRY(json::read_string(*n));
        if (const Node* n = record.optional("error"))
            value.error = TRY(json::read_string(*n));
        TRY(require_all(record, kFailedFields));
        return PipelineStage(std::move(value));
    }
    // Plain kinds have returned above, so this is reached only if has_data names a kind that has
    // no case here; its data would then be dropped.
    default:
        break;
    }
    return plain_stage(kind);
}

// The members "stage" and "data" in either order, read as they come: the
// data is read as soon as both are known, so its errors come before a later
// repeat of either key.
Read<PipelineStage> read_stage_object(const Node& node)
{
    std::optional<Kind> kind;
    const Node* data = nullptr;
    std::optional<PipelineStage> result;
    for (std::size_t k = 0; k < node.size(); ++k) {
        // Other keys are skipped without an error. For {"data": {...}, "stage": "Summarizing"} the
        // first pass only keeps a pointer to the data, and the second learns the kind and reads
        // it.
        const std::string key(node.key(k));
        if (key != "stage" && key != "data")
            continue;
        const bool repeated = key == "stage" ? kind.has_value() : data != nullptr;
        if (repeated) {
            json::Position at = node.key_end(k);
            return Err(Error{"duplicate field `" + key + "`", at});
        }
        if (key == "stage")
            kind = TRY(read_stage_tag(node.items()[k]));
        else
            data = &node.items()[k];
        // This runs at most once: a repeated key has already returned and an unrelated key has
        // skipped the rest of the loop, so both are set only on the pass that supplies the second
        // of them.
        if (kind && data)
            result = TRY(read_stage_data(*kind, *data));
    }
    // Data without a tag is never examined, so {"data": 5} reports the missing stage and not the
    // wrong type.
    if (!kind)
        return Err(Error{"missing field `stage`", node.end()});
    if (!data) {
        if (has_data(*kind))
            return Err(Error{"missing field `data`", node.end()});
        return plain_stage(*kind);
    }
    // Both members were present, so the loop has filled result and the dereference is valid.
    return std::move(*result);
}

// [name, data]: the name only as a string; a plain variant's data is null.
Read<PipelineStage> read_stage_array(const Node& node)
{
    const std::size_t count = node.size();
    if (count == 0)
        return Err(Error{"invalid length 0, expected " + std::string(kStageEnum), node.end()});
    const Node& tag = node.items()[0];
    // The tag is checked before the length, so ["Nope"] reports an unknown variant and not a
    // length of 1.
    if (!tag.is_string())
        return Err(json::invalid_type(tag, "variant identifier"));
    std::optional<Kind> kind = stage_named(tag.string());
    if (!kind)
        return Err(json::error_at(tag, "unknown variant `" + std::string(tag.string()) + std::string(kUnknownStage)));
    // Unlike the object form, the array form needs the data element even for a plain stage:
    // ["Idle"] fails where ["Idle", null] is accepted.
    if (count == 1)
        return Err(Error{"invalid length 1, expected " + std::string(kStageEnum), node.end()});
    PipelineStage stage = TRY(read_stage_data(*kind, node.items()[1]));
    // Extra elements are looked at only after the data has been read, so an error in the data
    // comes first.
    if (count > 2)
        return Err(Error{"trailing characters", node.items()[2].position()});
    return stage;
}

// Rendering of a text in debug output: quoted, with escapes.
std::string debug_quoted(const std::string& text)
{
    // describe() gives "string \"...\""; the quoted part is what we want.
    std::string described = json::describe(Node::make_string(text));
    // Has to match the start of describe()'s text, because its 7 characters are cut off without
    // being compared.
    constexpr std::string_view prefix = "string ";
    return described.substr(prefix.size());
}

} // namespace

namespace stage {

// The stage sits on the heap because PipelineStage's variant contains Interrupted, and a type
// cannot hold itself by value.
Interrupted::Interrupted(PipelineStage was_in) : m_was_in(std::make_unique<PipelineStage>(std::move(was_in))) {}

// Copies the whole chain of nested stages. The source must still hold one: moving from an
// Interrupted leaves its pointer null, after which it may only be assigned to or destroyed.
Interrupted::Interrupted(const Interrupted& other) : m_was_in(std::make_unique<PipelineStage>(*other.m_was_in)) {}

Interrupted& Interrupted::operator=(const Interrupted& other)
{
    // The new copy is finished before the old stage is released, so a copy that throws leaves this
    // object as it was. The test only spares a needless copy on self-assignment.
    if (this != &other)
        m_was_in = std::make_unique<PipelineStage>(*other.m_was_in);
    return *this;
}

// Defined here, where PipelineStage is complete, because unique_ptr needs the full type to delete
// it.
Interrupted::~Interrupted() = default;

// Compares the stages held, not the pointers, so two separate copies are equal.
bool Interrupted::operator==(const Interrupted& other) const { return *m_was_in == *other.m_was_in; }

} // namespace stage

PipelineStage::PipelineStage(const PipelineStage& other) = default;
PipelineStage::PipelineStage(PipelineStage&& other) noexcept = default;
PipelineStage& PipelineStage::operator=(const PipelineStage& other) = default;
PipelineStage& PipelineStage::operator=(PipelineStage&& other) noexcept = default;
PipelineStage::~PipelineStage() = default;

// There is no range check, so kind must be one of the nine enumerators.
std::string_view stage_name(Kind kind) { return kStageNames[static_cast<std::size_t>(kind)]; }

bool stage_is_active(Kind kind)
{
    // An Interrupted stage is not active, even when the stage inside it is.
    return kind == Kind::Transcribing || kind == Kind::Diarizing || kind == Kind::Summarizing ||
           kind == Kind::Reducing;
}

// These words must stay the ones priority_named accepts, or written checkpoints could not be read
// back.
std::string_view priority_json_name(ProcessingPriority priority)
{
    return priority == ProcessingPriority::Foreground ? "foreground" : "background";
}

std::string_view priority_debug_name(ProcessingPriority priority)
{
    return priority == ProcessingPriority::Foreground ? "Foreground" : "Background";
}

// Nested stages are rendered in full by recursion, for example: Interrupted { was_in: Transcribing
// { segments_completed: 3, whisper_offset_ms: 15000, audio_duration_ms: 60000 } }.
std::string stage_debug_text(const PipelineStage& stage)
{
    std::string out(stage_name(stage.kind()));
    if (const auto* t = stage.get_if<stage::Transcribing>()) {
        out += " { segments_completed: " + std::to_string(t->segments_completed) +
               ", whisper_offset_ms: " + std::to_string(t->whisper_offset_ms) +
               ", audio_duration_ms: " + std::to_string(t->audio_duration_ms) + " }";
    } else if (const auto* s = stage.get_if<stage::Summarizing>()) {
        out += " { map_chunks_completed: " + std::to_string(s->map_chunks_completed) +
               ", map_chunks_total: " + std::to_string(s->map_chunks_total) + ", map_results: [";
        // The separator goes before each element but the first, so an empty list prints as [].
        for (std::size_t k = 0; k < s->map_results.size(); ++k) {
            if (k > 0)
                out += ", ";
            out += debug_quoted(s->map_results[k]);
        }
        out += "] }";
    } else if (const auto* i = stage.get_if<stage::Interrupted>()) {
        out += " { was_in: " + stage_debug_text(i->was_in()) + " }";
    } else if (const auto* f = stage.get_if<stage::Failed>()) {
        out += " { was_in: " + debug_quoted(f->was_in) + ", error: " + debug_quoted(f->error) + " }";
    }
    return out;
}

// Writes the object form that read_stage_object takes. An interrupted diarization becomes
// {"stage": "Interrupted", "data": {"was_in": {"stage": "Diarizing"}}}.
json::Value stage_value(const PipelineStage& stage)
{
    json::Value value = json::Value::object();
    value["stage"] = std::string(stage_name(stage.kind()));
    json::Value data = json::Value::object();
    if (const auto* t = stage.get_if<stage::Transcribing>()) {
        data["segments_completed"] = t->segments_completed;
        data["whisper_offset_ms"] = t->whisper_offset_ms;
        data["audio_duration_ms"] = t->audio_duration_ms;
    } else if (const auto* s = stage.get_if<stage::Summarizing>()) {
        data["map_chunks_completed"] = s->map_chunks_completed;
        data["map_chunks_total"] = s->map_chunks_total;
        // The array is created before the loop so that an empty list is still written as an array,
        // the one type read_map_results accepts.
        data["map_results"] = json::Value::array();
        for (const std::string& result : s->map_results)
            data["map_results"].push_back(result);
    } else if (const auto* i = stage.get_if<stage::Interrupted>()) {
        data["was_in"] = stage_value(i->was_in());
    } else if (const auto* f = stage.get_if<stage::Failed>()) {
        data["was_in"] = f->was_in;
        data["error"] = f->error;
    } else {
        // Plain variants have no "data" member at all, not null, not {}.
        return value;
    }
    value["data"] = std::move(data);
    return value;
}

// The member names repeat kCheckpointFields, and read_checkpoint requires all six, so one renamed
// or left out here makes new records unreadable.
json::Value checkpoint_value(const PipelineCheckpoint& checkpoint)
{
    json::Value value = json::Value::object();
    value["sessionId"] = checkpoint.session_id;
    value["stage"] = stage_value(checkpoint.stage);
    value["priority"] = std::string(priority_json_name(checkpoint.priority));
    value["createdAt"] = checkpoint.created_at;
    value["updatedAt"] = checkpoint.updated_at;
    value["appVersion"] = checkpoint.app_version;
    return value;
}

std::string checkpoint_write(const PipelineCheckpoint& checkpoint, json::Style style)
{
    return json::write(checkpoint_value(checkpoint), style);
}

// An empty vector is written as an empty array.
std::string checkpoints_write(const std::vector<PipelineCheckpoint>& checkpoints, json::Style style)
{
    json::Value list = json::Value::array();
    for (const PipelineCheckpoint& checkpoint : checkpoints)
        list.push_back(checkpoint_value(checkpoint));
    return json::write(list, style);
}

Read<PipelineStage> read_stage(const Node& node)
{
    // A bare string is refused: "stage": "Idle" is an error at this level, although the tag inside
    // the object is normally a string.
    if (node.is_object())
        return read_stage_object(node);
    if (node.is_array())
        return read_stage_array(node);
    return Err(json::invalid_type(node, kStageEnum));
}

Read<PipelineCheckpoint> read_checkpoint(const Node& node)
{
    auto record = TRY(json::Record::open(node, "struct PipelineCheckpoint", kCheckpointFields));
    PipelineCheckpoint checkpoint;
    // Values are read in this fixed order wherever they stand in the document, so a bad sessionId
    // is reported ahead of a bad priority.
    if (const Node* n = record.optional("sessionId"))
        checkpoint.session_id = TRY(json::read_string(*n));
    if (const Node* n = record.optional("stage"))
        checkpoint.stage = TRY(read_stage(*n));
    if (const Node* n = record.optional("priority"))
        checkpoint.priority = TRY(read_priority_field(*n));
    if (const Node* n = record.optional("createdAt"))
        checkpoint.created_at = TRY(json::read_string(*n));
    if (const Node* n = record.optional("updatedAt"))
        checkpoint.updated_at = TRY(json::read_string(*n));
    if (const Node* n = record.optional("appVersion"))
        checkpoint.app_version = TRY(json::read_string(*n));
    // Without this check absent members would keep their defaults, and a record with no stage or
    // priority would pass as Idle and Background.
    TRY(require_all(record, kCheckpointFields));
    return checkpoint;
}

Result<PipelineCheckpoint, std::string> parse_checkpoint(std::string_view bytes)
{
    // Malformed JSON and a well-formed but wrong record both come back as plain text, so the
    // caller cannot tell them apart by type.
    auto node = json::parse(bytes);
    if (!node)
        return Err(node.error().text());
    auto checkpoint = read_checkpoint(*node);
    if (!checkpoint)
        return Err(checkpoint.error().text());
    return std::move(checkpoint).value();
}

// Close to read_priority_field, but with its own texts and order of checks: a map must have
// exactly one key before that key is looked up, so {"background": null, "x": null} fails on its
// size.
Result<ProcessingPriority, std::string> read_priority_argument(const Node& node)
{
    std::string word;
    if (node.is_string()) {
        word = node.string();
    } else if (node.is_object()) {
        if (node.size() != 1)
            return Err_text("invalid value: map, expected map with a single key");
        word = node.key(0);
    } else {
        // Null lands here too, so it is an error and does not select a default priority.
        return Err_text("invalid type: " + json::describe(node) + ", expected string or map");
    }
    std::optional<ProcessingPriority> priority = priority_named(word);
    if (!priority)
        return Err_text("unknown variant `" + word + std::string(kUnknownPriority));
    // The name has been checked by now, so {"urgent": 1} reports the unknown variant, while
    // {"background": 1} gets this error.
    if (node.is_object() && !node.items()[0].is_null())
        return Err_text("invalid type: " + json::describe(node.items()[0]) + ", expected unit");
    return *priority;
}

} // namespace scribolant::pipeline
