// The button to the system's sound settings, with the reason beside it when
// this machine has no sound panel to open.

import { useState } from 'react';

import { openSoundSettings, SOUND_SETTINGS_BUTTON } from './capture';

export function SoundSettingsButton() {
  const [failure, setFailure] = useState<string | null>(null);
  const open = () => {
    setFailure(null);
    void openSoundSettings().then(setFailure);
  };
  return (
    <>
      <button type="button" className="button button-secondary" onClick={open}>
        {SOUND_SETTINGS_BUTTON}
      </button>
      {failure && (
        <p role="alert" className="sound-settings-failure">
          {failure}
        </p>
      )}
    </>
  );
}
