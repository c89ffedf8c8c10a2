// @vitest-environment happy-dom
// The page's form controls: the select by mouse and keyboard with its roles
// and label, the check box and radio as labelled inputs, and Dutch dates.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Checkbox, dateKeyFromDutch, DateField, dutchDateText, Radio, Select } from '../../src/ui/controls';
import { chooseOption, optionLabels, selectedValue } from './selectControl';

afterEach(cleanup);

const OPTIONS = [
  { value: 'a', label: 'Anna' },
  { value: 'b', label: 'Bram' },
  { value: 'c', label: 'Chantal' },
];

function LabelledSelect({ onChange = () => {}, onKeyDownOutside = () => {} }: { onChange?: (v: string) => void; onKeyDownOutside?: (key: string) => void }) {
  const [value, setValue] = useState('b');
  return (
    <div onKeyDown={(e) => onKeyDownOutside(e.key)}>
      <label htmlFor="who">Spreker</label>
      <Select
        id="who"
        value={value}
        options={OPTIONS}
        onChange={(v) => {
          setValue(v);
          onChange(v);
        }}
      />
    </div>
  );
}

describe('select', () => {
  it('is a labelled combobox whose list opens on a click and takes the clicked option', () => {
    const changed = vi.fn();
    render(<LabelledSelect onChange={changed} />);
    const box = screen.getByRole('combobox', { name: 'Spreker' });
    expect([box.textContent, selectedValue(box), box.getAttribute('aria-expanded')]).toEqual(['Bram', 'b', 'false']);
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(box);
    expect(screen.getByRole('listbox').getAttribute('aria-label')).toBeNull();
    expect(screen.getAllByRole('option').map((o) => [o.textContent, o.getAttribute('aria-selected')])).toEqual([
      ['Anna', 'false'],
      ['Bram', 'true'],
      ['Chantal', 'false'],
    ]);
    chooseOption(box, 'Chantal');
    expect([selectedValue(box), box.getAttribute('aria-expanded'), changed.mock.calls]).toEqual(['c', 'false', [['c']]]);
  });

  it('keys: arrows open and move, Enter and Space take, Escape closes without reaching a dialog around it', () => {
    const changed = vi.fn();
    const outside = vi.fn();
    render(<LabelledSelect onChange={changed} onKeyDownOutside={outside} />);
    const box = screen.getByRole('combobox', { name: 'Spreker' });
    const key = (k: string) => fireEvent.keyDown(box, { key: k });
    key('ArrowDown');
    expect(box.getAttribute('aria-expanded')).toBe('true');
    expect(document.getElementById(box.getAttribute('aria-activedescendant')!)!.textContent).toBe('Bram');
    key('ArrowDown');
    key('ArrowDown');
    expect(document.getElementById(box.getAttribute('aria-activedescendant')!)!.textContent).toBe('Chantal');
    key('Enter');
    expect([selectedValue(box), changed.mock.calls]).toEqual(['c', [['c']]]);
    key(' ');
    key('Home');
    key(' ');
    expect(selectedValue(box)).toBe('a');
    key('ArrowUp');
    key('Escape');
    expect(box.getAttribute('aria-expanded')).toBe('false');
    expect(outside.mock.calls.map((c) => c[0])).not.toContain('Escape');
    expect(optionLabels(box)).toEqual(['Anna', 'Bram', 'Chantal']);
  });

  it('a value outside the options shows the placeholder; disabled does not open', () => {
    render(<Select aria-label="Microfoon" value="" placeholder="Wacht op toestemming..." options={[]} disabled onChange={() => {}} />);
    const box = screen.getByRole('combobox', { name: 'Microfoon' });
    expect(box.textContent).toBe('Wacht op toestemming...');
    fireEvent.click(box);
    expect(box.getAttribute('aria-expanded')).toBe('false');
  });
});

describe('check box and radio', () => {
  it('are the engine inputs, labelled by their text, drawn by the kit', () => {
    const ticked = vi.fn();
    const picked = vi.fn();
    render(
      <>
        <Checkbox checked={false} onChange={ticked} label="Actief" />
        <Radio name="soort" checked={false} onChange={picked} label="Er gaat iets mis" />
      </>,
    );
    const box = screen.getByRole('checkbox', { name: 'Actief' });
    const radio = screen.getByRole('radio', { name: 'Er gaat iets mis' });
    expect([box.className, radio.className]).toEqual(['control-input', 'control-input']);
    fireEvent.click(box);
    fireEvent.click(radio);
    expect([ticked.mock.calls, picked.mock.calls.length]).toEqual([[[true]], 1]);
  });
});

describe('Dutch dates', () => {
  it.each([
    ['06-05-2024', '2024-05-06'],
    ['6-5-2024', '2024-05-06'],
    ['6/5/2024', '2024-05-06'],
    [' 31.12.1999 ', '1999-12-31'],
    ['2024-05-06', ''],
    ['6-5-24', ''],
    ['', ''],
  ])('typed %j is the key %j', (text, key) => expect(dateKeyFromDutch(text)).toBe(key));

  it.each([
    ['2024-05-06', '06-05-2024'],
    ['', ''],
    ['kapot', ''],
  ])('key %j shows as %j', (key, text) => expect(dutchDateText(key)).toBe(text));

  it('the field shows a new value from outside and keeps what the user is typing', () => {
    const seen: string[] = [];
    const view = render(<DateField aria-label="Datum" value="2024-05-06" onValue={(k) => seen.push(k)} />);
    const field = screen.getByRole('textbox', { name: 'Datum' }) as HTMLInputElement;
    expect(field.value).toBe('06-05-2024');
    fireEvent.change(field, { target: { value: '7-5' } });
    view.rerender(<DateField aria-label="Datum" value="" onValue={(k) => seen.push(k)} />);
    expect(field.value).toBe('7-5');
    view.rerender(<DateField aria-label="Datum" value="2020-01-02" onValue={(k) => seen.push(k)} />);
    expect([field.value, seen]).toEqual(['02-01-2020', ['']]);
  });
});
