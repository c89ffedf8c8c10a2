#pragma once
// The checkpoint record: which stage a meeting session reached, stored per
// session so that a run cut off by a crash or a closed application can be
// found again after a restart (checkpoint_store.h keeps the files).
//
// Everything here is pure: no state, no locks, no files, no log lines.
//
// JSON form, written in this member order:
//   {"sessionId": "...", "stage": {"stage": "Summarizing", "data": {...}},
//    "priority": "background", "createdAt": "2025-03-04T09:15:02Z",
//    "updatedAt": "...", "appVersion": "1.0.0"}
// Plain stages carry no "data" member at all; the page reads "stage" inside
// the stage object (and inside data.was_in of an Interrupted record).

#include "common/json/json.h"
#include "common/result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace scribolant::pipeline {

enum class ProcessingPriority : std::uint8_t { Background = 0, Foreground = 1 };

class PipelineStage;

// The nine stage variants. Progress fields are stored and passed on
// unchanged; nothing in the core acts on them.
namespace stage {

struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Transcribing {
    std::uint64_t segments_completed = 0;
    std::uint64_t whisper_offset_ms = 0;
    std::uint64_t audio_duration_ms = 0;
    bool operator==(const Transcribing&) const = default;
};
struct Diarizing {
    bool operator==(const Diarizing&) const = default;
};
struct Summarizing {
    std::uint64_t map_chunks_completed = 0;
    std::uint64_t map_chunks_total = 0;
    std::vector<std::string> map_results;
    bool operator==(const Summarizing&) const = default;
};
struct Reducing {
    bool operator==(const Reducing&) const = default;
};
struct Completed {
    bool operator==(const Completed&) const = default;
};
struct AwaitingSpeakerReview {
    bool operator==(const AwaitingSpeakerReview&) const = default;
};
// Owns a full copy of the stage the cut-off run was in (a value, deep-copied).
class Interrupted {
public:
    explicit Interrupted(PipelineStage was_in);
    Interrupted(const Interrupted& other);
    Interrupted& operator=(const Interrupted& other);
    Interrupted(Interrupted&&) noexcept = default;
    Interrupted& operator=(Interrupted&&) noexcept = default;
    ~Interrupted();

    const PipelineStage& was_in() const { return *m_was_in; }
    bool operator==(const Interrupted& other) const;

private:
    std::unique_ptr<PipelineStage> m_was_in;  // never null
};
// `was_in` is a plain stage name ("Transcribing", "Diarizing", "Summarizing").
struct Failed {
    std::string was_in;
    std::string error;
    bool operator==(const Failed&) const = default;
};

} // namespace stage

class PipelineStage {
public:
    // In declaration order; the order is part of the record's meaning.
    enum class Kind : std::uint8_t {
        Idle,
        Transcribing,
        Diarizing,
        Summarizing,
        Reducing,
        Completed,
        AwaitingSpeakerReview,
        Interrupted,
        Failed,
    };
    using Variant = std::variant<stage::Idle, stage::Transcribing, stage::Diarizing, stage::Summarizing,
                                 stage::Reducing, stage::Completed, stage::AwaitingSpeakerReview,
                                 stage::Interrupted, stage::Failed>;

    PipelineStage() = default;  // Idle
    // Out of line: g++ 12 misreads inlined moves of this variant as reads of
    // uninitialised memory (-Wmaybe-uninitialized) in callers' code.
    PipelineStage(const PipelineStage& other);
    PipelineStage(PipelineStage&& other) noexcept;
    PipelineStage& operator=(const PipelineStage& other);
    PipelineStage& operator=(PipelineStage&& other) noexcept;
    ~PipelineStage();

    template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                                      !std::is_same_v<std::decay_t<T>, PipelineStage>>>
    PipelineStage(T&& value) : m_value(std::forward<T>(value))
    {
    }

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    const Variant& value() const { return m_value; }
    template <typename T>
    const T* get_if() const { return std::get_if<T>(&m_value); }

    bool operator==(const PipelineStage& other) const { return m_value == other.m_value; }

private:
    Variant m_value;
};

struct PipelineCheckpoint {
    std::string session_id;  // as the run was given it, not sanitised
    PipelineStage stage;
    ProcessingPriority priority = ProcessingPriority::Background;
    std::string created_at;  // UTC "%Y-%m-%dT%H:%M:%SZ"; not parsed by the core
    std::string updated_at;
    std::string app_version;
    bool operator==(const PipelineCheckpoint&) const = default;
};

// "Idle", "Transcribing", ... as written in the record.
std::string_view stage_name(PipelineStage::Kind kind);
// Active stages are those a run is inside of: Transcribing, Diarizing,
// Summarizing, Reducing.
bool stage_is_active(PipelineStage::Kind kind);

// "background" / "foreground".
std::string_view priority_json_name(ProcessingPriority priority);
// "Background" / "Foreground", for log lines.
std::string_view priority_debug_name(ProcessingPriority priority);

// Messages show a stage the way the core's debug output does:
// "Diarizing", "Interrupted { was_in: Diarizing }",
// "Failed { was_in: \"Diarizing\", error: \"...\" }".
std::string stage_debug_text(const PipelineStage& stage);

// ---- writing -------------------------------------------------------------

json::Value stage_value(const PipelineStage& stage);
json::Value checkpoint_value(const PipelineCheckpoint& checkpoint);
// Pretty is the file content (two-space indentation, no final newline);
// Compact is what the page receives.
std::string checkpoint_write(const PipelineCheckpoint& checkpoint, json::Style style);
// A JSON array of records.
std::string checkpoints_write(const std::vector<PipelineCheckpoint>& checkpoints, json::Style style);

// ---- reading -------------------------------------------------------------

// Reads a parsed document strictly; errors carry the place where reading
// stopped. The stored-file loader uses this.
json::Read<PipelineCheckpoint> read_checkpoint(const json::Node& node);
json::Read<PipelineStage> read_stage(const json::Node& node);
// The whole file's bytes; the error text ends " at line L column C".
Result<PipelineCheckpoint, std::string> parse_checkpoint(std::string_view bytes);

// A command's `priority` argument, already parsed: "background",
// "foreground", or {"background": null}. Texts carry no position.
Result<ProcessingPriority, std::string> read_priority_argument(const json::Node& node);

} // namespace scribolant::pipeline
