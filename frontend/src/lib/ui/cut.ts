// Texts cut with an ellipsis carry their whole value in a title, which only
// the pointer reaches. While the keyboard is on a cut text's control, a tip
// shows that same title whole beside it. The control is the focused element
// holding the text, or any control inside the text's nearest
// [data-cut-group] (a card or a row whose buttons sit beside the text), so a
// text that holds no control needs no Tab stop of its own. The tip lives at
// the end of the document: no scroller clips it and nothing under it moves.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const GAP_PX = 6;
const MARGIN_PX = 8;

// Where a tip of `size` goes: below `beside` (the focused control, or the
// text when the control is elsewhere and the text in view), else above it,
// else where it fits best; its left edge at `start` (the text's), all of it
// kept inside the window.
export function placeTip(
  beside: Box,
  start: number,
  size: { width: number; height: number },
  window: { width: number; height: number },
): { left: number; top: number } {
  const left = Math.max(MARGIN_PX, Math.min(start, window.width - MARGIN_PX - size.width));
  const below = beside.bottom + GAP_PX;
  const above = beside.top - GAP_PX - size.height;
  let top: number;
  const last = window.height - MARGIN_PX - size.height;
  if (below >= MARGIN_PX && below <= last) top = below;
  else if (above >= MARGIN_PX && above <= last) top = above;
  else top = Math.max(MARGIN_PX, Math.min(below, last));
  return { left, top };
}

const TIP_CLASS =
  'surface-card pointer-events-none fixed z-[60] flex max-w-[min(32rem,calc(100vw-1rem))] flex-col rounded-lg ' +
  'border border-border bg-popover px-2 py-1 text-xs text-popover-foreground [overflow-wrap:anywhere] ' +
  'motion-safe:animate-pop-in';

let tip: HTMLDivElement | null = null;
let shown: { control: HTMLElement; texts: HTMLElement[] } | null = null;
// A pointer put focus where it is: the title serves it.
let byPointer = false;

const isCut = (el: HTMLElement) =>
  el.scrollWidth > el.clientWidth ||
  (getComputedStyle(el).webkitLineClamp !== 'none' && el.scrollHeight > el.clientHeight);

// An element only the page focuses (tabindex -1) is no Tab stop: its texts
// belong to its group's controls.
const CONTROL = 'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

// The cut texts whose control `control` is, in document order: those it holds
// with no other control between, and those of its group that no control holds.
// A focused scroller or list shows none of its rows' texts.
function cutTextsOf(control: HTMLElement): HTMLElement[] {
  const group = control.closest<HTMLElement>('[data-cut-group]');
  const scope = group ?? control;
  const inside = [...scope.querySelectorAll<HTMLElement>('[data-cut]')];
  return (scope.matches('[data-cut]') ? [scope, ...inside] : inside).filter((el) => {
    const holder = el.closest(CONTROL);
    return (holder === control || (holder === null && group !== null)) && isCut(el);
  });
}

function place() {
  if (!tip || !shown) return;
  const { control, texts } = shown;
  const [first] = texts;
  if (!first || document.activeElement !== control || !texts.every((el) => el.isConnected)) {
    hide();
    return;
  }
  const box = first.getBoundingClientRect();
  // A text scrolled out of view leaves the tip beside the control instead.
  const inView = box.top >= 0 && box.bottom <= window.innerHeight;
  const beside = control.contains(first) || !inView ? control.getBoundingClientRect() : box;
  const { left, top } = placeTip(
    beside,
    box.left,
    { width: tip.offsetWidth, height: tip.offsetHeight },
    { width: window.innerWidth, height: window.innerHeight },
  );
  tip.style.left = `${left}px`;
  tip.style.top = `${top}px`;
}

function show(control: HTMLElement) {
  const texts = cutTextsOf(control);
  const [first] = texts;
  if (!first) {
    hide();
    return;
  }
  const same = shown && shown.texts.length === texts.length && shown.texts.every((el, i) => el === texts[i]);
  shown = { control, texts };
  if (!same || !tip?.isConnected) {
    tip ??= Object.assign(document.createElement('div'), { className: TIP_CLASS });
    tip.setAttribute('aria-hidden', 'true');
    tip.dataset.testid = 'cut-tip';
    tip.style.fontFamily = getComputedStyle(first).fontFamily;
    tip.replaceChildren(...texts.map((el) => Object.assign(document.createElement('span'), { textContent: el.title })));
    tip.style.left = tip.style.top = '0px';
    document.body.append(tip);
    window.addEventListener('scroll', place, { capture: true, passive: true });
    window.addEventListener('resize', place);
  }
  place();
}

function hide() {
  shown = null;
  tip?.remove();
  window.removeEventListener('scroll', place, { capture: true });
  window.removeEventListener('resize', place);
}

if (typeof document !== 'undefined') {
  document.addEventListener(
    'pointerdown',
    () => {
      byPointer = true;
      hide();
    },
    true,
  );
  // Any key but Tab puts the tip away: Escape dismisses it, and typing must
  // not happen under it. Tab brings the next control's tip on focusin.
  document.addEventListener(
    'keydown',
    (e) => {
      byPointer = false;
      if (!['Tab', 'Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) hide();
    },
    true,
  );
  document.addEventListener('focusin', (e) => {
    const el = e.target;
    if (!byPointer && el instanceof HTMLElement && el.matches(':focus-visible')) show(el);
    else hide();
  });
  // Focus that moves to another control gets that control's tip on focusin.
  document.addEventListener('focusout', (e) => {
    if (!e.relatedTarget) hide();
  });
}

// Marks a text the layout may cut (it has `truncate` or `line-clamp-*` and its
// whole value as its title); the tip reads that title when it shows.
export function cut(node: HTMLElement) {
  node.dataset.cut = '';
  return {
    destroy() {
      if (shown?.texts.includes(node)) hide();
    },
  };
}
