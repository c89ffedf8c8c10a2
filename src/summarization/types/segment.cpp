/*
 * Reads transcript segments from parsed JSON and copies their texts out for other passes.
 */
#include "summarization/types/segment.h"

namespace scribolant::summarization {

json::Read<TranscriptSegment> read_summary_segment(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct TranscriptSegment", {"id", "start", "end", "text", "speaker"}));
    TranscriptSegment segment;
    // Once the record is open, fields are read in this order, so a bad id is reported before a bad
    // start wherever the two stand in the text.
    segment.id = TRY(json::read_string(*TRY(record.required("id"))));
    segment.start = TRY(json::read_f64(*TRY(record.required("start"))));
    segment.end = TRY(json::read_f64(*TRY(record.required("end"))));
    segment.text = TRY(json::read_string(*TRY(record.required("text"))));
    // An absent speaker and an explicit null both leave nullopt; any other value must pass
    // read_string or the whole segment fails.
    if (const json::Node* speaker = record.optional_non_null("speaker"))
        segment.speaker = TRY(json::read_string(*speaker));
    return segment;
}

json::Read<std::vector<TranscriptSegment>> read_summary_segments(const json::Node& node)
{
    return json::read_list<TranscriptSegment>(node, read_summary_segment);
}

std::vector<std::string> segment_texts(const std::vector<TranscriptSegment>& segments)
{
    std::vector<std::string> texts;
    texts.reserve(segments.size());
    for (const TranscriptSegment& segment : segments)
        texts.push_back(segment.text);
    return texts;
}

} // namespace scribolant::summarization
