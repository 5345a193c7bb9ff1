// axe-core in the page under test.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe on the page as it is now; answers "state: rule (impact) at targets" per violation.
// Finite animations (a dialog popping in) are let finish first: colours read
// halfway through a fade are not the ones the user is left with.
export async function serious(page, state) {
  const violations = await page.evaluate(async (source) => {
    // Loaded before the first await: the page's policy forbids eval, and the
    // test's own call may use it only while that call runs.
    if (!window.axe) (0, eval)(source);
    const settling = document
      .getAnimations()
      .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
      .map((a) => a.finished.catch(() => {}));
    await Promise.all(settling);
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, AXE);
  return violations.map((v) => `${state}: ${v}`);
}
