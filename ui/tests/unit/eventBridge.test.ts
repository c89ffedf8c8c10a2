// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { beforeEach, describe, expect, it } from 'vitest';

import { getSession, putSession, changeSession, type SessionRecord } from '../../src/storage/records';
import { completeDeadlineYears, PipelineEventBridge } from '../../src/processing/eventBridge';
import { ProcessingStore, type QueueItem } from '../../src/processing/store';

const MIN = 60_000;

function meeting(id: string, extra: Partial<SessionRecord> = {}): SessionRecord {
  return {
    sessionId: id,
    startTime: Date.UTC(2025, 2, 4, 9),
    recordedOn: '2025-03-04',
    state: 'stopped',
    totalDuration: 40 * MIN,
    metadata: { name: `Overleg ${id}` },
    ...extra,
  };
}

const segments = [
  { id: 's0', start: 0, end: 4, text: 'Goedemorgen, ik ben Jan de Vries en ik zit voor.', speaker: '', words: [] },
  { id: 's1', start: 4, end: 8, text: 'Dank je wel.', speaker: '', words: [] },
];
const timeline = {
  speakers: [
    { start: 0, end: 4, speaker: 0 },
    { start: 4.5, end: 9, speaker: 1 },
  ],
  numSpeakers: 2,
  wordTimingsUsed: false,
  nameAnchors: [],
};

interface Harness {
  bridge: PipelineEventBridge;
  store: ProcessingStore;
  toasts: string[];
  started: QueueItem[];
  calls: { command: string; args?: Record<string, unknown> }[];
  timers: (() => void)[];
  sleeps: (() => void)[];
  send: (event: string, payload: Record<string, unknown>) => Promise<void>;
}

function harness(options: { holdSleeps?: boolean } = {}): Harness {
  const store = new ProcessingStore();
  const h: Harness = {
    store,
    toasts: [],
    started: [],
    calls: [],
    timers: [],
    sleeps: [],
    bridge: null as unknown as PipelineEventBridge,
    send: async (event, payload) => {
      h.bridge.receive(event, payload);
      await h.bridge.idle();
    },
  };
  h.bridge = new PipelineEventBridge({
    store,
    listen: async () => () => {},
    invoke: async (command, args) => {
      h.calls.push({ command, args });
      return null;
    },
    toast: (text) => h.toasts.push(text),
    startQueueItem: (item) => h.started.push(item),
    startTimer: (_ms, fire) => {
      h.timers.push(fire);
      return () => {
        h.timers = h.timers.filter((f) => f !== fire);
      };
    },
    sleep: () => (options.holdSleeps ? new Promise<void>((resolve) => h.sleeps.push(resolve)) : Promise.resolve()),
    now: () => Date.UTC(2026, 0, 1),
  });
  return h;
}

beforeEach(async () => {
  await withKey();
});

describe('progress and stages', () => {
  it.each([
    [40, 50, 70],
    [0, 50, 50],
    [null, 50, 50],
    [150, 20, 100],
  ])('share %s and progress %i show %i', async (share, progress, shown) => {
    const h = harness();
    h.store.setActive('m', 'Overleg', 40 * MIN, false);
    await h.send('pipeline:stage-changed', { session_id: 'm', stage: 'transcribing', progress: 0, bl6_completion_pct: share });
    await h.send('pipeline:transcription-progress', { session_id: 'm', progress });
    expect(h.store.get()).toMatchObject({ phase: 'running', stage: 'transcribing', progress: shown });
  });

  it('skips malformed payloads and progress of another stage', async () => {
    const h = harness();
    h.store.setActive('m', 'Overleg', 40 * MIN, false);
    for (const bad of [null, 'x', { progress: 5 }, { session_id: 7 }]) h.bridge.receive('pipeline:transcription-progress', bad);
    await h.send('pipeline:stage-changed', { session_id: 'm', stage: 'diarizing' });
    await h.send('pipeline:transcription-progress', { session_id: 'm', progress: 80 });
    expect(h.store.get()).toMatchObject({ stage: 'diarizing', progress: 0 });
  });
});

