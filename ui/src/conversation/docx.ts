// Word documents for the minutes and the transcript.
import {
  AlignmentType,
  BorderStyle,
  Document,
  Footer,
  HeadingLevel,
  LineRuleType,
  Packer,
  PageOrientation,
  Paragraph,
  ShadingType,
  Table,
  TableCell,
  TableRow,
  TextRun,
  WidthType,
  type IParagraphOptions,
} from 'docx';

import type { SessionRecord, StoredSegment } from '../storage/records';
import {
  MINUTES_FOOTER,
  NOT_AGREED,
  TRANSCRIPT_FOOTER,
  documentDateLine,
  dropXmlForbidden,
  minutesAttendees,
  minutesTitle,
  objectList,
  textField,
  textList,
  speakerTurns,
  transcriptAttendees,
  transcriptTitle,
} from './documents';
import { actionPointText, applyMinutesEdits } from './minutes';

interface RunStyle {
  bold?: boolean;
  italics?: boolean;
  size?: number;
  color?: string;
  font?: string;
}

function run(text: string, style: RunStyle = {}): TextRun {
  return new TextRun({
    text: dropXmlForbidden(text),
    bold: style.bold,
    italics: style.italics,
    size: style.size ?? 21,
    color: style.color ?? '333333',
    font: style.font ?? 'Aptos',
  });
}

const LINE = { line: 276, lineRule: LineRuleType.AUTO };
const NO_BORDER = { style: BorderStyle.NONE, size: 0, color: 'FFFFFF' };
const GRID = { style: BorderStyle.SINGLE, size: 1, color: 'BFBFBF' };

function paragraph(children: TextRun[], options: Omit<IParagraphOptions, 'children'> = {}): Paragraph {
  return new Paragraph({ ...options, children });
}

function titleBlock(title: string): Paragraph[] {
  return [
    paragraph([run(title.toUpperCase(), { bold: true, size: 48, color: '1B4F72', font: 'Aptos Display' })], { spacing: { after: 80 } }),
    paragraph([], {
      spacing: { after: 200 },
      border: { bottom: { style: BorderStyle.SINGLE, size: 12, color: '1B4F72', space: 0 } },
    }),
  ];
}

function sectionHeading(label: string): Paragraph {
  return paragraph([run(label.toUpperCase(), { bold: true, size: 24, color: '1A1A2E', font: 'Aptos Display' })], {
    spacing: { before: 360, after: 120 },
    border: { bottom: { style: BorderStyle.SINGLE, size: 1, color: 'D0D0D0', space: 4 } },
  });
}

function contentHeading(text: string, level: 2 | 3): Paragraph {
  return paragraph([run(text, { bold: true, color: '1E3A5F' })], {
    heading: level === 2 ? HeadingLevel.HEADING_2 : HeadingLevel.HEADING_3,
    spacing: { before: 200, after: 60 },
  });
}

function numbered(items: string[]): Paragraph[] {
  return items.map((t, i) => paragraph([run(`${i + 1}. ${t}`)], { spacing: { after: 80, ...LINE } }));
}

function footer(text: string): Footer {
  return new Footer({
    children: [paragraph([run(text, { italics: true, size: 16, color: '999999' })], { alignment: AlignmentType.RIGHT })],
  });
}

async function pack(children: (Paragraph | Table)[], footerText: string): Promise<Uint8Array> {
  const doc = new Document({
    styles: { default: { document: { run: { font: 'Aptos', size: 21, color: '333333' } } } },
    sections: [
      {
        properties: {
          page: {
            size: { width: 11906, height: 16838, orientation: PageOrientation.PORTRAIT },
            margin: { top: 1440, right: 1440, bottom: 1440, left: 1440, header: 708, footer: 708 },
          },
        },
        footers: { default: footer(footerText) },
        children,
      },
    ],
  });
  return new Uint8Array(await Packer.toArrayBuffer(doc));
}


function metaTable(date: string, attendees: string): Table {
  const row = (label: string, value: string) =>
    new TableRow({
      children: [
        new TableCell({
          width: { size: 15, type: WidthType.PERCENTAGE },
          borders: { top: NO_BORDER, bottom: NO_BORDER, left: NO_BORDER, right: NO_BORDER },
          children: [paragraph([run(label, { bold: true, size: 18, color: '808080' })], { spacing: { after: 40 } })],
        }),
        new TableCell({
          borders: { top: NO_BORDER, bottom: NO_BORDER, left: NO_BORDER, right: NO_BORDER },
          children: [paragraph([run(value)], { spacing: { after: 40 } })],
        }),
      ],
    });
  return new Table({
    width: { size: 100, type: WidthType.PERCENTAGE },
    borders: {
      top: NO_BORDER, bottom: NO_BORDER, left: NO_BORDER, right: NO_BORDER, insideHorizontal: NO_BORDER, insideVertical: NO_BORDER,
    },
    rows: attendees ? [row('Datum', date), row('Aanwezigen', attendees)] : [row('Datum', date)],
  });
}

