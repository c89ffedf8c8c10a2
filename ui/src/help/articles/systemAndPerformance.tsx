// Articles of "Prestaties".

export function MinimumSystemRequirementsArticle() {
  return (
    <>
      <p>Scribolant heeft een 64-bits computer met minimaal 8 GB werkgeheugen en ruimte voor de AI-modellen nodig.</p>
      <p>Met 16 GB of meer kunt u het grotere taalmodel en achtergrondtranscriptie gebruiken.</p>
    </>
  );
}

export function WhichLaptopArticle() {
  return (
    <>
      <p>Let vooral op het werkgeheugen (liefst 16 GB) en een moderne processor met meerdere kernen. Een geschikte GPU versnelt de verwerking.</p>
    </>
  );
}

export function WhatIsGpuArticle() {
  return (
    <>
      <p>Een GPU is een grafische processor. Hij kan veel berekeningen tegelijk doen en maakt spraakherkenning en notulen daardoor sneller.</p>
      <p>U heeft er geen nodig: zonder GPU werkt Scribolant op de processor, alleen langzamer.</p>
    </>
  );
}

export function GpuVsCpuArticle() {
  return (
    <>
      <p>Op de processor (CPU) duurt de verwerking langer dan op een geschikte GPU. Het resultaat is hetzelfde.</p>
    </>
  );
}

export function ProcessingSlowArticle() {
  return (
    <>
      <ul>
        <li>Sluit zware programma's tijdens de verwerking.</li>
        <li>Sluit de laptop aan op de netstroom.</li>
        <li>Gebruik achtergrondtranscriptie als uw computer genoeg werkgeheugen heeft.</li>
      </ul>
    </>
  );
}

export function AiModelsDownloadArticle() {
  return (
    <>
      <p>De AI-modellen worden eenmalig gedownload. Is een model beschadigd of weg, dan vraagt Scribolant het opnieuw te downloaden.</p>
      <p>Onder Instellingen, AI-modelstatus, ziet u welke modellen zijn geïnstalleerd.</p>
    </>
  );
}
