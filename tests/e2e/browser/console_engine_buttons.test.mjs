// The engine page's start and stop buttons while no engine status is known:
// before the first read has answered and after a read that failed, where the
// last status stays on screen; and where focus goes when a button disables
// itself. Every status read is held until the test answers it, and the page's
// clock is stopped, so the 2 s poll runs only when the test advances it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { axeFaults, browserAndServer, fault, openPage, textOf, until } from './support.mjs';

const START = Date.parse('2026-03-01T04:00:00Z');
const env = browserAndServer({ engine: false });

const STOPPED = { state: 'stopped', pid: 0, external: false, can_control: true };
const RUNNING = { state: 'running', pid: 4242, external: false, can_control: true };
const answer = (status) => (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(status) });

// Opens the engine page with every GET /admin/engine/status held in `held`;
// `route` adds more [pattern, handler] pairs.
async function heldEnginePage(t, route = []) {
  const held = [];
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/#/engine`, {
    locale: 'en-US',
    clock: START,
    route: [['**/admin/engine/status', (r) => held.push(r)], ...route],
  });
  // The configuration read answers first: it must not enable anything.
  await until(async () => held.length === 1 && (await opened.page.textContent('#cfg-status')) !== '', 10000, 'the held status read');
  return { ...opened, held };
}

