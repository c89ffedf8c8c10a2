/*
 * Sends one chat request to a running local llama server and turns the JSON reply into a
 * ChatResult, recovering where it can. post_chat_completion builds the body once and loops over
 * attempts. A dead server goes through llama_crash_restart, a context that is too small through
 * llama_ctx_fallback, and a refused schema is retried without it. The last two start
 * post_chat_completion afresh with the untouched messages. What bounds the recovery is the attempt
 * count, the dropped schema and the ctx_fallback flags on the shared handle.
 */
#include "summarization/llama_server/llama_server.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "logger/logger.h"
#include "summarization/llama_cli/llama_cli.h"
#include "summarization/termijn_stap/local_http.h"

#include <map>

namespace scribolant::summarization {

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) { diag::out("[LlamaServer] " + line); }

// Goes to both diag and the logger, whereas say reaches diag only.
void warn(const std::string& text)
{
    diag::err("[WARN] " + text);
    logger::log_line("[WARN] " + text);
}

void error_line(const std::string& text)
{
    diag::err("[ERROR] " + text);
    logger::log_line("[ERROR] " + text);
}

// Whole seconds, rounded down: 1.9 s gives 1. The steady clock keeps a change of system time from
// distorting the result.
std::uint64_t seconds_since(Clock::time_point start)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Accepts only an unsigned integer. A missing key, a negative number, a fraction, a string or a
// non-object gives nullopt, so callers can tell an unknown count from 0.
std::optional<std::uint64_t> count_at(const json::Value& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only bytes that start a character are counted; continuation bytes (10xxxxxx) are passed
        // over, so the cut never splits one. With "né!" and count 2, n and é use up the count, and
        // the "!" at byte 3 triggers substr(0, 3), which is "né".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count)
            return text.substr(0, i);
    }
    return text;
}

// The returned pointer points into answer and is valid only while answer lives. Null covers a
// reply that is no object as well as a missing or empty choices array.
const json::Value* first_choice(const json::Value& answer)
{
    if (!answer.is_object())
        return nullptr;
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty())
        return nullptr;
    return &(*choices)[0];
}

} // namespace

// Passing the members through std::map puts the top-level keys in byte order. Nested objects keep
// the order they had, and a value that is no object comes back unchanged.
json::Value sorted_object(const json::Value& object)
{
    if (!object.is_object())
        return object;
    std::map<std::string, json::Value> members;
    for (auto it = object.begin(); it != object.end(); ++it)
        members[it.key()] = it.value();
    json::Value out = json::Value::object();
    for (auto& [key, value] : members)
        out[key] = std::move(value);
    return out;
}

// The keys are inserted in alphabetical order, the same order sorted_object yields, so the body is
// laid out alike with or without request_token_ids.
json::Value build_chat_request_body(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens)
{
    json::Value list = json::Value::array();
    for (const auto& m : messages)
        list.push_back(json::Value{{"content", m.content}, {"role", m.role}});
    json::Value body = json::Value::object();
    body["max_tokens"] = max_tokens;
    body["messages"] = std::move(list);
    body["stream"] = false;
    body["temperature"] = 0.0;
    body["top_k"] = 20;
    body["top_p"] = 0.8;
    return body;
}

void request_token_ids(json::Value& body)
{
    if (!body.is_object())
        return;
    body["logprobs"] = true;
    // Zero alternatives per position: only the chosen tokens are wanted, since parse_token_ids
    // reads one id per entry.
    body["top_logprobs"] = 0;
    body["post_sampling_probs"] = true;
    // The three keys above may have been appended at the end, so the body is sorted again.
    body = sorted_object(body);
}

// Splices the schema into the serialized body as text, so a schema given as a string goes in byte
// for byte with its own key order. Such a string must itself be valid JSON, because nothing here
// parses it.
std::string append_response_format(const json::Value& body, const std::optional<json::Value>& schema)
{
    std::string text = body.dump();
    // An empty body "{}" is 2 bytes long and is returned as is, because the spliced text starts
    // with a comma and would give "{,".
    if (!schema || text.size() <= 2 || text.back() != '}')
        return text;
    const std::string schema_text = schema->is_string() ? schema->get<std::string>() : schema->dump();
    text.pop_back();
    // The body's own closing brace was popped just before. The three braces at the end close
    // json_schema, response_format and the body, in that order.
    text += R"(,"response_format":{"type":"json_schema","json_schema":{"name":"notulen","schema":)" + schema_text +
            "}}}";
    return text;
}