describe('results', () => {
  it('a re-run on a meeting with transcript and minutes parks the transcript, commits it with the labels, the count and the names', async () => {
    await putSession(
      meeting('m', {
        transcript: [{ id: 'old', start: 0, end: 1, text: 'Oud.' }],
        backendSummary: { summary: 'Oude notulen' },
        expectedSpeakers: 5,
        pendingExpectedSpeakers: { value: 2 },
      }),
    );
    const h = harness();
    h.store.setActive('m', 'Overleg', 40 * MIN, false);
    await h.send('pipeline:transcription-complete', { session_id: 'm', segments });
    expect(h.bridge.saveState('m')).toBe('staged');
    const parked = await getSession('m');
    expect(parked?.transcript?.[0].id).toBe('old');
    expect(parked?.pendingTranscript?.[0]).toMatchObject({ id: 's0', startSec: 0, endSec: 4 });

    await h.send('pipeline:diarization-complete', { session_id: 'm', num_speakers: 2, timeline });
    const done = await getSession('m');
    expect(h.bridge.saveState('m')).toBeUndefined();
    expect(done).toMatchObject({
      expectedSpeakers: 2,
      summaryOutdated: true,
      speakerMap: { '0': 'Jan de Vries', '1': 'Spreker 2' },
      diarizationStatus: { completed: true, numSpeakers: 2 },
    });
    expect(done?.transcript?.map((s) => [s.id, s.speakerId, s.speaker])).toEqual([
      ['s0', 0, 'Spreker 1'],
      ['s1', 1, 'Spreker 2'],
    ]);
    expect(done).not.toHaveProperty('pendingTranscript');

    await h.send('pipeline:awaiting-speaker-review', { session_id: 'm', names_detected: true });
    expect(h.store.get()).toMatchObject({ phase: 'idle', awaitingSpeakerReview: { sessionId: 'm' } });
  });

  it('speaker re-detection labels the stored transcript without a transcription event', async () => {
    await putSession(meeting('m', { transcript: segments }));
    const h = harness();
    h.store.setActive('m', 'Overleg', 40 * MIN, false, false, 'transcribe', ['diarizing']);
    await h.send('pipeline:diarization-complete', { session_id: 'm', num_speakers: 2, timeline });
    expect((await getSession('m'))?.speakerMap).toEqual({ '0': 'Jan de Vries', '1': 'Spreker 2' });
  });

  it('minutes: deadlines get the recording year, both forms land in one write', async () => {
    await putSession(meeting('m', { transcript: segments, editedSummary: { summary: 'oud' }, summaryOutdated: true }));
    const h = harness();
    h.store.setActive('m', 'Overleg', 40 * MIN, false, false, 'summarize');
    const summary = {
      summary: 'Kort.',
      decisions: ['Besluit'],
      actionItems: [
        { item: 'Bellen', owner: 'Jan', deadline: '12 maart' },
        { item: 'Mailen', deadline: 'volgende week' },
        { item: 'Plannen', deadline: '12-03' },
      ],
      themas: [{ titel: 'Begroting', inhoud: 'Besproken' }],
      casuistiek: [{ dossier: 'A', actiepunten: [{ wat: 'x', wanneer: ' 3 April ' }, 'los'] }],
      generatedAt: 0,
    };
    await h.send('pipeline:summarization-complete', { session_id: 'm', summary });
    const r = await getSession('m');
    const stored = r?.backendSummary as typeof summary;
    expect(stored.actionItems.map((a) => a.deadline)).toEqual(['12 maart 2025', 'volgende week', '12-03']);
    expect(stored.casuistiek[0].actiepunten).toEqual([{ wat: 'x', wanneer: '3 April 2025' }, 'los']);
    expect(r?.editedSummary).toEqual({});
    expect(r).not.toHaveProperty('summaryOutdated');
    expect(r?.meetingSummary?.generatedAt).toBe(new Date(Date.UTC(2026, 0, 1)).toISOString());
    expect(r?.meetingSummary?.results.map((s) => s.agendaId)).toEqual(['summary', 'decisions', 'actions', 'topics']);

    await h.send('pipeline:completed', { session_id: 'm' });
    expect(h.calls).toContainEqual({ command: 'write_pipeline_log', args: { sessionId: 'm' } });
    expect(h.store.get().phase).toBe('idle');
    expect(h.store.get().pipelineError).toBeNull();
  });

  it.each([
    ['minutes arrive', ['pipeline:summarization-complete'], false],
    ['the run completes', ['pipeline:summarization-complete', 'pipeline:completed'], false],
    ['a run without minutes completes', ['pipeline:completed'], false],
    ['a run fails again', ['pipeline:error'], true],
  ])('a failed minutes run is forgotten once %s', async (_name, events, failedAgain) => {
    await putSession(meeting('m', { transcript: segments }));
    const h = harness();
    h.store.setActive('m', 'Overleg', 40 * MIN, false, false, 'summarize');
    await h.send('pipeline:error', { session_id: 'm', error: 'Inference failed: kapot', stage: 'summarizing' });
    expect((await getSession('m'))?.transcriptionError).toBe('Notulen mislukt: Inference failed: kapot');

    h.store.setActive('m', 'Overleg', 40 * MIN, false, false, 'summarize');
    for (const event of events)
      await h.send(event, { session_id: 'm', summary: { summary: 'Gelukt.' }, error: 'weer kapot', stage: 'summarizing' });
    // What a reopened screen shows comes from the stored record.
    const stored = (await getSession('m'))?.transcriptionError;
    if (failedAgain) expect(stored).toBe('Notulen mislukt: weer kapot');
    else expect(stored).toBeUndefined();
  });

  it('completeDeadlineYears leaves everything when the reference is not a date', () => {
    const s = { actionItems: [{ deadline: '12 maart' }] };
    expect(completeDeadlineYears(s, NaN)).toBe(s);
  });
});

