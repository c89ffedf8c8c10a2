/*
 * Builds the complete prompt texts for summarising a meeting transcript, appending fixed Dutch
 * sentences, the blocks for the selected sections and the caller's data in a set order. Four
 * internal builders return a system and a user text for either output form; thin public functions
 * then wrap that pair as chat messages or as ChatML. The single and chunk builders take transcript
 * segments and search them for date references, while the two reduce builders take summaries that
 * are already text. The compact prompts bypass these builders and assemble a shorter user text
 * themselves. No state is kept between calls.
 */
#include "summarization/qwen3/prompts.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace scribolant::summarization {

namespace {

// Which of the two forms a builder makes: the server's chat messages or the
// one-shot program's ChatML text. Only a few fixed sentences differ.
enum class Form { Messages, ChatMl };

// The two texts before they are wrapped. as_messages and as_chatml add the assistant turn, so a
// builder must not write it.
struct Prompt {
    std::string system;
    std::string user;
};

// Appended after the JSON keys in the Messages form, as the last words of the user text.
constexpr const char* kClosingLine = "\n\nBegin direct met { en eindig met }. Geen tekst voor of na de JSON.";

// The last piece of a builder's user text. The ChatML form gets just a blank line, which separates
// the key list from the end-of-turn marker that chatml adds.
std::string closing(Form form) { return form == Form::Messages ? kClosingLine : "\n\n"; }

// Turns a 0-based position into the fraction the model reads: position 0 with count 5 becomes
// "1/5". The count is written unchanged, so callers pass the total and not the last index.
std::string position_text(std::uint64_t position, std::uint64_t count)
{
    return std::to_string(position + 1) + "/" + std::to_string(count);
}

// Searches just the segments given here, so a chunk prompt gets the references of its own part of
// the meeting and not those of other chunks.
std::vector<DateReference> references_for(const std::vector<TranscriptSegment>& segments,
                                          const std::optional<std::string>& recording_date)
{
    return find_date_references(segment_texts(segments), recording_date);
}

// The rules come first, then the optional blocks and the transcript, and the key list follows
// after it, so the requested output shape stands close to the point where the model starts
// writing.
Prompt single_prompt(const std::vector<TranscriptSegment>& segments, const PromptOptions& o, Form form)
{
    // One flags value drives the rules, the completeness block and the key list, so they cannot
    // disagree about which sections are wanted.
    const SectionFlags flags = selected_sections(o.sections);
    Prompt p;
    if (form == Form::Messages) {
        p.system = "Je bent een ervaren notulist die vergadernotulen schrijft voor drukke professionals. Je output is "
                   "ALTIJD een enkel geldig JSON object, zonder tekst ervoor of erna.";
        p.user = "Extraheer vergadernotulen uit dit transcript. Output ALLEEN het JSON object, geen andere tekst.";
    } else {
        p.system = "Je bent een ervaren notulist die vergadernotulen schrijft voor drukke professionals. Je output is "
                   "ALTIJD een enkel geldig JSON object.";
        p.user = "Extraheer vergadernotulen uit dit transcript. Output ALLEEN het JSON object.";
    }
    p.user += "\n\nINSTRUCTIES:\n";
    p.user += single_section_rules(flags, o.recording_date, references_for(segments, o.recording_date));
    p.user += "\n\n";
    p.user += kSpeakerLineLong;
    p.user += "\n";
    // This may add nothing. The line breaks before and after it are written separately, so the
    // speaker line and the style line stay apart either way.
    p.user += completeness_block(flags);
    p.user += "\nTAALSTIJL: Schrijf in helder zakelijk Nederlands. Vermijd ambtelijk taalgebruik. Gebruik actieve "
              "zinnen.\n";
    p.user += glossary_block(o.terms);
    p.user += extra_instructions_block(o.custom_instructions);
    p.user += "\nTRANSCRIPT:\n";
    p.user += transcript_text(segments);
    p.user += "\n\nJSON KEYS: ";
    p.user += json_keys_single(flags);
    p.user += closing(form);
    return p;
}

// Differs from single_prompt in telling the model which part it sees: the position goes into the
// system text and the label into the user text. It uses its own section rules and key list, and
// has no completeness block.
Prompt chunk_prompt(const std::vector<TranscriptSegment>& segments, std::uint64_t position, std::uint64_t count,
                    const std::string& label, const PromptOptions& o, Form form)
{
    const SectionFlags flags = selected_sections(o.sections);
    Prompt p;
    p.system = form == Form::Messages
                   ? "Je bent een ervaren notulist. Je output is ALTIJD een enkel geldig JSON object. Dit is chunk "
                   : "Je bent een ervaren notulist. Je extraheert vergaderinformatie als JSON. Dit is chunk ";
    p.system += position_text(position, count) + " van een langere meeting.";
    p.user = "Extraheer de kerninfo uit dit meeting segment (" + label;
    p.user += form == Form::Messages ? "). Output ALLEEN JSON." : "). Output ALLEEN het JSON object.";
    p.user += "\n\nINSTRUCTIES:\n";
    p.user += chunk_section_rules(flags, o.recording_date, references_for(segments, o.recording_date));
    p.user += "\n\n";
    p.user += kSpeakerLineLong;
    p.user += "\n\nTAALSTIJL: Schrijf in helder zakelijk Nederlands. Gebruik actieve zinnen.\n";
    p.user += glossary_block(o.terms);
    p.user += extra_instructions_block(o.custom_instructions);
    p.user += "\nTRANSCRIPT SEGMENT:\n";
    p.user += transcript_text(segments);
    p.user += "\n\nJSON KEYS: ";
    p.user += json_keys_chunk(flags);
    p.user += closing(form);
    return p;
}

// Merges several chunk summaries into one. The key list comes from json_keys_chunk, as in
// chunk_prompt, so a batch answer can take the place of chunk answers in the final reduce.
Prompt batch_prompt(const std::string& summaries, std::uint64_t position, std::uint64_t count,
                    const std::string& label, const PromptOptions& o, Form form)
{
    const SectionFlags flags = selected_sections(o.sections);
    Prompt p;
    p.system = form == Form::Messages ? "Je bent een ervaren notulist. Je output is ALTIJD een enkel geldig JSON object. "
                                        "Dit is batch "
                                      : "Je bent een ervaren notulist. Je combineert meerdere chunk-samenvattingen tot "
                                        "\u00e9\u00e9n samenvatting. Dit is batch ";
    p.system += position_text(position, count) + " van een groter document. Behoud ALLE informatie.";
    p.user = "Combineer deze chunk-samenvattingen tot \u00e9\u00e9n samenvatting voor het tijdsblok " + label;
    p.user += form == Form::Messages ? ". Output ALLEEN JSON." : ". Output ALLEEN het JSON object.";
    p.user += "\n\nCHUNK SAMENVATTINGEN:\n";
    p.user += summaries;
    p.user += form == Form::Messages ? "\n\nREGELS:\n"
                                     : "\n\nBesluiten en actiepunten zijn al ge\u00ebxtraheerd in de chunks. Combineer "
                                       "en dedupliceer.\n\nREGELS:\n";
    p.user += batch_reduce_rules(flags);
    p.user += "\n";
    // There are no segments here to search, so the reference list is empty and the block has just
    // the recording date to work with.
    p.user += recording_date_block(o.recording_date, {});
    p.user += "\n";
    p.user += kSpeakerLineShort;
    p.user += "\n";
    p.user += extra_instructions_block(o.custom_instructions);
    p.user += "\nJSON KEYS: ";
    p.user += json_keys_chunk(flags);
    p.user += closing(form);
    return p;
}

// Asks for the narrative sections. Decisions and action items arrive as finished text, and both
// the system and the user text tell the model not to produce them again at the top level. Action
// items inside casuistiek entries are the exception: those must still be produced.
Prompt final_prompt(const std::string& summaries, const std::string& label, const PromptOptions& o,
                    const std::string& decisions_context, const std::string& actions_context, Form form)
{
    const SectionFlags flags = selected_sections(o.sections);
    Prompt p;
    p.system = form == Form::Messages
                   ? "Je bent een ervaren notulist. Je output is ALTIJD een enkel geldig JSON object. Je combineert "
                     "meeting chunk-samenvattingen tot uitgebreide eindnotulen. Besluiten en actiepunten worden apart "
                     "verwerkt \u2014 jij produceert ALLEEN de narratieve secties."
                   : "Je bent een ervaren notulist. Je combineert meeting chunk-samenvattingen tot uitgebreide "
                     "eindnotulen. Besluiten en actiepunten worden apart verwerkt \u2014 jij produceert ALLEEN de "
                     "narratieve secties.";
    p.user = "Combineer deze chunk-samenvattingen tot complete vergadernotulen (" + label;
    p.user += form == Form::Messages ? "). Output ALLEEN JSON." : "). Output ALLEEN het JSON object.";
    p.user += "\n\nCHUNK SAMENVATTINGEN:\n";
    p.user += summaries;
    p.user += "\n\nBesluiten en actiepunten zijn al apart verwerkt. Produceer GEEN top-level \\\"besluiten\\\" of "
              "\\\"actiepunten\\\" arrays. Actiepunten binnen casuistiek-dossiers (casuistiek[].actiepunten) WEL "
              "produceren.\n\nREGELS:\n";
    p.user += reduce_section_rules(flags);
    p.user += "\n";
    p.user += recording_date_block(o.recording_date, {});
    p.user += "\n";
    p.user += kSpeakerLineShort;
    p.user += "\n";
    // The context is marked as not for the output, because the model could otherwise copy these
    // entries into its JSON although they are handled separately.
    p.user += "\nCONTEXT (ter referentie \u2014 NIET opnemen in je JSON output):\nBesluiten: ";
    p.user += decisions_context;
    p.user += "\nActiepunten: ";
    p.user += actions_context;
    p.user += "\n";
    p.user += extra_instructions_block(o.custom_instructions);
    p.user += "\nJSON KEYS: ";
    p.user += json_keys_final(flags);
    p.user += closing(form);
    return p;
}

// Takes the pair by value so that its strings can be moved from; with a long transcript the user
// text is large. The last message already opens the answer with a brace, which steers the reply
// straight into a JSON object.
ChatMessages as_messages(Prompt prompt)
{
    return {{"system", std::move(prompt.system)}, {"user", std::move(prompt.user)}, {"assistant", "{"}};
}

std::string as_chatml(const Prompt& prompt) { return chatml(prompt.system, prompt.user); }

// Pads to two digits but does not cut longer numbers: 5 gives "05", 62 gives "62" and 125 gives
// "125".
std::string two_digits(std::uint64_t value)
{
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

// Brings a double into range before the cast, since casting a value that the integer type cannot
// hold is undefined behaviour. Written as !(value > 0), the first test also sends NaN to 0, which
// value <= 0 would let through. Infinity ends at the upper limit.
std::uint64_t clamped_floor(double value)
{
    if (!(value > 0))
        return 0;
    const double floored = std::floor(value);
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    return floored >= kMax ? static_cast<std::uint64_t>(kMax) : static_cast<std::uint64_t>(floored);
}

// Splits seconds into minutes and a remainder, without hours: 3725.9 / 60 is about 62.1, so 62
// minutes, and 3725.9 - 3720 leaves 5.9, giving "62:05". A negative input gives 0 minutes and a
// negative remainder, which is clamped as well, hence "00:00".
std::string clock_text(double seconds)
{
    const std::uint64_t minutes = clamped_floor(seconds / 60.0);
    const double rest = seconds - static_cast<double>(minutes) * 60.0;
    return two_digits(minutes) + ":" + two_digits(clamped_floor(rest));
}

} // namespace

std::string time_range_label(double start_seconds, double end_seconds)
{
    return clock_text(start_seconds) + " - " + clock_text(end_seconds);
}

// The separator is written before each segment except the first, so there is no trailing newline,
// and an empty list gives an empty string.
std::string transcript_text(const std::vector<TranscriptSegment>& segments)
{
    std::string text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            text += '\n';
        if (segments[i].speaker) {
            text += *segments[i].speaker;
            text += ": ";
        }
        text += segments[i].text;
    }
    return text;
}