// All or nothing: one entry without a usable id discards the whole list, so a returned list has
// exactly one id per content entry. An empty content array gives an empty list, not nullopt.
std::optional<std::vector<std::uint64_t>> parse_token_ids(const json::Value& answer)
{
    const json::Value* choice = first_choice(answer);
    if (!choice || !choice->is_object())
        return std::nullopt;
    const auto logprobs = choice->find("logprobs");
    if (logprobs == choice->end() || !logprobs->is_object())
        return std::nullopt;
    const auto content = logprobs->find("content");
    if (content == logprobs->end() || !content->is_array())
        return std::nullopt;
    std::vector<std::uint64_t> ids;
    for (const auto& entry : *content) {
        const auto id = count_at(entry, "id");
        if (!id)
            return std::nullopt;
        ids.push_back(*id);
    }
    return ids;
}

// Only builds the text; the caller passes it to warn.
std::string log_schema_refusal(std::uint16_t status)
{
    return "[LlamaServer] Server weigerde de aanvraag met afgedwongen schema (HTTP " + std::to_string(status) +
           ") — één herhaling zonder schema";
}

namespace {

// Starts the server and then sends the request from scratch, with a new attempt count. It must get
// the original messages, because post_chat_completion filters them again for the schema setting it
// is given.
Result<ChatResult, SummarizationError> chat_retry_boxed(const SharedHandle& handle, std::vector<ChatMessage> messages,
                                                        std::uint32_t max_tokens, std::optional<json::Value> schema,
                                                        bool want_token_ids, std::stop_token stop)
{
    TRY(start_llama_server(handle, stop));
    return post_chat_completion(handle, std::move(messages), max_tokens, std::move(schema), want_token_ids, stop);
}

} // namespace

