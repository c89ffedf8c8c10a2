// The window's page behind the part of Playwright's Page and Locator that
// the walks use (getByRole, getByText, locator, nth, waitFor, click, fill,
// textContent, inputValue, ...), over a WebDriver session of
// WebKitWebDriver. Step helpers written against `WalkPage` run the same in
// Chromium (a Playwright Page is one) and in the real window.
//
// Elements are found by a small resolver that runs in the page at every
// call, so a locator is a description, as in Playwright, and never goes
// stale. Roles and accessible names are approximated the way the page uses
// them: the element's own role or tag, and aria-labelledby, aria-label, a
// label, else the text. Actions go through WebDriver (real pointer and key
// events), on the first visible match.
import { Key, type WebDriver, type WebElement } from 'selenium-webdriver';

type Text = string | RegExp;
type Step =
  | { kind: 'css'; css: string }
  | { kind: 'role'; role: string; name?: WireText; exact: boolean }
  | { kind: 'text'; text: WireText; exact: boolean }
  | { kind: 'label'; text: WireText; exact: boolean }
  | { kind: 'nth'; n: number };
type WireText = string | { source: string; flags: string };

export interface WaitOptions {
  state?: 'visible' | 'attached' | 'hidden' | 'detached';
  timeout?: number;
}

// What the walks' shared steps may use of a page: a Playwright Page and a
// WindowPage both are one.
export interface WalkLocator {
  waitFor(options?: WaitOptions): Promise<void>;
  click(options?: { timeout?: number }): Promise<void>;
  fill(value: string): Promise<void>;
  textContent(): Promise<string | null>;
  inputValue(): Promise<string>;
  isVisible(): Promise<boolean>;
  isDisabled(): Promise<boolean>;
  count(): Promise<number>;
  getAttribute(name: string): Promise<string | null>;
  nth(n: number): WalkLocator;
  first(): WalkLocator;
  locator(css: string): WalkLocator;
  getByRole(role: string, options?: { name?: Text; exact?: boolean }): WalkLocator;
  getByText(text: Text, options?: { exact?: boolean }): WalkLocator;
  getByLabel(text: Text, options?: { exact?: boolean }): WalkLocator;
  getByTestId(id: string): WalkLocator;
}

export interface WalkPage {
  locator(css: string): WalkLocator;
  getByRole(role: string, options?: { name?: Text; exact?: boolean }): WalkLocator;
  getByText(text: Text, options?: { exact?: boolean }): WalkLocator;
  getByLabel(text: Text, options?: { exact?: boolean }): WalkLocator;
  getByTestId(id: string): WalkLocator;
  reload(): Promise<unknown>;
  goto(url: string): Promise<unknown>;
  evaluate<R, A>(fn: (arg: A) => R | Promise<R>, arg?: A): Promise<R>;
}

const DEFAULT_TIMEOUT = 30_000;
const POLL_MS = 100;

const wire = (text: Text): WireText => (typeof text === 'string' ? text : { source: text.source, flags: text.flags });

