// Records reach the page with their keys in field order: checked on the raw
// answer text that leaves tallox-headless, not on a helper before it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, headlessBinary, startHeadless } from '../lib/headless.mjs';

let shell;
let dir;
let projectId;

async function invoke(cmd, args) {
  const res = await fetch(`${shell.origin}/__invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tallox-Key': shell.key },
    body: JSON.stringify({ cmd, args }),
  });
  assert.equal(res.status, 200);
  // JSON.parse keeps an object's keys in the order of the text.
  const envelope = JSON.parse(await res.text());
  assert.deepEqual(Object.keys(envelope)[0], 'ok', 'envelopes lead with ok');
  assert.ok(envelope.ok, `${cmd}: ${envelope.error}`);
  return envelope.value;
}

const keys = (record) => Object.keys(record);

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'tallox-order-'));
  const scenario = join(dir, 'agent.json');
  await writeFile(
    scenario,
    JSON.stringify({
      calls: [
        {
          steps: [
            {
              claude_result: {
                result: JSON.stringify([{ options: ['A', 'B'], question: 'Who?' }]),
                session_id: 's1',
                num_turns: 1,
              },
            },
          ],
        },
        {
          steps: [
            {
              claude_result: {
                result: 'Done.',
                session_id: 's2',
                num_turns: 2,
                total_cost_usd: 0.5,
                usage: { output_tokens: 3, input_tokens: 7 },
              },
            },
          ],
        },
      ],
    }),
  );
  const build = buildDir();
  shell = await startHeadless(headlessBinary(), {
    env: {
      PATH: `${build}/fakes/bin:${build}/standins:${process.env.PATH}`,
      SHELL: '/bin/true',
      TALLOX_FAKE_AGENT_SCENARIO: scenario,
      TALLOX_FAKE_AGENT_LOG: join(dir, 'agent-calls.jsonl'),
    },
  });
  projectId = (await invoke('create_project', { name: 'Order Check' })).id;
});

after(async () => {
  await shell?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

describe('answers keep their records’ field order', () => {
  test('settings, requirements, projects, simulators, distribution, checklist', async () => {
    await invoke('set_device_team', { teamId: 'T1' });
    assert.deepEqual(keys(await invoke('get_settings', {})), [
      'team_id',
      'bundle_prefix',
      'api_key_id',
      'api_issuer_id',
      'device_team_id',
    ]);

    const rows = await invoke('system_check', {});
    assert.ok(rows.length > 0);
    for (const row of rows) assert.deepEqual(keys(row), ['name', 'ok', 'required', 'detail']);

    const [project] = await invoke('list_projects', {});
    assert.deepEqual(keys(project), ['id', 'name', 'bundle_id', 'created_at']);

    const simulators = await invoke('list_simulators', {});
    assert.ok(simulators.length > 0);
    for (const s of simulators) assert.deepEqual(keys(s), ['udid', 'name', 'runtime', 'booted', 'isDevice']);

    assert.deepEqual(keys(await invoke('get_distribution', { projectId })), ['version', 'build', 'permissions']);

    for (const item of await invoke('distribution_checklist', { projectId }))
      assert.deepEqual(keys(item), ['label', 'status', 'detail']);
  });

  test('planning questions, the generation answer, its run and usage, code-view nodes', async () => {
    const [question] = await invoke('plan_app', { engine: 'claude-code', model: null, projectId, prompt: 'A timer' });
    assert.deepEqual(keys(question), ['question', 'options']);

    const result = await invoke('build_app', {
      engine: 'claude-code',
      model: null,
      projectId,
      prompt: 'A timer',
      images: [],
      device: null,
    });
    assert.deepEqual(keys(result), ['agent_summary', 'run', 'repair_attempts', 'usage']);
    assert.deepEqual(keys(result.run), ['report', 'duration_ms', 'launched', 'launch_error', 'log']);
    assert.deepEqual(keys(result.run.report), ['outcome', 'errors']);
    assert.deepEqual(keys(result.usage), ['input_tokens', 'output_tokens', 'total_cost_usd', 'num_turns']);

    const tree = await invoke('list_code', { projectId });
    const node = Array.isArray(tree) ? tree[0] : tree;
    assert.deepEqual(keys(node), ['name', 'path', 'is_dir', 'children']);
  });
});
