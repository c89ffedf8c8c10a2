/*
 * Runs one diarization from request to result and manages the model pool that overlapping runs
 * share. diarize_audio resolves the model path, takes the pool, counts itself in flight, registers
 * a stop source under its session and then waits while the blocking pool does the work.
 * cancel_diarization, called from another thread, reaches that run only through the stop table in
 * DiarizationState. The cached pool is dropped once no run is counted, so the release has to come
 * after the run's own count has ended. Log-mel extraction stands apart and touches none of this
 * state.
 */
#include "diarization/commands/diarization_commands.h"

#include "common/blocking_pool.h"
#include "common/diag.h"
#include "diarization/ecapa/ecapa.h"
#include "diarization/features/features.h"
#include "diarization/run/run.h"
#include "logger/logger.h"
#include "pipeline_log/pipeline_log_state.h"
#include "platform/system_info.h"

#include <fmt/format.h>

#include <chrono>
#include <malloc.h>
#include <mutex>
#include <string_view>

namespace scribolant::diarization {

namespace {

// Used only for the estimate in the release log line: 4 sessions print as ~144MB. Nothing is
// allocated or limited by it.
constexpr std::size_t pool_mb_per_session = 36;
// Blocks this large (a run's audio, its matrices, the model's buffers) are
// mapped for themselves and handed back to the system when freed.
constexpr int returned_block_bytes = 1 << 20;

// The allocator maps large blocks by themselves at first, but raises that
// limit to the largest block freed (up to 32 MB) and keeps what is freed
// under twice the limit for later. After a few runs the audio and the
// matrices of every run stay with the process: tens of megabytes a run, never
// given back. A fixed limit keeps them mapped, and handed back, every time.
void keep_large_blocks_returnable()
{
    // Once per process is enough, since the limit is a setting of the whole allocator. Setting it
    // by hand is also what stops glibc from adjusting it.
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, returned_block_bytes); });
}

std::string repeat(std::string_view piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

} // namespace

Result<std::shared_ptr<const EcapaPool>, DiarizationError> acquire_ecapa_pool(DiarizationState& state,
                                                                              const std::string& model_path,
                                                                              PoolUser user)
{
    keep_large_blocks_returnable();
    const bool pipeline = user == PoolUser::Pipeline;
    const std::string_view tag = pipeline ? "[Pipeline]" : "[Diarization]";
    std::lock_guard lock(state.cache_mutex);
    // The path is compared as text, so another spelling of the same file counts as a changed model
    // and causes a reload.
    if (state.ecapa_cache && state.ecapa_cache->first == model_path) {
        if (pipeline)
            diag::out("[Pipeline] Reusing cached ECAPA pool");
        else
            logger::print_and_log(fmt::format("[Diarization] Reusing cached ECAPA pool ({} sessions)",
                                              state.ecapa_cache->second->size()));
        return state.ecapa_cache->second;
    }
    const std::string line = fmt::format("{} {}", tag,
                                         state.ecapa_cache ? "Model path changed, reloading ECAPA pool"
                                                           : "Loading ECAPA pool (first use)");
    if (pipeline)
        diag::out(line);
    else
        logger::print_and_log(line);
    // On failure TRY returns from here with the error, before the cache is touched. Until the
    // replacement below, an old pool and the new one are both in memory.
    auto pool = TRY(create_ecapa_pool(model_path, ecapa_pool_size()));
    auto shared = std::make_shared<const EcapaPool>(std::move(pool));
    // Replacing the entry drops only the cache's share of the old pool. Runs that still hold it
    // keep it alive until they finish.
    state.ecapa_cache.emplace(model_path, shared);
    return shared;
}

void release_ecapa_pool(DiarizationState& state)
{
    // With two overlapping runs, the first to finish still sees 1 and leaves the pool for the
    // other; the second sees 0 and clears it.
    if (const std::size_t running = state.in_flight.load(); running != 0) {
        diag::out(fmt::format("[Memory] Skipping EcapaPool release ({} diarization(s) still in-flight)", running));
        return;
    }
    {
        std::lock_guard lock(state.cache_mutex);
        if (state.ecapa_cache) {
            const std::size_t sessions = state.ecapa_cache->second->size();
            diag::out(fmt::format("[Memory] Released EcapaPool ({} sessions, ~{}MB estimated)", sessions,
                                  pool_mb_per_session * sessions));
            // The pool is destroyed here only if no one else holds a reference, such as a caller
            // that fetched it but has not yet counted itself in flight.
            state.ecapa_cache.reset();
        }
    }
    // What the run freed in smaller blocks stays with the allocator, in an
    // arena for every thread that embedded; hand it back to the system.
    ::malloc_trim(0);
}

Result<DiarizationResult, DiarizationError> run_diarization_on_pool(DiarizationRunInput input)
{
    // The lambda is mutable so that the captured input, with its audio, can be moved on into the
    // run instead of copied. wait() blocks the calling thread until the task ends.
    auto waited =
        blocking_pool().spawn([input = std::move(input)]() mutable { return run_diarization(std::move(input)); }).wait();
    // A value means the task returned normally. That value may itself be a DiarizationError, which
    // is passed on unchanged; only a task that did not return normally goes on below.
    if (waited)
        return std::move(waited).value();
    // The generic prefix of the blocking pool is cut off, so the message carries just one
    // introduction before the cause.
    std::string what = waited.error();
    if (what.starts_with(blocking_task_failed_prefix))
        what.erase(0, std::string_view(blocking_task_failed_prefix).size());
    return Err(DiarizationError::embedding_failed("Diarization task panicked: " + what));
}

