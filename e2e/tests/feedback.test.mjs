// The feedback dialog and the administration view on the built page with a
// scripted backend.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { FakeBackend, PNG_1PX, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';

const ROOT = { id: 'u0', email: 'root@example.com', user_metadata: { avatar_url: '', picture: '' } };
// A valid PNG of `size` bytes.
const png = (size = PNG_1PX.length) => Buffer.concat([PNG_1PX, Buffer.alloc(size - PNG_1PX.length)]);

// Files handed over as buffers travel to the page as base64 and are decoded
// there a byte at a time, which for the two 10 MiB images outlasted the
// action's time limit on a loaded machine. Files on disk are read by the
// browser itself.
let folder;
before(async () => {
  folder = await mkdtemp(join(tmpdir(), 'tallox-feedback-'));
});
after(() => rm(folder, { recursive: true, force: true }));
async function onDisk(files) {
  return Promise.all(
    Object.entries(files).map(async ([name, bytes]) => {
      const path = join(folder, name);
      await writeFile(path, bytes);
      return path;
    }),
  );
}

describe('feedback', () => {
  test('sends the message, the address and the images; thanks; keeps the address', async () => {
    const backend = new FakeBackend().on('submit_feedback', null);
    await withPage({ backend }, async ({ page }) => {
      await page.getByRole('button', { name: 'Feedback' }).click();
      const dialog = page.getByTestId('feedback');
      assert.equal(await page.getByRole('button', { name: 'Feedback' }).count(), 0);
      await dialog.getByPlaceholder('What would make tallox better?').waitFor();
      await dialog.getByRole('button', { name: 'bug' }).click();
      const message = dialog.getByPlaceholder('What broke? Steps to reproduce help a lot.');

      // Blanks send nothing.
      await message.fill('   ');
      assert.equal(await dialog.getByRole('button', { name: 'Send' }).isDisabled(), true);

      // Only images up to 10 MiB, and at most three of them. The page reads
      // each file it accepts; the count of finished reads says when all are in.
      await page.evaluate(() => {
        window.__reads = 0;
        const read = FileReader.prototype.readAsDataURL;
        FileReader.prototype.readAsDataURL = function (file) {
          this.addEventListener('loadend', () => window.__reads++);
          return read.call(this, file);
        };
      });
      const files = dialog.getByTestId('feedback-files');
      await files.setInputFiles(
        await onDisk({
          'exact.png': png(10_485_760),
          'big.png': png(10_485_761),
          'notes.txt': Buffer.from('hi'),
          'b.png': png(),
          'c.png': png(),
          'd.png': png(),
        }),
      );
      const thumbs = dialog.getByTestId('attachment');
      await page.waitForFunction(() => window.__reads === 4);
      assert.equal(await thumbs.count(), 3);
      const names = await thumbs.locator('img').evaluateAll((els) => els.map((e) => e.alt));
      assert.equal(names.includes('big.png') || names.includes('notes.txt'), false);
      await dialog.getByRole('button', { name: `Remove ${names[0]}` }).click();
      await files.setInputFiles(await onDisk({ 'e.png': png() }));
      await thumbs.filter({ has: page.locator('img[alt="e.png"]') }).waitFor();
      assert.equal(await thumbs.count(), 3);
      await dialog.getByRole('button', { name: `Remove ${names[1]}` }).click();
      await dialog.getByRole('button', { name: `Remove ${names[2]}` }).click();

      await message.fill('  It <b>crashed</b>\n');
      await dialog.getByPlaceholder('Email (optional)').fill(' ada@example.com ');
      await dialog.getByRole('button', { name: 'Send' }).click();
      await dialog.getByText('Thank you — we read every one. 🙏').waitFor();
      assert.deepEqual(backend.callsOf('submit_feedback'), [
        {
          input: {
            message: 'It <b>crashed</b>',
            category: 'bug',
            email: 'ada@example.com',
            source: 'app',
            attachments: [{ name: 'e.png', mime: 'image/png', bytes: PNG_1PX.toString('base64') }],
          },
        },
      ]);

      await dialog.getByRole('button', { name: 'Close' }).last().click();
      await page.getByRole('button', { name: 'Feedback' }).click();
      assert.equal(await message.inputValue(), '');
      assert.equal(await thumbs.count(), 0);
      assert.equal(await dialog.getByPlaceholder('Email (optional)').inputValue(), 'ada@example.com');
    });
  });

  test('a failure shows in the dialog and keeps everything; a blank address is left out', async () => {
    const backend = new FakeBackend().fail('submit_feedback', "Couldn't send feedback (500): down");
    await withPage({ backend }, async ({ page }) => {
      await page.getByRole('button', { name: 'Feedback' }).click();
      const dialog = page.getByTestId('feedback');
      await dialog.getByPlaceholder('What would make tallox better?').fill('More agents');
      await dialog.getByPlaceholder('Email (optional)').fill('   ');
      await dialog.getByRole('button', { name: 'Send' }).click();
      await dialog.getByTestId('feedback-error').filter({ hasText: "Couldn't send feedback (500): down" }).waitFor();
      assert.deepEqual(backend.callsOf('submit_feedback'), [
        { input: { message: 'More agents', category: 'idea', source: 'app', attachments: [] } },
      ]);
      // Said once, by the alert where it shows.
      assert.deepEqual(await page.getByRole('alert').allTextContents(), ["Couldn't send feedback (500): down"]);
      await screenshot(page, 'feedback-failed');

      // Closed and opened again: the error is gone, the text stays.
      await page.mouse.click(5, 400);
      await dialog.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Feedback' }).click();
      assert.equal(await dialog.getByTestId('feedback-error').count(), 0);
      assert.equal(await dialog.getByPlaceholder('What would make tallox better?').inputValue(), 'More agents');
    });
  });

  test('"Tell us what broke" under a failed run opens the dialog on bug', async () => {
    const backend = new FakeBackend()
      .on('list_projects', [{ id: 'notes', name: 'Notes', bundle_id: 'com.x.notes', created_at: 1 }])
      .on('load_chat', [{ id: 1, role: 'agent', text: 'The build failed.', log: null, meta: null, state: 'failed' }]);
    await withPage({ backend }, async ({ page }) => {
      await page.getByTestId('sidebar').getByRole('button', { name: 'Notes' }).click();
      await page.getByRole('button', { name: 'Tell us what broke' }).click();
      const dialog = page.getByTestId('feedback');
      await dialog.getByPlaceholder('What broke? Steps to reproduce help a lot.').waitFor();
      assert.equal(await dialog.getByRole('button', { name: 'bug' }).getAttribute('aria-pressed'), 'true');
    });
  });

  test('the button shows on Home only', async () => {
    await withPage({}, async ({ page }) => {
      await page.getByRole('button', { name: 'Feedback' }).waitFor();
      for (const screen of ['Forum', 'Market']) {
        await page.getByTestId('sidebar').getByRole('button', { name: screen }).click();
        assert.equal(await page.getByRole('button', { name: 'Feedback' }).count(), 0);
      }
    });
  });
});

