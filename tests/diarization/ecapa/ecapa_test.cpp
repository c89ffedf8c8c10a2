// The first-call block of the embedding is printed once per process; the
// cases that check it start the count again, so they hold whatever ran
// before them in the process.

#include "diarization/ecapa/ecapa.h"

#include "common/diag.h"
#include "common/wav/wav.h"
#include "diarization/features/features.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::diarization {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() { return testing::source_dir() / "tests/fixtures/diarization/ecapa"; }
std::string standin_model() { return (testing::source_dir() / "tools/ecapa_standin" / ecapa_model_file_name).string(); }

// Reads a headerless file of 32-bit floats in the machine's own byte order. The division rounds
// down, so one to three stray bytes at the end are dropped.
std::vector<float> floats(const fs::path& path)
{
    const std::string bytes = testing::read_file(path);
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// The file stores only values, so the row count is derived from the fixed width of 80: the 337
// frames that the golden case expects are 26960 values.
FeatureMatrix golden_features()
{
    FeatureMatrix f;
    f.values = floats(fixtures() / "features.f32");
    f.cols = 80;
    f.rows = f.values.size() / 80;
    return f;
}

// Loads the recording and lays `repeats` copies of it end to end, so a case can have a signal as
// long as it needs. Dividing by 32768 maps the 16-bit range to -1.0 up to just under 1.0.
std::vector<float> speech(std::size_t repeats)
{
    auto reader = wav::WavReader::open(testing::source_dir() / "tests/fixtures/diarization/features/speech16k.wav");
    // EXPECT rather than ASSERT, as the ASSERT macros return without a value and so fit only in
    // void functions.
    EXPECT_TRUE(reader);
    const auto stored = reader->pcm16_samples().value_or(std::vector<std::int16_t>{});
    std::vector<float> x;
    for (std::size_t r = 0; r < repeats; ++r)
        for (std::int16_t v : stored)
            x.push_back(static_cast<float>(v) / 32768.0f);
    return x;
}

float norm(const Embedding& e)
{
    float s = 0.0f;
    for (float v : e)
        s += v * v;
    return std::sqrt(s);
}

// Counts lines, not occurrences: a line that holds the needle twice still adds one.
std::size_t count_lines(const diag::Capture& capture, const std::string& needle)
{
    std::size_t n = 0;
    for (const auto& line : capture.texts())
        n += line.find(needle) != std::string::npos;
    return n;
}

// A pool that cannot be made is reported here with its error text, and the caller gets an empty
// pool. Asserting the size afterwards ends the case before entries[0] is touched.
EcapaPool pool_of(std::size_t size, const std::string& model = standin_model())
{
    auto pool = create_ecapa_pool(model, size);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().display());
    return pool ? std::move(*pool) : EcapaPool{};
}

TEST(EcapaPool, TwoSessionsPrintTheirLinesInOrder)
{
    diag::Capture capture;
    const std::string model = standin_model();
    auto pool = create_ecapa_pool(model, 2);
    ASSERT_TRUE(pool) << pool.error().display();
    EXPECT_EQ(pool->size(), 2u);
    const auto texts = capture.texts();
    const std::vector<std::string> expected = {
        "[ECAPA] Creating pool of 2 sessions from: " + model,
        "[ECAPA] Loading model from: " + model,
        "[ECAPA] Model loaded successfully",
        "[ECAPA] Inputs: 1",
        "[ECAPA] Outputs: 1",
        "[ECAPA] Input name: feats",
        "[ECAPA] Input type: tensor(float) [-1, -1, 80]",
        "[ECAPA] ✓ Input validated (expecting [batch, frames, 80])",
        "[ECAPA] Output name: embs",
        "[ECAPA] Output type: tensor(float) [-1, 192]",
        "[ECAPA] Pool session 1/2 loaded",
        "[ECAPA] Pool session 2/2 loaded",
    };
    std::size_t at = 0;
    // A greedy subsequence match: `at` moves on only when the next expected line turns up. Other
    // lines may come in between, but a missing line, or one that comes too early, leaves `at`
    // stuck on it, and the message below then names it.
    for (const auto& line : texts)
        if (at < expected.size() && line == expected[at])
            ++at;
    EXPECT_EQ(at, expected.size()) << "missing or out of order: " << (at < expected.size() ? expected[at] : "");
    // Counted apart from the ordered list: one line for each of the two sessions.
    EXPECT_EQ(count_lines(capture, "ONNX intra-op threads"), 2u);
}

