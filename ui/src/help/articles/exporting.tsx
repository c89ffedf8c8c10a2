// Articles of "Exporteren".

export function ExportWordArticle() {
  return (
    <>
      <p>Kies in de vergadering "Exporteren" en daarna Word (.docx). U kiest zelf waar het bestand komt.</p>
    </>
  );
}

export function ExportOdfArticle() {
  return (
    <>
      <p>Kies in de vergadering "Exporteren" en daarna ODF (.odt), het open formaat van onder meer LibreOffice.</p>
    </>
  );
}

export function ExportContentsArticle() {
  return (
    <>
      <p>Het document bevat de naam en datum van de vergadering, de sprekers en het transcript of de notulen.</p>
      <p>Onderaan staat een vermelding dat de tekst met AI is gemaakt.</p>
    </>
  );
}

export function ExportPdfArticle() {
  return (
    <>
      <p>Een PDF is handig om te delen of af te drukken. Kies in de vergadering "Exporteren" en daarna PDF.</p>
      <p>U stelt de standaard exportmap in onder Instellingen, Opname &amp; Export.</p>
    </>
  );
}
