#pragma once
// Speaker embeddings from the ECAPA network (voxceleb_ECAPA1024_LM.onnx) on
// a pool of ONNX Runtime sessions.
//
// Callers resolve the model path, size the pool and create it once, then
// share it between the workers of a data-parallel loop that call
// embed_segment / embed_change_window once per item. Each session runs one
// inference at a time under its own lock; sessions run in parallel.
// Diagnostic lines ("[ECAPA] ...") go to standard output and, where they warn,
// standard error.

#include "common/result.h"
#include "diarization/ecapa/onnx_session.h"
#include "diarization/features/features.h"
#include "diarization/types/signal.h"
#include "diarization/types/types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::diarization {

using Embedding = std::vector<float>;

inline constexpr const char* ecapa_model_file_name = "voxceleb_ECAPA1024_LM.onnx";
inline constexpr std::size_t ecapa_embedding_dim = 192;

// ---- model and pool ------------------------------------------------------

// First hit of: "bin/diarization/<file>" relative to the working folder (as
// that relative text); <executable folder>/bin/diarization/<file>; the user's
// models folder. Only the last prints where it found the model.
Result<std::string, DiarizationError> resolve_ecapa_model_path();

// Sessions to open for P logical processors (absent: unknown): 2 up to 5,
// then P / 2 capped at 6; 4 when unknown.
std::size_t ecapa_pool_size_for(std::optional<std::uint32_t> processors);
// Intra-op threads per session: 2 below 6, then P / 2 capped at 8; 4 when unknown.
int ecapa_intra_op_threads_for(std::optional<std::uint32_t> processors);
// The same for the processors this process may run on.
std::size_t ecapa_pool_size();

struct EcapaPoolEntry {
    std::mutex lock;  // held for the whole of one inference
    OnnxSession session;
    explicit EcapaPoolEntry(OnnxSession s) : session(std::move(s)) {}
};

// N sessions of the same model, fixed after creation; share it behind a
// shared_ptr. Sessions are released when the pool is dropped.
struct EcapaPool {
    std::vector<std::unique_ptr<EcapaPoolEntry>> entries;
    std::size_t size() const { return entries.size(); }
};

// Opens `size` sessions one after the other on the calling thread. On any
// failure the sessions opened so far are released and nothing is returned.
Result<EcapaPool, DiarizationError> create_ecapa_pool(const std::string& model_path, std::size_t size);

// ---- embeddings ----------------------------------------------------------

// The unit-length speaker embedding of one feature matrix (frames × 80, at
// least 10 frames). The caller holds the session's pool lock. The calls are
// counted per process: the first prints the validation block, every 50th
// a timing line.
Result<Embedding, DiarizationError> ecapa_embed(OnnxSession& session, const FeatureMatrix& features);

// Starts that count again, as a new process would: for tests that check
// the first call's lines whatever ran before them in the process.
void ecapa_restart_call_count();

// One speech segment of a run; `tag` is the run's own and comes back unchanged.
struct SegmentItem {
    double start = 0.0;  // seconds
    double end = 0.0;
    std::uint64_t tag = 0;
};

// Shared by every embed_segment call of one pass; built by the caller.
struct SegmentEmbeddingContext {
    std::stop_token stop;
    std::uint32_t sample_rate = 16000;
    SignalView signal;  // 16 kHz mono
    const EcapaPool* pool = nullptr;
    std::atomic<std::uint32_t> finished{0};          // embeddings made so far
    std::atomic<std::uint32_t>* progress = nullptr;  // the run's 0..100 cell, optional
    std::size_t total = 0;                           // segments in the pass
};

// Skips (nothing back) when cancelled, when the segment is empty, ends past
// the signal or lasts under 0.5 s, and on any feature or model error. Each
// embedding moves `progress` to finished / total × 70.
std::optional<std::pair<SegmentItem, Embedding>> embed_segment(SegmentEmbeddingContext& context,
                                                               std::size_t position, const SegmentItem& segment);

struct ChangeWindowContext {
    std::stop_token stop;
    double hop_seconds = 0.0;
    std::uint32_t sample_rate = 16000;
    std::uint64_t window_hops = 0;  // window length w in hops
    SignalView signal;
    const EcapaPool* pool = nullptr;
};

// Window i covers hops i … i + w; no minimum length, no progress.
std::optional<Embedding> embed_change_window(const ChangeWindowContext& context, std::size_t position,
                                             std::uint64_t window);

} // namespace scribolant::diarization
