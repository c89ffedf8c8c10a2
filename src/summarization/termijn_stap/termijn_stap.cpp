/*
 * Holds the steps of the deadline question: writing the prompt and the answer schema, posting a
 * request, reading the reply and logging the result. Prompt, schema and reader form one contract:
 * items are numbered from 1, the schema asks for exactly n entries, and the reader accepts only n
 * entries numbered 1 to n in order. Beside these stand helpers that read and join token ids.
 * Nothing is shared between calls, and failures come back as values: an empty optional, an outcome
 * or a post error.
 */
#include "summarization/termijn_stap/termijn_stap.h"

#include "common/utf8.h"
#include "summarization/termijn_stap/local_http.h"

#include <cctype>

namespace scribolant::summarization {

namespace {

// A parsed 12 passes, -1 and 12.0 do not, so reading the value as std::uint64_t afterwards loses
// nothing.
bool is_count(const json::Value& value) { return value.is_number_unsigned(); }

} // namespace

std::optional<ChatTimings> chat_timings(const json::Value& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    const auto found = answer.find("timings");
    if (found == answer.end() || !found->is_object())
        return std::nullopt;
    const json::Value& t = *found;
    // Gives a pointer into `answer`, or null for a missing key, so that the four figures can be
    // tested together below.
    const auto member = [&](const char* key) -> const json::Value* {
        const auto it = t.find(key);
        return it == t.end() ? nullptr : &*it;
    };
    const auto* prompt_n = member("prompt_n");
    const auto* prompt_ms = member("prompt_ms");
    const auto* predicted_n = member("predicted_n");
    const auto* predicted_ms = member("predicted_ms");
    // All or nothing: one missing or mistyped figure discards the other three. The counts must be
    // unsigned integers, the times may be any JSON number.
    if (!prompt_n || !is_count(*prompt_n) || !predicted_n || !is_count(*predicted_n) || !prompt_ms ||
        !prompt_ms->is_number() || !predicted_ms || !predicted_ms->is_number())
        return std::nullopt;
    return ChatTimings{prompt_n->get<std::uint64_t>(), prompt_ms->get<double>(), predicted_n->get<std::uint64_t>(),
                       predicted_ms->get<double>()};
}

std::string_view termijn_route_word(TermijnRoute route)
{
    // The last route leaves the switch and shares the return below it, which also covers a value
    // outside the enumeration. Without a default case the compiler can warn when a new route is
    // not handled.
    switch (route) {
    case TermijnRoute::Tokens:
        return "tokens";
    case TermijnRoute::Chat:
        return "chat";
    case TermijnRoute::ChatNoIds:
        return "chat:geen-ids";
    case TermijnRoute::ChatServer:
        return "chat:server";
    case TermijnRoute::ChatPrefix:
        break;
    }
    return "chat:prefix";
}

std::string_view termijn_outcome_word(TermijnOutcome outcome)
{
    // Built like the route words: Ctx and any value outside the enumeration end at the return
    // after the switch.
    switch (outcome) {
    case TermijnOutcome::Ok:
        return "ok";
    case TermijnOutcome::Fout:
        return "fout";
    case TermijnOutcome::Timeout:
        return "timeout";
    case TermijnOutcome::Json:
        return "json";
    case TermijnOutcome::Aantal:
        return "aantal";
    case TermijnOutcome::Ctx:
        break;
    }
    return "ctx";
}

std::string build_termijn_prompt(const std::vector<std::string>& items)
{
    std::string prompt = "Hieronder staan de actiepunten uit uw antwoord, genummerd.\n\n";
    // Numbered from 1, as the reader compares "nr" with a position that starts at 1. An item "
    // Offerte sturen " in first place becomes the line "1. Offerte sturen".
    for (std::size_t i = 0; i < items.size(); ++i)
        prompt += std::to_string(i + 1) + ". " + std::string(utf8::trim(items[i])) + "\n";
    // The word "geen" asked for here is the one parse_termijnen_answer turns into "niet
    // afgesproken"; change both together.
    prompt += "\nGeef per nummer de termijn die in het gesprek letterlijk is uitgesproken voor precies dat actiepunt, "
              "in de woorden van het transcript. Reken niets om en vul niets aan. Neem geen termijn over die bij een "
              "ander actiepunt of onderwerp hoort. Is er voor een actiepunt geen termijn uitgesproken, of is niet zeker "
              "welke termijn erbij hoort, antwoord dan \"geen\". Antwoord als JSON met per nummer het nummer en de "
              "termijn.";
    return prompt;
}

std::string termijn_schema_text(std::uint64_t n)
{
    // The same count serves as lower and upper bound: for n = 2 the text holds
    // "minItems":2,"maxItems":2. It is put together as text, which keeps the members in the order
    // written here.
    const std::string count = std::to_string(n);
    return R"({"type":"object","properties":{"termijnen":{"type":"array","items":{"type":"object","properties":)"
           R"({"nr":{"type":"integer"},"termijn":{"type":"string","maxLength":80}},"required":["nr","termijn"]},)"
           R"("minItems":)" +
           count + R"(,"maxItems":)" + count + R"(}},"required":["termijnen"]})";
}

std::optional<std::string> strip_two_prefixes(std::string_view text, std::string_view first, std::string_view second)
{
    // The second prefix is looked for only after the first is cut off: "abc" with "a" and "b"
    // gives "c". A text made up of just the two prefixes gives an empty string, which is not the
    // same as no result.
    if (!text.starts_with(first))
        return std::nullopt;
    text.remove_prefix(first.size());
    if (!text.starts_with(second))
        return std::nullopt;
    text.remove_prefix(second.size());
    return std::string(text);
}

std::optional<std::vector<std::uint64_t>> parse_tokenize_tokens(const json::Value& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    const auto found = answer.find("tokens");
    if (found == answer.end() || !found->is_array())
        return std::nullopt;
    std::vector<std::uint64_t> ids;
    ids.reserve(found->size());
    for (const auto& id : *found) {
        // One bad id rejects the whole list, since a sequence with a gap would stand for another
        // text. An empty array is valid and gives an empty list.
        if (!is_count(id))
            return std::nullopt;
        ids.push_back(id.get<std::uint64_t>());
    }
    return ids;
}

std::vector<std::uint64_t> join_token_ids(const std::vector<std::uint64_t>& x, const std::vector<std::uint64_t>& g,
                                          const std::vector<std::uint64_t>& b)
{
    std::vector<std::uint64_t> out;
    out.reserve(x.size() + g.size() + b.size());
    out.insert(out.end(), x.begin(), x.end());
    // Guards against the same id standing twice at the seam: x = {1}, g = {5, 7}, b = {7, 9} gives
    // 1, 5, 7, 9. At most one id is dropped, and the seam between x and g is not compared.
    const bool joint = !g.empty() && !b.empty() && g.back() == b.front();
    out.insert(out.end(), g.begin(), joint ? g.end() - 1 : g.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::variant<std::vector<std::string>, TermijnOutcome> parse_termijnen_answer(std::string_view content,
                                                                               std::uint64_t n)
{
    auto parsed = json::parse_value(utf8::trim(content));
    if (!parsed || !parsed->is_object())
        return TermijnOutcome::Json;
    const auto list = parsed->find("termijnen");
    if (list == parsed->end() || !list->is_array())
        return TermijnOutcome::Json;
    // The length is tested before any entry is looked at, so a list of the wrong length is Aantal
    // even when its entries are malformed too.
    if (list->size() != n)
        return TermijnOutcome::Aantal;
    std::vector<std::string> out;
    std::uint64_t position = 0;
    for (const auto& entry : *list) {
        ++position;
        if (!entry.is_object())
            return TermijnOutcome::Json;
        const auto nr = entry.find("nr");
        if (nr == entry.end() || !is_count(*nr))
            return TermijnOutcome::Json;
        // Entries are not sorted back into place: numbers 2, 1 or 1, 3 give Aantal, because a
        // deadline could otherwise land on the wrong item.
        if (nr->get<std::uint64_t>() != position)
            return TermijnOutcome::Aantal;
        const auto termijn = entry.find("termijn");
        if (termijn == entry.end() || !termijn->is_string())
            return TermijnOutcome::Json;
        const std::string_view trimmed = utf8::trim(termijn->get_ref<const std::string&>());
        // `core` serves only to recognise an answer that means no deadline; the text handed on is
        // `trimmed`, with its own punctuation and capitals.
        std::string_view core = trimmed;
        // Takes an unsigned char because std::ispunct and std::isspace are undefined for negative
        // values, which a plain char can hold for the bytes of a non-ASCII letter.
        const auto strip = [](unsigned char c) { return std::ispunct(c) || std::isspace(c); };
        while (!core.empty() && strip(static_cast<unsigned char>(core.front())))
            core.remove_prefix(1);
        while (!core.empty() && strip(static_cast<unsigned char>(core.back())))
            core.remove_suffix(1);
        core = utf8::trim(core);
        std::string lowered(core);
        // Lowering byte by byte is enough here, as the result is only compared with "geen".
        for (char& c : lowered)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // "Geen." and "-" both become "niet afgesproken", the first through the word, the second
        // because nothing is left after stripping. "Vrijdag." stays "Vrijdag.", dot included.
        out.push_back(lowered.empty() || lowered == "geen" ? "niet afgesproken" : std::string(trimmed));
    }
    return out;
}

std::string termijn_json_text(const json::Value& body, const json::Value& schema)
{
    std::string text;
    try {
        // dump() throws on a string that is not valid UTF-8. The caller then gets an empty text,
        // which a body that can be written never gives.
        text = body.dump();
    } catch (const std::exception&) {
        return {};
    }
    // A string schema goes in as raw text, so it must itself be valid JSON; dumping it would add
    // quotes and turn it into a string value.
    const std::string schema_text = schema.is_string() ? schema.get<std::string>() : schema.dump();
    // The schema is spliced in as text, which keeps its member order: {"a":1} with
    // {"type":"object"} becomes {"a":1,"json_schema":{"type":"object"}}. The size test leaves out
    // "{}", where the added comma would follow the opening brace and break the JSON. A body that
    // is no object comes back without a schema.
    if (text.size() > 2 && text.back() == '}') {
        text.pop_back();
        text += ",\"json_schema\":" + schema_text + "}";
    }
    return text;
}

std::variant<json::Value, TermijnPostError> termijn_post_chat(std::string_view base_url, std::string_view path,
                                                              std::string body, std::chrono::milliseconds limit,
                                                              std::stop_token stop)
{
    LocalHttpRequest request;
    // The method is not set, as a request is a POST by default.
    request.path = std::string(path);
    request.body = std::move(body);
    request.limit = limit;
    request.stop = std::move(stop);
    auto response = local_http_call(base_url, request);
    // Only a passed limit is told apart; a call ended through the stop token comes back as Fout,
    // like a transport failure. A caller that must know the difference has to look at its own
    // token.
    if (!response)
        return response.error().kind == LocalHttpFailure::Kind::TimedOut ? TermijnPostError::Timeout
                                                                         : TermijnPostError::Fout;
    // Tested before parsing, so an error status is Fout whatever its body holds.
    if (response->status < 200 || response->status > 299)
        return TermijnPostError::Fout;
    auto parsed = json::parse_value(utf8::decode_lossy(response->body));
    if (!parsed)
        return TermijnPostError::Json;
    return std::move(parsed).value();
}

std::string termijn_log_line(std::string_view chunk_label, const TermijnResult& result)
{
    // The dash stays for a label that is not recognised, so the field is never empty.
    std::string chunk = "-";
    if (chunk_label == "SINGLE") {
        chunk = "1/1";
    } else if (chunk_label.starts_with("Chunk ")) {
        // The 6 is the length of "Chunk ". "Chunk 2/5" gives "2/5", while "Chunk 2/" and "Chunk
        // 2/5 extra" keep the dash; digits alone around one slash also keep spaces out of a line
        // whose fields are parted by spaces.
        const std::string_view rest = chunk_label.substr(6);
        const auto slash = rest.find('/');
        const auto digits = [](std::string_view s) {
            if (s.empty())
                return false;
            for (char c : s)
                if (c < '0' || c > '9')
                    return false;
            return true;
        };
        if (slash != std::string_view::npos && digits(rest.substr(0, slash)) && digits(rest.substr(slash + 1)))
            chunk = std::string(rest);
    }
    std::string line = "termijn=chunk=" + chunk;
    line += " uitkomst=" + std::string(termijn_outcome_word(result.uitkomst));
    line += " ms=" + std::to_string(result.ms);
    line += " timeout_s=" + std::to_string(result.timeout_s);
    line += " route=" + std::string(termijn_route_word(result.route));
    line += " items=" + std::to_string(result.items);
    line += " prompt_tokens=" + std::to_string(result.prompt_tokens);
    line += " prompt_n=" + std::to_string(result.prompt_n);
    line += " predicted_n=" + std::to_string(result.predicted_n);
    // Written as matched/total, for instance 90/100, or as a dash when there is no pair, so the
    // line has the same fields in the same order for any result.
    line += " herteken=" + (result.herteken ? std::to_string(result.herteken->first) + "/" +
                                                  std::to_string(result.herteken->second)
                                            : std::string("-"));
    return line;
}

} // namespace scribolant::summarization