// Linux lists each thread of the process as one folder entry under /proc/self/task, so the number
// of entries is the number of live threads.
std::size_t thread_count()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The intra-op setting reaches the runtime: a session of T threads starts
// T - 1 workers of its own beside the caller's thread.
TEST(EcapaPool, SessionsStartTheirIntraOpThreads)
{
    auto warm = OnnxSession::open(standin_model(), 1);  // loads the runtime and its environment
    ASSERT_TRUE(warm) << warm.error();
    // Taken while `warm` is still open, so that whatever the runtime starts on first use is
    // already in the baseline. The rise after this point comes from the second session alone: 4
    // threads, less the caller's own, give 3.
    const std::size_t before = thread_count();
    auto session = OnnxSession::open(standin_model(), 4);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(thread_count(), before + 3);
}

TEST(EcapaPool, RefusesWhatItCannotOpen)
{
    diag::Capture capture;
    auto broken = create_ecapa_pool((fixtures() / "not_a_model.onnx").string(), 2);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, DiarizationErrorKind::OnnxRuntime);
    // rfind from position 0 can match only at the very start, so this is a prefix test. The text
    // after the prefix is left open.
    EXPECT_EQ(broken.error().display().rfind("ONNX Runtime error: ", 0), 0u) << broken.error().display();
    // The failure has to come before the first session counts as loaded, so no progress line may
    // claim one.
    EXPECT_FALSE(capture.contains("Pool session 1/2 loaded"));

    // The folder is made for this case and nothing is written into it, so the path is certain not
    // to exist. The message has to repeat it in full.
    const std::string gone = (testing::make_temp_dir() / "gone.onnx").string();
    auto missing = create_ecapa_pool(gone, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "ECAPA model not found at path: " + gone);
}

// The rows fit half the processor count, rounded down, with a cap of 6 on sessions and 8 on
// threads. So 7 gives 3 and 3, while 32 would give 16 and is cut to 6 and 8. An unknown count
// gives 4 and 4.
TEST(EcapaPool, SizesAndThreadsFollowTheProcessorCount)
{
    const struct {
        std::optional<std::uint32_t> processors;
        std::size_t sessions;
        int threads;
    } cases[] = {
        {4, 2, 2}, {5, 2, 2}, {6, 3, 3}, {7, 3, 3}, {8, 4, 4}, {12, 6, 6}, {32, 6, 8}, {std::nullopt, 4, 4},
    };
    for (const auto& c : cases) {
        // The value_or(0) only labels a failure; the row without a processor count shows up as 0.
        EXPECT_EQ(ecapa_pool_size_for(c.processors), c.sessions) << c.processors.value_or(0);
        EXPECT_EQ(ecapa_intra_op_threads_for(c.processors), c.threads) << c.processors.value_or(0);
    }
}

TEST(EcapaModelPath, SearchOrderAndTheUserPathLine)
{
    const fs::path work = testing::make_temp_dir("cwd");
    // The first place searched is relative to the working folder, so the whole process moves into
    // an empty one. Otherwise a model lying where the tests were started could decide the outcome.
    fs::current_path(work);
    const fs::path relative = fs::path("bin/diarization") / ecapa_model_file_name;
    // The user folder hangs off this variable, so the case needs it set before it starts. It has
    // to name a scratch folder, because each row deletes the models folder below it.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr);
    const fs::path user = fs::path(data_home) / "scribolant" / "models" / ecapa_model_file_name;

    const struct {
        bool in_working_folder;
        bool in_user_folder;
        std::string expected;  // empty: not found
    } cases[] = {
        {true, true, relative.string()},
        {true, false, relative.string()},
        {false, true, user.string()},
        {false, false, ""},
    };
    for (const auto& c : cases) {
        // Every row starts with no model in either place. Without this the file written by the
        // first two rows would still be there for the third, which expects the user path.
        fs::remove_all(work / "bin");
        fs::remove_all(user.parent_path());
        if (c.in_working_folder) {
            fs::create_directories(relative.parent_path());
            testing::write_file(relative, "model");
        }
        if (c.in_user_folder) {
            fs::create_directories(user.parent_path());
            testing::write_file(user, "model");
        }
        diag::Capture capture;
        auto path = resolve_ecapa_model_path();
        // Checked ahead of the branch on the outcome: the line is printed whether or not a model
        // is found.
        EXPECT_TRUE(capture.contains("[ECAPA] Using model: WeSpeaker ECAPA-TDNN 1024-LM"));
        if (c.expected.empty()) {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().display(), "ECAPA model not found at path: voxceleb_ECAPA1024_LM.onnx not found "
                                              "in bin/diarization/ or user models directory");
            continue;
        }
        ASSERT_TRUE(path) << path.error().display();
        // The path in the working folder comes back relative, just as it was searched for, not
        // made absolute.
        EXPECT_EQ(*path, c.expected);
        // The row without a model has already left through `continue`, so one of the two places
        // holds the file here. The line about the user path must appear exactly when the working
        // folder had none, which also covers the row where both exist.
        EXPECT_EQ(capture.contains("[ECAPA] Model found at user path: " + user.string()), !c.in_working_folder);
    }
}

