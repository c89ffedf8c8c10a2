// OpenDocument text exports: four XML members written as text and zipped, `mimetype` first and stored.
import { strToU8, zipSync, type Zippable } from 'fflate';

import type { SessionRecord, StoredSegment } from '../storage/records';
import {
  MINUTES_FOOTER,
  NOT_AGREED,
  TRANSCRIPT_FOOTER,
  documentDateLine,
  minutesAttendees,
  minutesTitle,
  objectList,
  textField,
  textList,
  speakerTurns,
  transcriptAttendees,
  transcriptTitle,
  xmlEscape,
} from './documents';
import { actionPointText, applyMinutesEdits } from './minutes';

const MIME = 'application/vnd.oasis.opendocument.text';
const NS =
  'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" ' +
  'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" ' +
  'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" ' +
  'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" ' +
  'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" ' +
  'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" ' +
  'xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" ' +
  'xmlns:dc="http://purl.org/dc/elements/1.1/"';
const DECL = '<?xml version="1.0" encoding="UTF-8"?>\n';
const FONT = 'style:font-name="Liberation Sans"';
const FONT_DECLS =
  '<office:font-face-decls><style:font-face style:name="Liberation Sans" svg:font-family="\'Liberation Sans\'" ' +
  'style:font-family-generic="swiss" style:font-pitch="variable"/></office:font-face-decls>';

const para = (name: string, p: string, t: string) =>
  `<style:style style:name="${name}" style:family="paragraph">` +
  (p ? `<style:paragraph-properties ${p}/>` : '') +
  (t ? `<style:text-properties ${t}/>` : '') +
  '</style:style>';
const textStyle = (name: string, t: string) =>
  `<style:style style:name="${name}" style:family="text"><style:text-properties ${t}/></style:style>`;
const cell = (name: string, props: string) =>
  `<style:style style:name="${name}" style:family="table-cell"><style:table-cell-properties ${props}/></style:style>`;
const tableStyle = (name: string) =>
  `<style:style style:name="${name}" style:family="table"><style:table-properties style:width="17cm" table:align="margins"/></style:style>`;
const column = (name: string, width: string) =>
  `<style:style style:name="${name}" style:family="table-column"><style:table-column-properties style:column-width="${width}"/></style:style>`;

const BODY_TEXT = `fo:font-size="10.5pt" fo:color="#333333" ${FONT}`;
const COMMON_STYLES = {
  Title: para('Title', 'fo:margin-bottom="0.15cm"', `fo:font-size="24pt" fo:font-weight="bold" fo:color="#1B4F72" ${FONT}`),
  AccentLine: para('AccentLine', 'fo:border-bottom="0.06cm solid #1B4F72" fo:margin-bottom="0.4cm" fo:padding-bottom="0cm"', ''),
  Spacer: para('Spacer', 'fo:margin-bottom="0.35cm"', 'fo:font-size="4pt"'),
  MetaLabel: textStyle('MetaLabel', `fo:font-size="9pt" fo:font-weight="bold" fo:color="#808080" ${FONT}`),
  MetaValue: textStyle('MetaValue', BODY_TEXT),
  FooterText: para('FooterText', 'fo:text-align="end"', `fo:font-size="8pt" fo:font-style="italic" fo:color="#999999" ${FONT}`),
};

