// Runs the maker's endpoint stand-in (build/standins/maker-endpoint) for the
// browser tests: its answers come from a script file that setScript()
// rewrites, and every request it saw is kept from its JSON log lines.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { buildDir, splitLines } from './harness';

export interface Answer {
  status?: number;
  body?: string;
  contentType?: string;
  delayMs?: number;
  declaredLength?: number;
  redirect?: string;
}
export type Script = Record<string, Answer | Answer[]>;

export interface EndpointRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
}

export interface MakerEndpoint {
  url: string;
  requests: EndpointRequest[];
  setScript(script: Script): void;
  // Requests to one path.
  seen(path: string): EndpointRequest[];
  // Resolves once `count` requests (to `path`, when given) have been logged:
  // a request's line may arrive after its answer. Rejects after 15 s.
  logged(count: number, path?: string): Promise<void>;
  stop(): Promise<void>;
}

export async function startMakerEndpoint(script: Script): Promise<MakerEndpoint> {
  const executable = join(buildDir, 'standins', 'maker-endpoint');
  if (!existsSync(executable)) throw new Error(`${executable} is missing: build the project first (make build)`);
  const folder = mkdtempSync(join(tmpdir(), 'maker-endpoint-'));
  const scriptPath = join(folder, 'script.json');
  const setScript = (next: Script) => writeFileSync(scriptPath, JSON.stringify(next));
  setScript(script);
  const child = spawn(executable, [scriptPath], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise<void>((done) => child.once('exit', () => done()));
  const requests: EndpointRequest[] = [];
  const port = await new Promise<number>((resolve, reject) => {
    let first = true;
    splitLines(child.stdout!, (line) => {
      if (first) {
        first = false;
        resolve(Number(line));
      } else requests.push(JSON.parse(line) as EndpointRequest);
    });
    child.once('exit', (code) => reject(new Error(`maker-endpoint ended (${code}) before printing its port`)));
  });
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    setScript,
    seen: (path) => requests.filter((r) => r.path === path),
    async logged(count, path) {
      const end = Date.now() + 15_000;
      const seen = () => (path ? requests.filter((r) => r.path === path).length : requests.length);
      while (seen() < count) {
        if (Date.now() > end) throw new Error(`only ${seen()} of ${count} requests logged`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
