// PDF exports laid out on A4 in millimetres with the standard Helvetica (Latin-1 only, hence pdfClean).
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
  pdfClean,
  speakerTurns,
  transcriptAttendees,
  transcriptTitle,
} from './documents';
import { actionPointText, applyMinutesEdits } from './minutes';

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

class Layout {
  readonly doc = new jsPDF({ unit: 'mm', format: 'a4', orientation: 'portrait' });
  y = TOP;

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
    this.font('bold', 24, TITLE);
    this.doc.text(pdfClean(title).toUpperCase(), LEFT, this.y + 8);
    this.y += 14;
    this.rule(1, TITLE);
    this.y += 8;
    this.font('bold', 9, LABEL);
    this.doc.text('Datum', LEFT, this.y);
    this.font('normal', 10.5, BODY);
    this.doc.text(pdfClean(date), 45, this.y);
    this.y += 5;
    if (attendees) {
      this.font('bold', 9, LABEL);
      this.doc.text('Aanwezigen', LEFT, this.y);
      this.font('normal', 10.5, BODY);
      const lines = this.wrap(pdfClean(attendees), 145);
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
    this.font('normal', 10.5, BODY);
    for (const line of this.wrap(pdfClean(text), WIDTH)) {
      this.ensureRoom(5);
      this.doc.text(line, LEFT, this.y);
      this.y += STEP;
    }
    this.y += 2;
  }

  contentHeading(text: string): void {
    this.ensureRoom(8);
    this.y += 3;
    this.font('bold', 10.5, CONTENT);
    this.doc.text(pdfClean(text), LEFT, this.y);
    this.y += 5;
  }

  numbered(items: string[]): void {
    items.forEach((item, i) => {
      this.font('normal', 10.5, BODY);
      for (const line of this.wrap(`${i + 1}. ${pdfClean(item)}`, WIDTH)) {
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
    this.font('normal', 10.5, BODY);
    this.flow(pdfClean(text), LEFT + w);
  }

  actionTable(rows: string[][]): void {
    autoTable(this.doc, {
      startY: this.y,
      head: [['Wat', 'Wie', 'Wanneer']],
      body: rows,
      theme: 'plain',
      showHead: 'everyPage',
      rowPageBreak: 'avoid',
      margin: { left: LEFT, right: LEFT, top: 14.1, bottom: 14.1 },
      styles: { font: 'helvetica', fontSize: 10, textColor: BODY, cellPadding: 3, lineWidth: 0, overflow: 'linebreak' },
      headStyles: { fillColor: SECTION, textColor: [255, 255, 255], fontStyle: 'bold' },
      bodyStyles: { fillColor: [255, 255, 255] },
      alternateRowStyles: { fillColor: [242, 246, 250] },
      columnStyles: { 0: { cellWidth: 93.5 }, 1: { cellWidth: 42.5 }, 2: { cellWidth: 34 } },
    });
    const finalY = (this.doc as unknown as { lastAutoTable?: { finalY?: number } }).lastAutoTable?.finalY;
    this.y = (typeof finalY === 'number' ? finalY : this.y + 10) + 4;
  }

  /** Footer and "n / N" on every page, stamped once the page total is known. */
  finish(footer: string): Uint8Array {
    const total = this.doc.getNumberOfPages();
    for (let page = 1; page <= total; page++) {
      this.doc.setPage(page);
      this.font('italic', 7, STAMP);
      this.doc.text(footer, LEFT + WIDTH, 287, { align: 'right' });
      this.doc.text(`${page} / ${total}`, 105, 287, { align: 'center' });
    }
    return new Uint8Array(this.doc.output('arraybuffer'));
  }
}


export function buildMinutesPdf(record: SessionRecord): Uint8Array {
  const m = applyMinutesEdits(record.backendSummary ?? {}, record.editedSummary);
  const out = new Layout();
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
      actions.map((a) => [pdfClean(textField(a, 'item')), pdfClean(textField(a, 'owner')) || NOT_AGREED, pdfClean(textField(a, 'deadline')) || NOT_AGREED]),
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

export function buildTranscriptPdf(
  record: SessionRecord,
  transcript: StoredSegment[],
  speakerMap: Record<string, string> | undefined,
): Uint8Array {
  const out = new Layout();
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
        const label = `${pdfClean(turn.label)}: `;
        out.font('bold', 10.5, CONTENT);
        out.doc.text(label, x, out.y);
        x += out.doc.getTextWidth(label);
      }
      out.font('normal', 10.5, BODY);
      out.flow(pdfClean(turn.texts[0]), x);
      rest = turn.texts.slice(1);
      previousLabel = turn.label;
    }
    for (const text of rest) {
      out.font('normal', 10.5, BODY);
      for (const line of out.wrap(` ${pdfClean(text)}`, WIDTH)) {
        out.ensureRoom(5);
        out.doc.text(line, LEFT, out.y);
        out.y += STEP;
      }
    }
  }
  return out.finish(TRANSCRIPT_FOOTER);
}
