#pragma once
// The signal the speaker-embedding front end works on: WAV bytes in memory
// become one channel of 32-bit float samples at 16000 Hz.
//
// A run over a whole meeting keeps one form of its audio at a time:
// prepare_meeting_signal takes the bytes over and, for a file that already is
// 16 kHz mono 16-bit (what the page hands over), keeps them as the signal
// instead of a float copy twice their size.
//
// Stateless; any thread. Blocking only in the sense of CPU work (a whole
// meeting is converted in one call). Writes "[Audio]" lines to standard output.

#include "common/result.h"
#include "diarization/types/signal.h"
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

// A meeting's signal with its storage: the WAV bytes (16-bit form) or the
// converted floats, never both. Move-only in practice: copying it copies
// the recording.
class MeetingSignal {
public:
    SignalView view() const;
    std::size_t size() const { return view().size(); }
    // Bytes of audio this holds, for the memory it costs.
    std::size_t bytes_held() const { return m_bytes.size() + m_floats.size() * sizeof(float); }
    // True when the signal is the file's own 16-bit samples (no conversion
    // to redo when the file is read again).
    bool as_stored() const { return !m_bytes.empty(); }

private:
    friend Result<MeetingSignal, DiarizationError> prepare_signal(std::vector<std::uint8_t> wav_bytes, bool announce);
    std::vector<float> m_floats;
    std::vector<std::uint8_t> m_bytes;  // the whole file, for the 16-bit form
    std::size_t m_data_offset = 0;
    std::size_t m_samples = 0;
};

// prepare_diarization_audio over bytes it takes over: the same lines, checks
// and samples. A 16 kHz mono 16-bit file keeps its bytes as the signal; any
// other is converted and its bytes freed before the signal is returned.
Result<MeetingSignal, DiarizationError> prepare_meeting_signal(std::vector<std::uint8_t> wav_bytes);
// The same signal without its lines, for a run that reads its audio again.
Result<MeetingSignal, DiarizationError> prepare_meeting_signal_quietly(std::vector<std::uint8_t> wav_bytes);

} // namespace scribolant::diarization
