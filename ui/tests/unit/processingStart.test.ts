// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { beforeEach, describe, expect, it } from 'vitest';

import { fakeCore } from './fakeCore';
import { getSession, putSession, type SessionRecord } from '../../src/storage/records';
import { setModelsMissing } from '../../src/models/integrity';
import { MeetingController, parseParticipantCount, QUEUE_REQUEST_EVENT, type QueueRequestDetail } from '../../src/processing/client';
import { confirmQueueRequest, queueQuestion, startQueueItem } from '../../src/processing/queue';
import { ProcessingStore } from '../../src/processing/store';

const transcript = [
  { id: 's0', start: 0, end: 2, text: 'Welkom.', speakerId: 0, words: [{ word: 'Welkom', start: 0, end: 1 }] },
  { id: 's1', start: 2, end: 4, text: 'Verborgen.', editedText: '', speakerId: 1, words: [] },
  { id: 's2', start: 4, end: 6, text: 'Oud', editedText: 'Nieuw', speakerId: 1, words: [] },
];

function meeting(id: string, extra: Partial<SessionRecord> = {}): SessionRecord {
  return {
    sessionId: id,
    startTime: Date.UTC(2025, 2, 4, 9),
    recordedOn: '2025-03-04',
    state: 'stopped',
    totalDuration: 120_000,
    metadata: { name: `Overleg ${id}` },
    ...extra,
  };
}

function controller(id: string, store = new ProcessingStore(), handOff = async () => `/pipeline/${id}.wav`) {
  const c = new MeetingController(id, { store, handOff, onBattery: () => false, showModelsMissing: () => fakeCore.calls.push({ command: 'dialog:models', args: {} }), memoryCheckLimitMs: 1 });
  return { c, store };
}

function queueRequests(): QueueRequestDetail[] {
  const seen: QueueRequestDetail[] = [];
  window.addEventListener(QUEUE_REQUEST_EVENT, (e) => seen.push((e as CustomEvent<QueueRequestDetail>).detail));
  return seen;
}

beforeEach(async () => {
  await withKey();
  setModelsMissing(false);
  fakeCore
    .on('first_run_notice_check', true)
    .on('force_clear_pipeline', null)
    .on('start_background_pipeline', null)
    .on('continue_pipeline_summarization', null)
    .on('is_on_battery', false);
});

it.each([
  ['1', null],
  ['21', null],
  ['x', null],
  ['', null],
  ['2', 2],
  ['20', 20],
  [' 7 ', 7],
  ['3.5', null],
  ['-4', null],
])('participant count "%s" gives %s', (text, count) => {
  expect(parseParticipantCount(text)).toBe(count);
});

describe('full processing', () => {
  it('an empty block transcript is not sent; the count, date and defaults go with the start', async () => {
    await putSession(meeting('m', { bl6Segments: [], bl6OffsetMs: 500, bl6CompletionPct: 10 }));
    const { c, store } = controller('m');
    await c.startFull(2);
    const [args] = fakeCore.called('start_background_pipeline');
    expect(args).toEqual({
      sessionId: 'm',
      wavPath: '/pipeline/m.wav',
      priority: 'foreground',
      customInstructions: null,
      summarySections: null,
      recordingDate: 'dinsdag 4 maart 2025',
      existingSegments: null,
      whisperOffsetMs: null,
      bl6CompletionPct: null,
      bl6ChunkBoundaries: null,
      expectedSpeakers: 2,
    });
    const order = fakeCore.calls.map((x) => x.command);
    expect(order.indexOf('force_clear_pipeline')).toBeLessThan(order.indexOf('start_background_pipeline'));
    expect(c.state).toMatchObject({ phase: 'running', priority: 'foreground', stage: 'transcribing', error: null, bl6BannerPct: null });
    expect(store.get()).toMatchObject({ phase: 'running', sessionId: 'm', sessionName: 'Overleg m', audioDurationMs: 120_000, powerModeAtStart: 'ac' });
    expect(store.get().firstRunNotice).toBe(true);
    expect((await getSession('m'))?.expectedSpeakers).toBe(2);
  });

  it('a block transcript goes along, shows its share and leaves the record; a transcript keeps the count pending', async () => {
    await putSession(
      meeting('m', {
        transcript,
        expectedSpeakers: 4,
        bl6Segments: [{ id: 'b0', start: 0, end: 1, text: 'Hoi', speaker: 'x', words: [], extra: 1 }],
        bl6OffsetMs: 25_000,
        bl6CompletionPct: 40,
        bl6ChunkBoundaries: { chunkStartIndices: [0], chunkContentStartMs: [0], overlapMs: 0 },
        summarySections: { summary: true, themas: true, decisions: true, actionItems: true, casuistiek: true, attentionPoints: true, openQuestions: true },
      }),
    );
    const { c } = controller('m');
    await c.startFull(null);
    const [args] = fakeCore.called('start_background_pipeline');
    expect(args).toMatchObject({
      existingSegments: [{ id: 'b0', start: 0, end: 1, text: 'Hoi', speaker: 'x', words: [] }],
      whisperOffsetMs: 25_000,
      bl6CompletionPct: 40,
      expectedSpeakers: null,
      // An old all-true selection means the defaults.
      summarySections: { summary: true, themas: true, decisions: true, actionItems: true, casuistiek: false, attentionPoints: false, openQuestions: false },
    });
    expect(c.state.bl6BannerPct).toBe(40);
    const r = await getSession('m');
    expect(r).toMatchObject({ expectedSpeakers: 4, pendingExpectedSpeakers: { value: null } });
    for (const key of ['bl6Segments', 'bl6OffsetMs', 'bl6CompletionPct', 'bl6ChunkBoundaries']) expect(r).not.toHaveProperty(key);
  });

  it.each([
    ['audio deleted', { audioDeletedAt: 1 }, 'Kan geen transcript genereren: audio is verwijderd.'],
    ['audio lost when the application ended', { lostAudio: { ms: 0, all: true } }, 'Kan geen transcript genereren: de audio van deze opname is verloren gegaan.'],
    ['a failed hand-off', {}, 'No audio chunks found for session'],
  ])('%s leaves an error text and an idle store', async (_name, extra, text) => {
    await putSession(meeting('m', extra));
    const { c, store } = controller('m', undefined, async () => {
      throw new Error('No audio chunks found for session');
    });
    await c.startFull(null);
    expect(c.state).toMatchObject({ phase: 'idle', error: text });
    expect(store.get().phase).toBe('idle');
    expect(fakeCore.called('start_background_pipeline')).toEqual([]);
  });

  it('a busy store turns the start into a queue request; missing models show the dialog', async () => {
    await putSession(meeting('m'));
    const seen = queueRequests();
    const { c, store } = controller('m');
    store.setActive('other', 'Ander', 0, null);
    await c.startFull(3);
    expect(seen.at(-1)).toEqual({ sessionId: 'm', sessionName: 'Overleg m', type: 'full_pipeline', expectedSpeakers: 3 });
    store.setIdle();
    setModelsMissing(true);
    await c.startFull(3);
    expect(fakeCore.called('dialog:models')).toHaveLength(1);
    expect(fakeCore.called('start_background_pipeline')).toEqual([]);
  });
});