function actionTable(items: Record<string, unknown>[]): Table {
  const widths = [55, 25, 20];
  const head = new TableRow({
    tableHeader: true,
    children: ['Wat', 'Wie', 'Wanneer'].map(
      (t, i) =>
        new TableCell({
          width: { size: widths[i], type: WidthType.PERCENTAGE },
          shading: { type: ShadingType.CLEAR, fill: '1A1A2E', color: 'auto' },
          children: [paragraph([run(t, { bold: true, color: 'FFFFFF', size: 20 })])],
        }),
    ),
  });
  const rows = items.map(
    (a, r) =>
      new TableRow({
        children: [textField(a, 'item'), textField(a, 'owner') || NOT_AGREED, textField(a, 'deadline') || NOT_AGREED].map(
          (t, i) =>
            new TableCell({
              width: { size: widths[i], type: WidthType.PERCENTAGE },
              shading: { type: ShadingType.CLEAR, fill: r % 2 === 1 ? 'F2F6FA' : 'FFFFFF', color: 'auto' },
              children: [paragraph([run(t, { size: 20 })])],
            }),
        ),
      }),
  );
  return new Table({
    width: { size: 100, type: WidthType.PERCENTAGE },
    borders: { top: GRID, bottom: GRID, left: GRID, right: GRID, insideHorizontal: GRID, insideVertical: GRID },
    rows: [head, ...rows],
  });
}

export function buildMinutesDocx(record: SessionRecord): Promise<Uint8Array> {
  const m = applyMinutesEdits(record.backendSummary ?? {}, record.editedSummary);
  const out: (Paragraph | Table)[] = [
    ...titleBlock(minutesTitle(record)),
    metaTable(documentDateLine(record), minutesAttendees(m)),
    paragraph([], { spacing: { after: 200 } }),
  ];
  const summary = typeof m.summary === 'string' ? m.summary : '';
  if (summary.trim()) out.push(sectionHeading('Kernsamenvatting'), paragraph([run(summary)], { spacing: { after: 200, ...LINE } }));
  const themes = objectList(m.themas);
  if (themes.length) {
    out.push(sectionHeading('Besproken onderwerpen'));
    for (const t of themes)
      out.push(contentHeading(textField(t, 'titel'), 2), paragraph([run(textField(t, 'inhoud'))], { spacing: { after: 120, ...LINE } }));
  }
  const decisions = textList(m.decisions);
  if (decisions.length) out.push(sectionHeading('Besluiten'), ...numbered(decisions));
  const actions = objectList(m.actionItems);
  if (actions.length) out.push(sectionHeading('Actiepunten'), actionTable(actions));
  const dossiers = objectList(m.casuistiek);
  if (dossiers.length) {
    out.push(sectionHeading('Besproken dossiers'));
    for (const d of dossiers) {
      out.push(contentHeading(textField(d, 'dossier'), 3));
      for (const [label, key] of [['Kernvraag: ', 'kernvraag'], ['Strategie: ', 'strategie']] as const) {
        if (textField(d, key)) out.push(paragraph([run(label, { bold: true }), run(textField(d, key))], { spacing: { after: 60, ...LINE } }));
      }
      out.push(...numbered((Array.isArray(d.actiepunten) ? d.actiepunten : []).map(actionPointText)));
    }
  }
  const points = textList(m.attentionPoints);
  if (points.length) out.push(sectionHeading('Aandachtspunten'), ...numbered(points));
  const questions = textList(m.openQuestions);
  if (questions.length) out.push(sectionHeading('Openstaande vragen'), ...numbered(questions));
  return pack(out, MINUTES_FOOTER);
}

export function buildTranscriptDocx(
  record: SessionRecord,
  transcript: StoredSegment[],
  speakerMap: Record<string, string> | undefined,
): Promise<Uint8Array> {
  const out: (Paragraph | Table)[] = [...titleBlock(transcriptTitle(record))];
  const metaLine = (label: string, value: string) =>
    paragraph([run(label, { bold: true, size: 18, color: '808080' }), run(value)], { spacing: { after: 40 } });
  out.push(metaLine('Datum  ', documentDateLine(record)));
  const attendees = transcriptAttendees(speakerMap);
  if (attendees) out.push(metaLine('Aanwezigen  ', attendees));
  out.push(paragraph([], { spacing: { after: 200 } }));
  const { hasSpeakers, turns } = speakerTurns(transcript, speakerMap);
  let previousLabelled = false;
  for (const turn of turns) {
    if (turn.timeStamp === null) {
      out.push(paragraph(turn.texts.map((t) => run(` ${t}`)), { spacing: { after: 60, ...LINE } }));
      continue;
    }
    if (hasSpeakers && previousLabelled) out.push(paragraph([], { spacing: { after: 120 } }));
    const runs = [run(`${turn.timeStamp}  `, { size: 18, color: '999999' })];
    if (turn.label) runs.push(run(`${turn.label}: `, { bold: true, color: '1E3A5F' }));
    runs.push(run(turn.texts[0]));
    for (const t of turn.texts.slice(1)) runs.push(run(' '), run(t));
    out.push(paragraph(runs, { spacing: { after: 60, ...LINE } }));
    previousLabelled = turn.label !== null;
  }
  return pack(out, TRANSCRIPT_FOOTER);
}
