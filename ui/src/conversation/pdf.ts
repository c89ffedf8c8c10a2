// PDF exports laid out on A4 in millimetres with the standard Helvetica; the
// characters Helvetica lacks are drawn in the embedded fallback font, at the
// same size, within the Helvetica text around them.
import { jsPDF } from 'jspdf';
import autoTable from 'jspdf-autotable';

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
} from './documents';
import { actionPointText, applyMinutesEdits } from './minutes';
import {
  addFallbackFonts,
  fixCidOrdering,
  joinTextObjects,
  mixedWidths,
  pageFontSource,
  standardFontShows,
  textRuns,
  type FallbackFonts,
  type FontBytes,
  type FontSource,
  type FontStyle,
  type Run,
} from './pdfFonts';

type RGB = [number, number, number];
const TITLE: RGB = [27, 79, 114];
const SECTION: RGB = [26, 26, 46];
const CONTENT: RGB = [30, 58, 95];
const BODY: RGB = [51, 51, 51];
const LABEL: RGB = [128, 128, 128];
const STAMP: RGB = [153, 153, 153];
const RULE: RGB = [208, 208, 208];

const LEFT = 20;
const WIDTH = 170;
const TOP = 20;
const LOWEST = 272;
const STEP = 4.5;
const FOOTER_BASELINE = 287;
const PAGE_CENTRE = 105;
// Least room between the page number and the footer sentence on one line.
const FOOTER_GAP = 4;
// Where the table sets a cell's first baseline below the top of its text, in
// font sizes.
const TABLE_FIRST_BASELINE = 0.85;

class Layout {
  // Only the fonts a page draws with go into the file, compressed.
  readonly doc = new jsPDF({ unit: 'mm', format: 'a4', orientation: 'portrait', putOnlyUsedFonts: true, compress: true });
  y = TOP;
  private style: FontStyle = 'normal';
  private readonly fallback: FallbackFonts | null;

  constructor(fallbackFonts: FontBytes | null) {
    this.fallback = fallbackFonts ? addFallbackFonts(this.doc, fallbackFonts) : null;
  }

  ensureRoom(needed: number): void {
    if (this.y + needed > LOWEST) {
      this.doc.addPage();
      this.y = TOP;
    }
  }

  /** Sets Helvetica's style, size and colour for the texts that follow. */
  font(style: FontStyle | 'italic', size: number, colour: RGB): void {
    this.doc.setFont('helvetica', style);
    this.doc.setFontSize(size);
    this.doc.setTextColor(...colour);
    if (style !== 'italic') this.style = style;
  }

  private runs(text: string): Run[] {
    return textRuns(text, this.style, this.fallback);
  }

  /** Draws one line of inserted text in the current style; returns where it ends. */
  write(line: string, x: number, y: number): number {
    const runs = this.runs(line);
    const content = this.doc.internal.pages[this.doc.getCurrentPageInfo().pageNumber] as unknown as string[];
    const before = content.length;
    let end = x;
    for (const run of runs) {
      this.doc.setFont(run.family, this.style);
      this.doc.text(run.text, end, y);
      // Drawn text is not kerned, so neither is its measure.
      end += (this.doc.getStringUnitWidth(run.text, { doKerning: false }) * this.doc.getFontSize()) / this.doc.internal.scaleFactor;
    }
    if (runs.length > 1) joinTextObjects(content, before);
    this.doc.setFont('helvetica', this.style);
    return end;
  }

  rule(width: number, colour: RGB): void {
    this.doc.setLineWidth(width);
    this.doc.setDrawColor(...colour);
    this.doc.line(LEFT, this.y, LEFT + WIDTH, this.y);
  }

  /** An inserted text as drawn ("?" for what no font shows), cut into lines. */
  wrap(text: string, width: number): string[] {
    const runs = this.runs(text);
    const shown = runs.map((run) => run.text).join('');
    const mixed = this.fallback !== null && runs.some((run) => run.family !== 'helvetica');
    return this.doc.splitTextToSize(shown, width, mixed ? mixedWidths(this.doc, runs, this.style, this.fallback!) : {}) as string[];
  }

  /** Wrapped lines from x on the first line, then from the left margin. */
  flow(text: string, x: number): void {
    this.wrap(text, WIDTH - (x - LEFT)).forEach((line, i) => {
      if (i > 0) this.ensureRoom(5);
      this.write(line, i === 0 ? x : LEFT, this.y);
      this.y += STEP;
    });
  }

  /** Wrapped lines at the left margin, each on a page with room for it. */
  paragraph(text: string): void {
    for (const line of this.wrap(text, WIDTH)) {
      this.ensureRoom(5);
      this.write(line, LEFT, this.y);
      this.y += STEP;
    }
  }