Result<ChatResult, SummarizationError> post_chat_completion(const SharedHandle& handle,
                                                            std::vector<ChatMessage> messages,
                                                            std::uint32_t max_tokens,
                                                            std::optional<json::Value> schema, bool want_token_ids,
                                                            std::stop_token stop)
{
    // Kept from before the assistant turns are erased. The retry without a schema needs them: for
    // a model that does not think, they belong in that request again.
    const std::vector<ChatMessage> original = messages;
    const bool schema_present = schema.has_value();
    if (handle->thinking_model)
        say("Thinking model: removing assistant prefix, disabling thinking");
    if (schema_present || handle->thinking_model)
        std::erase_if(messages, [](const ChatMessage& m) { return m.role == "assistant"; });
    json::Value body = build_chat_request_body(messages, max_tokens);
    if (want_token_ids)
        request_token_ids(body);
    const std::string text = append_response_format(body, schema);

    // Two restarts allow three requests. On attempt 2 llama_crash_restart receives restarts_used
    // 2, finds the budget spent and returns false, so the failure is reported instead of retried.
    constexpr std::uint32_t kBudget = 2;
    for (std::uint32_t attempt = 0; attempt <= kBudget; ++attempt) {
        // Asked for again on each attempt, so an address that changed with a restart is picked up.
        const std::string url = llama_base_url(*handle) + "/v1/chat/completions";
        if (attempt == 0) {
            say("POST " + url + " (max_tokens=" + std::to_string(max_tokens) + ", body_size=" +
                std::to_string(text.size()) + " bytes, schema=" + (schema_present ? "true" : "false") + ")");
        } else {
            const std::string line = "[LlamaServer] Retry attempt " + std::to_string(attempt) + "/" +
                                     std::to_string(kBudget) + " after restart";
            diag::out(line);
            logger::log_line(line);
        }
        const auto started = Clock::now();
        LocalHttpRequest request;
        request.path = "/v1/chat/completions";
        request.body = text;
        request.stop = stop;  // no limit: the caller abandons the request
        auto response = local_http_call(llama_base_url(*handle), request);
        if (!response) {
            // Tested before the crash check, so a cancelled request never leads to a restart.
            if (response.error().kind == LocalHttpFailure::Kind::Cancelled)
                return Err(SummarizationError::user_cancelled());
            const auto& failure = response.error();
            const std::uint64_t s = seconds_since(started);
            say("Request FAILED after " + std::to_string(s) + "s: " + failure.text);
            say(std::string("  is_connect: ") + (failure.is_connect ? "true" : "false") +
                ", is_timeout: " + (failure.is_timeout ? "true" : "false") +
                ", is_request: " + (failure.is_request ? "true" : "false"));
            // True means send again, even if the restart itself failed. False falls through to the
            // error, and an Err leaves the method through TRY.
            if (TRY(llama_crash_restart(handle, attempt, kBudget, stop)))
                continue;
            return Err(SummarizationError::inference_failed("HTTP request failed after " + std::to_string(s) +
                                                            "s: " + failure.text));
        }
        const std::string status_text = http_status_text(response->status);
        say("Response status: " + status_text);
        if (response->status < 200 || response->status > 299) {
            const std::string body_text = utf8::decode_lossy(response->body);
            const bool exceeded =
                response->status == 400 && body_text.find("exceed_context_size_error") != std::string::npos;
            // A prompt that does not fit is handled before the schema refusal: dropping the schema
            // would leave the prompt just as long, while a larger context can solve it.
            if (exceeded && TRY(llama_ctx_fallback(handle, "prompt_too_long", stop)))
                return chat_retry_boxed(handle, original, max_tokens, schema, want_token_ids, stop);
            // Any other status outside 200-299 counts as a refusal of the schema, a 500 included.
            // The recursion ends after one step, because the repeated call has no schema.
            if (schema_present && !exceeded) {
                warn(log_schema_refusal(static_cast<std::uint16_t>(response->status)));
                return post_chat_completion(handle, original, max_tokens, std::nullopt, want_token_ids, stop);
            }
            // Reached only when the prompt was too long and the context could not grow. The
            // server's text is left out here; without a schema its first 500 characters are
            // included.
            if (schema_present)
                return Err(SummarizationError::inference_failed("Server returned HTTP " + status_text +
                                                                " (afgedwongen schema; serverantwoord weggelaten)"));
            return Err(SummarizationError::inference_failed("Server returned HTTP " + status_text + ": " +
                                                            first_chars(body_text, 500)));
        }
        auto parsed = json::parse_value(utf8::decode_lossy(response->body));
        if (!parsed) {
            // An unreadable reply may come from a server that died while answering, so it gets the
            // same crash check as a failed request.
            if (TRY(llama_crash_restart(handle, attempt, kBudget, stop)))
                continue;
            return Err(SummarizationError::inference_failed("Response parse failed: " + parsed.error().text()));
        }
        const json::Value& answer = *parsed;
        ChatResult result;
        const json::Value* usage = nullptr;
        if (answer.is_object()) {
            const auto it = answer.find("usage");
            if (it != answer.end())
                usage = &*it;
        }
        if (usage) {
            result.prompt_tokens = count_at(*usage, "prompt_tokens");
            result.completion_tokens = count_at(*usage, "completion_tokens");
            const auto member = [&](const char* key) {
                if (!usage->is_object() || !usage->contains(key))
                    return std::string("null");
                return (*usage)[key].dump();
            };
            say("Usage: prompt_tokens=" + member("prompt_tokens") + ", completion_tokens=" +
                member("completion_tokens") + ", total_tokens=" + member("total_tokens"));
        }
        const json::Value* choice = first_choice(answer);
        result.finish_reason = "unknown";
        if (choice && choice->is_object() && choice->contains("finish_reason") &&
            (*choice)["finish_reason"].is_string())
            result.finish_reason = (*choice)["finish_reason"].get<std::string>();
        result.timings = chat_timings(answer);
        say("Finish reason: " + result.finish_reason);

        const std::uint32_t context = llama_state_snapshot(*handle).ctx;
        // "length" can mean that max_tokens was reached or that the context was full; only the
        // latter is helped by a larger context. With context 8192, prompt 6000 and completion
        // 1000, 7001 is below 8192, so max_tokens made the cut and the text is returned as it is.
        // With prompt 7191, 8192 is not below 8192 and the fallback is tried. If either count is
        // missing, it is tried too.
        if (result.finish_reason == "length" &&
            !(result.prompt_tokens && result.completion_tokens &&
              *result.prompt_tokens + *result.completion_tokens + 1 < context)) {
            if (TRY(llama_ctx_fallback(handle, "output_cut", stop)))
                return chat_retry_boxed(handle, original, max_tokens, schema, want_token_ids, stop);
        }

        const json::Value* content = nullptr;
        if (choice && choice->is_object()) {
            const auto message = choice->find("message");
            if (message != choice->end() && message->is_object()) {
                const auto c = message->find("content");
                if (c != message->end() && c->is_string())
                    content = &*c;
            }
        }
        if (!content) {
            std::vector<std::string> keys;
            if (answer.is_object())
                for (auto it = answer.begin(); it != answer.end(); ++it)
                    keys.push_back(it.key());
            std::sort(keys.begin(), keys.end());
            std::string joined;
            for (const auto& k : keys)
                joined += (joined.empty() ? "" : ",") + k;
            // Names only the top-level keys, so no reply text ends up in the error.
            return Err(SummarizationError::inference_failed("No content in response (keys: " + joined + ")"));
        }
        const std::string& raw = content->get_ref<const std::string&>();
        result.content = strip_think_tags(raw);
        // strip_think_tags also trims, so surrounding whitespace alone makes the sizes differ.
        if (result.content.size() != raw.size())
            say("Stripped thinking tags: " + std::to_string(raw.size()) + " → " + std::to_string(result.content.size()) +
                " chars");
        say("Got response: " + std::to_string(result.content.size()) + " chars in " +
            std::to_string(seconds_since(started)) + "s");
        // Read from the full answer, so the ids are not matched to the stripped content.
        if (want_token_ids)
            result.token_ids = parse_token_ids(answer);
        return result;
    }
    return Err(SummarizationError::inference_failed("HTTP request failed after 0s: retries exhausted"));
}

