// Articles of "Transcriptie".

export function SpeakerRecognitionArticle() {
  return (
    <>
      <p>Na de spraakherkenning vergelijkt Scribolant de stemmen in de opname en groepeert het de tekst per spreker.</p>
      <p>Sprekers heten eerst "Spreker 1", "Spreker 2" enzovoort; u geeft ze zelf een naam.</p>
    </>
  );
}

export function SpeakerRecognitionHelpArticle() {
  return (
    <>
      <p>Geef bij het starten van de verwerking het aantal deelnemers op. Dan verdeelt Scribolant de stemmen nauwkeuriger.</p>
      <p>Een heldere opname met weinig door elkaar praten helpt ook.</p>
    </>
  );
}

export function CorrectSpeakersArticle() {
  return (
    <>
      <p>Geef een spreker een naam in het sprekerspaneel. Staat één persoon onder twee sprekers, voeg die dan samen.</p>
      <p>Een losse zin wijst u toe aan een andere spreker door hem te selecteren en de spreker te kiezen.</p>
    </>
  );
}

export function ShortWordWrongSpeakerArticle() {
  return (
    <>
      <p>Een kort woord als "ja" of "precies" bevat weinig stem. Daardoor is het lastig te zeggen wie het zei.</p>
      <p>Verplaats zo'n zin naar de juiste spreker; de rest van het transcript blijft zoals het is.</p>
    </>
  );
}

export function EditTranscriptArticle() {
  return (
    <>
      <p>Klik op een blok tekst om het te bewerken. U kunt zinnen splitsen en een wijziging ongedaan maken.</p>
    </>
  );
}

export function BackgroundTranscriptionArticle() {
  return (
    <>
      <p>Met achtergrondtranscriptie maakt Scribolant het transcript al tijdens de opname. Daarvoor is minimaal 12 GB werkgeheugen nodig.</p>
      <p>U zet het aan of uit onder Instellingen, Transcriptie.</p>
    </>
  );
}

export function MeetingQueueArticle() {
  return (
    <>
      <p>Scribolant verwerkt één vergadering tegelijk. Start u er nog een, dan komt die in de wachtrij en begint vanzelf als de vorige klaar is.</p>
    </>
  );
}

export function ResumeInterruptedArticle() {
  return (
    <>
      <p>Stopt Scribolant tijdens de verwerking, dan blijft de opname bewaard. Bij de volgende start meldt Scribolant de onderbroken verwerking.</p>
      <p>Start de verwerking daarna opnieuw vanuit de vergadering.</p>
    </>
  );
}
