// The export dialog's dispatcher for documents: read the stored meeting, build, save, tell the user.
import type { SessionRecord, StoredSegment } from '../storage/records';
import { SAVE_FILTERS, documentFileName, type DocumentFormat, type DocumentKind } from './documents';

export interface ExportDeps {
  read: (sessionId: string) => Promise<SessionRecord | undefined>;
  /** The editing copy's transcript and names when it holds this meeting. */
  liveTranscript?: (sessionId: string) => { transcript: StoredSegment[]; speakerMap?: Record<string, string> } | null;
  build: {
    notulen: (record: SessionRecord) => Promise<Uint8Array> | Uint8Array;
    transcript: (record: SessionRecord, transcript: StoredSegment[], speakerMap?: Record<string, string>) => Promise<Uint8Array> | Uint8Array;
  };
  save: (args: {
    suggestedName: string;
    data: number[];
    filterName: string;
    filterExtensions: string[];
    directory?: string;
  }) => Promise<string | null>;
  message: (text: string, title: string, kind: 'info' | 'warning' | 'error') => Promise<void>;
  exportDirectory: () => string | null;
  logError: (message: string, data?: unknown) => void;
}

/** Builds and saves one document; returns the saved path, or null (cancelled, missing, failed). */
export async function exportDocument(
  deps: ExportDeps,
  sessionId: string,
  kind: DocumentKind,
  format: DocumentFormat,
): Promise<string | null> {
  try {
    const record = await deps.read(sessionId);
    if (!record) {
      await deps.message('Sessie niet gevonden.', 'Fout', 'error');
      return null;
    }
    let bytes: Uint8Array;
    if (kind === 'notulen') {
      if (!record.backendSummary) {
        await deps.message('Geen exporteerbare notulen gevonden.', 'Export niet mogelijk', 'warning');
        return null;
      }
      bytes = await deps.build.notulen(record);
    } else {
      const live = deps.liveTranscript?.(sessionId);
      bytes = await deps.build.transcript(
        record,
        live ? live.transcript : (record.transcript ?? []),
        live ? live.speakerMap : record.speakerMap,
      );
    }
    const directory = deps.exportDirectory()?.trim();
    const path = await deps.save({
      suggestedName: documentFileName(record, kind, format),
      data: Array.from(bytes),
      ...SAVE_FILTERS[format],
      ...(directory ? { directory } : {}),
    });
    if (path === null) return null;
    const what = kind === 'transcript' ? 'Transcript opgeslagen:' : 'Document opgeslagen:';
    await deps.message(`${what}\n${path}`, 'Export geslaagd', 'info');
    return path;
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error);
    if (format === 'pdf') {
      deps.logError(`${kind === 'notulen' ? 'Notulen' : 'Transcript'} PDF generation failed`, { error: text });
      await deps.message(`PDF export mislukt: ${text}`, 'Export mislukt', 'error').catch(() => undefined);
    } else {
      deps.logError(`${kind} ${format} export failed`, { error: text });
      await deps.message(`Export mislukt: ${text}`, 'Export mislukt', 'error').catch(() => undefined);
    }
    return null;
  }
}
