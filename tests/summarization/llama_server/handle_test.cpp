// The handle's lists, plans and texts, the request bodies, and the stop and
// crash rules against a child that is faked.
#include "summarization/llama_server/llama_server.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::summarization;

namespace {

// A child that ignores termination until told it ended.
class FakeChild final : public ServerChild {
public:
    // The flag is shared, not owned: a test keeps the other reference, so it can still end the
    // child after the handle has taken over the object through a unique_ptr.
    explicit FakeChild(std::shared_ptr<std::atomic<bool>> ended) : m_ended(std::move(ended)) {}
    std::uint32_t pid() const override { return 4242; }
    // Reports success without touching the flag, so a caller that took this result as proof of the
    // end would be wrong; the exit has to be read from wait_for or try_exit.
    Status<std::string> terminate() override
    {
        ++terminations;
        return Ok{};
    }
    // Ignores the duration and answers at once, so a stop attempt costs no real waiting in this
    // call. Exit code 0 here against -9 in try_exit tells the two paths apart.
    std::optional<int> wait_for(std::chrono::milliseconds) override
    {
        return *m_ended ? std::optional<int>(0) : std::nullopt;
    }
    Result<std::optional<int>, std::string> try_exit() override
    {
        ++queries;
        return *m_ended ? std::optional<int>(-9) : std::nullopt;
    }
    // Static because the object itself moves into the handle and may be destroyed there. The
    // counts therefore carry over from one test to the next, and a test must set the one it checks
    // back to 0 first.
    static inline int terminations = 0;
    static inline int queries = 0;

private:
    std::shared_ptr<std::atomic<bool>> m_ended;
};

// Works on a copy of the default runtime, so the replaced members stay out of the shared default
// that other handles use.
std::shared_ptr<LlamaRuntime> fake_runtime(const std::filesystem::path& pid_file)
{
    auto runtime = std::make_shared<LlamaRuntime>(*default_llama_runtime());
    // Captures the path by value, since the runtime outlives the caller's argument.
    runtime->pid_file_path = [pid_file] { return std::optional<std::filesystem::path>(pid_file); };
    // Stop attempts against a child that never ends run to their limit; 20 ms keeps the repeated
    // attempts short.
    runtime->stop_attempt_limit = std::chrono::milliseconds(20);
    // A fixed figure makes replans independent of the machine; the value comes back as ram_reading
    // in the replan test.
    runtime->available_ram_mib = [] { return std::optional<std::uint64_t>(10000); };
    return runtime;
}

// A fixed CPU plan in which the context is the one thing that varies. The other figures reappear
// literally in the summary golden, for instance layer_count 37 as gpu_layers=0/37 and ram_need_mib
// 5396, so changing one here means changing that text too.
PlacementPlan cpu_plan(std::uint32_t ctx)
{
    PlacementPlan plan;
    plan.route = PlacementRoute::Cpu;
    plan.reason = "x+cpu_f16_ram_short";
    plan.ctx = ctx;
    plan.threads = 8;
    plan.layer_count = 37;
    plan.ram_need_mib = 5396;
    return plan;
}

// The default pid path does not exist, which keeps tests that are not about the pid file away from
// the real one.
SharedHandle plain_handle(std::uint32_t ctx, const std::filesystem::path& pid_file = "/nonexistent/pid")
{
    return llama_server_handle_new("/m/x.gguf", cpu_plan(ctx), false, std::nullopt, std::nullopt,
                                   fake_runtime(pid_file));
}

} // namespace

