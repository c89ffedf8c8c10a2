// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { logger } from '../../src/lib/logger';
import {
  buildExpectations,
  classifyCpuGeneration,
  DETECTION_FAILED_TEXT,
  expectationLevelFor,
  fallbackExpectations,
  GPU_TIP,
  loadExpectations,
  type SystemHardwareInfo,
} from '../../src/setup/expectations';
import { ExpectationsView } from '../../src/setup/ExpectationsView';
import { SystemInfoPanel, systemInfoRows } from '../../src/setup/SystemInfoPanel';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('processor generation', () => {
  it.each([
    ['Intel(R) Core(TM) i7-1165G7 @ 2.80GHz', 'mid'],
    ['Intel Core i5-8250U', 'old'],
    ['Intel(r) Core(tm) i7-12700H', 'mid'],
    ['Intel Core i7-14650HX', 'mid'],
    ['Intel Core i5-10210U', 'old'],
    ['Intel Core i3-380M', 'old'],
    ['Intel Core i3-N305', 'old'],
    ['Intel N100', 'old'],
    ['Intel Core Ultra 7 155H', 'modern'],
    ['Intel(R) Core(TM) 7 150U', 'mid'],
    ['Intel Pentium Silver N5030', 'old'],
    ['Intel Celeron N4020', 'old'],
    ['AMD Ryzen 7 7840U w/ Radeon 780M Graphics', 'modern'],
    ['AMD Ryzen 5 7530U with Radeon Graphics', 'mid'],
    ['AMD Ryzen 7 PRO 6850U', 'mid'],
    ['AMD Ryzen 9 9950X', 'modern'],
    ['AMD Ryzen 7 8700G', 'modern'],
    ['AMD Ryzen 5 3500U', 'old'],
    ['AMD Ryzen 5 220', 'modern'],
    ['AMD Ryzen 5 150', 'old'],
    ['AMD Ryzen AI 9 HX 370', 'modern'],
    ['AMD Ryzen Threadripper 3990X', 'old'],
    ['  amd   ryzen   7   7735hs  ', 'mid'],
    ['Apple M2', 'old'],
    ['', 'old'],
    [null, 'old'],
  ])('%j is %s', (name, generation) => {
    expect(classifyCpuGeneration(name)).toBe(generation);
  });
});

const known = (ram: number, more: SystemHardwareInfo = {}): SystemHardwareInfo => ({ ramInstalledKnown: true, totalRamGb: ram, ...more });

describe('processing level', () => {
  it.each([
    ['i7-1165G7', known(16, { gpuTier: 'none', cpuName: 'Intel(R) Core(TM) i7-1165G7' }), 2],
    ['i5-8250U', known(16, { gpuTier: 'none', cpuName: 'Intel Core i5-8250U' }), 1],
    ['7840U, 8 cores', known(32, { gpuTier: 'none', cpuName: 'AMD Ryzen 7 7840U', cpuPhysicalCores: 8 }), 3],
    ['7840U, 6 cores', known(32, { gpuTier: 'none', cpuName: 'AMD Ryzen 7 7840U', cpuPhysicalCores: 6 }), 2],
    ['modern, cores unknown', known(32, { cpuName: 'Intel Core Ultra 7 155H' }), 2],
    ['high GPU', known(32, { gpuTier: 'high', cpuName: 'Intel Core i5-8250U' }), 5],
    ['standard GPU', known(16, { gpuTier: 'standard' }), 4],
    ['8 GB known with a high GPU: memory first', known(8, { gpuTier: 'high' }), 0],
    ['15 GB known', known(15, { gpuTier: 'standard' }), 0],
    ['RAM unknown: memory rule skipped', { ramInstalledKnown: false, totalRamGb: 0, gpuTier: 'high' }, 5],
    ['nothing known', {}, 1],
  ])('%s → %i', (_, info, level) => {
    expect(expectationLevelFor(info)).toBe(level);
  });
});

describe('expectations record', () => {
  it.each([
    ['16 GB and a GPU without VRAM', known(16, { gpuName: 'Intel Iris Xe', gpuVramMb: null }), '16 GB werkgeheugen · Intel Iris Xe'],
    ['VRAM rounded to GB', known(32, { gpuName: 'NVIDIA RTX 4060', gpuVramMb: 8188 }), '32 GB werkgeheugen · NVIDIA RTX 4060 (8 GB)'],
    ['RAM unknown', { ramInstalledKnown: false, totalRamGb: 0, gpuName: 'GPU X', gpuVramMb: 1536 }, 'GPU X (2 GB)'],
    ['VRAM without a name', known(16, { gpuVramMb: 4096 }), '16 GB werkgeheugen'],
    ['nothing', {}, ''],
  ])('detail, %s', (_, info, detail) => {
    expect(buildExpectations(info).hardwareDetail).toBe(detail);
  });

  it('tip and memory block follow the level', () => {
    const low = buildExpectations(known(8, { gpuTier: 'high' }));
    expect(low.level).toBe(0);
    expect(low.config.times).toBeNull();
    expect(low.text).toBeNull();
    expect(low.tip).toBeNull();
    expect(low.lowRam?.title).toBe('Te weinig werkgeheugen');
    expect(low.lowRam?.text).toMatch(/^Uw laptop heeft 8 GB werkgeheugen\. Scribolant heeft minimaal 16 GB nodig\./);

    const fast = buildExpectations(known(32, { gpuTier: 'standard' }));
    expect([fast.config.speedLabel, fast.tip, fast.lowRam]).toEqual(['Snel', null, null]);
    const slow = buildExpectations(known(16, { cpuName: 'Intel Core i5-8250U' }));
    expect([slow.config.label, slow.config.speedLabel, slow.tip]).toEqual(['Oudere of eenvoudige laptop', 'Langzaam', GPU_TIP]);
    expect(slow.config.times?.hour).toEqual({ transcript: '± 2 uur', minutes: '± 1,5 uur' });
  });

  it('a failing core gives the fallback: level 2, detection text, tip, no detail', async () => {
    fakeCore.fail('get_system_info', 'kapot');
    const record = await loadExpectations();
    expect(record).toEqual(fallbackExpectations());
    expect([record.level, record.text, record.tip, record.lowRam, record.hardwareDetail]).toEqual([2, DETECTION_FAILED_TEXT, GPU_TIP, null, '']);
  });
});