describe('failed saves end the job', () => {
  it.each([
    [
      'transcript not saved',
      async (h: Harness) => {
        await h.send('pipeline:transcription-complete', { session_id: 'gone', segments });
        await h.send('pipeline:diarization-complete', { session_id: 'gone', num_speakers: 2, timeline });
        await h.send('pipeline:awaiting-speaker-review', { session_id: 'gone' });
      },
      'gone',
      'Transcriptie mislukt: het resultaat kon niet worden opgeslagen.',
    ],
    [
      'parked transcript missing',
      async (h: Harness) => {
        await h.send('pipeline:transcription-complete', { session_id: 'm', segments });
        await changeSession('m', ({ pendingTranscript: _p, ...r }) => r as SessionRecord);
        await h.send('pipeline:diarization-complete', { session_id: 'm', num_speakers: 2, timeline });
        await h.send('pipeline:awaiting-speaker-review', { session_id: 'm' });
      },
      'm',
      'Sprekersherkenning mislukt: het resultaat kon niet worden opgeslagen.',
    ],
    [
      'minutes not saved',
      async (h: Harness) => {
        await changeSession('m', (r) => ({ ...r, transcript: undefined }));
        const { del } = await import('../../src/storage/db');
        await del('sessions', 'm');
        await h.send('pipeline:summarization-complete', { session_id: 'm', summary: { summary: 'x' } });
        await h.send('pipeline:completed', { session_id: 'm' });
      },
      'm',
      'Notulen mislukt: het resultaat kon niet worden opgeslagen.',
    ],
  ])('%s', async (_name, script, id, message) => {
    await putSession(meeting('m', { transcript: [{ id: 'old', start: 0, end: 1, text: 'Oud.' }] }));
    const h = harness();
    h.store.setActive(id, 'Overleg', 40 * MIN, false);
    h.store.enqueue({ id: 'next', name: 'Volgende', type: 'full_pipeline', options: {} });
    await script(h);
    expect(h.store.get()).toMatchObject({ phase: 'idle', pipelineError: { sessionId: id, message } });
    expect(h.calls.map((c) => c.command)).not.toContain('write_pipeline_log');
    expect(h.toasts).toEqual(['"Overleg" is mislukt. Volgende vergadering wordt gestart.']);
    expect(h.started.map((i) => i.id)).toEqual(['next']);
    const r = await getSession(id);
    if (r) {
      expect(r.transcriptionError).toBe(message);
      expect(r).not.toHaveProperty('pendingTranscript');
    }
  });

  it.each([
    ['transcribing', 'Transcriptie mislukt: model kapot'],
    ['unknown', 'unknown mislukt: model kapot'],
  ])('an error in stage %s reads "%s" and writes the error log', async (stage, message) => {
    await putSession(meeting('m'));
    const h = harness();
    h.store.setActive('m', 'Overleg', 40 * MIN, false);
    await h.send('pipeline:error', { session_id: 'm', error: 'model kapot', stage });
    expect(h.store.get().pipelineError).toEqual({ sessionId: 'm', message });
    expect(h.calls).toContainEqual({ command: 'write_error_log', args: { sessionId: 'm', pipelineStep: stage, errorMessage: 'model kapot' } });
    expect((await getSession('m'))?.transcriptionError).toBe(message);
  });
});

