// Articles of "Instellingen".

import { SUPPORT_ADDRESS } from '../../auth/UnlockScreen';

export function SettingsOverviewArticle() {
  return (
    <>
      <p>Onder Instellingen vindt u onder meer achtergrondtranscriptie, woordenlijsten, microfoon en exportmap, bewaartermijn, back-up, de status van de AI-modellen en de versie.</p>
      <p>Een wijziging geldt meteen; er is geen knop om op te slaan.</p>
    </>
  );
}

export function RetentionAvgArticle() {
  return (
    <>
      <p>Kies onder Instellingen, Privacy &amp; AVG, hoe lang vergaderingen bewaard blijven. Oudere vergaderingen worden automatisch verwijderd.</p>
      <p>Standaard is de termijn een jaar; "Onbeperkt" verwijdert niets.</p>
    </>
  );
}

export function DataProtectionArticle() {
  return (
    <>
      <p>Opnames, transcripten en notulen worden versleuteld op uw computer bewaard en lokaal verwerkt.</p>
      <p>Alleen voor het downloaden van de AI-modellen, de versiecontrole en feedback maakt Scribolant verbinding met internet.</p>
    </>
  );
}

export function BackupRestoreArticle() {
  return (
    <>
      <p>Onder Instellingen, Back-up &amp; Herstel, maakt u een versleuteld back-upbestand met een wachtwoord.</p>
      <p>Met dat bestand en het wachtwoord zet u uw vergaderingen terug, ook op een nieuwe computer.</p>
      <blockquote>Bewaar het wachtwoord goed: zonder wachtwoord is de back-up niet te openen.</blockquote>
    </>
  );
}

export function DeleteConversationArticle() {
  return (
    <>
      <p>In een vergadering kunt u alleen de audio verwijderen en de teksten houden, of de hele vergadering verwijderen.</p>
      <p>Verwijderen kan niet ongedaan worden gemaakt.</p>
    </>
  );
}

export function WindowsHelloArticle() {
  return (
    <>
      <p>Inloggen met vingerafdruk of gezicht via Windows Hello is op dit systeem niet beschikbaar.</p>
      <p>U logt in met uw wachtwoord.</p>
    </>
  );
}

export function FeedbackArticle() {
  return (
    <>
      <p>Kies "Feedback geven" in de zijbalk en beschrijf uw opmerking. Zonder internet wordt het bericht later verstuurd.</p>
      <p>
        U kunt ook mailen naar <strong>{SUPPORT_ADDRESS}</strong>.
      </p>
    </>
  );
}

export function DataLocationsArticle() {
  return (
    <>
      <p>Scribolant bewaart uw gegevens in uw eigen gebruikersmap:</p>
      <ul>
        <li>de vergaderingen versleuteld in de opslag van het programmavenster;</li>
        <li>de AI-modellen en instellingen in de gegevensmap van Scribolant;</li>
        <li>exports en back-ups in de map die u zelf kiest.</li>
      </ul>
    </>
  );
}
