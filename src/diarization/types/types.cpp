#include "diarization/types/types.h"

namespace scribolant::diarization {

namespace {
DiarizationError make(DiarizationErrorKind kind, std::string detail)
{
    return DiarizationError{kind, std::move(detail)};
}
} // namespace

DiarizationError DiarizationError::model_not_found(std::string detail)
{
    return make(DiarizationErrorKind::ModelNotFound, std::move(detail));
}
DiarizationError DiarizationError::embedding_failed(std::string detail)
{
    return make(DiarizationErrorKind::EmbeddingFailed, std::move(detail));
}
DiarizationError DiarizationError::audio_preprocessing_failed(std::string detail)
{
    return make(DiarizationErrorKind::AudioPreprocessingFailed, std::move(detail));
}
DiarizationError DiarizationError::feature_extraction_failed(std::string detail)
{
    return make(DiarizationErrorKind::FeatureExtractionFailed, std::move(detail));
}
DiarizationError DiarizationError::clustering_failed(std::string detail)
{
    return make(DiarizationErrorKind::ClusteringFailed, std::move(detail));
}
DiarizationError DiarizationError::no_speech() { return make(DiarizationErrorKind::NoSpeech, {}); }
DiarizationError DiarizationError::cancelled() { return make(DiarizationErrorKind::Cancelled, {}); }
DiarizationError DiarizationError::onnx_runtime(std::string message)
{
    return make(DiarizationErrorKind::OnnxRuntime, std::move(message));
}
DiarizationError DiarizationError::io(const std::error_code& error)
{
    return make(DiarizationErrorKind::Io, error.message());
}

std::string DiarizationError::display() const
{
    switch (kind) {
    case DiarizationErrorKind::ModelNotFound: return "ECAPA model not found at path: " + detail;
    case DiarizationErrorKind::EmbeddingFailed: return "ECAPA embedding failed: " + detail;
    case DiarizationErrorKind::AudioPreprocessingFailed: return "Audio preprocessing failed: " + detail;
    case DiarizationErrorKind::FeatureExtractionFailed: return "Feature extraction failed: " + detail;
    case DiarizationErrorKind::ClusteringFailed: return "Clustering failed: " + detail;
    case DiarizationErrorKind::NoSpeech: return "No speech detected in audio";
    case DiarizationErrorKind::Cancelled: return "Cancelled by user";
    case DiarizationErrorKind::OnnxRuntime: return "ONNX Runtime error: " + detail;
    case DiarizationErrorKind::Io: return "IO error: " + detail;
    }
    return detail;
}

} // namespace scribolant::diarization
