// The console's engine page: start and stop through the real supervisor and
// the stand-in engine, the configuration form, the file picker; and the admin
// key on both administrative pages. The server requires a key and PARALLEL is
// set through the environment.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { browserAndServer, openPage, screenshot, settle, textOf, until } from './support.mjs';

const KEY = 'sekrit-key';
const START = Date.parse('2026-03-01T04:00:00Z');
const ODD = '<img src=x onerror=window.__hit=1>.bin';
const env = browserAndServer({
  supervised: true,
  engineScript: {}, // rewritten in the workspace to steer the next engine start
  env: { TAVRIN_API_ADMIN_KEY: KEY, PARALLEL: '2' },
  prepare: (ws) => writeFileSync(path.join(ws, ODD), 'x'),
});

async function enginePage(t, opts = {}) {
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/#/engine`, { locale: 'en-US', ...opts });
  await until(async () => (await opened.page.textContent('#cfg-status')) !== '' && (await opened.page.textContent('#eng-stamp')) !== '', 10000, 'the engine page');
  return opened;
}

const statusRows = (page) => page.$$eval('#eng-status .kv-row', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
const dialogs = (page, answer) => {
  const seen = [];
  page.on('dialog', (d) => {
    seen.push(d.message());
    return answer() ? d.accept() : d.dismiss();
  });
  return seen;
};

test('start and stop through the supervisor; a 401 reveals the key field, which then serves both', async (t) => {
  const { page, net, errors } = await enginePage(t);
  assert.equal((await statusRows(page))[0][1], 'stopped');
  assert.equal(await page.isDisabled('#eng-stop'), true);
  assert.equal(await page.isHidden('#cfg-key'), false); // the server asks for a key

  await page.click('#eng-start');
  await textOf(page, '#eng-err', /^start failed: \S/);
  await page.fill('#cfg-key', `  ${KEY} `);
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/admin/engine/start'));
  await page.click('#eng-start');
  const req = await sent;
  assert.equal(req.headers()['x-admin-key'], KEY);
  assert.equal(req.postData(), null);
  await until(async () => (await statusRows(page))[0][1] === 'running', 30000, 'running');
  await settle(page, net); // the poll may show it before the start's own reply clears the error
  assert.equal(await page.isHidden('#eng-err'), true);
  assert.equal(await page.isDisabled('#eng-start'), true);
  assert.equal(await page.isDisabled('#eng-stop'), false);
  assert.match((await statusRows(page))[1].join(' '), /^PID \d+$/);
  await screenshot(page, 'console-engine-en-running');

  let yes = false;
  const asked = dialogs(page, () => yes);
  const stops = () => net.all.filter((u) => u.pathname === '/admin/engine/stop').length;
  await page.click('#eng-stop');
  assert.equal(stops(), 0);
  yes = true;
  await page.click('#eng-stop');
  await until(async () => (await statusRows(page))[0][1] === 'stopped', 20000, 'stopped');
  assert.equal(stops(), 1);
  assert.deepEqual(asked, Array(2).fill('Stopping the engine interrupts any ongoing generation. Stop now?'));
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), ['tavrin-theme']);
  assert.deepEqual(errors, []);
});

test('the lamps from the real /health: stopped, then an engine that exits with 3', async (t) => {
  const { page } = await enginePage(t);
  const lamp = () => page.getAttribute('#busy-dot', 'class');
  await until(async () => (await lamp()) === 'brand-dot stopped', 10000, 'the stopped lamp');
  const colours = () => page.$$eval('.lamp-link, .lamp-warn', (es) => es.map((e) => getComputedStyle(e).backgroundColor));
  assert.deepEqual(await colours(), ['rgb(77, 255, 136)', 'rgb(77, 255, 136)']);

  const script = path.join(env.server.workspace, 'engine-script.json');
  writeFileSync(script, JSON.stringify({ process: { exit_code: 3, exit_after_ms: 300 } }));
  t.after(() => writeFileSync(script, '{}'));
  await page.fill('#cfg-key', KEY);
  await page.click('#eng-start');
  await until(async () => (await lamp()) === 'brand-dot exited', 20000, 'the exited lamp');
  assert.deepEqual(await colours(), ['rgb(77, 255, 136)', 'rgb(255, 95, 86)']);
  assert.equal(await page.getAttribute('#busy-dot', 'title'), 'Engine exited unexpectedly (see engine log)');
  await until(async () => (await statusRows(page)).some((r) => r[0] === 'exit code' && r[1] === '3'), 10000, 'the exit code');
  assert.equal(await page.isDisabled('#eng-start'), false);
});

