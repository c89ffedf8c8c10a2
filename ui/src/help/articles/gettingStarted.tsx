// Articles of "Aan de slag".

export function FirstRecordingArticle() {
  return (
    <>
      <p>Een vergadering vastleggen en er notulen van maken gaat in een paar stappen.</p>
      <ol>
        <li>Kies op het dashboard voor een nieuwe opname of upload een bestaand audiobestand.</li>
        <li>Stop de opname aan het einde van de vergadering en geef het aantal deelnemers op.</li>
        <li>Scribolant maakt het transcript en herkent de sprekers; controleer ze in het scherm van de vergadering.</li>
        <li>Laat daarna de notulen maken en exporteer ze naar Word, ODF of PDF.</li>
      </ol>
      <p>Alles gebeurt op uw eigen computer; er gaat niets naar een cloud.</p>
    </>
  );
}

export function WhatScribolantDoesArticle() {
  return (
    <>
      <p>
        Scribolant zet een opname van een Nederlandstalige vergadering om in een <strong>transcript</strong> met sprekers en
        daarna in <strong>notulen</strong> met besluiten en actiepunten.
      </p>
      <h2>Op uw eigen computer</h2>
      <p>De spraakherkenning en het taalmodel draaien lokaal. Uw opnames worden versleuteld bewaard.</p>
    </>
  );
}
