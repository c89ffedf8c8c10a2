// Faster or slower speech at its own pitch: waveform-similarity overlap-add.
// Frames of 30 ms are laid down every 15 ms of output, each taken from the
// input near where the rate puts it, at the offset (within ±10 ms) where it
// best continues the frame before; the Hann windows at half overlap add up
// to one, so the level stays as it was. Playing the samples faster instead
// would raise every voice.

const FRAME_S = 0.03;
const TOLERANCE_S = 0.01;
// Every fourth sample is enough to find where two frames line up.
const STRIDE = 4;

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

  const out = new Float32Array(length + frame);
  const sample = (at: number) => (at >= 0 && at < input.length ? input[at] : 0);
  let previous = 0;
  for (let k = 0; k * hop < length; k++) {
    let best = Math.round(k * hop * rate);
    if (k > 0) {
      // Where the last frame would have gone on, compared with each candidate.
      const natural = previous + hop;
      let score = -Infinity;
      const nominal = best;
      for (let delta = -tolerance; delta <= tolerance; delta++) {
        const at = nominal + delta;
        if (at < 0) continue;
        let sum = 0;
        for (let i = 0; i < hop; i += STRIDE) sum += sample(natural + i) * sample(at + i);
        if (sum > score) {
          score = sum;
          best = at;
        }
      }
    }
    const to = k * hop;
    for (let i = 0; i < frame; i++) out[to + i] += window[i] * sample(best + i);
    previous = best;
  }
  // The first half frame has no frame before it to overlap with.
  for (let i = 0; i < Math.min(hop, length); i++) out[i] = sample(i);
  return out.slice(0, length);
}
