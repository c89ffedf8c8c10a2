// The runtime against the llama-server stand-in on the real port 8847, laid
// into a temporary engines tree. Every test here holds the port's lock.
#include "summarization/llama_server/llama_server.h"

#include "common/diag.h"
#include "platform/process.h"
#include "platform/process_probe.h"
#include "support/llama_server_support.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <sys/socket.h>
#include <thread>

using namespace scribolant;
using namespace scribolant::summarization;
namespace fs = std::filesystem;

namespace {

// The paths and the resolved layout describe the same directories; change one and the other has to
// follow, since launches use resolved while tests build library paths from cuda.
struct EnginesTree {
    fs::path engines;
    fs::path cuda;
    fs::path model;
    engines_layout::ResolvedEngines resolved;
};

// Lays out a fresh tree per call, with the engine in engines/ and its GPU libraries in
// engines/cuda/. Tests can so point at files of their own tree without touching the build output.
EnginesTree make_tree()
{
    EnginesTree tree;
    const fs::path root = scribolant::testing::make_temp_dir("engines");
    tree.engines = root / "bin" / "engines";
    tree.cuda = tree.engines / "cuda";
    fs::create_directories(tree.cuda);
    const fs::path standins = scribolant::testing::build_dir() / "standins" / "engines";
    // copy_file keeps the permissions, so the copy stays executable. It throws when the target
    // exists, which a fresh root rules out.
    fs::copy_file(standins / "llama-server", tree.engines / "llama-server");
    // Takes the files directly in cuda and does not descend into subdirectories.
    for (const auto& entry : fs::directory_iterator(standins / "cuda"))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), tree.cuda / entry.path().filename());
    tree.model = root / "model.gguf";
    scribolant::testing::write_file(tree.model, "stand-in model");
    tree.resolved.bin_root = root / "bin";
    tree.resolved.declaration = *engines_layout::parse_engine_layout(engines_layout::builtin_engines_declaration());
    // Filled in by hand instead of searched for, so a launch cannot pick up engines installed on
    // the machine.
    tree.resolved.llama_exe_dir = tree.engines;
    tree.resolved.llama_cuda_dir = tree.cuda;
    tree.resolved.llama_server_exe = tree.engines / "llama-server";
    return tree;
}

using scribolant::testing::ScopedEnv;

const char* k4b = "qwen3-4b-instruct";
const char* kGpuId = "GPU-12345678-1234-1234-1234-123456789abc";

// Gives each test its own tree and runtime. The port is fixed, however, so a server left running
// by one test would block the start in the next; that is why handles are recorded and stopped at
// the end.
class LiveServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_tree = make_tree();
        auto runtime = scribolant::testing::runtime_over(m_tree.resolved, std::chrono::milliseconds(100));
        // The closure holds its own reference to the shared value, not to the fixture. A test can
        // change the value after SetUp and the runtime reads the new one at its next query.
        auto free_after = m_free_after;
        runtime->query_free_vram_mib = [free_after](const std::string&) { return *free_after; };
        m_runtime = runtime;
    }
    // Runs after a failed ASSERT as well, so an aborted test still frees the port. Handles a test
    // has already stopped are stopped again here, which is harmless as a stop without a child just
    // clears the flag and the file.
    void TearDown() override
    {
        for (auto& handle : m_handles)
            llama_server_stop(*handle);
    }

    // Tests create their handles through this method; one made directly would miss the cleanup in
    // TearDown. Leaving out the inputs means a replan has no manifest figures to size with.
    SharedHandle handle(const PlacementPlan& plan, std::optional<LaunchInputs> inputs = std::nullopt,
                        std::optional<std::string> gpu_id = std::nullopt)
    {
        auto h = llama_server_handle_new(m_tree.model.string(), plan, false, std::move(gpu_id), std::move(inputs),
                                         m_runtime);
        m_handles.push_back(h);
        return h;
    }

    static PlacementPlan cpu_plan(std::uint32_t ctx) { return scribolant::testing::cpu_plan_4b(ctx); }
    static PlacementPlan gpu_plan(std::uint32_t ctx) { return scribolant::testing::gpu_plan_4b(ctx); }

    EnginesTree m_tree;
    std::shared_ptr<LlamaRuntime> m_runtime;
    // Free video memory reported after a launch. 4000 is far above the spill floor of 128, so GPU
    // launches pass the check unless a test lowers it.
    std::shared_ptr<std::optional<std::uint64_t>> m_free_after = std::make_shared<std::optional<std::uint64_t>>(4000);
    std::vector<SharedHandle> m_handles;
};