// The first call of the process prints the validation block; the output
// matches numpy's for the same features.
TEST(EcapaEmbed, MatchesTheNumpyGoldenAndPrintsTheFirstCallBlockOnce)
{
    ecapa_restart_call_count();
    auto pool = pool_of(1);
    ASSERT_EQ(pool.size(), 1u);
    const auto golden = floats(fixtures() / "embedding.f32");
    ASSERT_EQ(golden.size(), 192u);
    // The golden vector is scaled to unit length here, because ecapa_embed returns a normalised
    // one. The comparison then depends on direction only, whatever length the stored vector has.
    float golden_norm = 0.0f;
    for (float v : golden)
        golden_norm += v * v;
    golden_norm = std::sqrt(golden_norm);

    diag::Capture capture;
    const FeatureMatrix features = golden_features();
    auto first = ecapa_embed(pool.entries[0]->session, features);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->size(), 192u);
    for (std::size_t i = 0; i < 192; ++i)
        EXPECT_NEAR((*first)[i], golden[i] / golden_norm, 1e-5f) << i;
    EXPECT_NEAR(norm(*first), 1.0f, 1e-6f);

    // The last entry stops before the duration, which differs from run to run.
    for (const char* line : {"[ECAPA] First embedding validation:", "  ├─ Expected by model: [1, frames, 80]",
                             "  └─ ✓ Shape correct", "[ECAPA] Input features:", "  - Frames: 337, Mels: 80",
                             "  - Shape: [1, 337, 80]", "[ECAPA] Output embedding:", "  - Shape: [1, 192]",
                             "  - Dimension: 192", "[ECAPA] Embedding normalized: L2 norm = 1.0000",
                             "[ECAPA] Embedding #0: 192-dim, took "})
        EXPECT_TRUE(capture.contains(line)) << line;

    // With the call above, these make calls 0 to 50. The validation block belongs to call 0 alone,
    // while the timing line comes at #0 and again at #50, hence the counts of 1 and 2 below.
    for (int call = 1; call <= 50; ++call)
        ASSERT_TRUE(ecapa_embed(pool.entries[0]->session, features));
    EXPECT_EQ(count_lines(capture, "First embedding validation"), 1u);
    EXPECT_EQ(count_lines(capture, "[ECAPA] Embedding #"), 2u);
    EXPECT_TRUE(capture.contains("[ECAPA] Embedding #50: 192-dim, took "));
}

