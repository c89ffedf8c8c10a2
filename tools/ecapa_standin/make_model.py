#!/usr/bin/python3
"""Builds the stand-in speaker model: an ONNX graph with the real model's
input and output, small enough to commit, that still tells two espeak-ng
voices apart.

  feats float32 [B, T, 80]  (mean-normalised log-mel features)
    -> log of each bin's RMS over T, minus a reference profile
    -> MatMul with seeded 80 x D weights
  embs  float32 [B, D]      (D = 192)

The reference profile is the mean of that log-RMS profile over the script's
own espeak-ng speech (voices nl+m3 and nl+f3), so the profiles are centred.
The script prints the mean cosine within each voice and across them.

Usage: make_model.py OUT [--variant dim256|zero|int64] [--golden DIR]
  dim256  256 output values instead of 192
  zero    all-zero weights: every output is 0
  int64   the output cast to int64 (not a float tensor)
  --golden DIR  also writes DIR/features.f32 (T x 80, a committed speech
                sample's normalised features) and DIR/embedding.f32 (the
                graph's output for them, computed by numpy)

Run with /usr/bin/python3 (python3-onnx, python3-numpy); needs espeak-ng and sox.
"""
import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FEATURES_DIR = os.path.join(ROOT, "tests", "fixtures", "diarization", "features")
SEED = 20241217
EPS = 1e-6

SENTENCES = [
    "Goedemorgen allemaal, welkom bij het overleg.",
    "We bespreken vandaag de begroting voor volgend jaar.",
    "Kun je de notulen van de vorige vergadering rondsturen?",
    "Ik denk dat we het project twee weken moeten uitstellen.",
    "De klant heeft gisteren nog gebeld over de levering.",
    "Laten we na de pauze verder gaan met de planning.",
]
VOICES = ["nl+m3", "nl+f3"]


def load_logmel():
    path = os.path.join(FEATURES_DIR, "make_logmel_golden.py")
    spec = importlib.util.spec_from_file_location("logmel", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


LOGMEL = load_logmel()


def speech_features(voice, text):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        wav = os.path.join(tmp, "s.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        return normalise(LOGMEL.compute_log_mel(LOGMEL.read_wav(wav)))


def normalise(feats):
    feats = feats.astype(np.float32)
    mean = feats.sum(axis=0, dtype=np.float32) / np.float32(feats.shape[0])
    return (feats - mean).astype(np.float32)


def log_rms(feats):
    return np.log(np.sqrt(np.mean(feats.astype(np.float32) ** 2, axis=0) + np.float32(EPS)))


def weights(dim, variant):
    if variant == "zero":
        return np.zeros((80, dim), dtype=np.float32)
    rng = np.random.default_rng(SEED)
    return (rng.standard_normal((80, dim)) / np.sqrt(80.0)).astype(np.float32)


def forward(feats, reference, w):
    return ((log_rms(feats) - reference).astype(np.float32) @ w).astype(np.float32)


def build_graph(reference, w, variant):
    dim = w.shape[1]
    nodes = [
        helper.make_node("Mul", ["feats", "feats"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["mean_square"], axes=[1], keepdims=0),
        helper.make_node("Add", ["mean_square", "eps"], ["stable"]),
        helper.make_node("Sqrt", ["stable"], ["rms"]),
        helper.make_node("Log", ["rms"], ["log_rms"]),
        helper.make_node("Sub", ["log_rms", "reference"], ["centred"]),
    ]
    out_type = TensorProto.FLOAT
    if variant == "int64":
        nodes.append(helper.make_node("MatMul", ["centred", "weights"], ["float_embs"]))
        nodes.append(helper.make_node("Cast", ["float_embs"], ["embs"], to=TensorProto.INT64))
        out_type = TensorProto.INT64
    else:
        nodes.append(helper.make_node("MatMul", ["centred", "weights"], ["embs"]))
    graph = helper.make_graph(
        nodes,
        "speaker_standin",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["batch", "frames", 80])],
        [helper.make_tensor_value_info("embs", out_type, ["batch", dim])],
        initializer=[
            numpy_helper.from_array(np.array(EPS, dtype=np.float32), "eps"),
            numpy_helper.from_array(reference.astype(np.float32), "reference"),
            numpy_helper.from_array(w, "weights"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="scribolant-standin")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def cosine(a, b):
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--variant", choices=["dim256", "zero", "int64"])
    parser.add_argument("--golden")
    args = parser.parse_args()

    speech = {v: [speech_features(v, s) for s in SENTENCES] for v in VOICES}
    reference = np.mean([log_rms(f) for v in VOICES for f in speech[v]], axis=0).astype(np.float32)
    dim = 256 if args.variant == "dim256" else 192
    w = weights(dim, args.variant)

    if args.variant is None:
        embs = {v: [forward(f, reference, w) for f in speech[v]] for v in VOICES}
        same = [cosine(a, b) for v in VOICES for i, a in enumerate(embs[v]) for b in embs[v][i + 1:]]
        cross = [cosine(a, b) for a in embs[VOICES[0]] for b in embs[VOICES[1]]]
        print(f"same-voice cosine mean {np.mean(same):.3f} (min {np.min(same):.3f})")
        print(f"cross-voice cosine mean {np.mean(cross):.3f} (max {np.max(cross):.3f})")
        if not np.min(same) > np.max(cross):
            sys.exit("voices do not separate")

    onnx.save(build_graph(reference, w, args.variant), args.out)

    if args.golden:
        raw = np.fromfile(os.path.join(FEATURES_DIR, "speech16k.logmel.f32"), dtype="<f4").reshape(-1, 80)
        feats = normalise(raw)
        feats.astype("<f4").tofile(os.path.join(args.golden, "features.f32"))
        forward(feats, reference, w).astype("<f4").tofile(os.path.join(args.golden, "embedding.f32"))


if __name__ == "__main__":
    main()
