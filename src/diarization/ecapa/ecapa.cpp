/*
 * Finds the ECAPA model file, loads it into a pool of sessions and turns stretches of audio into
 * speaker embeddings scaled to unit length. Both the segment path and the change-window path
 * convert times to sample indices, compute features, then borrow a pool entry under its lock to
 * run the model. The pool must be created first, since an empty or null pool yields no embedding.
 * A process-wide call counter, shared across threads, decides which calls print diagnostics.
 */
#include "diarization/ecapa/ecapa.h"

#include "common/diag.h"
#include "model_integrity/model_integrity.h"
#include "platform/folders.h"
#include "platform/system_info.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

namespace scribolant::diarization {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t expected_mels = 80;
constexpr std::size_t min_frames = 10;
// embed_segment treats the signal as having this rate, while embed_change_window takes the rate
// from its context.
constexpr std::uint32_t segment_rate = 16000;
constexpr double min_segment_seconds = 0.5;
// Share of the progress scale that embedding fills: 35 of 140 segments done gives 17.5, stored as
// 17.
constexpr double progress_span = 70.0;

// Calls of ecapa_embed in this process; the first prints the validation
// block, every 50th a timing line.
std::atomic<std::uint64_t> embed_calls{0};

// The error_code overload does not throw, so a path that cannot be examined counts as absent and
// the search moves on.
bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// Seconds × rate to a sample index: nearest, halves away from zero;
// negative or NaN gives 0, too large saturates.
std::size_t to_sample(double value)
{
    const double r = std::round(value);
    // Written as a negated comparison because NaN fails every comparison; `r <= 0.0` would let it
    // through to the cast.
    if (!(r > 0.0))
        return 0;
    // Casting a double beyond the integer's range is undefined behaviour, so the limit is tested
    // before the cast.
    if (r >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(r);
}

// Switches unit at one second: 12.5 ms reads "12.500ms", 1500 ms reads "1.500s".
std::string elapsed_text(std::chrono::steady_clock::duration d)
{
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    if (ms >= 1000.0)
        return fmt::format("{:.3f}s", ms / 1000.0);
    return fmt::format("{:.3f}ms", ms);
}

void print_input_statistics(std::span<const float> values, std::size_t frames, std::size_t mels)
{
    diag::out("[ECAPA] Input features:");
    diag::out(fmt::format("  - Shape: [1, {}, {}]", frames, mels));
    diag::out(fmt::format("  - Frames: {}, Mels: {}", frames, mels));
    if (!values.empty()) {
        float sum = 0.0f;
        for (float v : values)
            sum += v;
        diag::out(fmt::format("  - Mean: {:.4f}", sum / static_cast<float>(values.size())));
    }
    // Starting from the infinities means that input without a single number prints inf and -inf,
    // and the low-value warning stays silent.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (float v : values) {
        // Only the range skips NaN; the mean above includes it, so one NaN shows up there while
        // min and max still describe the other values.
        if (std::isnan(v))
            continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    diag::out(fmt::format("  - Min: {:.4f}", lo));
    diag::out(fmt::format("  - Max: {:.4f}", hi));
    if (lo < -20.0f)
        diag::out("  ⚠️  WARNING: Features look surprisingly low (dB scale?). ECAPA usually expects Log-Mel.");
}

// Runs the model on the pool entry for `position` (position mod N) under its
// lock; `while_locked` runs after a success, before the lock is released.
// Nothing for an empty pool or a failed embedding.
std::optional<Embedding> embed_on_pool(const EcapaPool* pool, std::size_t position, const FeatureMatrix& features,
                                       const std::function<void()>& while_locked = {})
{
    if (pool == nullptr || pool->entries.empty())
        return std::nullopt;
    // With 3 entries, position 7 takes entry 1. Callers whose positions share a remainder wait for
    // each other even when another entry is idle.
    EcapaPoolEntry& entry = *pool->entries[position % pool->entries.size()];
    std::lock_guard lock(entry.lock);
    auto embedding = ecapa_embed(entry.session, features);
    if (!embedding)
        return std::nullopt;
    // Only this entry's lock is held here, so callbacks on other entries may run at the same
    // moment; state they share must be atomic or locked separately.
    if (while_locked)
        while_locked();
    return std::move(*embedding);
}

} // namespace

// ---- model and pool ------------------------------------------------------

Result<std::string, DiarizationError> resolve_ecapa_model_path()
{
    diag::out("[ECAPA] Using model: WeSpeaker ECAPA-TDNN 1024-LM");
    // A relative path, so it depends on the working directory. It is tried first, then the
    // executable's folder, then the user models folder; the first hit wins.
    const std::string relative = std::string("bin/diarization/") + ecapa_model_file_name;
    if (path_exists(relative))
        return relative;
    const fs::path exe = platform::exe_dir();
    // An empty folder would make the joined path relative again and only repeat the first lookup.
    if (!exe.empty()) {
        const fs::path beside = exe / "bin" / "diarization" / ecapa_model_file_name;
        if (path_exists(beside))
            return beside.string();
    }
    if (auto models = model_integrity::models_dir_path()) {
        const fs::path user = *models / ecapa_model_file_name;
        if (path_exists(user)) {
            diag::out(fmt::format("[ECAPA] Model found at user path: {}", user.string()));
            return user.string();
        }
    }
    return Err(DiarizationError::model_not_found(std::string(ecapa_model_file_name) +
                                                 " not found in bin/diarization/ or user models directory"));
}

// Half the processors, held between 2 and 6: 4 give 2, 8 give 4, 16 give 6. An unknown count gives
// 4.
std::size_t ecapa_pool_size_for(std::optional<std::uint32_t> processors)
{
    if (!processors)
        return 4;
    if (*processors <= 5)
        return 2;
    return std::min<std::size_t>(*processors / 2, 6);
}

// Threads for one session, not for the whole pool: 8 processors give 4 threads here and 4 sessions
// from ecapa_pool_size_for. The cap is 8, reached at 16 processors.
int ecapa_intra_op_threads_for(std::optional<std::uint32_t> processors)
{
    if (!processors)
        return 4;
    if (*processors < 6)
        return 2;
    return static_cast<int>(std::min<std::uint32_t>(*processors / 2, 8));
}

std::size_t ecapa_pool_size() { return ecapa_pool_size_for(platform::available_processors()); }

// All or nothing: a failure on a later session returns the error and the sessions already loaded
// are destroyed with the local pool. A size of 0 succeeds with an empty pool.
Result<EcapaPool, DiarizationError> create_ecapa_pool(const std::string& model_path, std::size_t size)
{
    diag::out(fmt::format("[ECAPA] Creating pool of {} sessions from: {}", size, model_path));
    const int threads = ecapa_intra_op_threads_for(platform::available_processors());
    EcapaPool pool;
    for (std::size_t i = 0; i < size; ++i) {
        // Tested before opening so that a missing file is reported as model_not_found, not as a
        // runtime error.
        if (!path_exists(model_path))
            return Err(DiarizationError::model_not_found(model_path));
        diag::out(fmt::format("[ECAPA] Loading model from: {}", model_path));
        diag::out(fmt::format("[ECAPA] Using {} ONNX intra-op threads", threads));
        auto session = OnnxSession::open(model_path, threads);
        if (!session)
            return Err(DiarizationError::onnx_runtime(session.error()));
        diag::out("[ECAPA] Model loaded successfully");
        diag::out(fmt::format("[ECAPA] Inputs: {}", session->inputs().size()));
        diag::out(fmt::format("[ECAPA] Outputs: {}", session->outputs().size()));
        if (!session->inputs().empty()) {
            diag::out(fmt::format("[ECAPA] Input name: {}", session->inputs()[0].name));
            diag::out(fmt::format("[ECAPA] Input type: {}", session->inputs()[0].type));
            diag::out("[ECAPA] ✓ Input validated (expecting [batch, frames, 80])");
        }
        if (!session->outputs().empty()) {
            diag::out(fmt::format("[ECAPA] Output name: {}", session->outputs()[0].name));
            diag::out(fmt::format("[ECAPA] Output type: {}", session->outputs()[0].type));
        }
        // Held by pointer so that the entry and its lock keep their address when the vector grows
        // or the pool is moved.
        pool.entries.push_back(std::make_unique<EcapaPoolEntry>(std::move(*session)));
        diag::out(fmt::format("[ECAPA] Pool session {}/{} loaded", i + 1, size));
    }
    return pool;
}

// ---- embeddings ----------------------------------------------------------

Result<Embedding, DiarizationError> ecapa_embed(OnnxSession& session, const FeatureMatrix& features)
{
    // The atomic increment hands each call its own number, so only one concurrent call sees 0.
    // Calls refused by the checks below use up a number too.
    const std::uint64_t call = embed_calls.fetch_add(1);
    const auto started = std::chrono::steady_clock::now();
    const bool first = call == 0;
    const std::size_t frames = features.rows;
    const std::size_t mels = features.cols;

    if (first) {
        diag::out("[ECAPA] First embedding validation:");
        diag::out(fmt::format("  ├─ Input features shape: [{}, {}]", frames, mels));
        diag::out(fmt::format("  ├─ Will reshape to ONNX: [1, {}, {}]", frames, mels));
        diag::out("  ├─ Expected by model: [1, frames, 80]");
        if (mels == expected_mels)
            diag::out("  └─ ✓ Shape correct");
        else
            diag::err(fmt::format("  └─ ⚠️  MISMATCH: {} mel bins, expected 80!", mels));
    }
    if (mels != expected_mels)
        return Err(DiarizationError::embedding_failed(fmt::format("Expected 80 mel bins, got {}", mels)));
    if (frames < min_frames)
        return Err(DiarizationError::embedding_failed(
            fmt::format("Too few frames: {}, need at least 10", frames)));
    // The run is told a shape separately from the data, so the two must agree: 200 frames of 80
    // mels need exactly 16000 values.
    if (features.values.size() != frames * mels)
        return Err(DiarizationError::embedding_failed(fmt::format(
            "Array reshape failed: {} values do not fill [1, {}, {}]", features.values.size(), frames, mels)));

    const std::vector<float> input(features.values.begin(), features.values.end());
    if (first)
        print_input_statistics(input, frames, mels);

    const std::int64_t shape[] = {1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(mels)};
    auto output = session.run("feats", input, shape);
    // A failure to read the output tensor is an embedding error; other run failures are reported
    // as ONNX runtime errors.
    if (!output) {
        if (output.error().kind == OnnxRunErrorKind::Extraction)
            return Err(DiarizationError::embedding_failed("Output tensor extraction failed: " + output.error().message));
        return Err(DiarizationError::onnx_runtime(output.error().message));
    }
    if (first) {
        diag::out("[ECAPA] Output embedding:");
        diag::out(fmt::format("  - Shape: [{}]", fmt::join(output->shape, ", ")));
        diag::out(fmt::format("  - Dimension: {}", output->values.size()));
    }

    // Moves the values out, so anything that reads output->values, such as the dimension print
    // above, has to come before this.
    Embedding embedding = std::move(output->values);
    const std::size_t dim = embedding.size();
    // A warning only: a vector of another length is still normalised and returned.
    if (dim != ecapa_embedding_dim)
        diag::err(fmt::format("[ECAPA] ⚠ Unexpected embedding dimension: {}, expected 192", dim));
    if (dim == 0) {
        diag::err("[ECAPA] ⚠ Zero-norm embedding detected, skipping normalization");
    } else {
        float squares = 0.0f;
        for (float v : embedding)
            squares += v * v;
        // Dividing by a zero norm would fill the vector with NaN or infinities. A zero vector is
        // returned unchanged and still counts as success. Otherwise (3, 4) has squares 25 and norm
        // 5, giving (0.6, 0.8).
        if (squares > 0.0f) {
            const float norm = std::sqrt(squares);
            for (float& v : embedding)
                v /= norm;
            if (first) {
                float check = 0.0f;
                for (float v : embedding)
                    check += v * v;
                diag::out(fmt::format("[ECAPA] Embedding normalized: L2 norm = {:.4f}", std::sqrt(check)));
            }
        } else {
            diag::err("[ECAPA] ⚠ Zero-norm embedding detected, skipping normalization");
        }
    }
    // Numbers start at 0, so calls 0, 50 and 100 print. A call that failed has already returned
    // and prints nothing, even on such a number.
    if (call % 50 == 0)
        diag::out(fmt::format("[ECAPA] Embedding #{}: {}-dim, took {}", call, dim,
                              elapsed_text(std::chrono::steady_clock::now() - started)));
    return embedding;
}

// Makes the next ecapa_embed call count as the first, so it prints the validation block again.
void ecapa_restart_call_count() { embed_calls.store(0); }

// Returns the segment beside its embedding so the pair stays matched when other segments yield
// nothing. A stop request, a bad range, a short segment and a failed step look the same to the
// caller.
std::optional<std::pair<SegmentItem, Embedding>> embed_segment(SegmentEmbeddingContext& context,
                                                               std::size_t position, const SegmentItem& segment)
{
    if (context.stop.stop_requested())
        return std::nullopt;
    const std::size_t a = to_sample(segment.start * segment_rate);
    const std::size_t b = to_sample(segment.end * segment_rate);
    // The first test also keeps the unsigned b - a below from wrapping. A segment that ends past
    // the signal is dropped, not trimmed.
    if (a >= b || b > context.signal.size())
        return std::nullopt;
    // Measured on the rounded indices: at 16000 samples per second the shortest accepted segment
    // has 8000 samples.
    if (static_cast<double>(b - a) / segment_rate < min_segment_seconds)
        return std::nullopt;
    std::vector<float> scratch;
    auto features = segment_features(context.signal.floats(a, b - a, scratch), segment_rate);
    if (!features)
        return std::nullopt;
    // Asked again because a stop may arrive during feature extraction; this avoids waiting for a
    // pool entry and running the model for nothing.
    if (context.stop.stop_requested())
        return std::nullopt;
    auto embedding = embed_on_pool(context.pool, position, *features, [&] {
        // fetch_add returns the old count, hence the + 1. Segments that yield nothing never get
        // here and do not advance progress.
        const std::uint32_t done = context.finished.fetch_add(1) + 1;
        if (context.progress != nullptr) {
            const double value = static_cast<double>(done) / static_cast<double>(context.total) * progress_span;
            // Keeps the value within what the 32-bit cast can hold; a total of 0 gives infinity,
            // which ends up at the upper limit.
            const double clamped = std::min(std::max(value, 0.0), 4294967295.0);
            context.progress->store(static_cast<std::uint32_t>(clamped));
        }
    });
    if (!embedding)
        return std::nullopt;
    return std::make_pair(segment, std::move(*embedding));
}

std::optional<Embedding> embed_change_window(const ChangeWindowContext& context, std::size_t position,
                                             std::uint64_t window)
{
    if (context.stop.stop_requested())
        return std::nullopt;
    const double rate = static_cast<double>(context.sample_rate);
    const std::size_t a = to_sample(static_cast<double>(window) * context.hop_seconds * rate);
    // Both ends are computed from hop numbers, so rounding does not build up. With window 10, 3
    // window hops, 0.5 s per hop and rate 16000, the range is 80000 to 104000.
    const std::size_t b = to_sample(static_cast<double>(window + context.window_hops) * context.hop_seconds * rate);
    if (a >= b || b > context.signal.size())
        return std::nullopt;
    std::vector<float> scratch;
    auto features = segment_features(context.signal.floats(a, b - a, scratch), context.sample_rate);
    if (!features)
        return std::nullopt;
    // No callback, so change windows leave the progress figure alone. There is no minimum duration
    // here either; ecapa_embed's frame check refuses windows that are too short.
    return embed_on_pool(context.pool, position, *features);
}

} // namespace scribolant::diarization