using scribolant::testing::stderr_of;

// Compares whole lines, so a level prefix such as "[WARN] " has to be part of the text searched
// for.
bool has_line(const diag::Capture& capture, const std::string& text)
{
    for (const auto& line : capture.texts())
        if (line == text)
            return true;
    return false;
}

const std::vector<ChatMessage> kMessages = {{"system", "Je maakt notulen."},
                                            {"user", "Transcript: Anna zegt dat het verslag vrijdag rondgaat."}};

} // namespace

TEST_F(LiveServer, StartReuseAndStopWithThePidFile)
{
    auto h = handle(cpu_plan(4096));
    // Starts before the launch, since the spawn and mode lines are written during it.
    diag::Capture capture;
    auto url = start_llama_server(h);
    ASSERT_TRUE(url) << url.error().display() << "\n" << stderr_of(h);
    EXPECT_EQ(*url, "http://127.0.0.1:8847");
    EXPECT_TRUE(h->verified);
    const auto pid_file = *llama_pid_file_path();
    const std::string pid_text = scribolant::testing::read_file(pid_file);
    std::uint32_t pid = 0;
    {
        // The child slot is shared with the runtime and is read under its mutex. The pid is copied
        // out because the child object is gone after the stop, when the process is still to be
        // looked up.
        std::lock_guard lock(h->child_mutex);
        ASSERT_TRUE(h->child);
        pid = h->child->pid();
    }
    EXPECT_EQ(pid_text, std::to_string(pid));
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Process spawned (PID: Some(" + pid_text + "))"));
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Starting server on port 8847 in CPU-only mode"));

    {
        // The second start finds the verified server and returns without launching. The single
        // note below confirms it, as each launch adds a summary note.
        auto started = start_llama_server(h);
        ASSERT_TRUE(started) << started.error().display() << "\n" << stderr_of(h);
    }
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Server already running on port 8847"));
    const auto notes = llama_notes(*h);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("route=cpu reason=gate_no_gpu+cpu_f16_fits ctx=4096 ")) << notes[0];
    // A CPU launch puts no layers in video memory, so the spill check does not apply.
    EXPECT_NE(notes[0].find(" spill_check=n.v.t. "), std::string::npos);

    llama_server_stop(*h);
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_FALSE(h->verified);
    // Asks the system, not the handle: an emptied slot alone would not prove that the process
    // ended.
    EXPECT_FALSE(platform::is_process_running(pid));
}

TEST_F(LiveServer, GpuLaunchExitingDuringStartupRelaunchesOnTheCpu)
{
    // Set before the start, because the child takes over the environment when it is spawned. It
    // stays set during the relaunch, which comes up all the same because it is a CPU launch.
    ScopedEnv env{{"LLAMA_STANDIN_GPU_EXIT_CODE", "3"}};
    // The inputs give the CPU replan its figures; without them the reason would end in "+legacy".
    auto h = handle(gpu_plan(4096), LaunchInputs{6000, 64000, k4b, 32768});
    diag::Capture capture;
    auto url = start_llama_server(h);
    ASSERT_TRUE(url) << url.error().display() << "\n" << stderr_of(h);
    // One event for two launches: the exit is recorded with its code, and the relaunch succeeds
    // without an event of its own.
    EXPECT_EQ(llama_events(*h),
              std::vector<std::string>{"startup:ExitedDuringStartup{code=3} -> RestartOnCpu (latch=true)"});
    // The latch outlives this start. Later starts of the handle read it and stay on the CPU.
    EXPECT_TRUE(*h->cpu_fallback);
    const PlacementPlan plan = llama_state_snapshot(*h);
    EXPECT_EQ(plan.route, PlacementRoute::Cpu);
    EXPECT_TRUE(plan.reason.starts_with("wpcf+")) << plan.reason;
    EXPECT_TRUE(has_line(capture, "[LlamaServer] WP-CF: GPU-startfout (ExitedDuringStartup code=3) — CPU-herstart (ngl=0)"));
}