describe('minutes and re-detection', () => {
  it('minutes send the reviewed form, explicit all-seven sections and no count', async () => {
    const all = { summary: true, themas: true, decisions: true, actionItems: true, casuistiek: true, attentionPoints: true, openQuestions: true };
    await putSession(meeting('m', { transcript, speakerMap: { '0': 'Anna', '1': 'Bram' } }));
    const { c } = controller('m');
    fakeCore.on('check_notulen_memory', () => new Promise(() => {}));
    expect(await c.memoryCheck(all, 'Formeel')).toBe(true);
    await c.startMinutesWith(all, 'Formeel');
    const [args] = fakeCore.called('continue_pipeline_summarization');
    expect(args).toMatchObject({
      existingSegments: [
        { id: 's0', start: 0, end: 2, text: 'Welkom.', speaker: 'Anna' },
        { id: 's2', start: 4, end: 6, text: 'Nieuw', speaker: 'Bram' },
      ],
      customInstructions: 'Formeel',
      summarySections: all,
      resumeStage: null,
      expectedSpeakers: null,
      priority: 'foreground',
    });
    expect(c.state).toMatchObject({ phase: 'running', stage: 'summarizing', startCheck: 'idle' });
  });

  it.each([
    ['Er wordt al een vergadering verwerkt. U kunt notulen genereren zodra de huidige verwerking is afgerond.', 'Er wordt al een vergadering verwerkt. U kunt notulen genereren zodra de huidige verwerking is afgerond.'],
    ['Checkpoint laden mislukt: kapot', 'Notulen genereren mislukt: Checkpoint laden mislukt: kapot'],
  ])('a refused minutes start "%s" reads "%s"', async (refusal, text) => {
    await putSession(meeting('m', { transcript }));
    fakeCore.on('check_notulen_memory', false).fail('continue_pipeline_summarization', refusal);
    const { c, store } = controller('m');
    await c.startMinutes();
    expect(c.state).toMatchObject({ phase: 'idle', error: text, startCheck: 'idle' });
    expect(store.get().phase).toBe('idle');
  });

  it('a minutes start clears the failure an earlier run left on the screen', async () => {
    await putSession(meeting('m', { transcript, transcriptionError: 'Notulen mislukt: Inference failed: kapot' }));
    fakeCore.on('check_notulen_memory', false).on('get_pipeline_status', null).on('get_active_pipeline_info', null);
    const { c } = controller('m');
    await c.open(await getSession('m'));
    expect(c.state.error).toBe('Notulen mislukt: Inference failed: kapot');
    await c.startMinutes();
    expect(c.state).toMatchObject({ phase: 'running', error: null });
  });

  it('a low-memory warning asks first; no transcript gives its text', async () => {
    await putSession(meeting('m', { transcript }));
    fakeCore.on('check_notulen_memory', true);
    let asked = 0;
    const c = new MeetingController('m', { store: new ProcessingStore(), handOff: async () => 'w', confirmLowMemory: async () => (asked++, false) });
    await c.startMinutes();
    expect(asked).toBe(1);
    expect(fakeCore.called('continue_pipeline_summarization')).toEqual([]);
    await putSession(meeting('e'));
    const { c: empty } = controller('e');
    await empty.startMinutes(true);
    expect(empty.state.error).toBe('Geen transcriptsegmenten gevonden om notulen van te genereren.');
  });

  it('re-detection sends hidden segments with their words and stores the count', async () => {
    await putSession(meeting('m', { transcript, speakerMap: { '0': 'Anna' } }));
    const { c } = controller('m');
    await c.startRedetect(4);
    const [args] = fakeCore.called('continue_pipeline_summarization');
    expect(args.existingSegments).toEqual([
      { id: 's0', start: 0, end: 2, text: 'Welkom.', speaker: 'Anna', words: transcript[0].words },
      { id: 's1', start: 2, end: 4, text: '', speaker: undefined, words: [] },
      { id: 's2', start: 4, end: 6, text: 'Nieuw', speaker: undefined, words: [] },
    ]);
    expect(args).toMatchObject({ resumeStage: 'diarizing', expectedSpeakers: 4 });
    expect((await getSession('m'))?.expectedSpeakers).toBe(4);
  });
});