describe('expectations view', () => {
  it('shows the level, the times, the texts and the footnotes', () => {
    render(<ExpectationsView expectations={buildExpectations(known(16, { cpuName: 'Intel Core i7-1165G7', gpuName: 'Intel Iris Xe' }))} />);
    for (const text of [
      'Kantoorlaptop',
      '16 GB werkgeheugen · Intel Iris Xe',
      'Redelijk',
      'Voor een vergadering van 20 minuten',
      'Voor een vergadering van 1 uur',
      '± 55 minuten',
      GPU_TIP,
    ])
      expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getAllByText('Transcript met sprekers')).toHaveLength(2);
    expect(screen.getByText(/^Dit is een indicatie/)).toBeTruthy();
    expect(document.querySelectorAll('[data-filled="true"]')).toHaveLength(2);
  });

  it('level 0: the memory alert, no times, no footnotes; no record: the spinner', () => {
    const { rerender } = render(<ExpectationsView expectations={buildExpectations(known(8))} />);
    expect(screen.getByRole('alert').textContent).toContain('Te weinig werkgeheugen');
    expect(screen.getByText('Niet geschikt')).toBeTruthy();
    expect(screen.queryByText('Transcript met sprekers')).toBeNull();
    expect(screen.queryByText(/^Dit is een indicatie/)).toBeNull();
    rerender(<ExpectationsView expectations={null} />);
    expect(screen.getByText('Hardware analyseren...')).toBeTruthy();
  });
});

describe('system panel', () => {
  it.each([
    [known(16, { gpuDetected: true, gpuName: 'NVIDIA RTX 3050', gpuVramMb: 4096 }), [['RAM', '16 GB'], ['GPU', 'NVIDIA RTX 3050'], ['Videogeheugen', '4096 MB']]],
    [{ ramInstalledKnown: false, totalRamGb: 0, gpuDetected: true, gpuName: null, gpuVramMb: 0 }, [['GPU', 'Gedetecteerd'], ['Videogeheugen', 'N.v.t.']]],
    [known(8, { gpuDetected: false }), [['RAM', '8 GB'], ['GPU', 'Niet gedetecteerd'], ['Videogeheugen', 'N.v.t.']]],
  ])('rows of %j', (info, rows) => {
    expect(systemInfoRows(info).map((r) => [r.label, r.value])).toEqual(rows);
  });

  it.each([
    ['unsupported_gpu', 'Uw videokaart is te oud voor Scribolant. Scribolant gebruikt daarom de processor; de verwerking duurt langer.'],
    ['insufficient_vram', /^Uw videokaart heeft minder dan 4 GB geheugen\./],
    ['supported', null],
  ])('gate status %s gives its note', async (status, note) => {
    fakeCore.on('get_system_info', known(16, { gpuDetected: true, gpuName: 'G', gpuGateStatus: status }));
    render(<SystemInfoPanel />);
    expect(screen.getByText('Systeem wordt gescand...')).toBeTruthy();
    await screen.findByText('G');
    if (note === null) expect(screen.queryByRole('note')).toBeNull();
    else expect(screen.getByRole('note').textContent).toMatch(note);
  });

  it('animated: one more row every 200 ms, up to three', async () => {
    vi.useFakeTimers();
    fakeCore.on('get_system_info', known(16, { gpuDetected: true, gpuName: 'G', gpuVramMb: 2048 }));
    render(<SystemInfoPanel animated />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const visible = () => document.querySelectorAll('[data-visible="true"]').length;
    expect(visible()).toBe(0);
    for (const expected of [1, 2, 3, 3]) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(200);
      });
      expect(visible()).toBe(expected);
    }
  });

  it('a failing core shows the error block and logs', async () => {
    fakeCore.fail('get_system_info', 'kapot');
    const spy = vi.spyOn(logger, 'error');
    render(<SystemInfoPanel />);
    expect((await screen.findByRole('alert')).textContent).toBe('Systeeminformatie kon niet worden opgehaald.');
    expect(spy.mock.calls.map((c) => [c[0], c[1]])).toContainEqual(['SystemInfoPanel', 'Failed to get system info']);
    expect(screen.queryByText('RAM')).toBeNull();
    spy.mockRestore();
  });
});