// The assistant turn has no <|im_end|>, so the model sees it as unfinished and continues after the
// brace. Closing the turn here would leave it nothing to complete.
std::string chatml(const std::string& system, const std::string& user)
{
    return "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n" + user +
           "<|im_end|>\n<|im_start|>assistant\n{";
}

// Shares its builder with chatml_single_prompt, as the other message functions do with their
// ChatML counterparts. A wording change in a builder therefore reaches both forms, unless it sits
// behind a test on form.
ChatMessages build_single_messages(const std::vector<TranscriptSegment>& segments, const PromptOptions& options)
{
    return as_messages(single_prompt(segments, options, Form::Messages));
}

ChatMessages build_chunk_messages(const std::vector<TranscriptSegment>& segments, std::uint64_t position,
                                  std::uint64_t count, const std::string& label, const PromptOptions& options)
{
    return as_messages(chunk_prompt(segments, position, count, label, options, Form::Messages));
}

// Here position and count number the batches, not the chunks. The summaries are one text that the
// caller has already joined.
ChatMessages build_batch_reduce_messages(const std::string& summaries, std::uint64_t position, std::uint64_t count,
                                         const std::string& label, const PromptOptions& options)
{
    return as_messages(batch_prompt(summaries, position, count, label, options, Form::Messages));
}

