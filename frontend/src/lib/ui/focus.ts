// Keyboard focus for the page's dialogs and panels: focus moves in when one
// opens, Tab cycles inside the topmost, Escape reaches only the topmost, and
// focus goes back to whatever held it before.

const TABBABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]',
  '[contenteditable="true"]',
].join(',');

// The controls Tab visits inside `root`, in document order.
export function tabbables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (el) => el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0,
  );
}

// The next control for Tab (or Shift+Tab) from `current`, wrapping at the ends.
export function nextTabbable(list: HTMLElement[], current: Element | null, backwards: boolean): HTMLElement | null {
  if (list.length === 0) return null;
  const at = current ? list.indexOf(current as HTMLElement) : -1;
  const to = at < 0 ? (backwards ? list.length - 1 : 0) : (at + (backwards ? list.length - 1 : 1)) % list.length;
  return list[to] ?? null;
}

// Held elements, the topmost last.
const held: HTMLElement[] = [];

// The element that last had focus. An opener that hides itself as its panel
// opens has lost focus by the time the panel holds it, yet is the one to get it back.
let lastFocused: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => {
    if (e.target instanceof HTMLElement) lastFocused = e.target;
  });
}

// Whether keyboard focus has fallen away: something had it and the page's
// body holds it now, or the element holding it was removed, disabled or
// hidden (the body gets it once the page redraws).
export function focusLost(): boolean {
  const active = document.activeElement;
  if (!active || active === document.body) return lastFocused !== null;
  return !active.isConnected || active.matches(':disabled') || active.getClientRects().length === 0;
}

// Whether `el` had focus last and nothing has taken it since.
export function hadFocusLast(el: Element): boolean {
  return lastFocused === el;
}

// A busy control that holds focus while its job runs. What the job's end
// shows in its place (an error, a note) takes focus from it.
let waiting: HTMLElement | null = null;

export function waitsWithFocus(el: HTMLElement, busy: boolean): void {
  if (busy) waiting = el;
  // Kept until what the end drew has taken focus.
  else if (waiting === el)
    setTimeout(() => {
      if (waiting === el) waiting = null;
    });
}

// An action: the element takes focus as it appears when focus has fallen
// away or waits on a busy control, so it becomes the next place after a
// control that went or finished.
export function takesLostFocus(node: HTMLElement, enabled: boolean = true): void {
  if (enabled && (focusLost() || (waiting !== null && document.activeElement === waiting))) node.focus();
}

// The heading of the screen in the main area: where focus goes when nothing
// nearer is left.
export function focusScreenHeading(): void {
  document.querySelector<HTMLElement>('main h1[tabindex]')?.focus({ preventScroll: true });
}

// An action: an element that goes while focus is in it hands focus to what
// `next` finds (the control that replaces it), else to the screen's heading,
// unless a nearer place has taken it meanwhile (the next row).
export function leavesFocus(
  node: HTMLElement,
  next?: () => HTMLElement | null | undefined,
): { destroy: () => void; update: (n?: () => HTMLElement | null | undefined) => void } {
  let find = next;
  return {
    update(n) {
      find = n;
    },
    destroy() {
      if (!node.contains(document.activeElement) && !(lastFocused && node.contains(lastFocused))) return;
      const hand = () => {
        if (focusLost()) focusOrHeading(find?.());
      };
      // A named place takes focus before the page is drawn again, so focus is
      // never seen on the page's body; the heading waits two turns, so a part
      // around it that names a nearer place hands focus first.
      if (find) queueMicrotask(hand);
      else setTimeout(() => setTimeout(hand));
    },
  };
}

// Gives focus to `el` if it is still shown, else to the screen's heading.
export function focusOrHeading(el: HTMLElement | null | undefined): void {
  if (el?.isConnected && el.getClientRects().length > 0) el.focus();
  else focusScreenHeading();
}

// Brings the focused control back into view after the page around it moved.
export function keepFocusInView(): void {
  const el = document.activeElement;
  if (el instanceof HTMLElement && el !== document.body) el.scrollIntoView({ block: 'nearest' });
}

export interface HoldOptions {
  // Runs on Escape while this is the topmost; absent, Escape does nothing.
  onescape?: () => void;
}

// Keeps keyboard focus inside `node` until the returned function runs, which
// gives focus back to the element that had it (once the page has redrawn, so
// an opener hidden while the panel was open can take it).
export function holdFocus(node: HTMLElement, options: HoldOptions = {}): () => void {
  const active =
    document.activeElement instanceof HTMLElement && document.activeElement !== document.body
      ? document.activeElement
      : lastFocused;
  const opener = active && !node.contains(active) ? active : null;
  held.push(node);
  const topmost = () => held[held.length - 1] === node;

  // A control takes focus once it can be seen; while the box fades in, the
  // box itself holds focus.
  const first = node.querySelector<HTMLElement>('[data-autofocus]') ?? tabbables(node)[0] ?? node;
  const fading = typeof node.getAnimations === 'function' ? node.getAnimations().map((a) => a.finished) : [];
  if (fading.length === 0) first.focus({ preventScroll: true });
  else {
    node.focus({ preventScroll: true });
    void Promise.all(fading)
      .catch(() => {})
      .then(() => {
        if (topmost() && document.activeElement === node) first.focus({ preventScroll: true });
      });
  }

  function onkeydown(e: KeyboardEvent) {
    if (!topmost() || e.defaultPrevented) return;
    if (e.key === 'Escape' && options.onescape) {
      e.preventDefault();
      e.stopPropagation();
      options.onescape();
    } else if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      (nextTabbable(tabbables(node), document.activeElement, e.shiftKey) ?? node).focus();
    }
  }

  // A click on something behind (say the toast) must not leave focus there for good.
  function onfocusin(e: FocusEvent) {
    if (!topmost() || !(e.target instanceof Node) || node.contains(e.target)) return;
    if (e.target instanceof Element && e.target.closest('[role="alert"]')) return;
    (tabbables(node)[0] ?? node).focus({ preventScroll: true });
  }

  document.addEventListener('keydown', onkeydown, true);
  document.addEventListener('focusin', onfocusin);
  return () => {
    document.removeEventListener('keydown', onkeydown, true);
    document.removeEventListener('focusin', onfocusin);
    held.splice(held.indexOf(node), 1);
    queueMicrotask(() => {
      const focusNowLost =
        !document.activeElement || document.activeElement === document.body || node.contains(document.activeElement);
      if (!focusNowLost) return;
      if (opener?.isConnected) opener.focus({ preventScroll: true });
      else focusScreenHeading();
    });
  };
}