  header(title: string, date: string, attendees: string): void {
    this.font('bold', 24, TITLE);
    this.write(title.toUpperCase(), LEFT, this.y + 8);
    this.y += 14;
    this.rule(1, TITLE);
    this.y += 8;
    this.font('bold', 9, LABEL);
    this.doc.text('Datum', LEFT, this.y);
    this.font('normal', 10.5, BODY);
    this.write(date, 45, this.y);
    this.y += 5;
    if (attendees) {
      this.font('bold', 9, LABEL);
      this.doc.text('Aanwezigen', LEFT, this.y);
      this.font('normal', 10.5, BODY);
      for (const line of this.wrap(attendees, 145)) {
        this.write(line, 45, this.y);
        this.y += STEP;
      }
    }
    this.y += 8;
  }

  sectionHeading(label: string): void {
    this.ensureRoom(12);
    this.y += 6;
    this.font('bold', 12, SECTION);
    this.doc.text(label.toUpperCase(), LEFT, this.y);
    this.y += 2;
    this.rule(0.3, RULE);
    this.y += 5;
  }

  body(text: string): void {
    this.font('normal', 10.5, BODY);
    this.paragraph(text);
    this.y += 2;
  }

  contentHeading(text: string): void {
    this.ensureRoom(8);
    this.y += 3;
    this.font('bold', 10.5, CONTENT);
    this.write(text, LEFT, this.y);
    this.y += 5;
  }

  numbered(items: string[]): void {
    this.font('normal', 10.5, BODY);
    items.forEach((item, i) => {
      this.paragraph(`${i + 1}. ${item}`);
      this.y += 1;
    });
  }

  labelled(label: string, text: string): void {
    this.ensureRoom(5);
    this.font('bold', 10.5, BODY);
    this.doc.text(label, LEFT, this.y);
    const w = this.doc.getTextWidth(label);
    this.font('normal', 10.5, BODY);
    this.flow(text, LEFT + w);
  }

  actionTable(cells: string[][]): void {
    this.font('normal', 10, BODY);
    const runs = cells.map((row) => row.map((text) => this.runs(text)));
    // The table lays out and draws Helvetica text; a cell with fallback
    // glyphs is drawn here instead, line by line, where the table would have
    // drawn it.
    const mixedCells = new Map<object, string[]>();
    autoTable(this.doc, {
      startY: this.y,
      head: [['Wat', 'Wie', 'Wanneer']],
      body: runs.map((row) => row.map((cell) => cell.map((run) => run.text).join(''))),
      theme: 'plain',
      showHead: 'everyPage',
      rowPageBreak: 'avoid',
      margin: { left: LEFT, right: LEFT, top: 14.1, bottom: 14.1 },
      styles: { font: 'helvetica', fontSize: 10, textColor: BODY, cellPadding: 3, lineWidth: 0, overflow: 'linebreak' },
      headStyles: { fillColor: SECTION, textColor: [255, 255, 255], fontStyle: 'bold' },
      bodyStyles: { fillColor: [255, 255, 255] },
      alternateRowStyles: { fillColor: [242, 246, 250] },
      columnStyles: { 0: { cellWidth: 93.5 }, 1: { cellWidth: 42.5 }, 2: { cellWidth: 34 } },
      willDrawCell: (data) => {
        if (data.section !== 'body' || runs[data.row.index][data.column.index].every((run) => run.family === 'helvetica')) return;
        mixedCells.set(data.cell, data.cell.text);
        data.cell.text = [];
      },
      didDrawCell: (data) => {
        const lines = mixedCells.get(data.cell);
        if (!lines) return;
        const { x, y } = data.cell.getTextPos();
        const size = data.cell.styles.fontSize / this.doc.internal.scaleFactor;
        this.font('normal', data.cell.styles.fontSize, BODY);
        lines.forEach((line, i) => this.write(line, x, y + size * TABLE_FIRST_BASELINE + i * size * this.doc.getLineHeightFactor()));
      },
    });
    const finalY = (this.doc as unknown as { lastAutoTable?: { finalY?: number } }).lastAutoTable?.finalY;
    this.y = (typeof finalY === 'number' ? finalY : this.y + 10) + 4;
  }

