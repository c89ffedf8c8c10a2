#!/usr/bin/python3
"""Builds the stand-in speaker model: an ONNX graph with the real model's
input and output whose embedding depends on the voice, not on the words or
the channel.

  feats float32 [B, T, 80]  (log-mel features, each bin's mean removed)
    -> frame by frame: MatMul with seeded random 80 x 256 weights, + bias, Relu
    -> statistics pooling over T: mean and standard deviation (512 values)
    -> minus the fit's mean, MatMul with a 512 x D projection
  embs  float32 [B, D]      (D = 192)

The projection is fitted by linear discriminant analysis on voices of more
than one synthesizer: espeak-ng voices (every variant on the machine but the
meeting ones, each at three pitches and varied speeds) and Festival and Flite
voices recorded from real people (voices.FIT_PERSONS, each also shifted in
pitch as further speakers), speaking varied sentences. Every recording
passes through a channel (clean, telephone band, reverb, pink or babble
noise, uneven EQ) and most through a line's own change of pitch, tempo and
loudness, all made by sox; so channel and line changes are spread within a
voice, which the projection learns to discount. Segments of 1.5 to 6 s are
cut and their pooled statistics projected onto the directions that separate
voices best relative to the spread within a voice, each weighted by how much
of its spread lies between voices. The features are computed exactly as the
core computes them.

Voices and texts kept out of the fit (the espeak-ng meeting variants and the
people of voices.HELD_OUT_PERSONS, speaking meeting lines) then give the
figures the script prints: the equal error rate of same/different-voice
pairs for segments of 1.5, 3 and 6 s, clean and through each channel change
and line change, over all held-out voices and over the held-out people
alone. It fails when the clean 3 s rate is above 5 %.

Usage: make_model.py [OUT] [--variants DIR] [--golden DIR] [--jobs N]
  OUT             fits the model and writes it there
  --variants DIR  writes the small, deliberately broken models the error
                  tests use (no fit needed): DIR/dim256.onnx (256 output
                  values), DIR/zero.onnx (all-zero output) and
                  DIR/int64.onnx (output cast to int64)
  --golden DIR    with OUT, also writes DIR/features.f32 (T x 80, a committed speech
                  sample's normalised features) and DIR/embedding.f32 (the
                  graph's output for them, computed by numpy)

Deterministic: fixed seeds, sox in repeatable mode, one BLAS thread, and the
script runs itself again with numpy's run-time vector code (the CPU features
it would pick beyond its baseline) and glibc's CPU-specific maths variants
(AVX, AVX2, FMA, AVX-512) switched off, for itself and for every program it
starts. Those variants round log, exp, power and the FFT differently from
the plain code, and a refit on a machine with other vector units then
differed from the committed file in a few percent of the projection values
by one unit in the last place of a float. So the same Debian 12 packages
give the same file byte for byte on any x86-64 machine, whatever --jobs is;
it takes a little longer than with the vector code. Takes several minutes,
so the model is committed.
Run with /usr/bin/python3 (python3-onnx, python3-numpy, python3-scipy);
needs espeak-ng, festival with the festvox voices, flite and sox (the
packages scripts/setup.sh installs).
"""
import os
import sys

# One BLAS thread: sums in a fixed order, so the fit repeats bit for bit.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"


def plain_arithmetic():
    """The environment that holds numpy and glibc to their plain code on
    every machine: numpy told to leave every feature it dispatches to unused,
    glibc's ifuncs told the vector units are absent (read at process start,
    hence the new run)."""
    from numpy.core._multiarray_umath import __cpu_dispatch__
    return {
        "NPY_DISABLE_CPU_FEATURES": " ".join(__cpu_dispatch__),
        "GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX,-AVX2,-FMA,-FMA4,-AVX512F,-AVX512DQ,-AVX512VL,-AVX512BW,-AVX512CD,"
                          "-AVX_Usable,-AVX2_Usable,-FMA_Usable,-FMA4_Usable,-AVX512F_Usable,-AVX512DQ_Usable",
    }


if os.environ.get("SCRIBOLANT_PLAIN_ARITHMETIC") != "1":
    os.environ.update(plain_arithmetic())
    os.environ["SCRIBOLANT_PLAIN_ARITHMETIC"] = "1"
    os.execv(sys.executable, [sys.executable] + sys.argv)

