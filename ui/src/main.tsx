import './styles/index.css';
// After the base sheet, so the shared pieces and screens override its element rules.
import './styles/layout.css';
import './styles/screens.css';
import './styles/controls.css';

import { createRoot } from 'react-dom/client';

import { App } from './App';
import { installCloseRequest } from './app/closeRequest';
import { ask, errorText, invoke, isInsideShell, listen, message, openUrl } from './lib/bridge';
import { logger } from './lib/logger';
import { forgetKey, loadAndInstallKey } from './storage/bootstrap';
import { deleteConversation } from './storage/retention';
import { getAllConversations, getAudioChunk, getSession, getSessionChunks, putSession, saveAudioChunk } from './storage/records';
import { exportSessionWav, handOffSessionWav } from './audio/wav';
import { exportBackup, importBackup, pickBackupFile } from './backup/client';
import { processingStore } from './processing/store';
import { keepHeldLedger } from './storage/heldAudio';
import { BlockTranscriptionManager, buildChunkWav } from './recording/blockTranscription';

// Warnings and errors reach the core's log once the log facility's module
// is here; it loads in the background so the first paint does not wait.
export const logForwarding: Promise<boolean> = import('./lib/logForward')
  .then((module) => {
    logger.attachForwarder(module.forward);
    return true;
  })
  .catch(() => false);

// Before anything is held: what an earlier page life left held is read first.
keepHeldLedger();
// Before the first paint: a close request may come at any moment.
installCloseRequest();

const root = document.getElementById('root');
if (root) createRoot(root).render(<App />);

// The bridge and the logger for the browser tests and a developer's console;
// they add no capability, a page script could import them anyway.
Object.defineProperty(globalThis, '__scribolant', {
  value: Object.freeze({
    ask,
    errorText,
    invoke,
    isInsideShell,
    listen,
    logForwarding,
    logger,
    message,
    openUrl,
    storage: Object.freeze({ deleteConversation, forgetKey, getAllConversations, getAudioChunk, getSession, getSessionChunks, loadAndInstallKey, putSession, saveAudioChunk }),
    audio: Object.freeze({ exportSessionWav, handOffSessionWav }),
    backup: Object.freeze({ exportBackup, importBackup, pickBackupFile }),
    processing: processingStore,
    recording: Object.freeze({ BlockTranscriptionManager, buildChunkWav }),
  }),
});
