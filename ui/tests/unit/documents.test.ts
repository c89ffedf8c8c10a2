import { describe, expect, it } from 'vitest';

import type { Conversation, StoredSegment } from '../../src/storage/records';
import {
  documentFileName,
  dropXmlForbidden,
  speakerTurns,
  transcriptAttendees,
  turnTimeStamp,
  xmlEscape,
} from '../../src/conversation/documents';
import {
  checkInterrupted,
  dashboardFigures,
  dashboardHeading,
  durationMinutes,
  interruptedMessage,
  recentRowCount,
  statusBadge,
  type Checkpoint,
} from '../../src/dashboard/dashboard';

const DAY = { recordedOn: '2025-03-14', startTime: 0 };

describe('file names', () => {
  it.each([
    [undefined, 'notulen', 'docx', 'Vergaderverslag_2025-03-14.docx'],
    [undefined, 'transcript', 'odt', 'Transcript_transcript_2025-03-14.odt'],
    [undefined, 'transcript', 'pdf', 'Vergaderverslag_transcript_2025-03-14.pdf'],
    ['Overleg “team” 🎉 één  twee', 'notulen', 'pdf', 'Overleg_team_één_twee_2025-03-14.pdf'],
    ['a'.repeat(60), 'notulen', 'odt', `${'a'.repeat(50)}_2025-03-14.odt`],
  ] as const)('%s %s %s', (name, kind, format, expected) => {
    expect(documentFileName({ ...DAY, metadata: name ? { name } : undefined }, kind, format)).toBe(expected);
  });
});

function seg(start: number, text: string, speakerId?: number, speaker?: string, editedText?: string): StoredSegment {
  return { id: String(start), start, end: start + 1, text, speakerId, speaker, editedText };
}

describe('speaker turns', () => {
  it('a turn starts when the label changes; hidden segments are left out', () => {
    const t = [
      seg(5, 'Hallo', 0, 'SPEAKER_00'),
      seg(7, 'daar', 0, 'SPEAKER_00'),
      seg(8, 'weg', 0, 'SPEAKER_00', ''),
      seg(3725, 'Ja', 1, 'SPEAKER_01'),
    ];
    const { hasSpeakers, turns } = speakerTurns(t, { '0': 'An', '1': '' });
    expect(hasSpeakers).toBe(true);
    expect(turns).toEqual([
      { timeStamp: '0:05', label: 'An', texts: ['Hallo', 'daar'] },
      { timeStamp: '1:02:05', label: 'SPEAKER_01', texts: ['Ja'] },
    ]);
  });

  it('without speaker names everything is one unlabelled run, unless ids count (PDF)', () => {
    const t = [seg(0, 'een', 0), seg(1, 'twee', 1)];
    expect(speakerTurns(t, undefined).turns).toEqual([{ timeStamp: null, label: null, texts: ['een', 'twee'] }]);
    expect(speakerTurns(t, { '0': 'An' }, { speakersFromIds: true }).turns).toEqual([
      { timeStamp: '0:00', label: 'An', texts: ['een'] },
      { timeStamp: '0:01', label: null, texts: ['twee'] },
    ]);
  });

  it('attendees, stamps and clean-ups', () => {
    expect(transcriptAttendees({ '10': 'Cor', '2': 'An', '3': '', '4': 'An' })).toBe('An, Cor');
    expect([turnTimeStamp(59.9), turnTimeStamp(600)]).toEqual(['0:59', '10:00']);
    expect(xmlEscape(`A & B's <x> "q"\u000B`)).toBe('A &amp; B&apos;s &lt;x&gt; &quot;q&quot;');
    expect(dropXmlForbidden('a\tb\nc\u0001\uFFFF😀')).toBe('a\tb\nc😀');
  });
});

function conv(status: Partial<Conversation['status']>, duration = '0s'): Conversation {
  return {
    id: 'x', name: 'n', date: 'd', duration, recordingDate: '', importedWithoutAudio: false, transcript: [],
    status: { recorded: true, transcribed: false, summarized: false, diarized: false, transcribing: false, ...status },
  };
}

