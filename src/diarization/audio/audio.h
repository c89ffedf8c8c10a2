#pragma once
// The signal the speaker-embedding front end works on: WAV bytes in memory
// become one channel of 32-bit float samples at 16000 Hz.
//
// Stateless; any thread. Blocking only in the sense of CPU work (a whole
// meeting is converted in one call). Writes "[Audio]" lines to standard output.

#include "common/result.h"
#include "diarization/types/types.h"

#include <cstdint>
#include <span>
#include <vector>

namespace scribolant::diarization {

// Integer data is read as 16-bit values / 32768 (8-bit data as its signed
// value / 32768, so at 1/256 of full scale); float data must be 32-bit.
// Channels are averaged; any other rate goes through the sinc converter in
// one call without a flush. Errors are of the audio-preprocessing kind; no
// partial signal is ever returned.
Result<std::vector<float>, DiarizationError> prepare_diarization_audio(std::span<const std::uint8_t> wav_bytes);

} // namespace scribolant::diarization