import argparse  # noqa: E402
import random  # noqa: E402
import zlib  # noqa: E402
from multiprocessing import Pool  # noqa: E402

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import scipy.linalg  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "diarization", "meetings"))
import speech  # noqa: E402
import voices  # noqa: E402

FEATURES_DIR = os.path.join(ROOT, "tests", "fixtures", "diarization", "features")
SEED = 20241217
HIDDEN = 256
DIM = 192
EPS = 1e-5
PITCHES = [30, 50, 70]
PERSON_SHIFTS = [-300, -150, 0, 150, 300]  # cents; each shift a speaker of its own in the fit
TRAIN_UTTERANCES = 12  # per espeak-ng voice
PERSON_UTTERANCES = 24  # per person and shift
TRAIN_CROPS = 3  # per utterance, 1.5 to 6 s
CHANNEL_CHANCE = 0.75  # a fit recording passes a channel other than clean
LINE_CHANCE = 0.7  # and a line change of its own
HELD_OUT_UTTERANCES = 8
HELD_OUT_SECONDS = [1.5, 3.0, 6.0]
# The meetings' own rooms (a laptop on the table) are never in the fit, but
# are in the held-out figures.
HELD_OUT_CONDITIONS = voices.CHANNELS + voices.MEETING_ONLY_CHANNELS + ["line"]
GOAL_EER_3S = 0.05

# The fit's own sentences; the held-out figures use the meeting lines.
SUBJECTS = ["ik", "wij", "het team", "de afdeling", "onze klant", "de directie", "de projectleider", "Marieke",
            "de leverancier", "de gemeente", "het bestuur", "de werkgroep", "mijn collega", "de planner",
            "iedereen hier", "de financiele afdeling", "de nieuwe stagiair", "de commissie"]
VERBS = ["wil graag", "moet nog", "gaat morgen", "kan misschien", "heeft gisteren", "zal volgende week",
         "probeert eerst", "vergeet soms", "regelt zelf", "bespreekt liever", "controleert straks",
         "stuurt vandaag", "onderzoekt nu", "bekijkt opnieuw", "plant voorzichtig"]
OBJECTS = ["de begroting", "het verslag", "de planning voor het kwartaal", "de offerte", "een nieuwe afspraak",
           "de resultaten van de enquete", "het contract met de leverancier", "de presentatie",
           "de cijfers van vorige maand", "het ontwerp van de website", "de risico's", "de agenda",
           "de vakantieplanning", "het onderhoud van de server", "de subsidieaanvraag", "de klachten",
           "de notulen", "het budget voor de verbouwing", "de training voor nieuwe medewerkers"]
TAILS = ["", "", "voor vrijdag", "zodra het kan", "na de vergadering", "met de andere teams",
         "want dat is dringend", "omdat de klant erom vraagt", "als er tijd over is", "in het voorjaar",
         "samen met de jurist", "zonder extra kosten", "voordat de deadline verloopt"]
OPENERS = ["", "", "", "nou,", "goed,", "ja,", "kijk,", "eigenlijk", "volgens mij", "zoals gezegd",
           "even kort:", "dus", "ik denk dat"]
QUESTIONS = ["wat vinden jullie daarvan?", "klopt dat?", "zijn we het daarover eens?", "wie pakt dat op?",
             "hebben we daar genoeg tijd voor?", "kan iemand dat controleren?"]


def training_sentence(rng):
    parts = [rng.choice(OPENERS), rng.choice(SUBJECTS), rng.choice(VERBS), rng.choice(OBJECTS), rng.choice(TAILS)]
    text = " ".join(p for p in parts if p) + "."
    if rng.random() < 0.2:
        text += " " + rng.choice(QUESTIONS)
    return text[0].upper() + text[1:]


def frame_weights():
    rng = np.random.default_rng(SEED)
    w1 = (rng.standard_normal((80, HIDDEN)) / np.sqrt(80.0)).astype(np.float32)
    b1 = np.zeros(HIDDEN, dtype=np.float32)
    return w1, b1


W1, B1 = frame_weights()


