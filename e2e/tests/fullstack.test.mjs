// The main road through the real backend: tallox-headless with the fake
// coding agent and the stand-ins for Xcode's tools on PATH.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { screenshot } from '../lib/browser.mjs';
import { readJsonLines, startStack, waitUntil } from '../lib/stack.mjs';

// Generous: each build goes through the agent, xcodebuild and a launch.
const RUN_TIMEOUT = 180_000;

// Starts the backend with a fresh HOME and the fake agent playing `scenario`,
// and opens the page on it with onboarding already done.
async function startAgentStack(scenario) {
  const dir = await mkdtemp(join(tmpdir(), 'tallox-agent-'));
  const scenarioFile = join(dir, 'agent.json');
  const agentLog = join(dir, 'agent-calls.jsonl');
  await writeFile(scenarioFile, JSON.stringify(scenario));
  const stack = await startStack({
    env: { TALLOX_FAKE_AGENT_SCENARIO: scenarioFile, TALLOX_FAKE_AGENT_LOG: agentLog },
  }).catch(async (error) => {
    await rm(dir, { recursive: true, force: true });
    throw error;
  });
  return {
    ...stack,
    setScenario: (next) => writeFile(scenarioFile, JSON.stringify(next)),
    agentCalls: () => readJsonLines(agentLog),
    async close() {
      await stack.close();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

const planAnswer = (questions) => ({
  steps: [{ claude_result: { result: JSON.stringify(questions), session_id: 'fake-plan-session', num_turns: 1 } }],
});
const agentSays = (text, extra = []) => ({
  steps: [
    ...extra,
    {
      claude_result: {
        result: text,
        session_id: 'fake-claude-session',
        num_turns: 1,
        usage: { input_tokens: 900, output_tokens: 300 },
      },
    },
  ],
});

async function describeIdea(page, idea) {
  await page.getByPlaceholder(/Describe your iOS app idea/).fill(idea);
  await page.getByRole('button', { name: 'Build', exact: true }).click();
  await page.getByTestId('project-view').waitFor();
}

function agentMessage(page, n) {
  return page.locator('[data-testid=message][data-role=agent]').nth(n);
}

describe('the main road against tallox-headless', () => {
  let stack = null;
  after(async () => {
    await stack?.close();
  });

  test('idea → questions → answers → build → "Built & launched", and the thumbnail on Home', async () => {
    stack = await startAgentStack({
      calls: [
        planAnswer([{ question: 'Who is it for?', options: ['Just me', 'Family'] }]),
        agentSays('Built a habit tracker.'),
      ],
    });
    const { page } = stack;
    await describeIdea(page, 'A habit tracker with streaks and reminders');

    const form = page.getByTestId('questions');
    await form.getByText('Who is it for?').waitFor({ timeout: RUN_TIMEOUT });
    await form.getByRole('button', { name: 'Family' }).click();
    await form.getByRole('button', { name: 'Send answers' }).click();

    const done = agentMessage(page, 0);
    await done.waitFor({ timeout: RUN_TIMEOUT });
    assert.match(
      await done.getByTestId('message-text').textContent(),
      /^Built a habit tracker\.\n\nBuilt & launched in (\d+\.\ds|\d+m \d\ds) — it's running in the Simulator\.$/,
    );
    assert.equal(await done.getAttribute('data-state'), 'ok');
    assert.equal(await done.getByTestId('message-meta').textContent(), '1.2k tokens · 1 turn');

    const calls = await stack.agentCalls();
    assert.ok(calls.length >= 2, `the agent ran ${calls.length} times`);
    assert.ok(
      calls[1].args.some((a) => a.includes('The user answered:\n- Who is it for?: Family')),
      'the build prompt carries the answers',
    );

    // The thumbnail is taken a moment after the launch; Home asks each time it is shown.
    const sidebar = page.getByTestId('sidebar');
    for (let i = 0; ; i++) {
      await sidebar.getByRole('button', { name: 'Home' }).click();
      const shown = await page
        .getByTestId('project-card')
        .first()
        .getByRole('img')
        .waitFor({ timeout: 2000 })
        .then(
          () => true,
          () => false,
        );
      if (shown) break;
      assert.ok(i < 30, 'no thumbnail on Home');
      await sidebar.getByRole('button', { name: 'Market' }).click();
    }
    await screenshot(page, 'fullstack-home');
    await stack.close();
    stack = null;
  });

  test('a failing build → "Fix with AI" → success', async () => {
    stack = await startAgentStack({
      calls: [
        planAnswer([]),
        agentSays('Added a broken file.', [
          { write_file: { path: 'TalloxApp/Broken.swift', content: '#error("boom")\n' } },
        ]),
        agentSays('Looked at it.'),
      ],
    });
    const { page } = stack;
    await describeIdea(page, 'A minimalist budgeting app');

    const failed = agentMessage(page, 0);
    await failed.waitFor({ timeout: RUN_TIMEOUT });
    assert.equal(await failed.getAttribute('data-state'), 'failed');
    assert.match(await failed.getByTestId('message-text').textContent(), /The build hit \d+ error\(s\)/);

    await stack.setScenario(agentSays('Removed the broken file.', [{ remove_file: 'TalloxApp/Broken.swift' }]));
    await failed.getByRole('button', { name: 'Fix with AI' }).click();
    const fixed = agentMessage(page, 1);
    await fixed.waitFor({ timeout: RUN_TIMEOUT });
    assert.match(
      await fixed.getByTestId('message-text').textContent(),
      /^Removed the broken file\.\n\nBuilt & launched in /,
    );
    assert.equal(await fixed.getAttribute('data-state'), 'ok');
    await stack.close();
    stack = null;
  });

  test('Stop during a run → "Build stopped."', async () => {
    stack = await startAgentStack({
      calls: [planAnswer([]), { steps: [{ claude_text: 'Starting on the app' }, { sleep_ms: 600_000 }] }],
    });
    const { page } = stack;
    await describeIdea(page, 'A daily journal with mood tracking');

    await page.getByTestId('running-status').filter({ hasText: 'Writing your app…' }).waitFor({ timeout: RUN_TIMEOUT });
    // Stop once the agent of the build (the second call) is running.
    await waitUntil(async () => (await stack.agentCalls()).length >= 2, {
      timeout: RUN_TIMEOUT,
      what: "the build's agent to start",
    });
    await page.getByTestId('running').getByRole('button', { name: 'Stop' }).click();
    const stopped = agentMessage(page, 0);
    await stopped.waitFor({ timeout: RUN_TIMEOUT });
    assert.equal(await stopped.getByTestId('message-text').textContent(), 'Build stopped.');
    assert.equal(await page.getByTestId('running').count(), 0);
    await stack.close();
    stack = null;
  });
});

// What a screen reader hears across one build: its start, its phases and its
// end, each once, and never a line of the log.
describe('the live region across a build', () => {
  let stack = null;
  after(async () => {
    await stack?.close();
  });

  test('says the start, the phases and "Built & launched", never the log', async () => {
    stack = await startAgentStack({ calls: [planAnswer([]), agentSays('Built a habit tracker.')] });
    const { page } = stack;
    await page.evaluate(() => {
      window.__heard = [];
      const region = document.querySelector('[role=status][aria-live=polite]');
      new MutationObserver(() => window.__heard.push(region.textContent)).observe(region, {
        subtree: true,
        childList: true,
        characterData: true,
      });
    });
    await describeIdea(page, 'A habit tracker with streaks');
    const done = agentMessage(page, 0);
    await done.waitFor({ timeout: RUN_TIMEOUT });
    await page.waitForFunction(() => window.__heard.at(-1)?.includes('Built & launched'));

    const heard = await page.evaluate(() => window.__heard);
    const log = (await page.getByTestId('message-log').allTextContents()).join('\n');
    assert.ok(heard.length >= 2, `heard ${JSON.stringify(heard)}`);
    assert.equal(heard.at(-1), await done.getByTestId('message-text').textContent());
    for (const said of heard.slice(0, -1)) {
      assert.doesNotMatch(said, /Built & launched/);
      if (log.trim() !== '') assert.ok(!log.split('\n').includes(said), `a log line was said: ${said}`);
    }
    assert.deepEqual(
      heard.filter((s, i) => s === heard[i - 1]),
      [],
      'nothing is said twice in a row',
    );
  });
});
