// The window's close request (its title bar's close, Alt+F4) goes through
// the page, since only the page knows what closing would lose: a recording
// that runs (its unfinished chunk is only in the audio worker) or audio the
// store refused and keeps in memory. With nothing at risk the window closes
// at once; otherwise the page asks its user (CloseQuestion) and closes the
// window itself once the user has chosen. In a browser (`--serve`) there is
// no window to keep: the browser's own leave-page prompt stands in.

import { closeWindow as closeShellWindow } from '../lib/bridge';
import { heldWrites as pageHeldWrites, type HeldWrites } from '../storage/heldAudio';

/** The recording that runs now, as the close question needs it. */
export interface RunningRecording {
  sessionId: string;
  /** Its title as the user sees it now. */
  name: () => string;
  /**
   * Ends the recording as a confirmed stop does (the worker's last chunk
   * stored, the meeting marked stopped); resolves with the id of the meeting
   * it kept, or null when it kept none, only once a last chunk the worker
   * sends after the stop's limit has landed in it (or waiting for it ran out).
   */
  stop: () => Promise<string | null>;
}

/** A stopped recording whose last chunk the worker sends after the stop's limit. */
export interface Landing {
  sessionId: string;
  name: string;
}

declare global {
  var __scribolant_close_request: (() => boolean) | undefined;
}

export class CloseGuard {
  private m_recording: RunningRecording | null = null;
  private m_asking = false;
  // Answers of the user still being carried out (a recording's end, a save).
  private m_working = 0;
  // Stopped recordings whose late last chunk may still land: closing now would lose it.
  private m_landings: readonly Landing[] = [];
  private m_landed: Promise<void> = Promise.resolve();
  private readonly m_listeners = new Set<() => void>();

  constructor(
    private readonly m_held: HeldWrites,
    private readonly m_closeWindow: () => Promise<void>,
  ) {}

  get recording(): RunningRecording | null {
    return this.m_recording;
  }

  /** Whether the page is asking its user about a close request. */
  get asking(): boolean {
    return this.m_asking;
  }

  setRecording(recording: RunningRecording | null): void {
    this.m_recording = recording;
    this.notify();
  }

  /** The stopped recordings whose last chunk is still on its way. */
  get landings(): readonly Landing[] {
    return this.m_landings;
  }

  /**
   * A stopped recording's last chunk is still on its way: closing would lose
   * it until `landed` settles (it has landed, or waiting for it ran out).
   */
  awaitLanding(sessionId: string, name: string, landed: Promise<void>): void {
    const landing: Landing = { sessionId, name };
    this.m_landings = [...this.m_landings, landing];
    const settled = landed.catch(() => {}).then(() => {
      this.m_landings = this.m_landings.filter((l) => l !== landing);
      this.notify();
    });
    this.m_landed = Promise.all([this.m_landed, settled]).then(() => {});
    this.notify();
  }

  /** Settles once every last chunk still on its way has landed (or waiting for it ran out). */
  landed(): Promise<void> {
    return this.m_landed;
  }

  /**
   * Whether closing now would lose audio (held in memory, or a stopped
   * recording's last chunk still on its way), or end a recording without
   * its stop. While the user's answer is being carried out (a late last chunk
   * awaited, a WAV written) the page keeps the window: a second close
   * request must not cut that short.
   */
  atRisk(): boolean {
    return this.m_working > 0 || this.m_recording !== null || this.m_landings.length > 0 || this.m_held.sessions().length > 0;
  }

  /** Whether an answer of the user is being carried out. */
  get working(): boolean {
    return this.m_working > 0;
  }

  /** Carries out an answer of the user; the window stays while it runs. */
  async carryOut<T>(work: () => Promise<T>): Promise<T> {
    this.m_working++;
    this.notify();
    try {
      return await work();
    } finally {
      this.m_working--;
      this.notify();
    }
  }

  /** The window's close request: true keeps the window open while the page asks. */
  request(): boolean {
    if (!this.atRisk()) return false;
    this.m_asking = true;
    this.notify();
    return true;
  }

  /** The user keeps the application open. */
  dismiss(): void {
    this.m_asking = false;
    this.notify();
  }

  /** The user's choice is made: the window closes without asking again. */
  close(): Promise<void> {
    return this.m_closeWindow();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.m_listeners.add(listener);
    return () => void this.m_listeners.delete(listener);
  };

  private notify(): void {
    for (const listener of [...this.m_listeners]) listener();
  }
}

/** The page's one guard. */
export const closeGuard = new CloseGuard(pageHeldWrites, closeShellWindow);

type CloseScope = Pick<Window, 'addEventListener'> & { __SCRIBOLANT_SHELL__?: boolean; __scribolant_close_request?: () => boolean };

/**
 * Answers the window's close request through the guard, or, outside the
 * window, asks the browser to confirm leaving while something is at risk.
 */
export function installCloseRequest(scope: CloseScope = window, guard: CloseGuard = closeGuard): void {
  if (scope.__SCRIBOLANT_SHELL__ === true) {
    scope.__scribolant_close_request = () => guard.request();
    return;
  }
  scope.addEventListener('beforeunload', (event: BeforeUnloadEvent) => {
    if (!guard.atRisk()) return;
    event.preventDefault();
    // Older engines ask only when a text is set; the browser shows its own.
    event.returnValue = '';
  });
}