def pooled(feats):
    """Mean and standard deviation over time of the frame projections, in
    double precision: the reference the graph's float arithmetic is held to."""
    h = np.maximum(feats.astype(np.float64) @ W1 + B1, 0.0)
    mean = h.mean(axis=0)
    std = np.sqrt(((h - mean) ** 2).mean(axis=0) + EPS)
    return np.concatenate([mean, std])


class BabbleBank:
    """Babble for one job: a stretch of several fit voices talking at once,
    made on first use, of which each recording takes a random slice."""

    def __init__(self, rng):
        self.rng = rng
        self.samples = None

    def __call__(self, n):
        if self.samples is None or len(self.samples) < n:
            self.samples = voices.babble(max(n, 20 * speech.RATE), self.rng)
        start = self.rng.randint(0, len(self.samples) - n)
        return self.samples[start:start + n]


def fit_augment(x, rng, noise, babble):
    """A fit recording as a meeting might bring it: a channel, a line's own
    change, a noise floor."""
    kind = rng.choice(voices.CHANNELS[1:]) if rng.random() < CHANNEL_CHANCE else "clean"
    x = voices.channel(x, kind, rng, babble)
    if rng.random() < LINE_CHANCE:
        x = voices.line_variation(x, rng)
    return x + speech.noise_floor(len(x), rng.uniform(50.0, 70.0), noise)


def crops(feats, rng, lengths):
    for length in lengths:
        if feats.shape[0] < length:
            continue
        start = rng.randint(0, feats.shape[0] - length)
        yield length, pooled(speech.normalise(feats[start:start + length]))


def person_recordings(person, rng, count, texts_of):
    """count recordings of a person, spread over the synthesizer voices that
    speak as that person."""
    table = voices.FIT_PERSONS.get(person) or voices.HELD_OUT_PERSONS[person]
    texts = texts_of(rng, count)
    recordings = []
    for v, (engine, voice) in enumerate(table):
        mine = [voices.script_text(voice, t, rng) for i, t in enumerate(texts) if i % len(table) == v]
        if mine:
            recordings += voices.synthesise_many(engine, voice, mine)
    return recordings


def training_texts(rng, count):
    return [" ".join(training_sentence(rng) for _ in range(rng.choice([1, 1, 2]))) for _ in range(count)]


def voice_job(job):
    """Pooled statistics of one voice's segments: (role, voice, rows), rows
    being {0: [...]} for the fit and {(condition, frames): [...]} held out.

    A voice is ("espeak", variant, pitch) or ("person", name, cents)."""
    role, kind, name, pitch = job
    seed = zlib.crc32(f"{role}/{kind}/{name}/{pitch}".encode())
    rng = random.Random(seed)
    noise = np.random.default_rng(seed)
    babble = BabbleBank(random.Random(seed + 1))
    if role == "train":
        if kind == "espeak":
            recordings = [speech.synthesise(name, pitch, rng.randint(140, 190), text)
                          for text in training_texts(rng, TRAIN_UTTERANCES)]
        else:
            recordings = person_recordings(name, rng, PERSON_UTTERANCES, training_texts)
            if pitch:
                recordings = [voices.sox(x, "pitch", pitch) for x in recordings]
        rows = {0: []}
        for x in recordings:
            if len(x) < speech.RATE:
                continue
            feats = speech.compute_log_mel(fit_augment(x, rng, noise, babble))
            rows[0] += [row for _, row in crops(feats, rng, [rng.randint(150, 600) for _ in range(TRAIN_CROPS)])]
        return role, (kind, name, pitch), rows

    if kind == "espeak":
        recordings = [speech.synthesise(name, pitch, rng.randint(140, 190), text)
                      for text in speech.distinct_lines(rng, HELD_OUT_UTTERANCES)]
    else:
        recordings = person_recordings(name, rng, HELD_OUT_UTTERANCES, speech.distinct_lines)
    rows = {}
    lengths = [int(s * 100) for s in HELD_OUT_SECONDS]
    for x in recordings:
        if len(x) < speech.RATE:
            continue
        for condition in HELD_OUT_CONDITIONS:
            if condition == "line":
                y = voices.line_variation(x, rng)
            else:
                y = voices.channel(x, condition, rng, babble)
            feats = speech.compute_log_mel(y + speech.noise_floor(len(y), 60.0, noise))
            for length, row in crops(feats, rng, lengths):
                rows.setdefault((condition, length), []).append(row)
    return role, (kind, name, pitch), rows