TEST_F(LiveServer, CpuLaunchHoldingACudaLibraryIsRefusedForGood)
{
    ScopedEnv env{{"LLAMA_STANDIN_CPU_MAP_MODULE", (m_tree.cuda / "libcublas.so.12").string()}};
    auto h = handle(cpu_plan(4096));
    auto url = start_llama_server(h);
    // The process did start; the refusal comes from looking at its loaded modules afterwards.
    ASSERT_FALSE(url);
    const std::string violation = "UnexpectedCudaInCpuMode { module: \"libcublas.so.12\" }";
    EXPECT_EQ(url.error().display(), "Engine terminaal geweigerd: engines-v1 readiness-schending — terminaal "
                                     "(NoLowerFallback): " + violation);
    EXPECT_EQ(llama_events(*h), std::vector<std::string>{"module-readiness:" + violation + " -> Terminal(NoLowerFallback)"});
    // The latch stays off, as the launch was already on the CPU and there is no lower step to fall
    // to. The single event likewise shows that no second launch was tried.
    EXPECT_FALSE(*h->cpu_fallback);
    EXPECT_FALSE(h->verified);
    // A refused server must not linger, or it would keep the port occupied.
    EXPECT_FALSE(llama_process_alive(*h));
}

TEST_F(LiveServer, SuspectedSpillReplansOnceThenRunsOnTheCpu)
{
    *m_free_after = 127;  // one MiB below the floor after every GPU launch
    // The 6000 in the inputs is the free video memory before the launch and returns in the first
    // note as vram_free_before_mib.
    auto h = handle(gpu_plan(4096), LaunchInputs{6000, 64000, k4b, 32768}, std::string(kGpuId));
    ASSERT_EQ(llama_state_snapshot(*h).route, PlacementRoute::GpuAll);
    diag::Capture capture;
    auto url = start_llama_server(h);
    ASSERT_TRUE(url) << url.error().display() << "\n" << stderr_of(h);
    // The first answer to a suspected spill is one layer less, 37 to 36. The query still reports
    // 127 after that launch, so the second answer is the CPU with 0 layers and not 35.
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Overboeking videogeheugen vermoed — herstart als gpu_partial (36/37)"));
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Overboeking videogeheugen vermoed — herstart als cpu (0/37)"));
    const PlacementPlan plan = llama_state_snapshot(*h);
    EXPECT_EQ(plan.route, PlacementRoute::Cpu);
    EXPECT_TRUE(plan.reason.starts_with("spill+")) << plan.reason;
    const auto notes = llama_notes(*h);
    // One note per launch: all layers, 36 layers, then the CPU. The last reads n.v.t., so the low
    // reading cannot set off another restart.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_NE(notes[0].find(" spill_check=suspected "), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find(" vram_free_before_mib=6000 "), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find(" vram_free_after_mib=127 "), std::string::npos) << notes[0];
    EXPECT_TRUE(notes[1].starts_with("route=gpu_partial reason=spill_replan_36 ")) << notes[1];
    EXPECT_NE(notes[2].find(" spill_check=n.v.t. "), std::string::npos) << notes[2];
    EXPECT_TRUE(h->verified);
}

TEST_F(LiveServer, AServerKilledMidRequestIsRestartedAndTheRequestSucceeds)
{
    // The marker lies in a directory of its own and does not exist yet, so its presence later
    // proves that the crash really happened.
    const fs::path marker = scribolant::testing::make_temp_dir() / "crashed";
    // Both variables are still set when the server is relaunched. The answer has to come from that
    // second process, which finds the marker already there.
    ScopedEnv env{{"LLAMA_STANDIN_CRASH_ON_REQUEST", "1"}, {"LLAMA_STANDIN_CRASH_MARKER", marker.string()}};
    auto h = handle(cpu_plan(4096));
    {
        auto started = start_llama_server(h);
        ASSERT_TRUE(started) << started.error().display() << "\n" << stderr_of(h);
    }
    // Opened after the first start, so the lines found below belong to the restart.
    diag::Capture capture;
    auto answer = post_chat_completion(h, kMessages, 512, std::nullopt, false);
    // The caller sees a plain success; the crash shows in the log and not in the result.
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Restart-poging 1/2 via ensure_running (crash-chokepoint)..."));
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Retry attempt 1/2 after restart"));
    EXPECT_EQ(answer->finish_reason, "stop");
    EXPECT_NE(answer->content.find("\"summary\""), std::string::npos);
}

