#pragma once
// The error of the diarization subsystem and of the speaker-embedding
// services it calls. Further records of a diarization run join this header.

#include <string>
#include <system_error>

namespace scribolant::diarization {

enum class DiarizationErrorKind {
    ModelNotFound,
    EmbeddingFailed,
    AudioPreprocessingFailed,
    FeatureExtractionFailed,
    ClusteringFailed,
    NoSpeech,
    Cancelled,
    OnnxRuntime,
    Io,
};

struct DiarizationError {
    DiarizationErrorKind kind = DiarizationErrorKind::ClusteringFailed;
    std::string detail;  // empty for NoSpeech and Cancelled; the system's text for Io

    static DiarizationError model_not_found(std::string detail);
    static DiarizationError embedding_failed(std::string detail);
    static DiarizationError audio_preprocessing_failed(std::string detail);
    static DiarizationError feature_extraction_failed(std::string detail);
    static DiarizationError clustering_failed(std::string detail);
    static DiarizationError no_speech();
    static DiarizationError cancelled();
    static DiarizationError onnx_runtime(std::string message);
    static DiarizationError io(const std::error_code& error);

    // The message callers hand on, e.g. "ECAPA model not found at path: x".
    std::string display() const;

    bool operator==(const DiarizationError&) const = default;
};

} // namespace scribolant::diarization
