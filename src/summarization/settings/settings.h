#pragma once
// The user's choice of minutes engine and model (made in the setup wizard),
// and the error kinds of minutes generation with their display texts.

#include "common/json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace scribolant::summarization {

struct SummarizationConfig {
    std::string engine_type;               // `engineType`: model id or alias
    std::vector<std::string> model_paths;  // `modelPaths`: only the first is used
    std::uint64_t max_context_length = 8192;  // tokens; 0 means no bound
    // Stored and returned, but requests use their own fixed sampling values.
    float temperature = 0.0f;
    float top_p = 0.8f;
    std::uint32_t top_k = 20;

    bool operator==(const SummarizationConfig&) const = default;
};

// ---- reading ------------------------------------------------------------
// An object (keys in any order, unknown keys skipped, `engineType` and
// `modelPaths` required, a repeated key refused) or an array of two to six
// fields in order. Errors carry the JSON reader's texts, e.g.
// "missing field `engineType`", "invalid value: integer `-1`, expected u64".

json::Read<SummarizationConfig> summarization_config_from_node(const json::Node& node);
// An already decoded value, where repeated keys can no longer be seen.
json::Read<SummarizationConfig> summarization_config_from_value(const json::Value& value);

// The `config` argument of a command, from the command's arguments object.
json::Read<SummarizationConfig> parse_summarization_config(const json::Node& arguments);

// The `summarization` entry of the application's configuration: null means
// no engine has been chosen yet.
json::Read<std::optional<SummarizationConfig>> summarization_entry_from_node(const json::Node& node);
// The same from the entry's JSON text (white space around it is allowed).
json::Read<std::optional<SummarizationConfig>> summarization_config_deserialize(std::string_view text);

// ---- writing (cannot fail) ----------------------------------------------
// Always all six keys, in field order; the two floats as their own shortest
// 32-bit text ("0.7").

json::Value summarization_config_value(const SummarizationConfig& config);
std::string serialize_summarization_config(const SummarizationConfig& config,
                                           json::Style style = json::Style::Pretty);
// The record, or null when none is stored.
json::Value summarization_entry_value(const std::optional<SummarizationConfig>& config);

// ---- errors -------------------------------------------------------------

struct SummarizationError {
    enum class Kind {
        ModelNotFound,
        ModelLoadingFailed,
        InferenceFailed,
        EngineTerminallyRefused,
        EngineRetired,
        InvalidJsonOutput,
        OutputTruncated,
        UserCancelled,
        UnsupportedEngine,
        EmptyTranscript,
        Io,
    };

    Kind kind;
    // The detail after the display prefix; for Io the system's message.
    // Empty for UserCancelled and EmptyTranscript.
    std::string detail;

    static SummarizationError model_not_found(std::string detail);
    static SummarizationError model_loading_failed(std::string detail);
    static SummarizationError inference_failed(std::string detail);
    static SummarizationError engine_terminally_refused(std::string detail);
    static SummarizationError engine_retired(std::string detail);
    static SummarizationError invalid_json_output(std::string detail);
    static SummarizationError output_truncated(std::string detail);
    static SummarizationError user_cancelled();
    static SummarizationError unsupported_engine(std::string detail);
    static SummarizationError empty_transcript();
    static SummarizationError io(std::string system_message);
    static SummarizationError io(const std::error_code& error);

    // The ready-to-show text: the kind's prefix followed by the detail.
    std::string display() const;

    bool operator==(const SummarizationError&) const = default;
};

std::string summarization_error_display(const SummarizationError& error);

} // namespace scribolant::summarization