const METRICS = {
  users_total: 120,
  users_last_7d: 4,
  projects_total: 33,
  feedback_total: 9,
  feedback_by_category: { praise: 2, bug: 5 },
};
const ROWS = [
  {
    id: 'f1',
    message: 'Line one\n<img src=x onerror="window.hacked=1">',
    category: 'bug',
    email: 'ada@example.com',
    source: 'app',
    platform: 'macos',
    app_version: '0.1.53',
    created_at: '2026-12-14T10:20:30.123456+00:00',
    attachments: [
      { url: 'https://files.example/a.png', mime: 'image/png', name: 'a.png' },
      { url: 'https://files.example/b.pdf', mime: 'application/pdf', name: 'b.pdf' },
    ],
  },
  { id: 'f2', message: 'Bare', created_at: '2026-12-13T09:00:00+02:00', attachments: [] },
];

function admin() {
  return new FakeBackend().on('current_user', ROOT).on('check_admin', true).on('sync', {});
}

async function openAdmin(page) {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Admin' }).click();
  await page.getByTestId('admin').waitFor();
}

describe('administration', () => {
  test('numbers, categories and feedback cards as text; Refresh loads again', async () => {
    const backend = admin().on('admin_metrics', METRICS).on('list_admin_feedback', ROWS);
    await withPage({ backend }, async ({ page, opened }) => {
      await openAdmin(page);
      await page.getByTestId('feedback-row').nth(1).waitFor();
      const tiles = await page.getByTestId('tile').allInnerTexts();
      assert.deepEqual(
        tiles.map((t) => t.replace(/\s+/g, ' ')),
        [
          'Users (total) 120',
          'New users · 7d 4',
          'New users · 30d 0',
          'Active projects 33',
          'Feedback · 7d 0',
          'Feedback · total 9',
        ],
      );
      assert.equal(
        (await page.getByTestId('by-category').innerText()).replace(/\s+/g, ' '),
        'Feedback by category praise 2 bug 5',
      );
      const [first, second] = await page.getByTestId('feedback-row').all();
      assert.match(
        await first.innerText(),
        /bug\s+app\s+2026-12-14 10:20:30\s+Line one\n<img src=x onerror="window.hacked=1">/,
      );
      assert.match(await first.innerText(), /📧 ada@example.com\s+v0.1.53\s+macos/);
      assert.equal(await page.evaluate(() => window.hacked), undefined);
      assert.deepEqual(await first.locator('img').evaluateAll((els) => els.map((e) => e.alt)), ['a.png']);
      await first.getByRole('button', { name: 'a.png' }).click();
      assert.deepEqual(opened, ['https://files.example/a.png']);
      assert.match(await second.innerText(), /^other\s+app\s+2026-12-13 09:00:00\+02:00\s+Bare$/);
      await screenshot(page, 'admin');

      await page.getByRole('button', { name: 'Refresh' }).click();
      await backend.waitFor('list_admin_feedback', 2);
      assert.deepEqual(backend.callsOf('list_admin_feedback'), [{}, {}]);
    });
  });

  test('failed metrics leave zeros above the feedback; a failed list keeps the rows', async () => {
    const backend = admin().fail('admin_metrics', 'admin_metrics failed: 500').on('list_admin_feedback', ROWS);
    await withPage({ backend }, async ({ page }) => {
      await openAdmin(page);
      await page.getByTestId('feedback-row').nth(1).waitFor();
      assert.deepEqual(
        (await page.getByTestId('tile').allInnerTexts()).map((t) => t.split(/\s+/).pop()),
        ['0', '0', '0', '0', '0', '0'],
      );
      await page.getByTestId('by-category').getByText('No feedback yet.').waitFor();
      const held = backend.defer('list_admin_feedback');
      await page.getByRole('button', { name: 'Refresh' }).click();
      const busy = page.getByRole('button', { name: 'Loading…' });
      assert.equal(await busy.isDisabled(), true);
      held[0].reject('list_admin_feedback failed: 500');
      await page.getByRole('button', { name: 'Refresh' }).waitFor();
      assert.equal(await page.getByTestId('feedback-row').count(), 2);
      assert.equal(await page.getByRole('alert').count(), 0);
    });
  });
});
