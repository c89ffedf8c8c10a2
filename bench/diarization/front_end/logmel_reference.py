#!/usr/bin/python3
"""Times the numpy transcription of the log-mel features (the committed
fixture script's compute_log_mel) on float32 samples from a file; prints the
seconds. Usage: logmel_reference.py SAMPLES.f32"""
import importlib.util
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
spec = importlib.util.spec_from_file_location(
    "logmel", os.path.join(ROOT, "tests", "fixtures", "diarization", "features", "make_logmel_golden.py"))
logmel = importlib.util.module_from_spec(spec)
spec.loader.exec_module(logmel)

samples = np.fromfile(sys.argv[1], dtype="<f4")
start = time.perf_counter()
logmel.compute_log_mel(samples)
print(f"{time.perf_counter() - start:.6f}")