describe('dashboard', () => {
  it.each([
    [{ transcribing: true, summarized: true }, 'Bezig...', 'badge badge-processing'],
    [{ summarized: true }, 'Notulen klaar', 'badge badge-summary-ready'],
    [{ transcribed: true, diarized: true }, 'Transcript klaar', 'badge badge-transcript-ready'],
    [{ transcribed: true, transcriptionError: 'x' }, 'Verwerking mislukt', 'badge badge-processing'],
    [{ transcribed: true }, 'Bezig...', 'badge badge-processing'],
    [{ transcriptionError: 'x' }, 'Nog niet getranscribeerd', 'badge badge-unprocessed'],
  ])('badge %j', (status, label, className) => {
    expect(statusBadge(conv(status).status)).toMatchObject({ label, className });
  });

  it('figures: 1h 30m and 45m 10s make 2u 15m', () => {
    const list = [conv({ summarized: true }, '1h 30m'), conv({}, '45m 10s')];
    expect(dashboardFigures(list)).toEqual({
      total: 2, summarized: 1, processedLine: '50% verwerkt', recordingTime: '2u 15m', averageLine: 'Gem. 68m per gesprek',
    });
    expect(dashboardFigures([])).toEqual({ total: 0, summarized: 0, recordingTime: '0m' });
    expect([durationMinutes('2h 0m'), durationMinutes('29s'), durationMinutes('30s')]).toEqual([120, 0, 1]);
    expect(dashboardFigures([conv({}, '2h 0m')]).recordingTime).toBe('2u');
  });

  it('heading', () => {
    expect(dashboardHeading(null)).toEqual({ subtitle: 'Gesprekken laden...' });
    expect(dashboardHeading([]).title).toBe('Welkom');
    expect(dashboardHeading([conv({})]).subtitle).toBe('1 gesprek wacht op verwerking');
    expect(dashboardHeading([conv({}), conv({})]).subtitle).toBe('2 gesprekken wachten op verwerking');
    expect(dashboardHeading([conv({ transcribed: true })]).subtitle).toBe('Alle gesprekken zijn verwerkt');
    // Meetings without audio cannot be processed, so they do not wait for it.
    const lost = conv({ audioLost: true });
    const deleted = { ...conv({}), audioDeletedAt: '2025-03-14' };
    expect(dashboardHeading([conv({}), lost, deleted]).subtitle).toBe('1 gesprek wacht op verwerking');
    expect(dashboardHeading([lost, deleted, conv({ transcribed: true })]).subtitle).toBe('Er wachten geen gesprekken op verwerking');
    expect([recentRowCount(null), recentRowCount(0), recentRowCount(56 + 82 * 3 + 20)]).toEqual([4, 1, 3]);
  });

  it('interrupted: a deleted meeting is cleared, the first stored one offered, the second only cleaned', async () => {
    const cleared: string[] = [];
    const discarded: string[] = [];
    const checkpoints: Checkpoint[] = [
      { sessionId: 'gone', stage: { stage: 'Transcribing' } },
      { sessionId: 'a', stage: { stage: 'Interrupted', data: { was_in: { stage: 'Reducing' } } } },
      { sessionId: 'b', stage: { stage: 'Failed' } },
    ];
    const offer = await checkInterrupted({
      find: async () => checkpoints,
      read: async (id) => (id === 'gone' ? undefined : { metadata: { name: id === 'a' ? '' : 'B' } }),
      clear: async (id) => {
        cleared.push(id);
        throw new Error('ignored');
      },
      discardStaged: async (id) => discarded.push(id),
      log: () => {},
    });
    expect(offer).toEqual({ sessionId: 'a', name: 'Vergadering', summarizing: true });
    expect(cleared).toEqual(['gone']);
    expect(discarded).toEqual(['a', 'b']);
    expect(interruptedMessage(offer!)).toBe(
      "Het notuleren van 'Vergadering' is onderbroken. Druk op 'Notulen genereren' om de notulen opnieuw te genereren.",
    );
    expect(interruptedMessage({ sessionId: 'b', name: 'B', summarizing: false })).toBe(
      "Het transcriberen van 'B' is onderbroken. Druk op 'Transcriberen' om het opnieuw te starten.",
    );
  });
});