namespace {

// A killed server closes its connections a moment before the system
// reports it ended: give a child that looks alive right after a failed
// request that moment before calling the failure no crash.
bool ends_soon(LlamaServerHandle& handle)
{
    // The lock is held for the whole wait, so other users of child_mutex can be held up for 250
    // ms. Without a child there is nothing to wait for and the answer is false.
    std::lock_guard lock(handle.child_mutex);
    if (!handle.child || !handle.child->wait_for(std::chrono::milliseconds(250)))
        return false;
    handle.child.reset();
    return true;
}

} // namespace

// Decides what follows a failed request. True: send it again. False: the server still lives or the
// budget is spent, so the caller reports its own failure. Err: the handle is retired, the start
// was refused for good, or the user cancelled.
Result<bool, SummarizationError> llama_crash_restart(const SharedHandle& handle, std::uint32_t restarts_used,
                                                     std::uint32_t budget, std::stop_token stop)
{
    if (handle->retired)
        return Err(SummarizationError::engine_retired(
            "server-instantie geretireerd (vervangen) — herwerf de huidige server"));
    // ends_soon runs only if the process still looks alive, so a server already known to be dead
    // costs no wait.
    if (llama_process_alive(*handle) && !ends_soon(*handle))
        return false;
    warn("[LlamaServer] Crash gedetecteerd: proces is dood (attempt " + std::to_string(restarts_used) + ")");
    if (restarts_used >= budget) {
        error_line("[LlamaServer] Server crashte en restart-budget op na " + std::to_string(budget) + " pogingen");
        return false;
    }
    const std::string n = std::to_string(restarts_used + 1) + "/" + std::to_string(budget);
    const std::string line = "[LlamaServer] Restart-poging " + n + " via ensure_running (crash-chokepoint)...";
    diag::out(line);
    logger::log_line(line);
    auto started = start_llama_server(handle, stop);
    if (started)
        return true;
    const SummarizationError& error = started.error();
    using Kind = SummarizationError::Kind;
    if (error.kind == Kind::EngineTerminallyRefused || error.kind == Kind::EngineRetired) {
        error_line("[LlamaServer] Restart " + n + ": terminale/vervangen supervisorfout — requestlus afgebroken: " +
                   error.display());
        return Err(error);
    }
    if (error.kind == Kind::UserCancelled)
        return Err(error);
    warn("[LlamaServer] Restart " + n + " transiënt mislukt — nieuwe poging: " + error.display());
    // A start that failed for another reason still uses up an attempt. If the next request fails
    // as well, this method is called with restarts_used one higher, until the budget is reached.
    return true;
}