// The stand-in the build installs tells voices apart rather than words: two
// voices of the same pitch and speed, each saying the same two sentences.
// Every pair of one voice with other words lies closer than every pair of
// one sentence in other voices (a model that pools what was said fails).
TEST(EcapaEmbed, TheVoiceOutweighsTheWords)
{
    auto pool = pool_of(1);
    ASSERT_EQ(pool.size(), 1u);
    const fs::path dir = testing::make_temp_dir("voices");
    const std::string maker = (fixtures() / "make_voice_pairs.py").string();
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{{"f2", "f4"}, {"m1", "m3"}}) {
        SCOPED_TRACE(a + " / " + b);
        // The script writes the recordings that `embed` opens by name, such as f2_0.wav for voice
        // f2 and its first sentence. A non-zero exit status ends the case here, before any file is
        // looked for.
        ASSERT_EQ(std::system(("/usr/bin/python3 '" + maker + "' '" + dir.string() + "' " + a + " " + b).c_str()), 0);
        auto embed = [&](const std::string& voice, int sentence) {
            auto reader = wav::WavReader::open(dir / (voice + "_" + std::to_string(sentence) + ".wav"));
            EXPECT_TRUE(reader);
            std::vector<float> x;
            for (std::int16_t v : reader->pcm16_samples().value_or(std::vector<std::int16_t>{}))
                x.push_back(static_cast<float>(v) / 32768.0f);
            auto features = segment_features(x, 16000);
            EXPECT_TRUE(features);
            // The error value only fills the branch where there are no features, so that `e` then
            // tests as failed, just as it does when the embedding itself fails.
            auto e = features ? ecapa_embed(pool.entries[0]->session, *features) : Err(DiarizationError::cancelled());
            EXPECT_TRUE(e);
            // On failure a vector of zeros keeps the cosines below computable; the EXPECT above
            // has already failed the case by then.
            return e ? *e : Embedding(ecapa_embedding_dim, 0.0f);
        };
        // The dot product is the cosine only because ecapa_embed returns vectors of length 1.
        auto cosine = [](const Embedding& x, const Embedding& y) {
            float s = 0.0f;
            for (std::size_t i = 0; i < x.size(); ++i)
                s += x[i] * y[i];
            return s;
        };
        const Embedding a0 = embed(a, 0), a1 = embed(a, 1), b0 = embed(b, 0), b1 = embed(b, 1);
        // The weakest same-voice pair is set against the strongest cross-voice pair, which is
        // stricter than comparing averages. Same-voice scores of 0.8 and 0.6 against 0.5 and 0.7
        // have the better average, yet fail here because 0.6 is below 0.7.
        const float same_voice = std::min(cosine(a0, a1), cosine(b0, b1));
        const float same_words = std::max(cosine(a0, b0), cosine(a1, b1));
        EXPECT_GT(same_voice, same_words);
    }
}

TEST(EcapaEmbed, MelMismatchIsReportedBeforeTooFewFrames)
{
    ecapa_restart_call_count();  // the mismatch line is the first call's
    auto pool = pool_of(1);
    ASSERT_EQ(pool.size(), 1u);
    diag::Capture capture;
    // Breaks both rules at once, with 79 bins instead of 80 and 5 frames where 10 are needed, so
    // the error that comes back shows which check runs first.
    FeatureMatrix narrow{5, 79, std::vector<float>(5 * 79, 0.5f)};
    auto r = ecapa_embed(pool.entries[0]->session, narrow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "ECAPA embedding failed: Expected 80 mel bins, got 79");
    bool on_stderr = false;
    // Reads whole lines instead of texts because the stream matters too: the warning has to go to
    // the error stream.
    for (const auto& line : capture.lines())
        on_stderr |= line.stream == diag::Stream::Err && line.text == "  └─ ⚠️  MISMATCH: 79 mel bins, expected 80!";
    EXPECT_TRUE(on_stderr);

    // The right width and one frame below the minimum, so only the frame check can refuse it.
    FeatureMatrix short_one{9, 80, std::vector<float>(9 * 80, 0.5f)};
    r = ecapa_embed(pool.entries[0]->session, short_one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "ECAPA embedding failed: Too few frames: 9, need at least 10");
}