def fit_projection(stats, labels):
    """Linear discriminant analysis: the mean and the projection onto the
    directions of most between-voice relative to within-voice spread. Each
    direction is scaled by sqrt(l / (1 + l)), l its ratio of between- to
    within-voice spread, so that directions along which voices hardly differ
    add little to a cosine."""
    mean = stats.mean(axis=0)
    centred = stats - mean
    classes = np.unique(labels)
    class_means = np.array([centred[labels == c].mean(axis=0) for c in classes])
    within = np.zeros((stats.shape[1], stats.shape[1]))
    for c, m in zip(classes, class_means):
        d = centred[labels == c] - m
        within += d.T @ d
    within /= len(centred)
    between = class_means.T @ class_means / len(classes)
    within += 1e-3 * np.trace(within) / within.shape[0] * np.eye(within.shape[0])
    values, vectors = scipy.linalg.eigh(between, within)
    values, vectors = values[::-1], vectors[:, ::-1]
    weights = np.sqrt(np.maximum(values, 0.0) / (1.0 + np.maximum(values, 0.0)))
    return mean, vectors * weights


def equal_error_rate(scores, same):
    order = np.argsort(-scores, kind="stable")
    hits = same[order]
    false_accept = np.cumsum(~hits) / max(int((~hits).sum()), 1)
    false_reject = 1.0 - np.cumsum(hits) / max(int(hits.sum()), 1)
    i = int(np.argmin(np.abs(false_accept - false_reject)))
    return (false_accept[i] + false_reject[i]) / 2.0


def eer_of(held_out, mean, projection, condition, length, people_only):
    rows, labels = [], []
    for voice, by_key in held_out.items():
        if people_only and voice[0] != "person":
            continue
        for row in by_key.get((condition, length), []):
            rows.append(row)
            labels.append(voice)
    e = (np.array(rows) - mean) @ projection
    e /= np.linalg.norm(e, axis=1, keepdims=True)
    upper = np.triu_indices(len(e), 1)
    scores = (e @ e.T)[upper]
    same = np.array([[a == b for b in labels] for a in labels])[upper]
    return equal_error_rate(scores, same), len(e)


def report(held_out, mean, projection):
    """Prints the held-out equal error rates per condition and segment
    length; returns the clean 3 s rate over all held-out voices."""
    people = sorted(name for kind, name, _ in held_out if kind == "person")
    print(f"held-out: {len(held_out)} voices ({len(held_out) - len(people)} espeak-ng, people {', '.join(people)}); "
          "equal error rate at " + ", ".join(f"{s:.1f}" for s in HELD_OUT_SECONDS) + " s")
    eer_3s = 1.0
    for people_only in (False, True):
        for condition in HELD_OUT_CONDITIONS:
            cells = []
            for seconds in HELD_OUT_SECONDS:
                eer, count = eer_of(held_out, mean, projection, condition, int(seconds * 100), people_only)
                cells.append(f"{100 * eer:5.2f} %")
                if condition == "clean" and seconds == 3.0 and not people_only:
                    eer_3s = eer
            print(f"  {'people' if people_only else 'all':6} {condition:9} " + "  ".join(cells))
    return eer_3s


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="scribolant-standin")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def build_graph(mean, projection):
    nodes = [
        helper.make_node("MatMul", ["feats", "frame_weights"], ["projected"]),
        helper.make_node("Add", ["projected", "frame_bias"], ["biased"]),
        helper.make_node("Relu", ["biased"], ["hidden"]),
        helper.make_node("ReduceMean", ["hidden"], ["hidden_mean"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["hidden", "hidden_mean"], ["deviation"]),
        helper.make_node("Mul", ["deviation", "deviation"], ["squared"]),
        helper.make_node("ReduceMean", ["squared"], ["variance"], axes=[1], keepdims=0),
        helper.make_node("Add", ["variance", "eps"], ["stable"]),
        helper.make_node("Sqrt", ["stable"], ["spread"]),
        helper.make_node("Squeeze", ["hidden_mean", "time_axis"], ["level"]),
        helper.make_node("Concat", ["level", "spread"], ["pooled"], axis=1),
        helper.make_node("Sub", ["pooled", "pooled_mean"], ["centred"]),
        helper.make_node("MatMul", ["centred", "projection"], ["embs"]),
    ]
    return helper.make_graph(
        nodes,
        "speaker_standin",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["batch", "frames", 80])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["batch", projection.shape[1]])],
        initializer=[
            numpy_helper.from_array(W1, "frame_weights"),
            numpy_helper.from_array(B1, "frame_bias"),
            numpy_helper.from_array(np.array(EPS, dtype=np.float32), "eps"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "time_axis"),
            numpy_helper.from_array(mean.astype(np.float32), "pooled_mean"),
            numpy_helper.from_array(projection.astype(np.float32), "projection"),
        ],
    )