test('status display: external engine, no control, exit code; a language switch redraws without requests', async (t) => {
  // The clock is stopped: no status poll or lamp poll draws over the injected states or adds a request.
  const { page, net } = await enginePage(t, { clock: START });
  await page.evaluate(() => renderEngStatus({ state: 'running', pid: 0, external: true, can_control: true }));
  assert.deepEqual(await statusRows(page), [['Engine status', 'running · external process (started by another launcher; cannot be stopped here)']]);
  assert.equal(await page.isDisabled('#eng-start'), true);
  assert.equal(await page.isDisabled('#eng-stop'), true);

  await page.evaluate(() => renderEngStatus({ state: 'exited', pid: 7, exit_code: 3, log: 'logs/<b>engine</b>.log', detail: 'd', can_control: false }));
  assert.deepEqual(await statusRows(page), [
    ['Engine status', 'exited unexpectedly'], ['PID', '7'], ['exit code', '3'], ['Log', 'logs/<b>engine</b>.log'], ['detail', 'd'],
  ]);
  assert.equal(await page.isHidden('#eng-actions'), true);
  assert.equal(await page.isHidden('#eng-nocontrol'), false);

  const before = net.all.length;
  await page.click('#lang-btn');
  assert.equal((await statusRows(page))[0][1], '异常退出');
  assert.equal(await page.textContent('.cfg-env-badge:not(.hidden)'), 'env 覆盖');
  assert.equal(await page.getAttribute('#cfg-MODEL_FILE', 'placeholder'), '手动输入，或点浏览选择（项目根目录）');
  assert.equal(await page.textContent('#cfg-weights-ver option[value="gguf"]'), 'GGUF（仅 Linux 脚本启动）');
  assert.equal(net.all.length, before);
});

test('configuration: environment keys locked and not sent, gguf sends its own keys, the key is never stored', async (t) => {
  const { page } = await enginePage(t);
  const conf = path.join(env.server.workspace, 'service.conf');
  assert.equal(await page.isDisabled('#cfg-PARALLEL'), true);
  assert.equal(await page.isVisible('#cfg-PARALLEL >> xpath=.. >> .cfg-env-badge'), true);
  assert.equal(await page.isHidden('#cfg-NGRAM_FILE'), true); // v1 until the server says otherwise
  await page.selectOption('#cfg-weights-ver', 'gguf');
  const shown = await page.$$eval('#cfg-form .cfg-file-row:not(.hidden) input', (is) => is.map((i) => i.id.slice(4)));
  assert.deepEqual(shown, ['GGUF_FILE', 'GGUF_MTP_FILE', 'GGUF_VISION_FILE', 'TOKENIZER_DIR']);
  await page.fill('#cfg-MAX_CONTEXT', ' 65536 ');
  assert.equal(await page.textContent('#cfg-status'), 'unsaved changes');

  await page.click('#cfg-save');
  await textOf(page, '#cfg-err', /^save failed: \S/);
  await page.fill('#cfg-key', KEY);
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/admin/config'));
  await page.click('#cfg-save');
  const body = (await sent).postDataJSON();
  assert.equal(body.weights_ver, 'gguf');
  assert.deepEqual(Object.keys(body.values), [
    'GGUF_FILE', 'GGUF_MTP_FILE', 'GGUF_VISION_FILE', 'TOKENIZER_DIR', 'MAX_CONTEXT', 'KV_POOL_TOKENS', 'KV_PAGED',
    'PREFILL_CHUNK', 'ROPE_FACTOR', 'KVSNAP_MAX_GB', 'ENGINE_HOST', 'ENGINE_PORT', 'API_HOST', 'API_PORT',
  ]);
  assert.equal(body.values.MAX_CONTEXT, '65536');
  await textOf(page, '#cfg-status', /^saved; takes effect on the next engine start \d/);
  assert.equal(await page.isHidden('#cfg-err'), true);
  const text = readFileSync(conf, 'utf8');
  assert.match(text, /^MAX_CONTEXT="\$\{MAX_CONTEXT:-65536\}"$/m);
  assert.doesNotMatch(text, /^PARALLEL=/m);

  await page.route('**/admin/config', (r) =>
    r.request().method() === 'POST'
      ? r.fulfill({ contentType: 'application/json', body: '{"saved":true,"env_overridden":["API_HOST","API_PORT"]}' })
      : r.continue(),
  );
  await page.click('#cfg-save');
  await textOf(page, '#cfg-status', /^saved, but these keys are overridden by environment variables: API_HOST, API_PORT \d/);
  await page.unroute('**/admin/config');

  // The sampling page takes the same way: 401 with the server's message, then the trimmed key.
  await page.click('.nav-btn[data-route="sample"]');
  await until(async () => (await page.textContent('#ovr-status')) !== '');
  const again = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/admin/overrides'));
  await page.click('#ovr-save');
  assert.equal((await again).headers()['x-admin-key'], undefined);
  await textOf(page, '#ovr-err', /^save failed: \S/);
  assert.equal(await page.isHidden('#ovr-key'), false);
  await page.fill('#ovr-key', ` ${KEY}`);
  const keyed = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/admin/overrides'));
  await page.click('#ovr-save');
  assert.equal((await keyed).headers()['x-admin-key'], KEY);
  await textOf(page, '#ovr-status', /^(saved & applied|applied, but not written to file)/);
  const storage = await page.evaluate(() => JSON.stringify(localStorage));
  assert.ok(!storage.includes(KEY), storage);
});