TEST(LlamaHandle, NoteAndEventCaps)
{
    auto handle = plain_handle(4096);
    for (int i = 0; i < 15; ++i)
        llama_status_update(*handle, "note " + std::to_string(i));
    // A deadline note pushed this way does not use up the ordinary allowance: the list now holds
    // 16 entries, 15 of them ordinary, and that is why one more ordinary note still gets in.
    engine_note_push(*handle, "termijn=a");
    llama_status_update(*handle, "note 15");             // 15 ordinary notes so far: still enters
    llama_status_update(*handle, "note 16");             // 16 ordinary notes: dropped
    llama_status_update(*handle, "termijn=via status");  // dropped as well
    auto notes = llama_notes(*handle);
    // 15 numbered notes, the pushed deadline note and "note 15" make 17. The text of the last
    // update starts with "termijn=" too, but through llama_status_update it falls under the
    // ordinary cap.
    EXPECT_EQ(notes.size(), 17u);
    EXPECT_EQ(notes.back(), "note 15");

    auto fresh = plain_handle(4096);
    // Deadline notes have a cap of their own. Of 40 pushes the first 32 stay, 0 to 31; a full list
    // refuses the newcomer and does not push out the oldest.
    for (int i = 0; i < 40; ++i)
        engine_note_push(*fresh, "termijn=" + std::to_string(i));
    notes = llama_notes(*fresh);
    ASSERT_EQ(notes.size(), 32u);
    EXPECT_EQ(notes.back(), "termijn=31");

    // Events follow the same rule with a cap of 16: e0 to e15 stay and e16 to e19 are dropped.
    for (int i = 0; i < 20; ++i)
        llama_event_push(*fresh, "e" + std::to_string(i));
    const auto events = llama_events(*fresh);
    ASSERT_EQ(events.size(), 16u);
    EXPECT_EQ(events.back(), "e15");
}

TEST(LlamaHandle, LaunchKeySummaryAndContextFallbackTexts)
{
    auto handle = llama_server_handle_new("/m/Qwen3-4B.gguf", cpu_plan(16384), true, std::string("GPU-1"),
                                          std::nullopt);
    EXPECT_EQ(llama_launch_info(*handle),
              (LaunchKey{"/m/Qwen3-4B.gguf", "q8_0", -1, 16384, true, std::string("GPU-1")}));
    // A new plan changes what runs, not the launch key: the key keeps the context the handle was
    // created with, 16384, while the summary below reads 32768 from the current plan.
    llama_plan_set(*handle, cpu_plan(32768));
    EXPECT_EQ(llama_launch_info(*handle).ctx, 16384u);
    EXPECT_EQ(ctx_fallback_summary(*handle), "ctx_fallback_used=nee ctx=32768");
    handle->ctx_fallback_skipped_ram = true;
    EXPECT_EQ(ctx_fallback_summary(*handle), "ctx_fallback_used=nee skipped_ram=ja ctx=32768");
    // With both flags set the used form wins and skipped_ram disappears from the text. ctx_from is
    // the context at creation, ctx_to that of the current plan.
    handle->ctx_fallback_used = true;
    EXPECT_EQ(ctx_fallback_summary(*handle), "ctx_fallback_used=ja ctx_from=16384 ctx_to=32768");

    // Golden of the whole line. Absent figures print as "~", the model path is cut to its file
    // name, and the layer count reads as placed over total, 0/37 on the CPU.
    EXPECT_EQ(llama_launch_summary(cpu_plan(32768), "/m/Qwen3-4B.gguf", 1234, std::nullopt, std::nullopt, 9000,
                                   "n.v.t."),
              "route=cpu reason=x+cpu_f16_ram_short ctx=32768 gpu_layers=0/37 kv=q8_0 flash_attn=on threads=8 "
              "load_ms=1234 vram_free_before_mib=~ vram_need_mib=~ vram_free_after_mib=~ ram_need_mib=5396 "
              "ram_available_mib=9000 spill_check=n.v.t. cache_ram_mib=0 flags=-m Qwen3-4B.gguf --ctx-size 32768 "
              "-np 1 -t 8 --fit off -ngl 0 --cache-type-k q8_0 --cache-type-v q8_0 -fa on --cache-ram 0 -b 2048 "
              "--log-disable --no-warmup --temp 0 --seed 42 --reasoning-budget 0");
    // 34 arguments against the 30 words printed after flags= above, so the summary is not the full
    // command line.
    EXPECT_EQ(llama_server_args(*handle, cpu_plan(4096)).size(), 34u);
    EXPECT_EQ(llama_base_url(*handle), "http://127.0.0.1:8847");
}

