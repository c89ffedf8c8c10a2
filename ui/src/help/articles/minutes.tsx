// Articles of "Notulen".

export function HowMinutesGeneratedArticle() {
  return (
    <>
      <p>Een taalmodel op uw eigen computer leest het transcript en schrijft daaruit de notulen: samenvatting, besluiten en actiepunten.</p>
      <blockquote>Controleer de notulen altijd; een taalmodel kan zich vergissen.</blockquote>
    </>
  );
}

export function EditMinutesArticle() {
  return (
    <>
      <p>Elk veld van de notulen kunt u aanpassen. Een aangepast veld krijgt een markering waarmee u uw wijziging terugdraait.</p>
    </>
  );
}

export function MinutesConfigureArticle() {
  return (
    <>
      <p>Kies vóór het maken van de notulen welke secties erin komen en geef zo nodig eigen instructies mee.</p>
    </>
  );
}

export function DefaultMinutesSectionsArticle() {
  return (
    <>
      <p>Standaard bevatten de notulen onder meer:</p>
      <ul>
        <li>een samenvatting;</li>
        <li>de besluiten;</li>
        <li>de actiepunten met eigenaar.</li>
      </ul>
    </>
  );
}
