// Faster or slower speech at its own pitch: waveform-similarity overlap-add.
// Frames of 30 ms are laid down every 15 ms of output, each taken from the
// input near where the rate puts it, at the offset (within ±10 ms) where it
// best continues the frame before; the Hann windows at half overlap add up
// to one, so the level stays as it was. Playing the samples faster instead
// would raise every voice.

const FRAME_S = 0.03;
const TOLERANCE_S = 0.01;

// `input` at `rate` (0.5-2): round(input.length / rate) samples, so that a
// schedule of back-to-back pieces has no gap or overlap.
export function stretchSpeech(input: Float32Array, sampleRate: number, rate: number): Float32Array {
  const length = Math.round(input.length / rate);
  if (rate === 1) return input;
  const frame = Math.max(16, 2 * Math.round((sampleRate * FRAME_S) / 2));
  const hop = frame / 2;
  const tolerance = Math.round(sampleRate * TOLERANCE_S);
  const window = new Float32Array(frame);
  for (let i = 0; i < frame; i++) window[i] = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / frame);

  // Silence around the input, so that no read below needs a bounds check.
  const pad = frame + tolerance + hop;
  const x = new Float32Array(input.length + 2 * pad);
  x.set(input, pad);
  const last = input.length + pad;
  // How well the frame at `at` continues the one at `natural`, over every
  // `stride`-th sample of the overlap.
  const match = (natural: number, at: number, stride: number) => {
    let sum = 0;
    for (let i = 0; i < hop; i += stride) sum += x[natural + i] * x[at + i];
    return sum;
  };

  const out = new Float32Array(length + frame);
  let previous = pad;
  for (let k = 0; k * hop < length; k++) {
    let best = pad + Math.round(k * hop * rate);
    if (k > 0) {
      // Where the last frame would have gone on, against the candidates:
      // coarsely over the whole tolerance, then finely around the best.
      const natural = previous + hop;
      const nominal = Math.min(best, last);
      let score = -Infinity;
      for (let delta = -tolerance; delta <= tolerance; delta += 4) {
        const value = match(natural, nominal + delta, 4);
        if (value > score) {
          score = value;
          best = nominal + delta;
        }
      }
      const coarse = best;
      score = -Infinity;
      for (let at = coarse - 3; at <= coarse + 3; at++) {
        const value = match(natural, at, 2);
        if (value > score) {
          score = value;
          best = at;
        }
      }
    }
    const to = k * hop;
    for (let i = 0; i < frame; i++) out[to + i] += window[i] * x[best + i];
    previous = best;
  }
  // The first half frame has no frame before it to overlap with.
  out.set(input.subarray(0, Math.min(hop, length)));
  return out.slice(0, length);
}
