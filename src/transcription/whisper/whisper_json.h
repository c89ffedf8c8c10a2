#pragma once
// Reads the JSON transcript that the speech-to-text child writes into our
// transcript segments, with word timings where the child's tokens reproduce
// the segment text, and runs the hallucination filter over the result.

#include "common/result.h"
#include "transcription/types/types.h"

#include <string_view>
#include <vector>

namespace scribolant::transcription {

// Pure: no file, no log line of its own (the filter logs what it trims).
// Invalid UTF-8 is replaced, never refused. Fails only when the document does
// not have the child's shape: JsonParse with
// "Parse error: <reader message> (json_len=<bytes after decoding>)".
Result<std::vector<TranscriptSegment>, TranscriptionError> parse_whisper_json(std::string_view bytes);

} // namespace scribolant::transcription