describe('order, time limit and foreign events', () => {
  it('a step past 120 s writes nothing and the next step runs', async () => {
    await putSession(meeting('m'));
    const h = harness({ holdSleeps: true });
    h.store.setActive('m', 'Overleg', 40 * MIN, false);
    h.bridge.receive('pipeline:diarization-complete', { session_id: 'm', num_speakers: 2, timeline });
    for (let i = 0; i < 50 && h.sleeps.length === 0; i++) await new Promise((r) => setTimeout(r, 0));
    expect(h.sleeps).toHaveLength(1);
    h.timers[0]();
    await h.send('pipeline:completed', { session_id: 'm' });
    expect(h.store.get().phase).toBe('idle');
    // The transcript arrives now; the late step wakes up and must not label it.
    await changeSession('m', (r) => ({ ...r, transcript: segments }));
    h.sleeps[0]();
    for (let i = 0; i < 50; i++) await new Promise((r) => setTimeout(r, 0));
    const r = await getSession('m');
    expect(r).not.toHaveProperty('speakerMap');
    expect(r).not.toHaveProperty('diarizationStatus');
  });

  it('end events of another meeting settle only their own state', async () => {
    await putSession(meeting('a'));
    await putSession(meeting('b', { transcript: [{ id: 'old', start: 0, end: 1, text: 'Oud.' }] }));
    const h = harness();
    h.store.setActive('b', 'B', 40 * MIN, false);
    await h.send('pipeline:transcription-complete', { session_id: 'b', segments });
    h.store.setIdle();
    h.store.setActive('a', 'A', 40 * MIN, false);
    for (const event of ['pipeline:completed', 'pipeline:cancelled', 'pipeline:error', 'pipeline:awaiting-speaker-review'])
      await h.send(event, { session_id: 'b', error: 'x', stage: 'transcribing' });
    expect(h.store.get()).toMatchObject({ phase: 'preparing', sessionId: 'a', pipelineError: null, pipelineCancelled: null });
    expect(h.bridge.saveState('b')).toBeUndefined();
    expect(await getSession('b')).not.toHaveProperty('pendingTranscript');
    expect(h.calls).toEqual([]);
  });

  it('a cancel with two queued meetings clears the queue with one toast', async () => {
    await putSession(meeting('m'));
    const h = harness();
    h.store.setActive('m', 'Overleg', 40 * MIN, false);
    h.store.enqueue({ id: 'q1', name: 'Q1', type: 'full_pipeline', options: {} });
    h.store.enqueue({ id: 'q2', name: 'Q2', type: 'summarization', options: {} });
    await h.send('pipeline:cancelled', { session_id: 'm' });
    await h.send('pipeline:cancelled', { session_id: 'm' });
    expect(h.store.get()).toMatchObject({ phase: 'idle', queue: [], pipelineCancelled: { sessionId: 'm' } });
    expect(h.toasts).toEqual(['De wachtrij is gewist omdat de verwerking is geannuleerd.']);
    expect(h.started).toEqual([]);
  });

  it('while idle, events of a stored meeting adopt its run; unknown meetings and ended runs adopt nothing', async () => {
    await putSession(meeting('m'));
    const h = harness();
    await h.send('pipeline:transcription-progress', { session_id: 'nope', progress: 10 });
    expect(h.store.get().phase).toBe('idle');

    await h.send('pipeline:transcription-progress', { session_id: 'm', progress: 30 });
    expect(h.store.get()).toMatchObject({ phase: 'running', sessionId: 'm', sessionName: 'Overleg m', stage: 'transcribing', progress: 30 });
    await h.send('pipeline:transcription-complete', { session_id: 'm', segments });
    expect((await getSession('m'))?.transcript).toHaveLength(2);
    await h.send('pipeline:diarization-complete', { session_id: 'm', num_speakers: 2, timeline });
    await h.send('pipeline:awaiting-speaker-review', { session_id: 'm' });
    expect(h.store.get().phase).toBe('idle');

    await h.send('pipeline:diarization-progress', { session_id: 'm', progress: 99 });
    expect(h.store.get().phase).toBe('idle');

    h.store.setIdle();
    const fresh = harness();
    await fresh.send('pipeline:summarization-complete', { session_id: 'm', summary: { summary: 'Notulen na herladen' } });
    expect(fresh.store.get()).toMatchObject({ sessionId: 'm', pipelineMode: 'summarize', stage: 'summarizing' });
    expect((await getSession('m'))?.backendSummary).toMatchObject({ summary: 'Notulen na herladen' });
  });
});