TEST(LlamaHandle, CpuReplanWithAndWithoutManifestFigures)
{
    // Without launch inputs there are no manifest figures to size with. The reason gets "+legacy"
    // and layer_count becomes 0, although the handle's present plan says 37: nothing is copied
    // over from the old plan.
    const PlacementPlan legacy = placement_replan_cpu(*plain_handle(4096), 8192, "wpcf");
    EXPECT_EQ(legacy.reason, "wpcf+legacy");
    EXPECT_EQ(legacy.ctx, 8192u);
    EXPECT_EQ(legacy.layer_count, 0u);
    EXPECT_FALSE(legacy.kv_f16);

    auto sized = llama_server_handle_new("/m/x.gguf", cpu_plan(4096), false, std::nullopt,
                                         LaunchInputs{6000, 8000, "qwen3-4b-instruct", 32768},
                                         fake_runtime("/nonexistent/pid"));
    // With inputs that name the model, the replan sizes the context again and extends the given
    // reason with the outcome, here that the f16 variant fits.
    const PlacementPlan plan = placement_replan_cpu(*sized, 32768, "ctx_fallback");
    EXPECT_EQ(plan.reason, "ctx_fallback+cpu_f16_fits");
    EXPECT_EQ(plan.layer_count, 37u);
    // ram_reading is guarded by ram_mutex. It holds the 10000 that the runtime reported during the
    // replan, not the 8000 from the launch inputs, so memory is measured afresh.
    std::lock_guard lock(sized->ram_mutex);
    EXPECT_EQ(sized->ram_reading, 10000u);
}

TEST(ChatBody, GoldensOfTheRequestBodies)
{
    const std::vector<ChatMessage> messages = {{"system", "S"}, {"user", "U"}};
    // The goldens compare bytes, so key order counts: dump writes the keys alphabetically,
    // whatever order they were set in.
    json::Value body = build_chat_request_body(messages, 512);
    EXPECT_EQ(body.dump(),
              R"({"max_tokens":512,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],)"
              R"("stream":false,"temperature":0.0,"top_k":20,"top_p":0.8})");
    // Changes the body in place. The three added keys land between the existing ones because of
    // the sorted output.
    request_token_ids(body);
    EXPECT_EQ(body.dump(), R"({"logprobs":true,"max_tokens":512,"messages":[{"content":"S","role":"system"},)"
                           R"({"content":"U","role":"user"}],"post_sampling_probs":true,"stream":false,)"
                           R"("temperature":0.0,"top_k":20,"top_logprobs":0,"top_p":0.8})");

    const json::Value small = {{"a", 1}};
    const std::string prefix = R"(,"response_format":{"type":"json_schema","json_schema":{"name":"notulen","schema":)";
    // Pins the length of the spliced text, so that a stray blank shows up here before it clouds
    // the comparisons below.
    EXPECT_EQ(prefix.size(), 82u);
    // This schema is a JSON string value, not a parsed object; its text goes in unquoted and
    // unescaped. The three braces after it close json_schema, response_format and the body, in
    // that order.
    EXPECT_EQ(append_response_format(small, json::Value(R"({"type":"object"})")),
              R"({"a":1)" + prefix + R"({"type":"object"}}}})");
    // A parsed schema is dumped into the same place.
    EXPECT_EQ(append_response_format(small, json::Value::parse(R"({"b":[2]})")), R"({"a":1)" + prefix + R"({"b":[2]}}}})");
    EXPECT_EQ(append_response_format(small, std::nullopt), R"({"a":1})");
    // An empty body stays "{}" even with a schema: the spliced text starts with a comma, which
    // would be invalid JSON right after the opening brace.
    EXPECT_EQ(append_response_format(json::Value::object(), json::Value("{}")), "{}");

    EXPECT_EQ(log_schema_refusal(500), "[LlamaServer] Server weigerde de aanvraag met afgedwongen schema (HTTP 500) "
                                       "— één herhaling zonder schema");
}

TEST(ChatBody, TokenIdsOfAnAnswer)
{
    // An id of 0 is a real token and must not be taken for a missing one.
    EXPECT_EQ(parse_token_ids(json::Value::parse(R"({"choices":[{"logprobs":{"content":[{"id":5},{"id":0}]}}]})")),
              (std::vector<std::uint64_t>{5, 0}));
    // An empty content list gives an empty result, which differs from no result at all.
    EXPECT_EQ(parse_token_ids(json::Value::parse(R"({"choices":[{"logprobs":{"content":[]}}]})")),
              std::vector<std::uint64_t>{});
    // One entry without an id voids the whole answer. A shortened list would no longer line up
    // with the generated tokens.
    EXPECT_FALSE(parse_token_ids(json::Value::parse(R"({"choices":[{"logprobs":{"content":[{"id":5},{"x":1}]}}]})")));
    EXPECT_FALSE(parse_token_ids(json::Value::parse(R"({"choices":[{}]})")));
}