TEST(EcapaEmbed, ModelVariantsOfOtherOutputs)
{
    const FeatureMatrix features = golden_features();
    diag::Capture capture;

    // Another output size is accepted with a warning, and the vector is still normalised at its
    // own size. Two calls give two warnings, so the warning is not tied to the first call of the
    // process.
    auto wide = pool_of(1, (fixtures() / "dim256.onnx").string());
    ASSERT_EQ(wide.size(), 1u);
    for (int call = 0; call < 2; ++call) {
        auto e = ecapa_embed(wide.entries[0]->session, features);
        ASSERT_TRUE(e) << e.error().display();
        EXPECT_EQ(e->size(), 256u);
        EXPECT_NEAR(norm(*e), 1.0f, 1e-6f);
    }
    EXPECT_EQ(count_lines(capture, "[ECAPA] ⚠ Unexpected embedding dimension: 256, expected 192"), 2u);

    // An all-zero output has no direction. Dividing by its norm of 0 would fill the vector with
    // NaN, so it has to come back unchanged and still count as a success.
    auto zero = pool_of(1, (fixtures() / "zero.onnx").string());
    ASSERT_EQ(zero.size(), 1u);
    auto z = ecapa_embed(zero.entries[0]->session, features);
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, Embedding(192, 0.0f));
    EXPECT_TRUE(capture.contains("[ECAPA] ⚠ Zero-norm embedding detected, skipping normalization"));

    // This model loads without trouble. Its output type comes to light only when the result is
    // read, so the failure belongs to the embedding call and not to creating the pool.
    auto integers = pool_of(1, (fixtures() / "int64.onnx").string());
    ASSERT_EQ(integers.size(), 1u);
    auto i = ecapa_embed(integers.entries[0]->session, features);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().kind, DiarizationErrorKind::EmbeddingFailed);
    EXPECT_EQ(i.error().display().rfind("ECAPA embedding failed: Output tensor extraction failed: ", 0), 0u)
        << i.error().display();
}

// One row of the skipping rules: a span in seconds, and whether embed_segment should return an
// embedding for it.
struct SegmentCase {
    double start;
    double end;
    bool embedded;
};

TEST(EmbedSegment, SkipsByTheRulesAndMovesProgressOnlyForEmbeddings)
{
    auto pool = pool_of(2);
    const auto signal = speech(2);
    const double length = static_cast<double>(signal.size()) / 16000.0;
    // In samples at 16 kHz, 1.0 to 1.5 is exactly 8000, while 1.49995 lands on 23999.2 and leaves
    // about 7999. The row past the end overshoots by 16 samples and is skipped whole, not
    // shortened. The negative start is clipped instead, and the 0.8 s that remain are long enough.
    const std::vector<SegmentCase> cases = {
        {1.0, 1.5, true},                       // exactly 0.5 s
        {1.0, 1.49995, false},                  // just under
        {0.0, 0.4, false},                      // too short
        {1.2, 1.2, false},                      // empty
        {1.5, 1.0, false},                      // reversed
        {length - 1.0, length, true},           // ends on the last sample
        {length - 1.0, length + 0.001, false},  // past the end
        {-1.0, 0.8, true},                      // a negative start counts from 0
    };
    SegmentEmbeddingContext context;
    context.signal = signal;
    context.pool = &pool;
    std::atomic<std::uint32_t> progress{0};
    context.progress = &progress;
    context.total = 100;
    std::size_t embedded = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        // Tags start at 1000 so that they differ from the index `k`; returning the index in place
        // of the tag would show.
        const SegmentItem item{cases[k].start, cases[k].end, 1000 + k};
        auto r = embed_segment(context, k, item);
        EXPECT_EQ(r.has_value(), cases[k].embedded);
        if (r) {
            ++embedded;
            EXPECT_EQ(r->first.tag, item.tag);
            EXPECT_NEAR(norm(r->second), 1.0f, 1e-5f);
        }
        // Skipped segments leave the counter alone, so it has to equal the number embedded so far,
        // not the number tried.
        EXPECT_EQ(context.finished.load(), embedded);
        // The share is cut to a whole number, not rounded. With a total of 100, one embedding
        // gives 0.7 and shows 0, two give 1.4 and show 1, three give 2.1 and show 2.
        EXPECT_EQ(progress.load(), static_cast<std::uint32_t>(static_cast<double>(embedded) / 100.0 * 70.0));
    }

    std::stop_source stop;
    SegmentEmbeddingContext cancelled;
    cancelled.stop = stop.get_token();
    cancelled.signal = signal;
    cancelled.pool = &pool;
    stop.request_stop();
    // A full second passes the length rule, so it is the stop request that refuses it. The token
    // was taken earlier but shares its state with the source, so it sees the request.
    EXPECT_FALSE(embed_segment(cancelled, 0, {1.0, 2.0, 0}));
}

