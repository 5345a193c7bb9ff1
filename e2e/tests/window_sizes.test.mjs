// Every screen at the window sizes people use and at 200 % zoom: each
// visible control lies inside the window or inside a region that scrolls to
// it, and nothing else covers it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from '../lib/fake_page.mjs';
import { TOUR, everything } from '../lib/screens.mjs';

// 200 % zoom halves the page's own pixels: the default 1180 × 820 window then
// lays the page out as 590 × 410.
const SIZES = [
  { name: '800 × 600', width: 800, height: 600 },
  { name: '1280 × 800', width: 1280, height: 800 },
  { name: '1920 × 1080', width: 1920, height: 1080 },
  { name: '200 % zoom', width: 590, height: 410 },
];

// Runs in the page: every visible control is first looked at where it is;
// one outside its scrolling region is then scrolled to as the keyboard would
// (the nearest edge). Answers one line per control that is out of reach or
// covered at its centre.
function unreachable() {
  const CONTROLS = 'button, a[href], input, select, textarea, [role="tab"], [tabindex]:not([tabindex="-1"])';
  const describe = (el) => {
    const text = (el.getAttribute('aria-label') || el.textContent || el.placeholder || '').trim().slice(0, 40);
    return `<${el.tagName.toLowerCase()}> "${text}"`;
  };
  // Screens scroll up and down only: a control is never reached by scrolling
  // a region sideways, nor by scrolling one that does not scroll.
  const ancestors = (el) => {
    const list = [];
    for (let a = el.parentElement; a; a = a.parentElement) list.push(a);
    return list;
  };
  const scrollTo = (el) => {
    const before = ancestors(el).map((a) => [a, a.scrollLeft, a.scrollTop]);
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    let fault = null;
    for (const [a, left, top] of before) {
      const overflowY = getComputedStyle(a).overflowY;
      if (a.scrollLeft !== left) fault ??= `reached only by scrolling ${describe(a)} sideways`;
      else if (a.scrollTop !== top && (overflowY === 'hidden' || overflowY === 'clip'))
        fault ??= `reached only by scrolling ${describe(a)}, which does not scroll`;
    }
    // Put back what no one can scroll, so the next control is judged on its own.
    if (fault) for (const [a, left] of before) a.scrollLeft = left;
    return fault;
  };
  const problem = (el) => {
    const r = el.getBoundingClientRect();
    if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
      return `outside the window (${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)})`;
    // A disabled control may let the pointer through; it is hit-tested as if it did not.
    const before = el.style.pointerEvents;
    el.style.pointerEvents = 'auto';
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    el.style.pointerEvents = before;
    if (!hit || el.contains(hit) || (hit.tagName === 'LABEL' && hit.contains(el))) return null;
    return `covered by ${describe(hit)}`;
  };
  // While a modal box is open, only its own controls are in use.
  const modal = [...document.querySelectorAll('[aria-modal="true"]')].filter((m) => m.checkVisibility()).at(-1);
  const visible = [...(modal ?? document).querySelectorAll(CONTROLS)].filter(
    (el) =>
      el.checkVisibility({ visibilityProperty: true }) &&
      el.getClientRects().length > 0 &&
      el.getBoundingClientRect().width > 0,
  );
  const found = [];
  const later = [];
  for (const el of visible) {
    const r = el.getBoundingClientRect();
    const inView = r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight;
    if (!inView) {
      later.push(el);
      continue;
    }
    const p = problem(el);
    if (p) later.push(el);
  }
  for (const el of later) {
    const p = scrollTo(el) ?? problem(el);
    if (p) found.push(`${describe(el)}: ${p}`);
  }
  return found;
}

// One walk through the screens; each is looked at in every size in turn, as
// a person resizing the window or zooming would see it.
test('every control is in reach and uncovered at every window size and at 200 % zoom', async () => {
  await withPage({ backend: everything(), storage: {} }, async (session) => {
    const { page } = session;
    const found = [];
    for (const [screen, reach] of TOUR) {
      await reach(page, session);
      for (const size of SIZES) {
        await page.setViewportSize({ width: size.width, height: size.height });
        found.push(...(await page.evaluate(unreachable)).map((p) => `${screen} at ${size.name}: ${p}`));
      }
    }
    assert.deepEqual(found, []);
  });
});
