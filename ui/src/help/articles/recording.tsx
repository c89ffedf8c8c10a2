// Articles of "Opnemen".

export function RecordingQualityTipsArticle() {
  return (
    <>
      <p>Een heldere opname geeft een beter transcript en een betere sprekersherkenning.</p>
      <ul>
        <li>Zet de microfoon midden op tafel, dicht bij de sprekers.</li>
        <li>Vermijd achtergrondgeluid zoals ventilatoren en typen vlak bij de microfoon.</li>
        <li>Laat mensen niet door elkaar praten.</li>
      </ul>
    </>
  );
}

export function ExternalMicrophoneArticle() {
  return (
    <>
      <p>Een losse USB- of vergadermicrofoon vangt stemmen vaak beter op dan de ingebouwde microfoon van een laptop.</p>
      <p>Kies de microfoon onder Instellingen, Opname &amp; Export. Is de gekozen microfoon er niet meer, dan gebruikt Scribolant de standaardmicrofoon van het systeem.</p>
    </>
  );
}

export function PauseResumeArticle() {
  return (
    <>
      <p>Tijdens een opname kunt u pauzeren, bijvoorbeeld bij een schorsing. Na het hervatten gaat dezelfde opname verder.</p>
      <p>Wat tijdens de pauze gezegd wordt, komt niet in de opname.</p>
    </>
  );
}

export function MicDisconnectArticle() {
  return (
    <>
      <p>Raakt de microfoon los, dan blijft alles wat al is opgenomen bewaard. Sluit de microfoon opnieuw aan of kies een andere.</p>
      <p>Wat gezegd werd terwijl er geen microfoon was, kan niet worden opgenomen.</p>
    </>
  );
}

export function AudioUploadArticle() {
  return (
    <>
      <p>Heeft u een vergadering al met een ander apparaat opgenomen, dan kunt u dat audiobestand uploaden.</p>
      <p>Scribolant verwerkt het daarna zoals een eigen opname: transcript, sprekers en notulen.</p>
    </>
  );
}
