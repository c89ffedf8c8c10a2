// Audio files for the walks, the unit tests and the import bench, made on this
// machine with sox and ffmpeg (both installed by scripts/setup.sh).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const quiet = ['-hide_banner', '-loglevel', 'error', '-y'];

/** A mono 16-bit WAV of a −20 dBFS 440 Hz tone: exactly seconds × rate samples. */
export function toneWav(path: string, seconds: number, rate = 16000): void {
  execFileSync('sox', ['-n', '-r', String(rate), '-c', '1', '-b', '16', path, 'synth', String(seconds), 'sine', '440', 'vol', '-20', 'dB']);
}

/** sox's 16 kHz mono WAV of the samples, one part after the other: a reference made outside the page. */
export function soxWav(parts: Int16Array[], dir = mkdtempSync(join(tmpdir(), 'sox-wav-'))): Buffer {
  const raw = join(dir, 'in.raw');
  const wav = join(dir, 'sox.wav');
  writeFileSync(raw, Buffer.concat(parts.map((p) => Buffer.from(p.buffer, p.byteOffset, p.byteLength))));
  execFileSync('sox', ['-t', 'raw', '-r', '16000', '-e', 'signed', '-b', '16', '-c', '1', raw, wav]);
  return readFileSync(wav);
}

export interface Mp3Options {
  seconds: number;
  kbps: number;
  /** 48000 Hz mono by default; the 60-minute file is 44.1 kHz stereo, as a recorder's export. */
  rate?: number;
  channels?: number;
}

/** A constant-bit-rate MP3 of a tone under pink noise, without tags. */
export function mp3(path: string, { seconds, kbps, rate = 48000, channels = 1 }: Mp3Options): void {
  execFileSync('ffmpeg', [
    ...quiet,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${rate}:duration=${seconds}`,
    '-f', 'lavfi', '-i', `anoisesrc=color=pink:amplitude=0.05:sample_rate=${rate}:duration=${seconds}`,
    '-filter_complex', 'amix=inputs=2:duration=shortest',
    '-ac', String(channels), '-c:a', 'libmp3lame', '-b:a', `${kbps}k`, '-id3v2_version', '0', '-write_xing', '0',
    path,
  ]);
}

/**
 * An MP3 of exactly `bytes` bytes: a tagless MP3 just under that size behind
 * an ID3v2.3 tag that holds only padding, as tag editors leave it.
 */
export function mp3OfSize(path: string, bytes: number): void {
  const kbps = 320;
  // The audio leaves 64 KiB or more for the tag.
  mp3(path, { seconds: Math.floor(((bytes - 65536) * 8) / (kbps * 1000)), kbps });
  const audio = readFileSync(path);
  const tagBytes = bytes - audio.length;
  if (tagBytes < 10) throw new Error(`the MP3 of ${audio.length} bytes leaves no room for a tag`);
  const tag = Buffer.alloc(tagBytes);
  tag.write('ID3', 0);
  tag[3] = 3; // version 2.3.0, no flags
  const size = tagBytes - 10; // synch-safe: seven bits a byte
  for (let k = 0; k < 4; k++) tag[6 + k] = (size >> (7 * (3 - k))) & 0x7f;
  writeFileSync(path, Buffer.concat([tag, audio]));
  if (statSync(path).size !== bytes) throw new Error('the padded MP3 has the wrong size');
}