test('file picker: start folder, fallbacks, directory mode, closing; names stay text', async (t) => {
  const { page, net, errors } = await enginePage(t);
  await page.selectOption('#cfg-weights-ver', 'v1');
  const items = () => page.$$eval('#fpick-list > *', (ds) => ds.map((d) => d.textContent));
  const files = () => net.all.filter((u) => u.pathname === '/admin/files').map((u) => u.searchParams.get('path'));
  const open = async (key, value) => {
    await page.fill(`#cfg-${key}`, value);
    const before = files().length;
    await page.click(`#cfg-${key} >> xpath=.. >> .cfg-browse`);
    await until(async () => net.open.size === 0 && files().length > before && !(await items()).includes('Loading…'));
    return files().slice(before);
  };

  assert.deepEqual(await open('MODEL_FILE', ' .\\models\\main.bin '), ['models']);
  assert.equal(await page.textContent('#fpick-title'), 'MODEL_FILE');
  assert.equal((await items())[0], '../up one level');
  assert.match(await page.textContent('#fpick-foot'), /\/models$/);
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#fpick'), true);

  assert.deepEqual(await open('MODEL_FILE', 'models/../x/y.bin'), [null]);
  const root = await items();
  assert.ok(root.includes(`${ODD}1 B`) || root.some((s) => s.startsWith(ODD)), JSON.stringify(root));
  assert.equal(await page.$$eval('#fpick-list img', (es) => es.length), 0);
  await page.locator('.fpick-name', { hasText: ODD }).click();
  assert.equal(await page.inputValue('#cfg-MODEL_FILE'), ODD);
  assert.equal(await page.isHidden('#fpick'), true);
  assert.equal(await page.evaluate(() => window.__hit), undefined);

  assert.deepEqual(await open('MODEL_FILE', './gone/away/w.bin'), ['gone/away', null]);
  await screenshot(page, 'console-engine-picker');
  await page.click('#fpick', { position: { x: 5, y: 5 } });
  assert.equal(await page.isHidden('#fpick'), true);

  await open('TOKENIZER_DIR', '');
  assert.equal(await page.isVisible('#fpick-here'), true);
  assert.equal(await page.isDisabled('#fpick-here'), true);
  assert.ok((await items()).every((s) => s.endsWith('/dir')), JSON.stringify(await items()));
  await page.locator('.fpick-name', { hasText: 'models/' }).click();
  await until(async () => (await page.textContent('#fpick-foot')).endsWith('/models'));
  assert.equal(await page.isDisabled('#fpick-here'), false);
  await page.click('#fpick-here');
  assert.equal(await page.inputValue('#cfg-TOKENIZER_DIR'), 'models');
  assert.equal(await page.textContent('#cfg-status'), 'unsaved changes');
  assert.deepEqual(errors, []);
});