TEST(TermijnRequest, TimeLimits)
{
    const struct {
        std::optional<ChatTimings> timings;
        std::uint64_t expected;
    } cases[] = {
        {ChatTimings{1000, 2000, 100, 10000}, 180}, {ChatTimings{1000, 2000, 10, 10000}, 354},
        {ChatTimings{1000, 2000, 1, 10000}, 600},   {ChatTimings{1000, 2000, 100, 0}, 180},
        {std::nullopt, 180},
    };
    // Second row: 10 tokens in 10000 ms is 1 s each, so 176 take 176 s, and 300 prompt tokens at 2
    // ms add 0.6 s; 354 is about twice that sum. The first row comes to some 18 s and is lifted to
    // 180, the third is held at 600. A zero duration or absent timings give 180 as well.
    for (const auto& c : cases)
        EXPECT_EQ(termijn_timeout_s(c.timings, 300, 176), c.expected);
}

TEST(TermijnRequest, ContextCheckSendsNothingWhenTheStepDoesNotFit)
{
    // A 600-byte prompt for three items: 5000 + 900 + 200 + 64 + 176 = 6340.
    const std::string base = build_termijn_prompt({"", "", ""});
    // Pads the first item until the whole prompt is exactly 600 bytes, which counts as 200 tokens
    // in the sum above. This needs the bare prompt to be no longer than 600 bytes, or the
    // subtraction wraps around.
    const std::vector<std::string> items = {std::string(600 - base.size(), 'x'), "", ""};
    ASSERT_EQ(build_termijn_prompt(items).size(), 600u);

    ChatResult chunk;
    chunk.prompt_tokens = 5000;
    chunk.completion_tokens = 900;
    // Port 9: a request that is sent fails as "fout", not "ctx".
    auto handle = plain_handle(6339);
    handle->port = 9;
    // The need of 6340 is one more than the plan's 6339. Zero for both timeout and duration shows
    // that the check returned before a request was set up.
    TermijnResult result = llama_termijn_request(handle, {}, chunk, items, false);
    EXPECT_EQ(result.uitkomst, TermijnOutcome::Ctx);
    EXPECT_EQ(result.route, TermijnRoute::Chat);
    EXPECT_EQ(result.items, 3u);
    EXPECT_EQ(result.timeout_s, 0u);
    EXPECT_EQ(result.ms, 0u);

    // Exactly the needed size is enough, so the boundary is inclusive. The request now goes out
    // and fails on the dead port; the route names the missing token ids, and without timings the
    // limit is 180 s.
    llama_plan_set(*handle, cpu_plan(6340));
    result = llama_termijn_request(handle, {}, chunk, items, false);
    EXPECT_EQ(result.uitkomst, TermijnOutcome::Fout);
    EXPECT_EQ(result.route, TermijnRoute::ChatNoIds);
    EXPECT_EQ(result.timeout_s, 180u);

    // Without a completion count the sum cannot be made, and the step is treated as not fitting.
    chunk.completion_tokens.reset();
    EXPECT_EQ(llama_termijn_request(handle, {}, chunk, items, false).uitkomst, TermijnOutcome::Ctx);
}