// Runs in the page: `resolve(steps)` is every element the steps describe,
// in document order; `shown(element)` whether it takes room on the screen.
const RESOLVER = String.raw`
const ROLES = {
  button: 'button, input[type=button], input[type=submit], input[type=reset], [role=button]',
  heading: 'h1, h2, h3, h4, h5, h6, [role=heading]',
  navigation: 'nav, [role=navigation]',
  link: 'a[href], [role=link]',
  textbox: 'input:not([type]), input[type=text], input[type=email], input[type=password], input[type=search], input[type=url], input[type=tel], input[type=number], textarea, [role=textbox]',
  checkbox: 'input[type=checkbox], [role=checkbox]',
  radio: 'input[type=radio], [role=radio]',
  switch: '[role=switch]',
  combobox: 'select, [role=combobox]',
  option: 'option, [role=option]',
  dialog: 'dialog, [role=dialog], [role=alertdialog]',
  alert: '[role=alert]',
  tab: '[role=tab]',
  tablist: '[role=tablist]',
  tabpanel: '[role=tabpanel]',
  list: 'ul, ol, [role=list]',
  listitem: 'li, [role=listitem]',
  region: 'section[aria-label], section[aria-labelledby], [role=region]',
  main: 'main, [role=main]',
  progressbar: 'progress, [role=progressbar]',
  slider: 'input[type=range], [role=slider]',
  menuitem: '[role=menuitem]',
  status: 'output, [role=status]',
  table: 'table, [role=table]',
  row: 'tr, [role=row]',
  cell: 'td, [role=cell]',
  img: 'img[alt], [role=img]',
  group: 'fieldset, details, optgroup, [role=group]',
};
const squash = (s) => (s || '').replace(/\s+/g, ' ').trim();
const shown = (e) => {
  if (!e.isConnected || e.getClientRects().length === 0) return false;
  const style = getComputedStyle(e);
  return style.visibility !== 'hidden' && style.display !== 'none';
};
const hidden = (e) => !!e.closest('[aria-hidden="true"], [hidden]') || !shown(e);
const nameOf = (e) => {
  const by = e.getAttribute('aria-labelledby');
  if (by) return squash(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent || '').join(' '));
  const label = e.getAttribute('aria-label');
  if (label) return squash(label);
  if (e.labels && e.labels.length) return squash([...e.labels].map((l) => l.textContent).join(' '));
  if (e.tagName === 'FIELDSET' && e.querySelector('legend')) return squash(e.querySelector('legend').textContent);
  if (e.tagName === 'INPUT' && /^(button|submit|reset)$/.test(e.type)) return squash(e.value);
  const text = squash(e.textContent);
  return text || squash(e.getAttribute('title') || e.getAttribute('alt') || '');
};
const matches = (value, text, exact) => {
  if (text === undefined || text === null) return true;
  if (typeof text !== 'string') return new RegExp(text.source, text.flags).test(value);
  return exact ? value === squash(text) : value.toLowerCase().includes(squash(text).toLowerCase());
};
const below = (roots, css) => {
  const found = new Set();
  for (const root of roots) for (const e of root.querySelectorAll(css)) found.add(e);
  return [...found];
};
const resolve = (steps) => {
  let set = [document.documentElement];
  for (const step of steps) {
    if (step.kind === 'css') set = below(set, step.css);
    else if (step.kind === 'role')
      set = below(set, ROLES[step.role] || '[role=' + step.role + ']').filter((e) => !hidden(e) && matches(nameOf(e), step.name, step.exact));
    else if (step.kind === 'text') {
      // The text may be the located element's own, as in Playwright.
      const hits = [...new Set([...set.filter((e) => e !== document.documentElement), ...below(set, '*')])].filter((e) => !/^(SCRIPT|STYLE|HEAD|TITLE|HTML|BODY)$/.test(e.tagName) && matches(squash(e.textContent), step.text, step.exact));
      // The innermost element that holds the text, as a person reads it.
      set = hits.filter((e) => !hits.some((other) => other !== e && e.contains(other)));
    } else if (step.kind === 'label') {
      const fields = below(set, 'input, textarea, select, [role], button');
      set = fields.filter((e) => !hidden(e) && (matches(squash(e.getAttribute('aria-label') || ''), step.text, step.exact) ||
        (e.labels && [...e.labels].some((l) => matches(squash(l.textContent), step.text, step.exact))) ||
        (e.getAttribute('aria-labelledby') && matches(nameOf(e), step.text, step.exact))));
    } else if (step.kind === 'nth') {
      const at = step.n < 0 ? set.length + step.n : step.n;
      set = set[at] ? [set[at]] : [];
    }
  }
  return set;
};
`;

