#include "diarization/types/types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

TEST(DiarizationError, EveryKindDisplaysItsMessage)
{
    const std::vector<std::pair<DiarizationError, std::string>> cases = {
        {DiarizationError::model_not_found("m.onnx"), "ECAPA model not found at path: m.onnx"},
        {DiarizationError::embedding_failed("x"), "ECAPA embedding failed: x"},
        {DiarizationError::audio_preprocessing_failed("x"), "Audio preprocessing failed: x"},
        {DiarizationError::feature_extraction_failed("x"), "Feature extraction failed: x"},
        {DiarizationError::clustering_failed("x"), "Clustering failed: x"},
        {DiarizationError::no_speech(), "No speech detected in audio"},
        {DiarizationError::cancelled(), "Cancelled by user"},
        {DiarizationError::onnx_runtime("bad model"), "ONNX Runtime error: bad model"},
        {DiarizationError::io(std::error_code(ENOENT, std::generic_category())),
         "IO error: No such file or directory"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);
}

} // namespace
} // namespace scribolant::diarization