def broken_graph(variant):
    """A small graph with the model's input that breaks the output contract:
    256 values, all zeros, or int64 instead of float."""
    dim = 256 if variant == "dim256" else DIM
    rng = np.random.default_rng(SEED)
    w = np.zeros((80, dim), np.float32) if variant == "zero" else rng.standard_normal((80, dim)).astype(np.float32)
    nodes = [
        helper.make_node("Mul", ["feats", "feats"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["power"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["power", "weights"], ["float_embs" if variant == "int64" else "embs"]),
    ]
    if variant == "int64":
        nodes.append(helper.make_node("Cast", ["float_embs"], ["embs"], to=TensorProto.INT64))
    out_type = TensorProto.INT64 if variant == "int64" else TensorProto.FLOAT
    return helper.make_graph(
        nodes,
        "speaker_standin_" + variant,
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["batch", "frames", 80])],
        [helper.make_tensor_value_info("embs", out_type, ["batch", dim])],
        initializer=[numpy_helper.from_array(w, "weights")],
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", nargs="?")
    parser.add_argument("--variants")
    parser.add_argument("--golden")
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()

    if args.variants:
        for variant in ("dim256", "zero", "int64"):
            save(broken_graph(variant), os.path.join(args.variants, variant + ".onnx"))
    if not args.out:
        return
    held_out_variants = set(speech.MEETING_VARIANTS)
    variants = speech.all_variants()
    missing = held_out_variants - set(variants)
    if missing:
        sys.exit(f"espeak-ng lacks the meeting variants {sorted(missing)}")
    jobs = [("train", "person", p, c) for p in voices.FIT_PERSONS for c in PERSON_SHIFTS]
    jobs += [("held_out", "person", p, 0) for p in voices.HELD_OUT_PERSONS]
    jobs += [("train", "espeak", v, p) for v in variants if v not in held_out_variants for p in PITCHES]
    jobs += [("held_out", "espeak", v, 50) for v in speech.MEETING_VARIANTS]
    with Pool(args.jobs) as pool:
        results = pool.map(voice_job, jobs, chunksize=1)

    stats, labels, held_out = [], [], {}
    for role, voice, rows in results:
        if role == "train":
            stats += rows[0]
            labels += ["/".join(map(str, voice))] * len(rows[0])
        else:
            held_out[voice] = rows
    people = len(voices.FIT_PERSONS) * len(PERSON_SHIFTS)
    print(f"fit on {len(stats)} segments of {len(set(labels))} voices ({people} of them people "
          f"{', '.join(voices.FIT_PERSONS)} at {len(PERSON_SHIFTS)} pitches)")
    mean, directions = fit_projection(np.array(stats), np.array(labels))
    projection = directions[:, :DIM]
    eer_3s = report(held_out, mean, projection)
    if eer_3s > GOAL_EER_3S:
        sys.exit(f"held-out equal error rate at 3 s is {100 * eer_3s:.2f} %, above {100 * GOAL_EER_3S:.0f} %")

    save(build_graph(mean, projection), args.out)
    if args.golden:
        raw = np.fromfile(os.path.join(FEATURES_DIR, "speech16k.logmel.f32"), dtype="<f4").reshape(-1, 80)
        feats = speech.normalise(raw)
        feats.astype("<f4").tofile(os.path.join(args.golden, "features.f32"))
        embedding = (pooled(feats) - mean.astype(np.float32)) @ projection.astype(np.float32)
        embedding.astype("<f4").tofile(os.path.join(args.golden, "embedding.f32"))


if __name__ == "__main__":
    main()
