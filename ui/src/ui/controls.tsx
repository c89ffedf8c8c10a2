// The page's form controls: a select, a check box, a radio button and a date
// field, drawn the same in the window and in a browser. The check box and the
// radio keep the engine's own input (invisible, on top of the drawn box), so
// labels, keyboard and screen readers work as for any input. The select is a
// combobox button with a listbox under it; the focus stays on the button and
// the keys move the active option. The date field takes and shows dates the
// Dutch way (dd-mm-jjjj) and hands "YYYY-MM-DD" keys to its caller.
// Their look lives in styles/controls.css.

import { useEffect, useId, useRef, useState, type CSSProperties, type InputHTMLAttributes, type KeyboardEvent, type ReactNode } from 'react';

import { Icon } from './icons';
import { useDismiss, within } from './useDismiss';

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectProps {
  id?: string;
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  // Shown on the button while the value is none of the options.
  placeholder?: string;
  'aria-label'?: string;
  'aria-labelledby'?: string;
  'aria-describedby'?: string;
  style?: CSSProperties;
  className?: string;
}

export function Select({ id, value, options, onChange, disabled, placeholder = '', style, className, ...aria }: SelectProps) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();
  const chosen = options.findIndex((o) => o.value === value);

  useDismiss(open, within(box), () => setOpen(false), false);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  // Keeps the active option in view while the keys move through a long list.
  useEffect(() => {
    if (!open) return;
    const item = list.current?.children[active] as HTMLElement | undefined;
    item?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active]);

  const show = () => {
    if (options.length === 0) return;
    setActive(Math.max(0, chosen));
    setOpen(true);
  };
  const pick = (index: number) => {
    const option = options[index];
    setOpen(false);
    if (option && option.value !== value) onChange(option.value);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    const last = options.length - 1;
    const moves: Record<string, number> = { ArrowDown: active + 1, ArrowUp: active - 1, Home: 0, End: last, PageDown: active + 5, PageUp: active - 5 };
    if (event.key in moves) {
      event.preventDefault();
      if (!open) show();
      else setActive(Math.min(last, Math.max(0, moves[event.key])));
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      if (open) pick(active);
      else show();
    } else if (event.key === 'Escape' && open) {
      // The select's own key while its list is open: a dialog around it stays.
      event.preventDefault();
      event.stopPropagation();
      event.nativeEvent.stopImmediatePropagation();
      setOpen(false);
    } else if (event.key === 'Tab' && open) {
      setOpen(false);
    }
  };

  const optionId = (index: number) => `${listId}-${index}`;
  return (
    <div ref={box} className={['control-select', className].filter(Boolean).join(' ')} style={style}>
      <button
        id={id}
        type="button"
        role="combobox"
        className="control-select-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={open ? optionId(active) : undefined}
        data-value={value}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={onKeyDown}
        {...aria}
      >
        <span className="control-select-text">{chosen >= 0 ? options[chosen].label : placeholder}</span>
        <Icon name="chevron-down" size={16} />
      </button>
      <ul ref={list} id={listId} role="listbox" className="control-select-list" hidden={!open} aria-label={aria['aria-label']} aria-labelledby={aria['aria-labelledby']}>
        {options.map((option, index) => (
          <li
            key={option.value}
            id={optionId(index)}
            role="option"
            aria-selected={option.value === value}
            data-active={open && index === active}
            // The button keeps the focus while an option is clicked.
            onMouseDown={(e) => e.preventDefault()}
            onMouseMove={() => index !== active && setActive(index)}
            onClick={() => pick(index)}
          >
            <span>{option.label}</span>
            {option.value === value && <Icon name="check" size={14} />}
          </li>
        ))}
      </ul>
    </div>
  );
}

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'onChange' | 'checked'>;

export interface CheckboxProps extends InputProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  // The text beside the box; without it the caller labels the input itself.
  label?: ReactNode;
}

export function Checkbox({ checked, onChange, label, className, style, ...input }: CheckboxProps) {
  return (
    <label className={['control-check', className].filter(Boolean).join(' ')} style={style}>
      <input {...input} type="checkbox" className="control-input" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span className="control-box" aria-hidden="true">
        <Icon name="check" size={14} />
      </span>
      {label !== undefined && <span className="control-label">{label}</span>}
    </label>
  );
}

export interface RadioProps extends InputProps {
  checked: boolean;
  onChange: () => void;
  label?: ReactNode;
}

export function Radio({ checked, onChange, label, className, style, ...input }: RadioProps) {
  return (
    <label className={['control-check', 'control-radio', className].filter(Boolean).join(' ')} style={style}>
      <input {...input} type="radio" className="control-input" checked={checked} onChange={() => onChange()} />
      <span className="control-box" aria-hidden="true" />
      {label !== undefined && <span className="control-label">{label}</span>}
    </label>
  );
}

/** "YYYY-MM-DD" as the page shows it: "dd-mm-jjjj"; anything else as empty. */
export function dutchDateText(key: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  return m ? `${m[3]}-${m[2]}-${m[1]}` : '';
}

/**
 * A typed Dutch date ("6-5-2024", "06-05-2024", also with "." or "/") as a
 * "YYYY-MM-DD" key, or "" when the text is no date in that form. Whether the
 * key names a real day is the caller's check (`isValidDateKey`).
 */
export function dateKeyFromDutch(text: string): string {
  const m = /^\s*(\d{1,2})[-./](\d{1,2})[-./](\d{4})\s*$/.exec(text);
  return m ? `${m[3]}-${m[2].padStart(2, '0')}-${m[1].padStart(2, '0')}` : '';
}

export interface DateFieldProps extends Omit<InputProps, 'value' | 'min' | 'max'> {
  // "YYYY-MM-DD", or "" while the text is no date.
  value: string;
  onValue: (key: string) => void;
}

export function DateField({ value, onValue, className, ...input }: DateFieldProps) {
  const [text, setText] = useState(() => dutchDateText(value));
  // A value set from outside shows; one the user is still typing stays as typed.
  useEffect(() => {
    if (value !== '' && dateKeyFromDutch(text) !== value) setText(dutchDateText(value));
    // Only a new value from the caller rewrites the text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);
  return (
    <span className={['control-date', className].filter(Boolean).join(' ')}>
      <input
        {...input}
        type="text"
        inputMode="numeric"
        autoComplete="off"
        placeholder="dd-mm-jjjj"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          onValue(dateKeyFromDutch(e.target.value));
        }}
      />
      <Icon name="calendar" size={16} className="control-date-icon" />
    </span>
  );
}
