// Articles of "Woordenlijsten".

export function WordListsWhatArticle() {
  return (
    <>
      <p>Een woordenlijst bevat namen en vaktermen die Scribolant goed moet schrijven in de notulen.</p>
      <p>Van alle actieve lijsten samen worden tot 200 termen gebruikt. In de transcriptie zelf kan de spelling nog afwijken.</p>
    </>
  );
}

export function WordListsCreateArticle() {
  return (
    <>
      <ol>
        <li>Ga naar Instellingen, Woordenlijsten, en kies "Nieuwe lijst".</li>
        <li>Geef de lijst een naam en zet één term per regel, of kies "Importeer uit bestand".</li>
        <li>Kies "Opslaan". Een nieuwe lijst is meteen actief.</li>
      </ol>
      <p>Een lijst bevat hoogstens 500 termen; dubbele termen worden weggelaten.</p>
    </>
  );
}

export function WordListsFormatsArticle() {
  return (
    <>
      <p>U kunt termen importeren uit:</p>
      <ul>
        <li>
          <code>.txt</code>: één term per regel;
        </li>
        <li>
          <code>.docx</code> en <code>.odt</code>: één term per alinea.
        </li>
      </ul>
    </>
  );
}