TEST_F(LiveServer, APromptPastTheContextRelaunchesAtTheCeiling)
{
    // The last input, 32768, is the ceiling the context may grow to. The first is empty, as a CPU
    // plan needs no figure for video memory.
    auto h = handle(cpu_plan(256), LaunchInputs{std::nullopt, 64000, k4b, 32768});
    {
        auto started = start_llama_server(h);
        ASSERT_TRUE(started) << started.error().display() << "\n" << stderr_of(h);
    }
    std::vector<ChatMessage> long_messages = kMessages;
    // 400 extra characters push the prompt past the 256 tokens of the first launch.
    long_messages[1].content += std::string(400, 'a');
    diag::Capture capture;
    auto answer = post_chat_completion(h, long_messages, 512, std::nullopt, false);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Contextvangnet (prompt_too_long): ctx 256 -> 32768"));
    const PlacementPlan plan = llama_state_snapshot(*h);
    EXPECT_EQ(plan.ctx, 32768u);
    // Built from two parts: the cause the fallback adds, then the reason of the CPU replan, which
    // is itself "ctx_fallback" plus the outcome of the sizing.
    EXPECT_EQ(plan.reason, "ctx_fallback_prompt_too_long+ctx_fallback+cpu_f16_fits");
    EXPECT_TRUE(h->ctx_fallback_used);
    // ctx_from keeps the 256 of the handle's creation although the plan now says 32768.
    EXPECT_EQ(ctx_fallback_summary(*h), "ctx_fallback_used=ja ctx_from=256 ctx_to=32768");
}

TEST_F(LiveServer, ARefusedSchemaCostsOneWarningAndOneRetryWithout)
{
    ScopedEnv env{{"LLAMA_STANDIN_REFUSE_SCHEMA", "1"}};
    auto h = handle(cpu_plan(4096));
    {
        auto started = start_llama_server(h);
        ASSERT_TRUE(started) << started.error().display() << "\n" << stderr_of(h);
    }
    diag::Capture capture;
    auto answer = post_chat_completion(h, kMessages, 512, json::Value::parse(R"({"type":"object"})"), false);
    ASSERT_TRUE(answer) << answer.error().display();
    int warnings = 0;
    // Adds the outcome of the comparison, 1 for a match and 0 otherwise. The exact text matters: a
    // refusal logged with another status or level would not count.
    for (const auto& line : capture.texts())
        warnings += line == "[WARN] " + log_schema_refusal(500);
    EXPECT_EQ(warnings, 1);
    int posts = 0;
    // Matches a prefix, because the rest of the line depends on the request.
    for (const auto& line : capture.texts())
        posts += line.starts_with("[LlamaServer] POST http://127.0.0.1:8847/v1/chat/completions (max_tokens=512, ");
    EXPECT_EQ(posts, 2);  // with the schema, then without it
    // The retry ends in a normal response line, so nothing was logged after the success.
    EXPECT_TRUE(capture.texts().back().starts_with("[LlamaServer] Got response: "));
}

TEST_F(LiveServer, AStderrFloodOfInvalidUtf8StallsNothing)
{
    // Far more than a pipe holds. Were stderr not read continuously, the child would block on
    // writing and never become healthy.
    ScopedEnv env{{"LLAMA_STANDIN_STDERR_FLOOD", "4000000"}};
    auto h = handle(cpu_plan(4096));
    auto url = start_llama_server(h);
    ASSERT_TRUE(url) << url.error().display() << "\n" << stderr_of(h);
    // The reader keeps draining but stores a bounded number of lines, so a noisy server cannot
    // fill the memory.
    EXPECT_LE(h->stderr_capture->snapshot().lines.size(), sidecar_stderr::kMaxCapturedLines);
}