describe('queue', () => {
  it('asks by type', () => {
    expect(queueQuestion('summarization')).toContain('Wilt u de notulen daarna automatisch genereren?');
    expect(queueQuestion('rediarize')).toContain('Wilt u de sprekersherkenning daarna automatisch herstarten?');
    expect(queueQuestion('full_pipeline')).toBe(
      'Scribolant verwerkt één vergadering tegelijk voor de beste kwaliteit. Wilt u deze vergadering daarna automatisch starten?',
    );
  });

  it('queues while busy, refuses a second time, and a request after the job ended starts at once in the background', async () => {
    await putSession(meeting('q', { transcript, expectedSpeakers: 5 }));
    const store = new ProcessingStore();
    const toasts: string[] = [];
    const opened: string[] = [];
    const deps = { store, handOff: async () => '/pipeline/q.wav', toast: (t: string) => toasts.push(t), openConversation: (id: string) => opened.push(id) };
    store.setActive('run', 'Lopend', 0, null);
    const request: QueueRequestDetail = { sessionId: 'q', sessionName: 'Overleg q', type: 'full_pipeline', expectedSpeakers: 3 };
    await confirmQueueRequest(request, deps);
    await confirmQueueRequest(request, deps);
    expect(store.getQueuePosition('q')).toBe(1);
    expect(toasts).toEqual(['"Overleg q" is toegevoegd aan de wachtrij.', '"Overleg q" staat al in de wachtrij.']);
    // The meeting has a transcript: the request did not touch its count.
    expect((await getSession('q'))?.expectedSpeakers).toBe(5);

    store.removeFromQueue('q');
    store.setIdle();
    await confirmQueueRequest(request, deps);
    expect(store.get()).toMatchObject({ phase: 'running', sessionId: 'q', isQueuedStart: true });
    expect(fakeCore.called('start_background_pipeline')[0]).toMatchObject({ priority: 'background', expectedSpeakers: 3, existingSegments: null });
    expect((await getSession('q'))?.pendingExpectedSpeakers).toEqual({ value: 3 });
    expect(opened).toEqual(['q']);
  });

  it('a start that fails shows "Kon" and starts the next item; missing models drop the item', async () => {
    await putSession(meeting('ok', { transcript }));
    const store = new ProcessingStore();
    const toasts: string[] = [];
    const deps = {
      store,
      handOff: async (id: string) => {
        if (id === 'broken') throw new Error('No audio chunks found for session');
        return `/pipeline/${id}.wav`;
      },
      toast: (t: string) => toasts.push(t),
      openConversation: () => {},
    };
    store.enqueue({ id: 'ok', name: 'Goed', type: 'summarization', options: {} });
    await startQueueItem({ id: 'broken', name: 'Kapot', type: 'full_pipeline', options: {} }, deps);
    expect(toasts).toEqual([
      'Vergadering "Kapot" wordt nu verwerkt.',
      'Kon "Kapot" niet starten vanuit de wachtrij.',
      'Vergadering "Goed" wordt nu verwerkt.',
    ]);
    expect(store.get()).toMatchObject({ phase: 'running', sessionId: 'ok', pipelineMode: 'summarize' });
    expect(fakeCore.called('continue_pipeline_summarization')[0]).toMatchObject({ priority: 'background', resumeStage: null });

    store.setIdle();
    store.enqueue({ id: 'x', name: 'X', type: 'full_pipeline', options: {} });
    setModelsMissing(true);
    await startQueueItem({ id: 'x', name: 'X', type: 'full_pipeline', options: {} }, deps);
    expect(store.get()).toMatchObject({ phase: 'idle', queue: [] });
  });
});