// Scrolls an element that refused a click to the middle of its scroller,
// and says where it lies and what the point at its middle shows.
const CENTRE_AND_DESCRIBE = `
  const e = arguments[0];
  const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom].map(Math.round).join(','); };
  const name = (el) => el ? el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\\s+/).join('.') : '') : 'nothing';
  const before = box(e);
  e.scrollIntoView({ block: 'center', inline: 'nearest' });
  const r = e.getBoundingClientRect();
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return 'it lay at ' + before + ' in a ' + innerWidth + 'x' + innerHeight + ' view; its middle showed ' + name(top) + (top && (top === e || e.contains(top)) ? ' (itself)' : '');
`;

export class WindowLocator implements WalkLocator {
  constructor(
    private readonly driver: WebDriver,
    private readonly steps: Step[],
  ) {}

  private with(step: Step): WindowLocator {
    return new WindowLocator(this.driver, [...this.steps, step]);
  }

  nth(n: number): WindowLocator {
    return this.with({ kind: 'nth', n });
  }
  first(): WindowLocator {
    return this.nth(0);
  }
  last(): WindowLocator {
    return this.nth(-1);
  }
  locator(css: string): WindowLocator {
    return this.with({ kind: 'css', css });
  }
  getByRole(role: string, options: { name?: Text; exact?: boolean } = {}): WindowLocator {
    return this.with({ kind: 'role', role, name: options.name === undefined ? undefined : wire(options.name), exact: options.exact ?? false });
  }
  getByText(text: Text, options: { exact?: boolean } = {}): WindowLocator {
    return this.with({ kind: 'text', text: wire(text), exact: options.exact ?? false });
  }
  getByLabel(text: Text, options: { exact?: boolean } = {}): WindowLocator {
    return this.with({ kind: 'label', text: wire(text), exact: options.exact ?? false });
  }
  getByTestId(id: string): WindowLocator {
    return this.locator(`[data-testid=${JSON.stringify(id)}]`);
  }

  // A file input takes the file as a person's choice in the file chooser
  // would give it (WebDriver's upload); the input may be hidden.
  async setInputFiles(path: string): Promise<void> {
    const element = await this.element(DEFAULT_TIMEOUT, true, false);
    await element.sendKeys(path);
  }

  // Runs `body` in the page with `found` (every match) and `shown` bound.
  private run<T>(body: string): Promise<T> {
    return this.driver.executeScript(`${RESOLVER}\nconst found = resolve(arguments[0]);\n${body}`, this.steps) as Promise<T>;
  }

  private description(): string {
    return JSON.stringify(this.steps);
  }

  async waitFor(options: WaitOptions = {}): Promise<void> {
    const state = options.state ?? 'visible';
    const probe = {
      visible: 'return found.some(shown);',
      attached: 'return found.length > 0;',
      hidden: 'return !found.some(shown);',
      detached: 'return found.length === 0;',
    }[state];
    await until(() => this.run<boolean>(probe), options.timeout ?? DEFAULT_TIMEOUT, () => `${this.description()} never ${state}`);
  }

  // The first visible, enabled match, waited for.
  private async element(timeout = DEFAULT_TIMEOUT, enabled = true, visible = true): Promise<WebElement> {
    let element: WebElement | null = null;
    await until(
      async () => {
        element = await this.run<WebElement | null>(
          `return found.find((e) => ${visible ? 'shown(e)' : 'true'} && ${enabled ? '!(e.disabled || e.getAttribute("aria-disabled") === "true")' : 'true'}) || null;`,
        );
        return element !== null;
      },
      timeout,
      () => `${this.description()} is not there to act on`,
    );
    return element!;
  }

  async click(options: { timeout?: number } = {}): Promise<void> {
    const timeout = options.timeout ?? DEFAULT_TIMEOUT;
    // An element still moving under an animation, or covered for a moment,
    // refuses the click; the next try takes it. One the driver could not
    // scroll to (an inner scroller the driver leaves alone) is brought to
    // the middle of its scroller by the page first.
    let last: unknown;
    let over = '';
    await until(
      async () => {
        const element = await this.element(timeout);
        try {
          await element.click();
          return true;
        } catch (error) {
          last = error;
          over = await this.driver
            .executeScript<string>(CENTRE_AND_DESCRIBE, element)
            .catch((e: unknown) => `(no description: ${String(e)})`);
          return false;
        }
      },
      timeout,
      () => `${this.description()} cannot be clicked: ${String(last)}; ${over}`,
    );
  }