void store_diarization_timings(pipeline_log::PipelineLogState& log, const std::string& session_id,
                               const DiarizationTimings& t)
{
    pipeline_log::update_pipeline_log_entry(log, session_id, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.diar_embeddings_s = t.embeddings_s;
        entry.diar_centering_s = t.centering_s;
        entry.diar_clustering_s = t.clustering_s;
        entry.diar_reclassify_s = t.reclassify_s;
        entry.diar_timeline_s = t.timeline_s;
        entry.diar_total_s = t.total_s;
        entry.diar_segments = t.segments;
        entry.diar_speakers = t.speakers;
    });
}

Result<DiarizationResult, std::string> diarize_audio(DiarizationState& state, const DiarizeAudioContext& context,
                                                     DiarizeAudioRequest request)
{
    const std::string session = request.session_id;
    if (context.begin_session_log_task)
        context.begin_session_log_task(session);

    const std::string border = repeat("═", 39);
    logger::print_and_log("╔" + border + "╗");
    logger::print_and_log("║   DIARIZATION (diarize_audio command) ║");
    logger::print_and_log("║ Session: " + session + std::string(13, ' ') + "║");
    logger::print_and_log("╚" + border + "╝");
    logger::print_and_log(fmt::format("[Command] Config: max_speakers={}, similarity_threshold={}",
                                      request.config.max_speakers,
                                      json::shortest(request.config.similarity_threshold)));

    auto model_path = context.resolve_model ? context.resolve_model() : resolve_ecapa_model_path();
    if (!model_path)
        return Err(model_path.error().display());
    // Errors up to this point return directly: no run is counted and no stop source registered
    // yet, so there is nothing to undo.
    auto pool = acquire_ecapa_pool(state, *model_path);
    if (!pool)
        return Err(pool.error().display());

    // Declared outside the block because it is read after the block ends. The cancelled error is
    // only a placeholder that the run's result overwrites.
    Result<DiarizationResult, DiarizationError> outcome = Err(DiarizationError::cancelled());
    {
        // The block exists for this object: its count must end at the closing brace, before
        // release_ecapa_pool reads the counter. Otherwise the run would see itself and the pool
        // would be kept.
        InFlightRun counted(state);
        const std::uint64_t available =
            (context.available_memory_mib ? context.available_memory_mib() : platform::available_memory_mib())
                .value_or(0);
        diag::out(fmt::format("[Command] Memory at diarization start: available_ram={}MB", available));
        if (context.pipeline_log)
            pipeline_log::update_pipeline_log_entry(*context.pipeline_log, session,
                                                    [&](pipeline_log::PipelineLogEntry& entry) {
                                                        entry.diar_available_ram_mb_at_start = available;
                                                    });

        std::stop_source stop;
        // Registered before the run is spawned, so a cancel request can reach it from the start.
        // The token handed to the run below shares its state with this source.
        SessionStopTable::Registration registration = state.tokens.add(session, stop);
        const auto started = std::chrono::steady_clock::now();
        DiarizationRunInput input;
        input.wav = std::move(request.wav);
        input.segments = std::move(request.segments);
        input.config = std::move(request.config);
        input.cancel = stop.get_token();
        // Moved, so this function holds no share of the pool when the cache is cleared after the
        // run.
        input.pool = std::move(pool).value();
        input.session_id = session;
        input.write_report = context.write_report;
        outcome = run_diarization_on_pool(std::move(input));
        logger::print_and_log(fmt::format("[Diarization] Total diarization time: {:.1f}s",
                                          std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                                              .count()));
        // Only this run's own entry: a newer run of the session keeps its token.
        registration.release();
    }
    // Reached for failed and cancelled runs too, so an error does not by itself keep the pool
    // cached.
    release_ecapa_pool(state);
    if (!outcome)
        return Err(outcome.error().display());

    const DiarizationTimings& t = outcome->timings;
    if (context.pipeline_log)
        store_diarization_timings(*context.pipeline_log, session, t);
    diag::out(fmt::format("[PipelineLog] DEBUG stored diar timing for session {}: embed={:.1f}s center={:.1f}s "
                          "cluster={:.1f}s reclass={:.1f}s timeline={:.1f}s total={:.1f}s segs={} spk={}",
                          session, t.embeddings_s, t.centering_s, t.clustering_s, t.reclassify_s, t.timeline_s,
                          t.total_s, t.segments, t.speakers));
    return std::move(outcome).value();
}

void cancel_diarization(DiarizationState& state, const std::string& session_id)
{
    logger::print_and_log("[Command] cancel_diarization");
    logger::print_and_log("[Command]   Session: " + session_id);
    if (state.tokens.request_stop(session_id))
        logger::print_and_log("[Command] Cancellation token cancelled for session: " + session_id);
    else
        logger::print_and_log("[Command] No active diarization for session: " + session_id);
}

Result<json::Value, std::string> extract_log_mel_features(const std::vector<float>& samples,
                                                          std::uint32_t sample_rate)
{
    diag::out("[Features] Extracting for worker (extract_log_mel_features command)");
    diag::out(fmt::format("  ├─ Audio samples: {}", samples.size()));
    diag::out(fmt::format("  ├─ Sample rate: {}", sample_rate));
    auto features = compute_log_mel(samples, sample_rate);
    if (!features)
        return Err(features.error().display());
    diag::out(fmt::format("  └─ Output shape: [{}, {}]", features->rows, features->cols));
    // Rows become the outer array and columns the inner ones: a shape of [98, 80] gives 98 arrays
    // of 80 numbers, and zero rows an empty array.
    json::Value frames = json::Value::array();
    for (std::size_t r = 0; r < features->rows; ++r) {
        json::Value row = json::Value::array();
        for (std::size_t c = 0; c < features->cols; ++c)
            row.push_back(json::f32_value(features->at(r, c)));
        frames.push_back(std::move(row));
    }
    return frames;
}

} // namespace scribolant::diarization