// 200 segments on a pool of 4, in parallel: order kept, the same embeddings
// as one session in sequence, progress at 70 when every one is embedded.
TEST(EmbedSegment, ParallelPassKeepsItemOrderAndEndsAt70)
{
    ecapa_restart_call_count();
    auto pool = pool_of(4);
    ASSERT_EQ(pool.size(), 4u);
    const auto signal = speech(30);
    const double length = static_cast<double>(signal.size()) / 16000.0;
    std::vector<SegmentItem> items;
    for (std::uint64_t k = 0; k < 200; ++k) {
        // Starts wrap at two seconds before the end. The longest segment is 0.5 + 6 * 0.15 = 1.4
        // s, so each one ends inside the signal and none is skipped for running past it.
        const double start = std::fmod(static_cast<double>(k) * 0.37, length - 2.0);
        items.push_back({start, start + 0.5 + static_cast<double>(k % 7) * 0.15, k});
    }

    diag::Capture capture;
    SegmentEmbeddingContext context;
    context.signal = signal;
    context.pool = &pool;
    std::atomic<std::uint32_t> progress{0};
    context.progress = &progress;
    context.total = items.size();
    // Sized up front so that each task writes to a slot of its own. That needs no lock and makes
    // the order independent of which task finishes first.
    std::vector<std::optional<std::pair<SegmentItem, Embedding>>> results(items.size());
    tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t k) { results[k] = embed_segment(context, k, items[k]); });

    EXPECT_EQ(progress.load(), 70u);
    EXPECT_EQ(context.finished.load(), 200u);
    EcapaPool single = pool_of(1);
    for (std::size_t k = 0; k < items.size(); ++k) {
        ASSERT_TRUE(results[k]) << k;
        EXPECT_EQ(results[k]->first.tag, k);
        // Turns seconds into samples by rounding, to cut out the span the pass should have used.
        // For k = 1 that is 0.37 to 1.02 s, samples 5920 to 16320.
        const auto a = static_cast<std::size_t>(std::llround(items[k].start * 16000));
        const auto b = static_cast<std::size_t>(std::llround(items[k].end * 16000));
        auto features = segment_features(std::span(signal).subspan(a, b - a), 16000);
        ASSERT_TRUE(features);
        auto expected = ecapa_embed(single.entries[0]->session, *features);
        ASSERT_TRUE(expected);
        for (std::size_t i = 0; i < expected->size(); ++i)
            ASSERT_NEAR(results[k]->second[i], (*expected)[i], 1e-6f) << k << "," << i;
    }
    EXPECT_EQ(count_lines(capture, "First embedding validation"), 1u);
    // The capture is still open during the check above, so its 200 calls on the single session
    // count along with the 200 parallel ones. Calls 0 to 399 pass a multiple of 50 eight times.
    EXPECT_EQ(count_lines(capture, "[ECAPA] Embedding #"), 8u);  // #0, #50, … #350
}

TEST(EmbedChangeWindow, HasNoMinimumLength)
{
    auto pool = pool_of(1);
    const auto signal = speech(1);
    ChangeWindowContext context;
    context.hop_seconds = 0.05;
    context.window_hops = 4;  // 0.2 s: a segment this short would be skipped
    context.signal = signal;
    context.pool = &pool;
    // With hops of 0.05 s, hop 3 starts at 0.15 s and four hops end at 0.35 s. The segment call
    // below asks for the same 0.2 s and gets nothing, so the two calls differ in their length rule
    // alone.
    auto window = embed_change_window(context, 0, 3);
    ASSERT_TRUE(window);
    EXPECT_NEAR(norm(*window), 1.0f, 1e-5f);
    SegmentEmbeddingContext segments;
    segments.signal = signal;
    segments.pool = &pool;
    EXPECT_FALSE(embed_segment(segments, 0, {0.15, 0.35, 0}));

    // One hop is 800 samples, so this is the last hop that starts within the signal or right at
    // its end. Fewer than 800 samples remain there, where the window needs 3200.
    const std::uint64_t past = static_cast<std::uint64_t>(static_cast<double>(signal.size()) / 800.0);
    EXPECT_FALSE(embed_change_window(context, 0, past));
    context.window_hops = 0;
    EXPECT_FALSE(embed_change_window(context, 0, 3));  // empty window
}

} // namespace
} // namespace scribolant::diarization
