// PDF exports laid out on A4 in millimetres with the standard Helvetica; texts
// that need characters Helvetica lacks are drawn in the embedded fallback font.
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
import { addFallbackFonts, fixCidOrdering, pageFontSource, pickFont, standardFontShows, type FontSource, type FontStyle } from './pdfFonts';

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

class Layout {
  readonly doc = new jsPDF({ unit: 'mm', format: 'a4', orientation: 'portrait' });
  y = TOP;

  constructor(private readonly fallback: boolean) {}

  /** Sets the font for an inserted text and returns the text as it is drawn. */
  use(style: FontStyle, size: number, colour: RGB, text: string): string {
    const picked = pickFont(this.doc, text, style, this.fallback);
    this.doc.setFont(picked.family, style);
    this.doc.setFontSize(size);
    this.doc.setTextColor(...colour);
    return picked.text;
  }

  ensureRoom(needed: number): void {
    if (this.y + needed > LOWEST) {
      this.doc.addPage();
      this.y = TOP;
    }
  }

  font(style: 'normal' | 'bold' | 'italic', size: number, colour: RGB): void {
    this.doc.setFont('helvetica', style);
    this.doc.setFontSize(size);
    this.doc.setTextColor(...colour);
  }

  rule(width: number, colour: RGB): void {
    this.doc.setLineWidth(width);
    this.doc.setDrawColor(...colour);
    this.doc.line(LEFT, this.y, LEFT + WIDTH, this.y);
  }

  wrap(text: string, width: number): string[] {
    return this.doc.splitTextToSize(text, width) as string[];
  }

  /** Wrapped lines from x on the first line, then from the left margin. */
  flow(text: string, x: number): void {
    const lines = this.wrap(text, WIDTH - (x - LEFT));
    lines.forEach((line, i) => {
      if (i > 0) this.ensureRoom(5);
      this.doc.text(line, i === 0 ? x : LEFT, this.y);
      this.y += STEP;
    });
  }

  header(title: string, date: string, attendees: string): void {
    this.doc.text(this.use('bold', 24, TITLE, title.toUpperCase()), LEFT, this.y + 8);
    this.y += 14;
    this.rule(1, TITLE);
    this.y += 8;
    this.font('bold', 9, LABEL);
    this.doc.text('Datum', LEFT, this.y);
    this.doc.text(this.use('normal', 10.5, BODY, date), 45, this.y);
    this.y += 5;
    if (attendees) {
      this.font('bold', 9, LABEL);
      this.doc.text('Aanwezigen', LEFT, this.y);
      const lines = this.wrap(this.use('normal', 10.5, BODY, attendees), 145);
      this.doc.text(lines, 45, this.y);
      this.y += STEP * lines.length;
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
    for (const line of this.wrap(this.use('normal', 10.5, BODY, text), WIDTH)) {
      this.ensureRoom(5);
      this.doc.text(line, LEFT, this.y);
      this.y += STEP;
    }
    this.y += 2;
  }

  contentHeading(text: string): void {
    this.ensureRoom(8);
    this.y += 3;
    this.doc.text(this.use('bold', 10.5, CONTENT, text), LEFT, this.y);
    this.y += 5;
  }

  numbered(items: string[]): void {
    items.forEach((item, i) => {
      for (const line of this.wrap(this.use('normal', 10.5, BODY, `${i + 1}. ${item}`), WIDTH)) {
        this.ensureRoom(5);
        this.doc.text(line, LEFT, this.y);
        this.y += STEP;
      }
      this.y += 1;
    });
  }

  labelled(label: string, text: string): void {
    this.ensureRoom(5);
    this.font('bold', 10.5, BODY);
    this.doc.text(label, LEFT, this.y);
    const w = this.doc.getTextWidth(label);
    this.flow(this.use('normal', 10.5, BODY, text), LEFT + w);
  }

  actionTable(cells: string[][]): void {
    const picked = cells.map((row) => row.map((text) => pickFont(this.doc, text, 'normal', this.fallback)));
    autoTable(this.doc, {
      startY: this.y,
      head: [['Wat', 'Wie', 'Wanneer']],
      body: picked.map((row) => row.map((cell) => cell.text)),
      theme: 'plain',
      showHead: 'everyPage',
      rowPageBreak: 'avoid',
      margin: { left: LEFT, right: LEFT, top: 14.1, bottom: 14.1 },
      styles: { font: 'helvetica', fontSize: 10, textColor: BODY, cellPadding: 3, lineWidth: 0, overflow: 'linebreak' },
      headStyles: { fillColor: SECTION, textColor: [255, 255, 255], fontStyle: 'bold' },
      bodyStyles: { fillColor: [255, 255, 255] },
      alternateRowStyles: { fillColor: [242, 246, 250] },
      columnStyles: { 0: { cellWidth: 93.5 }, 1: { cellWidth: 42.5 }, 2: { cellWidth: 34 } },
      didParseCell: (data) => {
        if (data.section === 'body') data.cell.styles.font = picked[data.row.index][data.column.index].family;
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
  const out = new Layout(fallback);
  if (fallback) addFallbackFonts(out.doc, await fonts());
  return out;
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
        const label = out.use('bold', 10.5, CONTENT, `${turn.label}: `);
        out.doc.text(label, x, out.y);
        x += out.doc.getTextWidth(label);
      }
      out.flow(out.use('normal', 10.5, BODY, turn.texts[0]), x);
      rest = turn.texts.slice(1);
      previousLabel = turn.label;
    }
    for (const text of rest) {
      for (const line of out.wrap(out.use('normal', 10.5, BODY, ` ${text}`), WIDTH)) {
        out.ensureRoom(5);
        out.doc.text(line, LEFT, out.y);
        out.y += STEP;
      }
    }
  }
  return out.finish(TRANSCRIPT_FOOTER);
}
