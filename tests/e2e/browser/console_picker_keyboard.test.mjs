// The engine page's file picker from the keyboard alone: Tab to Browse, Enter
// opens the dialog with focus inside it, arrows move between the rows, Enter
// opens a folder or picks a file, Escape closes, and focus returns to Browse.
// The page's clock is stopped, so no poll redraws the page meanwhile.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { browserAndServer, openPage, until } from './support.mjs';

const START = Date.parse('2026-03-01T04:00:00Z');
const env = browserAndServer({
  engine: false,
  prepare: (ws) => {
    mkdirSync(path.join(ws, 'models', 'sub'), { recursive: true });
    for (const f of ['a.bin', 'deep.bin', 'z.bin']) writeFileSync(path.join(ws, 'models', 'sub', f), 'x');
  },
});

const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return {
      text: a.textContent,
      row: a.matches('.fpick-item'),
      inDialog: !!a.closest('#fpick [role="dialog"]'),
      browseOf: a.matches('.cfg-browse') ? a.parentElement.querySelector('input').id : null,
      body: a === document.body,
    };
  });
const footer = (page) => page.textContent('#fpick-foot');

// Moves down the rows, and back up from the last one, until the focused row's text starts with `name`.
async function arrowTo(page, name) {
  let key = 'ArrowDown';
  for (let i = 0; i < 30; i++) {
    const at = (await focused(page)).text;
    if (at.startsWith(name)) return;
    await page.keyboard.press(key);
    if ((await focused(page)).text === at) key = 'ArrowUp';
  }
  assert.fail(`no row ${name}; focus is on ${JSON.stringify(await focused(page))}`);
}

test('the picker driven by the keyboard alone picks a file', async (t) => {
  const { page, errors } = await openPage(t, env.browser, `${env.server.baseUrl}/#/engine`, { locale: 'en-US', clock: START });
  await until(async () => (await page.textContent('#cfg-status')) !== '', 10000, 'the configuration');
  await page.focus('#cfg-MODEL_FILE');
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).browseOf, 'cfg-MODEL_FILE');

  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'MODEL_FILE' });
  assert.equal(await dialog.getAttribute('aria-modal'), 'true');
  assert.equal((await focused(page)).inDialog, true);
  // The listing of the root arrives; the first row takes the focus.
  await until(async () => (await focused(page)).row, 10000, 'a focused row');
  await arrowTo(page, 'models/');
  await page.keyboard.press('Enter');
  await until(async () => (await footer(page)).endsWith('/models') && (await focused(page)).row, 10000, 'the models folder');
  assert.equal((await focused(page)).text, '../up one level');
  // Up at the first row stays there; the page behind the dialog takes no focus.
  await page.keyboard.press('ArrowUp');
  assert.equal((await focused(page)).text, '../up one level');
  const seen = new Set();
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    assert.ok(f.inDialog || f.body, `Tab left the dialog: ${JSON.stringify(f)}`);
    seen.add(f.text);
  }
  assert.ok(seen.has('Close') && seen.has('sub/dir'), JSON.stringify([...seen]));
  while (!(await focused(page)).row) await page.keyboard.press('Tab');

  await arrowTo(page, 'sub/');
  await page.keyboard.press('Enter');
  await until(async () => (await footer(page)).endsWith('/models/sub') && (await focused(page)).row, 10000, 'the sub folder');
  await arrowTo(page, 'deep.bin');
  await page.keyboard.press('Enter');
  assert.equal(await page.isHidden('#fpick'), true);
  assert.equal(await page.inputValue('#cfg-MODEL_FILE'), 'models/sub/deep.bin');
  assert.equal(await page.textContent('#cfg-status'), 'unsaved changes');
  assert.equal((await focused(page)).browseOf, 'cfg-MODEL_FILE');

  // Opened again it starts in the file's folder; Escape closes it and focus goes back.
  await page.keyboard.press('Enter');
  await until(async () => (await footer(page)).endsWith('/models/sub') && (await focused(page)).row, 10000, 'the picker again');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#fpick'), true);
  assert.equal((await focused(page)).browseOf, 'cfg-MODEL_FILE');
  assert.equal(await page.inputValue('#cfg-MODEL_FILE'), 'models/sub/deep.bin');
  assert.deepEqual(errors, []);
});
