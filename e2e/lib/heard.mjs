// What a screen reader is given to say, as the page gives it: every alert
// as it appears (a new alert element, or new words in one that stays), and
// each change of the polite status region. Listening starts at the call.
import assert from 'node:assert/strict';

function installListener() {
  window.__heardBy?.disconnect();
  window.__heard = [];
  // A control's name inside an alert (the toast's Dismiss) is not its message.
  const said = (el) => {
    const copy = el.cloneNode(true);
    for (const b of copy.querySelectorAll('button')) b.remove();
    return copy.textContent.trim();
  };
  const say = (kind, el) => {
    const text = said(el);
    if (text !== '') window.__heard.push({ kind, text });
  };
  const alertOf = (node) => (node instanceof Element ? node : node.parentElement)?.closest('[role=alert]');
  window.__heardBy = new MutationObserver((records) => {
    const appeared = new Set();
    const changed = new Set();
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (!(node instanceof Element)) continue;
        for (const el of [node, ...node.querySelectorAll('[role=alert]')])
          if (el.matches('[role=alert]') && el.isConnected) appeared.add(el);
      }
      const alert = alertOf(r.target);
      const status = (r.target instanceof Element ? r.target : r.target.parentElement)?.closest('[role=status]');
      if (alert?.isConnected) changed.add(alert);
      else if (status) changed.add(status);
    }
    for (const el of appeared) say('alert', el);
    for (const el of changed) if (!appeared.has(el)) say(el.matches('[role=alert]') ? 'alert' : 'status', el);
  });
  window.__heardBy.observe(document.body, { childList: true, subtree: true, characterData: true });
}

// Starts listening; resolves to a function that resolves to what was heard
// since, as [{ kind: 'alert' | 'status', text }].
export async function listen(page) {
  await page.evaluate(installListener);
  return () => page.evaluate(() => window.__heard);
}

// Waits until `text` has been heard as an alert `times` times in all, then
// checks it was heard exactly that often and never in the status region.
export async function heardAlert(page, heard, text, times = 1) {
  await page
    .waitForFunction(
      ([t, n]) => window.__heard.filter((h) => h.kind === 'alert' && h.text === t).length >= n,
      [text, times],
      { timeout: 15_000 },
    )
    .catch(async () => assert.fail(`"${text}" was not heard ${times}×; heard ${JSON.stringify(await heard())}`));
  // A turn of the page later, nothing more of it.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
  const all = await heard();
  assert.equal(
    all.filter((h) => h.text === text).length,
    times,
    `"${text}" heard ${times}×, not ${JSON.stringify(all)}`,
  );
}
