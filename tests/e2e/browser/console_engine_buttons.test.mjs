// The engine page's start and stop buttons while no engine status is known:
// before the first read has answered and after a read that failed. Every
// status read is held until the test answers it, and the page's clock is
// stopped, so the 2 s poll runs only when the test advances it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserAndServer, fault, openPage, textOf, until } from './support.mjs';

const START = Date.parse('2026-03-01T04:00:00Z');
const env = browserAndServer({ engine: false });

const STOPPED = { state: 'stopped', pid: 0, external: false, can_control: true };
const RUNNING = { state: 'running', pid: 4242, external: false, can_control: true };
const answer = (status) => (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(status) });

// Opens the engine page with every GET /admin/engine/status held in `held`.
async function heldEnginePage(t) {
  const held = [];
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/#/engine`, {
    locale: 'en-US',
    clock: START,
    route: [['**/admin/engine/status', (r) => held.push(r)]],
  });
  // The configuration read answers first: it must not enable anything.
  await until(async () => held.length === 1 && (await opened.page.textContent('#cfg-status')) !== '', 10000, 'the held status read');
  return { ...opened, held };
}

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