ChatMessages build_final_reduce_messages(const std::string& summaries, const std::string& label,
                                         const PromptOptions& options, const std::string& decisions_context,
                                         const std::string& actions_context)
{
    return as_messages(final_prompt(summaries, label, options, decisions_context, actions_context, Form::Messages));
}

// The form must match the wrapper. Passing Form::Messages here would put the wording and closing
// line of the chat form into a ChatML text, and nothing would report the mismatch.
std::string chatml_single_prompt(const std::vector<TranscriptSegment>& segments, const PromptOptions& options)
{
    return as_chatml(single_prompt(segments, options, Form::ChatMl));
}

std::string chatml_chunk_prompt(const std::vector<TranscriptSegment>& segments, std::uint64_t position,
                                std::uint64_t count, const std::string& label, const PromptOptions& options)
{
    return as_chatml(chunk_prompt(segments, position, count, label, options, Form::ChatMl));
}

std::string chatml_batch_reduce_prompt(const std::string& summaries, std::uint64_t position, std::uint64_t count,
                                       const std::string& label, const PromptOptions& options)
{
    return as_chatml(batch_prompt(summaries, position, count, label, options, Form::ChatMl));
}

// Takes the same arguments as chatml_compact_reduce_prompt, so a caller can fall back to the
// shorter prompt with the data it already holds.
std::string chatml_final_reduce_prompt(const std::string& summaries, const std::string& label,
                                       const PromptOptions& options, const std::string& decisions_context,
                                       const std::string& actions_context)
{
    return as_chatml(final_prompt(summaries, label, options, decisions_context, actions_context, Form::ChatMl));
}