TEST_F(LiveServer, DeadlineQuestionRoutes)
{
    // A wide context, so that the check on the follow-up's size passes and the route is decided by
    // the other conditions.
    auto h = handle(cpu_plan(32768));
    {
        auto started = start_llama_server(h);
        ASSERT_TRUE(started) << started.error().display() << "\n" << stderr_of(h);
    }
    // The last argument asks for the token ids, which the token route needs to continue from the
    // exact answer.
    auto chunk = post_chat_completion(h, kMessages, 1024, json::Value::parse(R"({"type":"object"})"), true);
    ASSERT_TRUE(chunk) << chunk.error().display();
    ASSERT_TRUE(chunk->token_ids);
    const std::vector<std::string> items = {"Verslag rondsturen", "Zaal boeken", "Offerte vragen"};
    const std::vector<std::string> expected = {"vrijdag", "niet afgesproken", "vrijdag"};

    TermijnResult tokens = llama_termijn_request(h, kMessages, *chunk, items, false);
    EXPECT_EQ(termijn_route_word(tokens.route), "tokens");
    EXPECT_EQ(termijn_outcome_word(tokens.uitkomst), "ok");
    EXPECT_EQ(tokens.termijnen, expected);
    const auto generated = chunk->token_ids->size();
    // Both numbers equal the count of generated ids: the answer was tokenised again and each of
    // its tokens matched. With a difference the ids could not be trusted as a continuation.
    EXPECT_EQ(tokens.herteken, (std::pair<std::uint64_t, std::uint64_t>{generated, generated}));
    EXPECT_EQ(tokens.timeout_s, 180u);
    // The follow-up builds on the first prompt and adds the answer and the question, so its prompt
    // must be longer.
    EXPECT_GT(tokens.prompt_tokens, *chunk->prompt_tokens);

    // Same chunk without ids: the question goes through the chat route and gives the same answers,
    // but there is no re-tokenisation to report.
    ChatResult without_ids = *chunk;
    without_ids.token_ids.reset();
    TermijnResult chat = llama_termijn_request(h, kMessages, without_ids, items, false);
    EXPECT_EQ(termijn_route_word(chat.route), "chat:geen-ids");
    EXPECT_EQ(termijn_outcome_word(chat.uitkomst), "ok");
    EXPECT_EQ(chat.termijnen, expected);
    EXPECT_FALSE(chat.herteken);

    // One token more than the server counts for the same messages is enough to reject the stored
    // prefix, so the token route gives way to chat.
    ChatResult other_prompt = *chunk;
    *other_prompt.prompt_tokens += 1;
    EXPECT_EQ(termijn_route_word(llama_termijn_request(h, kMessages, other_prompt, items, false).route),
              "chat:prefix");
}

TEST_F(LiveServer, AForeignListenerOnThePortIsNeverTrusted)
{
    httplib::Server foreign;
    // Replaces the library's own socket options. SO_REUSEADDR lets the bind succeed while
    // connections from earlier tests on this port are still in their closing wait.
    foreign.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Answers the health question just as a real server would, so a healthy reply alone must not
    // be taken as proof of whose server it is.
    foreign.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    // Binds on this thread before serving starts, so the port is certainly taken when the handle
    // tries to launch.
    ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", kLlamaPort));
    std::thread serving([&] { foreign.listen_after_bind(); });
    auto h = handle(cpu_plan(4096));
    diag::Capture capture;
    auto url = start_llama_server(h);
    // Stop and join come before the ASSERT below. An ASSERT returns from the test at once, and
    // destroying a thread that was not joined ends the whole program.
    foreign.stop();
    serving.join();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().display(), "Inference failed: port 8847 is in use by another program");
    EXPECT_TRUE(has_line(capture, "[LlamaServer] Port 8847 is in use by another program — start refused"));
    EXPECT_FALSE(h->verified);
}

TEST_F(LiveServer, AGpuLaunchThatNeverGetsHealthyRelaunchesOnTheCpu)
{
    ScopedEnv env{{"LLAMA_STANDIN_GPU_NO_HEALTH", "1"}};
    // Shortened before the start, so the timeout comes after two seconds. The runtime is this
    // test's own, so others keep their limit.
    m_runtime->health_deadline = std::chrono::seconds(2);
    auto h = handle(gpu_plan(4096), LaunchInputs{6000, 64000, k4b, 32768});
    diag::Capture capture;
    auto url = start_llama_server(h);
    ASSERT_TRUE(url) << url.error().display() << "\n" << stderr_of(h);
    EXPECT_EQ(llama_events(*h), std::vector<std::string>{"startup:HealthTimeout -> RestartOnCpu (latch=true)"});
    // Here, unlike with an early exit, the GPU process is still running. Its end has to be
    // confirmed before the relaunch, as both use the same port.
    EXPECT_TRUE(has_line(capture, "[LlamaServer] WP-CF: GPU-startfout (HealthTimeout) — bevestigd beëindigd; CPU-herstart (ngl=0)"));
    EXPECT_EQ(llama_state_snapshot(*h).route, PlacementRoute::Cpu);
}