TEST(LlamaStop, AChildThatIgnoresTerminationIsNotConfirmed)
{
    const auto pid_file = scribolant::testing::make_temp_dir() / "llama-server.pid";
    scribolant::testing::write_file(pid_file, "4242");
    auto handle = plain_handle(4096, pid_file);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    handle->child = std::make_unique<FakeChild>(ended);
    handle->verified = true;

    diag::Capture capture;
    FakeChild::terminations = 0;
    // A single failed attempt gives nothing up: child, verified flag and pid file all stay, so
    // that a later stop can still reach the process.
    EXPECT_FALSE(llama_stop_attempt(*handle));
    EXPECT_TRUE(handle->child);
    EXPECT_TRUE(handle->verified);
    EXPECT_TRUE(std::filesystem::exists(pid_file));

    EXPECT_FALSE(llama_server_stop_confirmed(*handle));
    // One from the single attempt above plus three from the confirmed stop. The log line comes
    // once, after the last of the three.
    EXPECT_EQ(FakeChild::terminations, 4);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[LlamaServer] Stop niet bevestigd na 3 pogingen"});
    EXPECT_TRUE(llama_process_alive(*handle));

    *ended = true;
    // The same handle can be stopped after an earlier failure. Once the exit is seen, the child,
    // the flag and the pid file go together.
    EXPECT_TRUE(llama_server_stop_confirmed(*handle));
    EXPECT_FALSE(handle->child);
    EXPECT_FALSE(handle->verified);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(LlamaStop, StopWithoutAChildStillClearsTheFlagAndTheFile)
{
    const auto pid_file = scribolant::testing::make_temp_dir() / "llama-server.pid";
    scribolant::testing::write_file(pid_file, "1");
    auto handle = plain_handle(4096, pid_file);
    handle->verified = true;
    diag::Capture capture;
    // With no child there is nothing to end or to report, but a leftover flag or file would make a
    // dead server look live.
    llama_server_stop(*handle);
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_FALSE(handle->verified);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(LlamaStop, AnExitedChildLeavesTheSlotAtTheFirstLivenessQuestion)
{
    auto handle = plain_handle(4096);
    handle->child = std::make_unique<FakeChild>(std::make_shared<std::atomic<bool>>(true));
    FakeChild::queries = 0;
    // The first question finds the exit and empties the slot; the second is answered from the
    // empty slot, so the child is asked just once.
    EXPECT_FALSE(llama_process_alive(*handle));
    EXPECT_FALSE(llama_process_alive(*handle));
    EXPECT_EQ(FakeChild::queries, 1);
}

TEST(CrashRestart, RefusalsBudgetAndLiveServers)
{
    auto handle = plain_handle(4096);
    handle->child = std::make_unique<FakeChild>(std::make_shared<std::atomic<bool>>(false));
    {
        diag::Capture capture;
        // A live child means there was no crash: the result is false, not an error, and neither a
        // restart nor a log line follows.
        auto live = llama_crash_restart(handle, 0, 2);
        ASSERT_TRUE(live);
        EXPECT_FALSE(*live);
        EXPECT_TRUE(capture.texts().empty());
    }
    // An empty slot counts as a dead process from here on.
    handle->child.reset();
    {
        diag::Capture capture;
        // Two attempts of a budget of two are used up. That too is false and not an error, so
        // callers tell it from the live case by the log.
        auto spent = llama_crash_restart(handle, 2, 2);
        ASSERT_TRUE(spent);
        EXPECT_FALSE(*spent);
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{"[WARN] [LlamaServer] Crash gedetecteerd: proces is dood (attempt 2)",
                                            "[ERROR] [LlamaServer] Server crashte en restart-budget op na 2 pogingen"}));
    }
    handle->retired = true;
    // Zero of two attempts used would allow a restart, so this refusal comes from the retired flag
    // alone.
    auto retired = llama_crash_restart(handle, 0, 2);
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error().kind, SummarizationError::Kind::EngineRetired);
    auto start = start_llama_server(handle);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().display(), "Engine vervangen (retired) — herwerf de huidige server: server-instantie "
                                       "geretireerd (vervangen) — herwerf de huidige server");
}

TEST(LlamaHandle, SummaryContextFromTheEstimate)
{
    const auto& constants = model_manifest::load_builtin_manifest().placement;
    const struct {
        std::uint32_t selection;
        std::optional<std::uint64_t> need;
        std::uint32_t expected;
    } cases[] = {
        {32768, 10000, 11264}, {32768, 1000, 4096}, {32768, 40000, 32768}, {8192, 20000, 8192}, {16384, std::nullopt, 16384},
    };
    // An estimate of 10000 gives 11264, which is 11 times 1024 and one step above 10240, the first
    // multiple that would hold it. 1000 is lifted to 4096, and 40000 and 20000 are held at the
    // selection. Without an estimate the selection stands.
    for (const auto& c : cases)
        EXPECT_EQ(plan_summary_context(c.selection, c.need, constants), c.expected);
}