  async fill(value: string): Promise<void> {
    const element = await this.element();
    await element.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    if (value !== '') await element.sendKeys(value);
  }

  async press(key: string): Promise<void> {
    const element = await this.element();
    await element.sendKeys((Key as unknown as Record<string, string>)[key.toUpperCase()] ?? key);
  }

  textContent(): Promise<string | null> {
    return this.whenAttached('return found[0].textContent;');
  }
  inputValue(): Promise<string> {
    return this.whenAttached('return found[0].value;');
  }
  getAttribute(name: string): Promise<string | null> {
    return this.whenAttached(`return found[0].getAttribute(${JSON.stringify(name)});`);
  }
  isVisible(): Promise<boolean> {
    return this.run('return found.some(shown);');
  }
  isDisabled(): Promise<boolean> {
    return this.whenAttached('return !!found[0].disabled || found[0].getAttribute("aria-disabled") === "true";');
  }
  isChecked(): Promise<boolean> {
    return this.whenAttached('return !!found[0].checked || found[0].getAttribute("aria-checked") === "true";');
  }
  count(): Promise<number> {
    return this.run('return found.length;');
  }
  allTextContents(): Promise<string[]> {
    return this.run('return found.map((e) => e.textContent);');
  }

  private async whenAttached<T>(body: string): Promise<T> {
    await this.waitFor({ state: 'attached' });
    return this.run<T>(body);
  }
}

export class WindowPage implements WalkPage {
  constructor(readonly driver: WebDriver) {}

  locator(css: string): WindowLocator {
    return new WindowLocator(this.driver, [{ kind: 'css', css }]);
  }
  getByRole(role: string, options: { name?: Text; exact?: boolean } = {}): WindowLocator {
    return new WindowLocator(this.driver, []).getByRole(role, options);
  }
  getByText(text: Text, options: { exact?: boolean } = {}): WindowLocator {
    return new WindowLocator(this.driver, []).getByText(text, options);
  }
  getByLabel(text: Text, options: { exact?: boolean } = {}): WindowLocator {
    return new WindowLocator(this.driver, []).getByLabel(text, options);
  }
  getByTestId(id: string): WindowLocator {
    return new WindowLocator(this.driver, []).getByTestId(id);
  }

  // The window shows its own page only: any address a walk names (the
  // Chromium walks' server address) means the page's start.
  async goto(url: string): Promise<void> {
    void url;
    await this.driver.get('scribolant://app/');
  }

  async reload(): Promise<void> {
    await this.driver.navigate().refresh();
  }

  // Runs a function in the page with one JSON argument and returns its
  // (awaited, JSON) result, as Playwright's page.evaluate does.
  async evaluate<T, A = unknown>(fn: ((arg: A) => T | Promise<T>) | string, arg?: A): Promise<T> {
    // A string is an expression; when it is a function, it is called.
    const source = typeof fn === 'string' ? fn : fn.toString();
    const answer = (await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const arg = arguments[0];
       Promise.resolve().then(() => { const value = (${source}); return typeof value === 'function' ? value(arg) : value; })
         .then((value) => done({ value: value === undefined ? null : value }),
               (error) => done({ error: String(error && error.message ? error.message : error) }));`,
      arg === undefined ? null : arg,
    )) as { value?: T; error?: string };
    if (answer.error !== undefined) throw new Error(answer.error);
    return answer.value as T;
  }
}

// Polls `probe` until it is true; fails with `why()` after `within` ms.
export async function until(probe: () => Promise<boolean>, within: number, why: () => string): Promise<void> {
  const deadline = Date.now() + within;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(why());
    await new Promise((done) => setTimeout(done, POLL_MS));
  }
}