// Restarts the server with the context raised to ctx_ceiling. True means it was started and the
// request can be repeated. False has two forms: before the stop below the server is left alone,
// after it the server stays down until the next start.
Result<bool, SummarizationError> llama_ctx_fallback(const SharedHandle& handle, const std::string& why,
                                                    std::stop_token stop)
{
    LlamaServerHandle& h = *handle;
    if (!h.launch_inputs)
        return false;
    const PlacementPlan current = llama_state_snapshot(h);
    const std::uint32_t from = current.ctx;
    const std::uint32_t to = h.launch_inputs->ctx_ceiling;
    // At most one enlargement per handle: a completed one and one skipped for lack of memory both
    // block the next.
    if (from >= to || h.ctx_fallback_used || h.ctx_fallback_skipped_ram)
        return false;

    // Stopped before measuring, so the memory it held counts as free in the VRAM and RAM readings
    // that follow.
    llama_server_stop(h, stop);

    const bool gpu_candidate = current.route != PlacementRoute::Cpu && !*h.cpu_fallback;
    std::optional<std::uint64_t> vram;
    if (gpu_candidate && h.gpu_id)
        vram = h.runtime->query_free_vram_mib(*h.gpu_id);
    {
        // Stored even when empty, so an older reading does not outlive a run where VRAM was not
        // queried.
        std::lock_guard lock(h.vram_mutex);
        h.vram_free_reading = vram;
    }

    const auto skip = [&]() -> Result<bool, SummarizationError> {
        // exchange lets only the first caller log and report the skip, also when two arrive
        // together.
        if (!h.ctx_fallback_skipped_ram.exchange(true)) {
            say("Contextvangnet overgeslagen (" + why + "): werkgeheugen te krap voor ctx " + std::to_string(to));
            llama_status_update(h, "ctx_fallback=skipped_ram why=" + why + " ctx_from=" + std::to_string(from) +
                                       " ctx_to=" + std::to_string(to));
        }
        return false;
    };
    const auto input = placement_ram_check(h, to, GpuAvailability::unknown());
    if (!input)
        return skip();
    const auto& m = input->memory;
    const auto& c = input->constants;
    // MiB needed to run on the CPU. The cache part is tokens × layers × KiB per token and layer,
    // divided by 1024: 16384 tokens, 32 layers and 4 KiB give 2048 MiB. The cast comes first, so
    // the product is computed in floating point and cannot wrap. GPU candidates must pass this
    // too, because the plan can still end up on the CPU.
    const double need = static_cast<double>(to) * m.n_layer * m.kv_kib_per_token_layer_q8_0 / 1024.0 + m.weights_mib +
                        c.cpu_compute_fa_mib + c.cpu_route_base_mib + c.ram_margin_mib;
    // A reading of 0 skips whatever the need is.
    if (input->ram_available_mib == 0 || static_cast<double>(input->ram_available_mib) < need)
        return skip();

    std::optional<PlacementPlan> plan;
    if (gpu_candidate) {
        const auto gpu = vram ? GpuAvailability::vram_free(*vram) : GpuAvailability::unknown();
        if (auto input2 = placement_ram_check(h, to, gpu))
            plan = placement_gpu_route(*input2, 0);
    }
    // Covers both a handle that is no GPU candidate and a GPU route that gave no plan.
    if (!plan)
        plan = placement_replan_cpu(h, to, "ctx_fallback");
    plan->reason = "ctx_fallback_" + why + "+" + plan->reason;

    say("Contextvangnet (" + why + "): ctx " + std::to_string(from) + " -> " + std::to_string(to));
    llama_status_update(h, "ctx_fallback=" + why + " ctx_from=" + std::to_string(from) + " ctx_to=" + std::to_string(to));
    llama_plan_set(h, *plan);
    // Set before the start, so a failed start does not open the way to a second enlargement.
    h.ctx_fallback_used = true;
    TRY(start_llama_server(handle, stop));
    return true;
}

} // namespace scribolant::summarization