const MINUTES_STYLES = [
  COMMON_STYLES.Title,
  COMMON_STYLES.AccentLine,
  para('SectionHeading', 'fo:margin-top="0.6cm" fo:margin-bottom="0.2cm" fo:border-bottom="0.02cm solid #D0D0D0" fo:padding-bottom="0.08cm"',
    `fo:font-size="12pt" fo:font-weight="bold" fo:color="#1A1A2E" fo:text-transform="uppercase" ${FONT}`),
  para('ContentHeading', 'fo:margin-top="0.35cm" fo:margin-bottom="0.1cm"', `fo:font-size="10.5pt" fo:font-weight="bold" fo:color="#1E3A5F" ${FONT}`),
  para('Body', 'fo:margin-bottom="0.2cm" fo:line-height="115%"', BODY_TEXT),
  para('NumberedItem', 'fo:margin-bottom="0.13cm" fo:line-height="115%"', BODY_TEXT),
  COMMON_STYLES.Spacer,
  textStyle('BoldInline', `fo:font-weight="bold" fo:font-size="10.5pt" fo:color="#333333" ${FONT}`),
  COMMON_STYLES.MetaLabel,
  COMMON_STYLES.MetaValue,
  tableStyle('MetaTable'),
  column('MetaTable.ColLabel', '2.55cm'),
  column('MetaTable.ColValue', '14.45cm'),
  cell('MetaCellNoBorder', 'fo:padding="0.05cm" fo:border="none"'),
  tableStyle('ActionTable'),
  column('ActionTable.ColA', '9.35cm'),
  column('ActionTable.ColB', '4.25cm'),
  column('ActionTable.ColC', '3.4cm'),
  cell('TableHeaderCell', 'fo:background-color="#1A1A2E" fo:padding="0.1cm" fo:border="0.02cm solid #BFBFBF"'),
  para('TableHeaderText', '', `fo:font-size="10pt" fo:font-weight="bold" fo:color="#FFFFFF" ${FONT}`),
  cell('TableCellEven', 'fo:background-color="#FFFFFF" fo:padding="0.1cm" fo:border="0.02cm solid #BFBFBF"'),
  cell('TableCellOdd', 'fo:background-color="#F2F6FA" fo:padding="0.1cm" fo:border="0.02cm solid #BFBFBF"'),
  para('TableBodyText', '', `fo:font-size="10pt" fo:color="#333333" ${FONT}`),
  COMMON_STYLES.FooterText,
].join('');

const TRANSCRIPT_STYLES = [
  COMMON_STYLES.Title,
  COMMON_STYLES.AccentLine,
  COMMON_STYLES.Spacer,
  COMMON_STYLES.MetaLabel,
  COMMON_STYLES.MetaValue,
  COMMON_STYLES.FooterText,
  para('Meta', 'fo:margin-bottom="0.07cm"', BODY_TEXT),
  para('TranscriptLine', 'fo:margin-bottom="0.1cm" fo:line-height="115%"', BODY_TEXT),
  textStyle('Timestamp', `fo:font-size="9pt" fo:color="#999999" ${FONT}`),
  textStyle('Speaker', `fo:font-size="10.5pt" fo:font-weight="bold" fo:color="#1E3A5F" ${FONT}`),
].join('');

const p = (style: string, inner: string) => `<text:p text:style-name="${style}">${inner}</text:p>`;
const span = (style: string, text: string) => `<text:span text:style-name="${style}">${xmlEscape(text)}</text:span>`;

function contentXml(styles: string, body: string): string {
  return (
    `${DECL}<office:document-content ${NS} office:version="1.3">${FONT_DECLS}` +
    `<office:automatic-styles>${styles}</office:automatic-styles>` +
    `<office:body><office:text>${body}</office:text></office:body></office:document-content>`
  );
}

function stylesXml(footer: string, defaultMarginBottom: string): string {
  return (
    `${DECL}<office:document-styles ${NS} office:version="1.3">${FONT_DECLS}` +
    '<office:styles><style:default-style style:family="paragraph">' +
    `<style:paragraph-properties fo:margin-top="0cm" fo:margin-bottom="${defaultMarginBottom}"/>` +
    `<style:text-properties ${BODY_TEXT}/></style:default-style></office:styles>` +
    '<office:automatic-styles><style:page-layout style:name="pm1">' +
    '<style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2cm" fo:margin-right="2cm"/>' +
    '<style:footer-style><style:header-footer-properties fo:min-height="0.5cm"/></style:footer-style></style:page-layout>' +
    `${COMMON_STYLES.FooterText}</office:automatic-styles>` +
    '<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1">' +
    `<style:footer>${p('FooterText', xmlEscape(footer))}</style:footer></style:master-page></office:master-styles>` +
    '</office:document-styles>'
  );
}