// Shortens what surrounds the transcript; the transcript itself stays whole. The key list is made
// from the same flags as in single_prompt, so the retry asks for the same JSON keys.
std::string chatml_compact_single_prompt(const std::vector<TranscriptSegment>& segments,
                                         const PromptOptions& options)
{
    const SectionFlags flags = selected_sections(options.sections);
    std::string user = "Extraheer vergadernotulen uit dit transcript. Output ALLEEN JSON.\n";
    user += glossary_block(options.terms);
    user += "\nTRANSCRIPT:\n";
    user += transcript_text(segments);
    user += "\n\n";
    user += kSpeakerLineShort;
    user += "\nJSON KEYS: ";
    user += json_keys_single(flags);
    user += "\n\n";
    return chatml("Je bent een notulist. Extraheer vergadernotulen als JSON.", user);
}

// The shorter counterpart of final_prompt, with the same key list and context. With the section
// rules gone, the ban on top-level decisions and action items is still written out in both the
// system and the user text. Unlike final_prompt, it includes the word-list terms.
std::string chatml_compact_reduce_prompt(const std::string& summaries, const std::string& label,
                                         const PromptOptions& options, const std::string& decisions_context,
                                         const std::string& actions_context)
{
    const SectionFlags flags = selected_sections(options.sections);
    std::string user = "Combineer deze chunk-samenvattingen tot vergadernotulen (" + label +
                       "). Produceer GEEN top-level besluiten of actiepunten. Actiepunten binnen casuistiek-dossiers "
                       "wel.\n\nCHUNK SAMENVATTINGEN:\n";
    user += summaries;
    user += "\n";
    // Both blocks can be empty. The newlines before and after them are fixed, so the summaries and
    // the speaker line do not run together.
    user += recording_date_block(options.recording_date, {});
    user += glossary_block(options.terms);
    user += "\n";
    user += kSpeakerLineShort;
    user += "\n\nCONTEXT (ter referentie \u2014 NIET opnemen in je JSON output):\nBesluiten: ";
    user += decisions_context;
    user += "\nActiepunten: ";
    user += actions_context;
    user += "\n\nJSON KEYS: ";
    user += json_keys_final(flags);
    user += "\n\n";
    return chatml("Je bent een notulist. Combineer samenvattingen tot eindnotulen als JSON. Top-level besluiten en "
                  "actiepunten worden apart verwerkt \u2014 produceer ze NIET. Actiepunten binnen casuistiek-dossiers "
                  "wel.",
                  user);
}

} // namespace scribolant::summarization
