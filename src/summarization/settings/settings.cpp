/*
 * Converts the engine choice between JSON and its record, and builds the errors of minutes
 * generation with their display texts. Every reading entry point ends in
 * summarization_config_from_node, which picks the object or the array form; both forms fill the
 * record through read_field, so a field obeys the same rules in either. Writing uses the same key
 * constants as reading, which keeps saved text readable. The functions share no mutable state.
 */
#include "summarization/settings/settings.h"

#include <cmath>

namespace scribolant::summarization {

namespace {

using json::Node;
using Status = Result<Ok, json::Error>;

// Appears in error texts as the expected type, so changing it changes what callers see.
constexpr std::string_view record_name = "struct SummarizationConfig";
constexpr std::string_view key_engine_type = "engineType";
constexpr std::string_view key_model_paths = "modelPaths";
constexpr std::string_view key_max_context_length = "maxContextLength";
constexpr std::string_view key_temperature = "temperature";
constexpr std::string_view key_top_p = "topP";
constexpr std::string_view key_top_k = "topK";
// Must agree with the key list in read_object and the cases in read_field; the array form uses it
// as its upper bound.
constexpr std::size_t field_count = 6;
constexpr std::size_t required_count = 2;  // engineType and modelPaths

// The first element that is not a string ends the read with its error. An empty array is accepted
// and gives an empty list.
json::Read<std::vector<std::string>> read_text_list(const Node& node)
{
    if (!node.is_array())
        return Err(json::invalid_type(node, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(node.size());
    for (const Node& element : node.items())
        texts.push_back(TRY(json::read_string(element)));
    return texts;
}

// A number too large for a 32-bit float would become infinity, which JSON
// cannot hold: the saved file would no longer read back.
json::Read<float> read_finite_f32(const Node& node)
{
    const float value = TRY(json::read_f32(node));
    if (!std::isfinite(value))
        return Err(json::invalid_value(node, "a finite f32"));
    return value;
}

// Reads the field at `index` (declaration order) into the record.
Status read_field(std::size_t index, const Node& node, SummarizationConfig& config)
{
    // The index is both the position in the key list of read_object and the position in the array
    // form. Reordering one without the others would put values in the wrong fields, and an index
    // without a case is skipped without an error.
    switch (index) {
    case 0: config.engine_type = TRY(json::read_string(node)); break;
    case 1: config.model_paths = TRY(read_text_list(node)); break;
    case 2: config.max_context_length = TRY(json::read_u64(node)); break;
    case 3: config.temperature = TRY(read_finite_f32(node)); break;
    case 4: config.top_p = TRY(read_finite_f32(node)); break;
    case 5: config.top_k = TRY(json::read_u32(node)); break;
    default: break;
    }
    return Ok{};
}

json::Read<SummarizationConfig> read_object(const Node& node)
{
    // The required keys must come first, since the loop below decides by index alone: 0 and 1 are
    // required, 2 to 5 optional.
    const std::vector<std::string_view> keys = {key_engine_type, key_model_paths, key_max_context_length,
                                                key_temperature,  key_top_p,       key_top_k};
    const json::Record record = TRY(json::Record::open(node, record_name, keys));
    SummarizationConfig config;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Node* value = nullptr;
        if (i < required_count)
            value = TRY(record.required(keys[i]));
        else
            value = record.optional(keys[i]);
        // An absent optional key leaves the record's default in place, for example 8192 for the
        // context length. A key that is present must have the right type.
        if (value)
            TRY(read_field(i, *value, config));
    }
    return config;
}

json::Read<SummarizationConfig> read_array(const Node& node)
{
    const std::size_t given = node.size();
    SummarizationConfig config;
    // Fields are read before the length is judged, so a bad field is reported ahead of a wrong
    // count: [5] fails on the type of its first element, while ["a"] fails with "invalid length
    // 1".
    for (std::size_t i = 0; i < field_count && i < given; ++i)
        TRY(read_field(i, node.items()[i], config));
    if (given < required_count)
        return Err(json::Error{"invalid length " + std::to_string(given) + ", expected " +
                                   std::string(record_name) + " with " + std::to_string(field_count) + " elements",
                               node.end()});
    // With seven elements the first six are read normally, then the error points at the seventh.
    if (given > field_count)
        return Err(json::Error{"trailing characters", node.items()[field_count].position()});
    return config;
}

} // namespace

// Any shape other than an object or an array, null included, is a type error here; callers that
// allow null go through summarization_entry_from_node.
json::Read<SummarizationConfig> summarization_config_from_node(const json::Node& node)
{
    if (node.is_object())
        return read_object(node);
    if (node.is_array())
        return read_array(node);
    return Err(json::invalid_type(node, record_name));
}

json::Read<SummarizationConfig> summarization_config_from_value(const json::Value& value)
{
    // The value is laid out again and read by the one strict reader, so both
    // paths share every rule; floats round-trip through their shortest text.
    const Node node = TRY(json::parse(json::write(value, json::Style::Compact)));
    // Positions in errors from here refer to the compact text made above, not to any text the
    // value first came from.
    return summarization_config_from_node(node);
}

json::Read<SummarizationConfig> parse_summarization_config(const json::Node& arguments)
{
    // Only the outer arguments must be an object; the config inside may still use the array form.
    if (!arguments.is_object())
        return Err(json::invalid_type(arguments, "a map"));
    const Node* config = arguments.find_last("config");
    if (!config)
        return Err(json::Error{"missing field `config`", arguments.end()});
    return summarization_config_from_node(*config);
}

json::Read<std::optional<SummarizationConfig>> summarization_entry_from_node(const json::Node& node)
{
    // Null is a successful read of an empty optional. A malformed record is an error, so a caller
    // can tell "not chosen" from "unreadable".
    if (node.is_null())
        return std::optional<SummarizationConfig>();
    SummarizationConfig config = TRY(summarization_config_from_node(node));
    return std::optional<SummarizationConfig>(std::move(config));
}

json::Read<std::optional<SummarizationConfig>> summarization_config_deserialize(std::string_view text)
{
    const Node node = TRY(json::parse(text));
    return summarization_entry_from_node(node);
}

json::Value summarization_config_value(const SummarizationConfig& config)
{
    json::Value paths = json::Value::array();
    for (const std::string& path : config.model_paths)
        paths.push_back(path);

    json::Value value = json::Value::object();
    value[key_engine_type] = config.engine_type;
    value[key_model_paths] = std::move(paths);
    value[key_max_context_length] = config.max_context_length;
    // A plain widening to double would expose the rounding of the 32-bit value: 0.7f would be
    // written as about 0.699999988. The same holds for top_p.
    value[key_temperature] = json::f32_value(config.temperature);
    value[key_top_p] = json::f32_value(config.top_p);
    value[key_top_k] = config.top_k;
    return value;
}

std::string serialize_summarization_config(const SummarizationConfig& config, json::Style style)
{
    return json::write(summarization_config_value(config), style);
}

json::Value summarization_entry_value(const std::optional<SummarizationConfig>& config)
{
    // Writes null for an empty optional, the form that summarization_entry_from_node reads back as
    // empty.
    return config ? summarization_config_value(*config) : json::Value(nullptr);
}

// Like the other factories with a detail, stores the bare detail; display() adds the prefix, so
// callers should not include it.
SummarizationError SummarizationError::model_not_found(std::string detail)
{
    return {Kind::ModelNotFound, std::move(detail)};
}

SummarizationError SummarizationError::model_loading_failed(std::string detail)
{
    return {Kind::ModelLoadingFailed, std::move(detail)};
}

SummarizationError SummarizationError::inference_failed(std::string detail)
{
    return {Kind::InferenceFailed, std::move(detail)};
}

SummarizationError SummarizationError::engine_terminally_refused(std::string detail)
{
    return {Kind::EngineTerminallyRefused, std::move(detail)};
}

SummarizationError SummarizationError::engine_retired(std::string detail)
{
    return {Kind::EngineRetired, std::move(detail)};
}

SummarizationError SummarizationError::invalid_json_output(std::string detail)
{
    return {Kind::InvalidJsonOutput, std::move(detail)};
}

SummarizationError SummarizationError::output_truncated(std::string detail)
{
    return {Kind::OutputTruncated, std::move(detail)};
}

SummarizationError SummarizationError::user_cancelled()
{
    // The empty detail makes any two cancellations compare equal, as equality looks at both kind
    // and detail.
    return {Kind::UserCancelled, {}};
}

SummarizationError SummarizationError::unsupported_engine(std::string detail)
{
    return {Kind::UnsupportedEngine, std::move(detail)};
}

SummarizationError SummarizationError::empty_transcript()
{
    return {Kind::EmptyTranscript, {}};
}

SummarizationError SummarizationError::io(std::string system_message)
{
    return {Kind::Io, std::move(system_message)};
}

SummarizationError SummarizationError::io(const std::error_code& error)
{
    // Keeps only the message; the numeric code and its category are lost to later callers.
    return {Kind::Io, error.message()};
}

std::string SummarizationError::display() const
{
    // A new kind needs its own case here, otherwise it falls through to the bare detail without a
    // prefix. The two kinds without a detail return a fixed text.
    switch (kind) {
    case Kind::ModelNotFound: return "Model not found at path: " + detail;
    case Kind::ModelLoadingFailed: return "Model loading failed: " + detail;
    case Kind::InferenceFailed: return "Inference failed: " + detail;
    case Kind::EngineTerminallyRefused: return "Engine terminaal geweigerd: " + detail;
    case Kind::EngineRetired: return "Engine vervangen (retired) \u2014 herwerf de huidige server: " + detail;
    case Kind::InvalidJsonOutput: return "Invalid JSON output: " + detail;
    case Kind::OutputTruncated: return "Output truncated: " + detail;
    case Kind::UserCancelled: return "User cancelled";
    case Kind::UnsupportedEngine: return "Unsupported engine: " + detail;
    case Kind::EmptyTranscript: return "Empty transcript";
    case Kind::Io: return "IO error: " + detail;
    }
    return detail;
}

std::string summarization_error_display(const SummarizationError& error) { return error.display(); }

} // namespace scribolant::summarization