function metaXml(title: string, now: Date): string {
  const stamp = now.toISOString();
  return (
    `${DECL}<office:document-meta ${NS} office:version="1.3"><office:meta>` +
    `<meta:generator>Scribolant</meta:generator><dc:title>${xmlEscape(title)}</dc:title>` +
    `<meta:creation-date>${stamp}</meta:creation-date><dc:date>${stamp}</dc:date></office:meta></office:document-meta>`
  );
}

const MANIFEST =
  `${DECL}<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">` +
  `<manifest:file-entry manifest:full-path="/" manifest:media-type="${MIME}" manifest:version="1.3"/>` +
  '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>' +
  '<manifest:file-entry manifest:full-path="styles.xml" manifest:media-type="text/xml"/>' +
  '<manifest:file-entry manifest:full-path="meta.xml" manifest:media-type="text/xml"/>' +
  '</manifest:manifest>';

/** Zips the members in their fixed order; only `mimetype` is stored uncompressed. */
export function packageOdt(content: string, styles: string, meta: string): Uint8Array {
  const files: Zippable = {
    mimetype: [strToU8(MIME), { level: 0 }],
    'META-INF/manifest.xml': strToU8(MANIFEST),
    'content.xml': strToU8(content),
    'styles.xml': strToU8(styles),
    'meta.xml': strToU8(meta),
  };
  return zipSync(files, { level: 6 });
}

function header(title: string): string {
  return p('Title', xmlEscape(title.toUpperCase())) + p('AccentLine', '');
}

function numbered(items: string[]): string {
  return items.map((t, i) => p('NumberedItem', xmlEscape(`${i + 1}. ${t}`))).join('');
}

function sectionHeading(label: string): string {
  return p('SectionHeading', xmlEscape(label.toUpperCase()));
}