  /**
   * Footer and "n / N" on every page, stamped once the page total is known.
   * The number is centred unless the footer sentence reaches the middle of
   * the line; it then starts at the left margin so the two never overlap.
   */
  finish(footer: string): Uint8Array {
    const total = this.doc.getNumberOfPages();
    for (let page = 1; page <= total; page++) {
      this.doc.setPage(page);
      this.font('italic', 7, STAMP);
      const number = `${page} / ${total}`;
      const footerStart = LEFT + WIDTH - this.doc.getTextWidth(footer);
      const centred = PAGE_CENTRE + this.doc.getTextWidth(number) / 2 + FOOTER_GAP <= footerStart;
      this.doc.text(footer, LEFT + WIDTH, FOOTER_BASELINE, { align: 'right' });
      if (centred) this.doc.text(number, PAGE_CENTRE, FOOTER_BASELINE, { align: 'center' });
      else this.doc.text(number, LEFT, FOOTER_BASELINE);
    }
    const bytes = new Uint8Array(this.doc.output('arraybuffer'));
    return this.fallback ? fixCidOrdering(bytes) : bytes;
  }
}


/** A layout whose document carries the fallback font when any of the texts needs it. */
async function layoutFor(texts: unknown, fonts: FontSource): Promise<Layout> {
  const fallback = !standardFontShows(JSON.stringify(texts) ?? '');
  return new Layout(fallback ? await fonts() : null);
}

export async function buildMinutesPdf(record: SessionRecord, fonts: FontSource = pageFontSource): Promise<Uint8Array> {
  const m = applyMinutesEdits(record.backendSummary ?? {}, record.editedSummary);
  const out = await layoutFor([minutesTitle(record), m], fonts);
  out.header(minutesTitle(record), documentDateLine(record), minutesAttendees(m));
  const summary = typeof m.summary === 'string' ? m.summary : '';
  if (summary.trim()) {
    out.sectionHeading('Kernsamenvatting');
    out.body(summary);
  }
  const themes = objectList(m.themas);
  if (themes.length) {
    out.sectionHeading('Besproken onderwerpen');
    for (const t of themes) {
      out.contentHeading(textField(t, 'titel'));
      out.body(textField(t, 'inhoud'));
    }
  }
  const decisions = textList(m.decisions);
  if (decisions.length) {
    out.sectionHeading('Besluiten');
    out.numbered(decisions);
  }
  const actions = objectList(m.actionItems);
  if (actions.length) {
    out.sectionHeading('Actiepunten');
    out.actionTable(
      actions.map((a) => [textField(a, 'item'), textField(a, 'owner') || NOT_AGREED, textField(a, 'deadline') || NOT_AGREED]),
    );
  }
  const dossiers = objectList(m.casuistiek);
  if (dossiers.length) {
    out.sectionHeading('Besproken dossiers');
    for (const d of dossiers) {
      out.contentHeading(textField(d, 'dossier'));
      if (textField(d, 'kernvraag')) out.labelled('Kernvraag: ', textField(d, 'kernvraag'));
      if (textField(d, 'strategie')) out.labelled('Strategie: ', textField(d, 'strategie'));
      out.numbered((Array.isArray(d.actiepunten) ? d.actiepunten : []).map(actionPointText));
    }
  }
  const points = textList(m.attentionPoints);
  if (points.length) {
    out.sectionHeading('Aandachtspunten');
    out.numbered(points);
  }
  const questions = textList(m.openQuestions);
  if (questions.length) {
    out.sectionHeading('Openstaande vragen');
    out.numbered(questions);
  }
  return out.finish(MINUTES_FOOTER);
}

export async function buildTranscriptPdf(
  record: SessionRecord,
  transcript: StoredSegment[],
  speakerMap: Record<string, string> | undefined,
  fonts: FontSource = pageFontSource,
): Promise<Uint8Array> {
  const out = await layoutFor([transcriptTitle(record), transcript, speakerMap], fonts);
  out.header(transcriptTitle(record), documentDateLine(record), transcriptAttendees(speakerMap));
  const { hasSpeakers, turns } = speakerTurns(transcript, speakerMap, { speakersFromIds: true });
  let previousLabel: string | null = null;
  for (const turn of turns) {
    let rest = turn.texts;
    if (turn.timeStamp !== null) {
      if (hasSpeakers && previousLabel !== null) out.y += 4;
      out.ensureRoom(6);
      out.font('normal', 9, STAMP);
      const stamp = `${turn.timeStamp}  `;
      out.doc.text(stamp, LEFT, out.y);
      let x = LEFT + out.doc.getTextWidth(stamp);
      if (turn.label) {
        out.font('bold', 10.5, CONTENT);
        x = out.write(`${turn.label}: `, x, out.y);
      }
      out.font('normal', 10.5, BODY);
      out.flow(turn.texts[0], x);
      rest = turn.texts.slice(1);
      previousLabel = turn.label;
    }
    out.font('normal', 10.5, BODY);
    for (const text of rest) out.paragraph(` ${text}`);
  }
  return out.finish(TRANSCRIPT_FOOTER);
}