TEST_F(LiveServer, AnswersThatAreNoJsonOrCutShort)
{
    {
        // Scoped to this block, so the second server below starts without it.
        ScopedEnv env{{"LLAMA_STANDIN_BAD_JSON", "1"}};
        auto h = handle(cpu_plan(4096));
        {
            auto started = start_llama_server(h);
            ASSERT_TRUE(started) << started.error().display();
        }
        auto answer = post_chat_completion(h, kMessages, 512, std::nullopt, false);
        // An unreadable answer is returned as an error to the caller, with the parser's message
        // after the fixed prefix.
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().display().starts_with("Inference failed: Response parse failed: "))
            << answer.error().display();
        // Stopped here and not left to TearDown, because the second handle needs the port.
        llama_server_stop(*h);
    }
    // Cut by the answer budget, far below the context: returned as it is.
    auto h = handle(cpu_plan(4096), LaunchInputs{std::nullopt, 64000, k4b, 32768});
    {
        auto started = start_llama_server(h);
        ASSERT_TRUE(started) << started.error().display();
    }
    auto answer = post_chat_completion(h, kMessages, 16, std::nullopt, false);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->finish_reason, "length");
    EXPECT_EQ(answer->completion_tokens, 16u);
    // Inputs with a higher ceiling are present, so a relaunch was possible. "length" alone does
    // not set it off: the 16 tokens are the budget asked for, not the end of the context.
    EXPECT_FALSE(h->ctx_fallback_used);
}

TEST_F(LiveServer, AVerifiedGpuServerThatDiedIsRestartedOnTheCpu)
{
    auto h = handle(gpu_plan(4096), LaunchInputs{6000, 64000, k4b, 32768});
    {
        auto started = start_llama_server(h);
        ASSERT_TRUE(started) << started.error().display() << "\n" << stderr_of(h);
    }
    ASSERT_TRUE(h->verified);
    std::uint32_t pid = 0;
    {
        std::lock_guard lock(h->child_mutex);
        pid = h->child->pid();
    }
    // Killed from outside, so the handle still believes it has a verified server until the next
    // start looks.
    ASSERT_TRUE(platform::kill_process(pid));
    diag::Capture capture;
    auto url = start_llama_server(h);
    ASSERT_TRUE(url) << url.error().display();
    // A loss after verification counts as a GPU failure just like one during startup, and sets the
    // same latch.
    EXPECT_EQ(llama_events(*h), std::vector<std::string>{"verified-loss -> RestartOnCpu (latch=true)"});
    EXPECT_TRUE(*h->cpu_fallback);
    const PlacementPlan plan = llama_state_snapshot(*h);
    EXPECT_EQ(plan.route, PlacementRoute::Cpu);
    // "wpcf_latched+" marks a plan made because the latch was set, against "wpcf+" for a relaunch
    // within the failing start itself.
    EXPECT_TRUE(plan.reason.starts_with("wpcf_latched+")) << plan.reason;
}

TEST_F(LiveServer, AFailingTemplateRequestFallsBackToTheChatRoute)
{
    ScopedEnv env{{"LLAMA_STANDIN_TEMPLATE_FAIL", "1"}};
    auto h = handle(cpu_plan(32768));
    {
        auto started = start_llama_server(h);
        ASSERT_TRUE(started) << started.error().display();
    }
    auto chunk = post_chat_completion(h, kMessages, 1024, json::Value::parse(R"({"type":"object"})"), true);
    ASSERT_TRUE(chunk) << chunk.error().display();
    // The ids must be there, or the route would already fall back for want of them and the
    // template would never be asked for.
    ASSERT_TRUE(chunk->token_ids);
    TermijnResult result = llama_termijn_request(h, kMessages, *chunk, {"Verslag rondsturen"}, false);
    // The word after "chat:" names the cause: "server" for a failed request, where the other
    // deadline test gets "geen-ids" and "prefix". The question is still answered.
    EXPECT_EQ(termijn_route_word(result.route), "chat:server");
    EXPECT_EQ(termijn_outcome_word(result.uitkomst), "ok");
    EXPECT_EQ(result.termijnen, std::vector<std::string>{"vrijdag"});
    EXPECT_TRUE(result.herteken);  // the re-tokenisation check ran before the template failed
}