function minutesBody(record: SessionRecord): string {
  const m = applyMinutesEdits(record.backendSummary ?? {}, record.editedSummary);
  const attendees = minutesAttendees(m);
  const metaRow = (label: string, value: string) =>
    '<table:table-row>' +
    `<table:table-cell table:style-name="MetaCellNoBorder">${p('Body', span('MetaLabel', label))}</table:table-cell>` +
    `<table:table-cell table:style-name="MetaCellNoBorder">${p('Body', span('MetaValue', value))}</table:table-cell>` +
    '</table:table-row>';
  let out =
    header(minutesTitle(record)) +
    '<table:table table:name="MetaTable" table:style-name="MetaTable">' +
    '<table:table-column table:style-name="MetaTable.ColLabel"/><table:table-column table:style-name="MetaTable.ColValue"/>' +
    metaRow('Datum', documentDateLine(record)) +
    (attendees ? metaRow('Aanwezigen', attendees) : '') +
    '</table:table>' +
    p('Spacer', '');
  const summary = typeof m.summary === 'string' ? m.summary : '';
  if (summary.trim()) out += sectionHeading('Kernsamenvatting') + p('Body', xmlEscape(summary));
  const themes = objectList(m.themas);
  if (themes.length)
    out += sectionHeading('Besproken onderwerpen') +
      themes.map((t) => p('ContentHeading', xmlEscape(textField(t, 'titel'))) + p('Body', xmlEscape(textField(t, 'inhoud')))).join('');
  const decisions = textList(m.decisions);
  if (decisions.length) out += sectionHeading('Besluiten') + numbered(decisions);
  const actions = objectList(m.actionItems);
  if (actions.length) {
    const headCell = (t: string) =>
      `<table:table-cell table:style-name="TableHeaderCell">${p('TableHeaderText', xmlEscape(t))}</table:table-cell>`;
    out += sectionHeading('Actiepunten') +
      '<table:table table:name="ActionTable" table:style-name="ActionTable">' +
      ['A', 'B', 'C'].map((c) => `<table:table-column table:style-name="ActionTable.Col${c}"/>`).join('') +
      `<table:table-row>${headCell('Wat')}${headCell('Wie')}${headCell('Wanneer')}</table:table-row>` +
      actions
        .map((a, i) => {
          const style = i % 2 === 1 ? 'TableCellOdd' : 'TableCellEven';
          const c = (t: string) => `<table:table-cell table:style-name="${style}">${p('TableBodyText', xmlEscape(t))}</table:table-cell>`;
          return `<table:table-row>${c(textField(a, 'item'))}${c(textField(a, 'owner') || NOT_AGREED)}${c(textField(a, 'deadline') || NOT_AGREED)}</table:table-row>`;
        })
        .join('') +
      '</table:table>';
  }
  const dossiers = objectList(m.casuistiek);
  if (dossiers.length) {
    out += sectionHeading('Besproken dossiers');
    for (const d of dossiers) {
      out += p('ContentHeading', xmlEscape(textField(d, 'dossier')));
      if (textField(d, 'kernvraag')) out += p('Body', span('BoldInline', 'Kernvraag: ') + xmlEscape(textField(d, 'kernvraag')));
      if (textField(d, 'strategie')) out += p('Body', span('BoldInline', 'Strategie: ') + xmlEscape(textField(d, 'strategie')));
      out += numbered((Array.isArray(d.actiepunten) ? d.actiepunten : []).map(actionPointText));
    }
  }
  const points = textList(m.attentionPoints);
  if (points.length) out += sectionHeading('Aandachtspunten') + numbered(points);
  const questions = textList(m.openQuestions);
  if (questions.length) out += sectionHeading('Openstaande vragen') + numbered(questions);
  return out;
}

export function buildMinutesOdt(record: SessionRecord, now = new Date()): Uint8Array {
  const title = minutesTitle(record);
  return packageOdt(contentXml(MINUTES_STYLES, minutesBody(record)), stylesXml(MINUTES_FOOTER, '0.2cm'), metaXml(title, now));
}

export function transcriptBody(record: SessionRecord, transcript: StoredSegment[], speakerMap: Record<string, string> | undefined): string {
  const attendees = transcriptAttendees(speakerMap);
  let out = header(transcriptTitle(record)) + p('Meta', span('MetaLabel', 'Datum  ') + span('MetaValue', documentDateLine(record)));
  if (attendees) out += p('Meta', span('MetaLabel', 'Aanwezigen  ') + span('MetaValue', attendees));
  out += p('Spacer', '');
  const { hasSpeakers, turns } = speakerTurns(transcript, speakerMap);
  let previousLabelled = false;
  for (const turn of turns) {
    if (turn.timeStamp === null) {
      out += p('TranscriptLine', xmlEscape(turn.texts.map((t) => ` ${t}`).join('')));
      continue;
    }
    if (hasSpeakers && previousLabelled) out += p('Spacer', '');
    out += p(
      'TranscriptLine',
      span('Timestamp', `${turn.timeStamp}  `) + (turn.label ? span('Speaker', `${turn.label}: `) : '') + xmlEscape(turn.texts.join(' ')),
    );
    previousLabelled = turn.label !== null;
  }
  return out;
}

export function buildTranscriptOdt(
  record: SessionRecord,
  transcript: StoredSegment[],
  speakerMap: Record<string, string> | undefined,
  now = new Date(),
): Uint8Array {
  return packageOdt(
    contentXml(TRANSCRIPT_STYLES, transcriptBody(record, transcript, speakerMap)),
    stylesXml(TRANSCRIPT_FOOTER, '0.1cm'),
    metaXml(transcriptTitle(record), now),
  );
}
