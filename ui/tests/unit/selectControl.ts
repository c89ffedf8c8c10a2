// Driving the page's select (a combobox button with a listbox) from a unit
// test, as a user does: open it, click the option.
import { fireEvent, within } from '@testing-library/react';

export const selectedValue = (combobox: HTMLElement) => combobox.getAttribute('data-value');

export function optionLabels(combobox: HTMLElement): string[] {
  const list = document.getElementById(combobox.getAttribute('aria-controls')!)!;
  return within(list)
    .queryAllByRole('option', { hidden: true })
    .map((o) => o.textContent ?? '');
}

export function chooseOption(combobox: HTMLElement, label: string): void {
  if (combobox.getAttribute('aria-expanded') !== 'true') fireEvent.click(combobox);
  const list = document.getElementById(combobox.getAttribute('aria-controls')!)!;
  fireEvent.click(within(list).getByRole('option', { name: label }));
}
