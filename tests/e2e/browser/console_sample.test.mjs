// The console's sampling page against the real overrides routes.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { browserAndServer, openPage, screenshot, textOf, until } from './support.mjs';

const env = browserAndServer({ engine: false });

async function samplePage(t, opts = {}) {
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/#/sample`, opts);
  await until(async () => (await opened.page.textContent('#ovr-status')) !== '', 10000, 'the overrides to load');
  return opened;
}

const stored = async () => (await (await fetch(`${env.server.baseUrl}/admin/overrides`)).json()).overrides;
const post = (table) =>
  fetch(`${env.server.baseUrl}/admin/overrides`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(table) });
const row = (page, key) => page.locator('#ovr-body tr').nth(
  ['enable_thinking', 'reasoning_effort', 'preserve_thinking', 'temperature', 'top_p', 'top_k', 'min_p', 'presence_penalty', 'frequency_penalty', 'max_tokens'].indexOf(key),
);
const posts = (net) => net.all.filter((u) => u.pathname === '/admin/overrides').length;

test('a server table shown: force in amber, the rest follow the client with their defaults', async (t) => {
  assert.equal((await post({ temperature: { mode: 'force', value: 0.7 } })).status, 200);
  t.after(() => post({}));
  const { page, errors } = await samplePage(t, { locale: 'en-US' });
  const rows = await page.$$eval('#ovr-body tr', (rs) =>
    rs.map((r) => [r.className, r.querySelector('.ovr-mode').value, r.querySelector('.ovr-value').value, r.querySelector('.ovr-value').disabled]),
  );
  assert.deepEqual(rows, [
    ['', 'client', 'true', true],
    ['', 'client', 'xhigh', true],
    ['', 'client', 'true', true],
    ['mode-force', 'force', '0.7', false],
    ['', 'client', '0.95', true],
    ['', 'client', '20', true],
    ['', 'client', '0', true],
    ['', 'client', '0', true],
    ['', 'client', '0', true],
    ['', 'client', '32768', true],
  ]);
  const param = row(page, 'temperature').locator('.ovr-param');
  assert.equal(await param.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 193, 94)');
  assert.equal(await param.evaluate((e) => getComputedStyle(e, '::before').content), '"! "');
  assert.equal(await page.textContent('#ovr-meta'), 'persist file: data/api-overrides.json');
  assert.equal(await page.isHidden('#ovr-key'), true);
  await screenshot(page, 'console-sample-en');

  await page.click('#lang-btn');
  assert.equal(await row(page, 'enable_thinking').locator('.ovr-param').textContent(), '思考 (enable_thinking)');
  assert.equal(await row(page, 'temperature').locator('.ovr-mode option:checked').textContent(), '强制');
  assert.equal(await page.textContent('#ovr-meta'), '持久化文件：data/api-overrides.json');
  assert.deepEqual(errors, []);
});

test('refused values stop the save before any request', async (t) => {
  const { page, net } = await samplePage(t, { locale: 'en-US' });
  const before = posts(net);
  const cases = [
    ['top_k', '2.5', 'top_k must be an integer'],
    ['presence_penalty', '3', 'presence_penalty out of range -2 ~ 2'],
    ['max_tokens', '', 'max_tokens needs a value'],
  ];
  for (const [key, value, message] of cases) {
    await row(page, key).locator('.ovr-mode').selectOption('default');
    await row(page, key).locator('.ovr-value').fill(value);
    await page.click('#ovr-save');
    assert.equal(await page.textContent('#ovr-err'), message, key);
    assert.equal(await page.textContent('#ovr-status'), 'unsaved changes');
    await row(page, key).locator('.ovr-mode').selectOption('client');
  }
  assert.equal(posts(net), before);
});

test('saving: applied where the file cannot be written, then written; a real GET agrees; clear asks first', async (t) => {
  t.after(() => post({}));
  // A plain file where the data folder belongs: the server cannot make the folder.
  const data = path.join(env.server.workspace, 'data');
  rmSync(data, { recursive: true, force: true });
  writeFileSync(data, '');
  const { page, net } = await samplePage(t, { locale: 'en-US' });
  await row(page, 'temperature').locator('.ovr-mode').selectOption('force');
  await row(page, 'temperature').locator('.ovr-value').fill(' 0.25 ');
  await row(page, 'reasoning_effort').locator('.ovr-mode').selectOption('default');
  await row(page, 'reasoning_effort').locator('.ovr-value').selectOption('low');
  const sent = page.waitForRequest((r) => r.method() === 'POST');
  await page.click('#ovr-save');
  const req = await sent;
  assert.deepEqual(req.postDataJSON(), { reasoning_effort: { mode: 'default', value: 'low' }, temperature: { mode: 'force', value: 0.25 } });
  assert.equal(req.headers()['content-type'], 'application/json');
  assert.equal(req.headers()['x-admin-key'], undefined);
  await textOf(page, '#ovr-status', 'applied, but not written to file');
  assert.match(await page.textContent('#ovr-err'), /^persist failed: .+ \(lost on restart\)$/);
  assert.deepEqual(await stored(), { reasoning_effort: { mode: 'default', value: 'low' }, temperature: { mode: 'force', value: 0.25 } });

  // Gone again: the server makes the missing folder itself.
  rmSync(data);
  await page.click('#ovr-save');
  await textOf(page, '#ovr-status', 'saved & applied');
  assert.equal(await page.isHidden('#ovr-err'), true);
  const file = JSON.parse(readFileSync(path.join(env.server.workspace, 'data', 'api-overrides.json'), 'utf8'));
  assert.deepEqual(file, await stored());

  const dialogs = [];
  let answer = false;
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    return answer ? d.accept() : d.dismiss();
  });
  const before = posts(net);
  await page.click('#ovr-clear');
  assert.equal(posts(net), before);
  answer = true;
  const cleared = page.waitForRequest((r) => r.method() === 'POST');
  await page.click('#ovr-clear');
  assert.equal((await cleared).postData(), '{}');
  await until(async () => JSON.stringify(await stored()) === '{}');
  await until(async () => (await row(page, 'temperature').locator('.ovr-mode').inputValue()) === 'client');
  assert.deepEqual(dialogs, [
    'Clear the override table so every field follows the client?',
    'Clear the override table so every field follows the client?',
  ]);
});