const statusRows = (page) => page.$$eval('#eng-status .kv-row', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
const buttons = (page) => page.$$eval('#eng-start, #eng-stop', (bs) => bs.map((b) => (b.disabled ? 'off' : 'on')));
const nextRead = async (page, held) => {
  await page.clock.runFor(2000);
  await until(() => held.length === 1, 10000, 'the next status read');
  return held.shift();
};

test('both buttons stay off until a status has been read, and again after a read that failed', async (t) => {
  const { page, held, errors } = await heldEnginePage(t);
  assert.deepEqual(await buttons(page), ['off', 'off']);
  assert.equal(await page.isVisible('#eng-actions'), true);

  await answer(STOPPED)(held.shift());
  await until(async () => (await buttons(page))[0] === 'on', 10000, 'start to be enabled');
  assert.deepEqual(await buttons(page), ['on', 'off']);

  await fault.status(500, '{"error":{"message":"supervisor gone","type":"server_error"}}')(await nextRead(page, held));
  await textOf(page, '#eng-stamp', 'request failed 500');
  assert.deepEqual(await buttons(page), ['off', 'off']);
  // A language switch redraws the page but knows no status to act on.
  await page.click('#lang-btn');
  assert.deepEqual(await buttons(page), ['off', 'off']);

  await answer(RUNNING)(await nextRead(page, held));
  await until(async () => (await buttons(page))[1] === 'on', 10000, 'stop to be enabled');
  assert.deepEqual(await buttons(page), ['off', 'on']);

  await fault.refused(await nextRead(page, held));
  await textOf(page, '#eng-stamp', '请求失败');
  assert.deepEqual(await buttons(page), ['off', 'off']);
  assert.equal(await page.isHidden('#eng-err'), true);
  assert.deepEqual(errors, []);
});

test('a first status read that fails leaves both buttons off', async (t) => {
  for (const [name, handler, stamp] of [
    ['status 500', fault.status(500, '{"error":{"message":"boom"}}'), 'request failed 500 Internal Server Error: boom'],
    ['refused', fault.refused, 'request failed '],
    ['not JSON', fault.notJson, 'request failed '],
  ]) {
    await t.test(name, async (t) => {
      const { page, held, errors } = await heldEnginePage(t);
      await handler(held.shift());
      await textOf(page, '#eng-stamp', stamp);
      assert.deepEqual(await buttons(page), ['off', 'off'], name);
      assert.deepEqual(errors, []);
    });
  }
});

test('a failed read keeps the last status, marked stale; a language switch redraws both in the new language', async (t) => {
  const { page, held, net, errors } = await heldEnginePage(t);
  await answer(RUNNING)(held.shift());
  await until(async () => (await buttons(page))[1] === 'on', 10000, 'stop to be enabled');
  const updated = await page.textContent('#eng-stamp');
  assert.match(updated, /^Updated \d\d:\d\d:\d\d$/);
  // A successful read is redrawn with its own time.
  await page.click('#lang-btn');
  assert.equal(await page.textContent('#eng-stamp'), updated.replace('Updated', '更新'));
  await page.click('#lang-btn');

  await fault.status(500, '{"error":{"message":"supervisor gone","type":"server_error"}}')(await nextRead(page, held));
  const failed = 'request failed 500 Internal Server Error: supervisor gone';
  await textOf(page, '#eng-stamp', failed);
  assert.deepEqual(await statusRows(page), [['Engine status', 'running'], ['PID', '4242']]);
  assert.deepEqual(await buttons(page), ['off', 'off']);

  const before = net.all.length;
  await page.click('#lang-btn');
  assert.deepEqual(await statusRows(page), [['引擎状态', '运行中'], ['PID', '4242']]);
  assert.equal(await page.textContent('#eng-stamp'), failed.replace('request failed', '请求失败'));
  assert.deepEqual(await buttons(page), ['off', 'off']);
  assert.deepEqual(await axeFaults(page), []);
  await page.click('#lang-btn');
  assert.deepEqual(await statusRows(page), [['Engine status', 'running'], ['PID', '4242']]);
  assert.equal(await page.textContent('#eng-stamp'), failed);
  assert.equal(net.all.length, before);

  await answer(STOPPED)(await nextRead(page, held));
  await until(async () => (await buttons(page))[0] === 'on', 10000, 'start to be enabled');
  assert.deepEqual(await buttons(page), ['on', 'off']);
  assert.deepEqual(await statusRows(page), [['Engine status', 'stopped']]);
  assert.match(await page.textContent('#eng-stamp'), /^Updated /);
  assert.deepEqual(errors, []);
});

test('a language switch made on another page while reads fail: the kept rows come back in the new language', async (t) => {
  const { page, held, errors } = await heldEnginePage(t);
  await answer(RUNNING)(held.shift());
  await until(async () => (await buttons(page))[1] === 'on', 10000, 'stop to be enabled');
  await fault.refused(await nextRead(page, held));
  await textOf(page, '#eng-stamp', 'request failed ');

  await page.evaluate(() => (location.hash = '#/overview'));
  await page.click('#lang-btn');
  await page.evaluate(() => (location.hash = '#/engine'));
  // The read made on entering is held: what shows is the kept status.
  await until(() => held.length === 1, 10000, 'the status read on entering');
  assert.deepEqual(await statusRows(page), [['引擎状态', '运行中'], ['PID', '4242']]);
  assert.match(await page.textContent('#eng-stamp'), /^请求失败 /);
  assert.deepEqual(await buttons(page), ['off', 'off']);
  await fault.refused(held.shift());
  await textOf(page, '#eng-stamp', '请求失败 ');
  assert.deepEqual(await statusRows(page), [['引擎状态', '运行中'], ['PID', '4242']]);
  assert.deepEqual(errors, []);
});

test('a button that disables itself hands focus on: start to stop, stop to start, both off to the status', async (t) => {
  const STARTING = { ...RUNNING, state: 'starting' };
  const { page, held, errors } = await heldEnginePage(t, [
    ['**/admin/engine/start', answer(STARTING)],
    ['**/admin/engine/stop', answer(STOPPED)],
  ]);
  page.on('dialog', (d) => d.accept());
  await answer(STOPPED)(held.shift());
  await until(async () => (await buttons(page))[0] === 'on', 10000, 'start to be enabled');

  await page.focus('#eng-start');
  await page.keyboard.press('Enter');
  await until(async () => (await focused(page)) === 'eng-stop', 10000, 'focus on stop');
  assert.deepEqual(await buttons(page), ['off', 'on']);
  await until(() => held.length === 1, 10000, 'the status read after the start');
  await answer(RUNNING)(held.shift());
  await until(async () => (await statusRows(page))[0][1] === 'running', 10000, 'running');
  assert.equal(await focused(page), 'eng-stop');

  await page.keyboard.press('Enter');
  await until(async () => (await focused(page)) === 'eng-start', 10000, 'focus on start');
  assert.deepEqual(await buttons(page), ['on', 'off']);
  await until(() => held.length === 1, 10000, 'the status read after the stop');
  await answer(STOPPED)(held.shift());

  await fault.refused(await nextRead(page, held));
  await until(async () => (await focused(page)) === 'eng-status', 10000, 'focus on the status list');
  assert.deepEqual(await buttons(page), ['off', 'off']);
  assert.deepEqual(errors, []);
});
