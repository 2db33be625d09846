// The console's usage and requests pages over a store written by reqstat_seed,
// with the page's clock stopped at NOW in a time zone nine hours ahead of UTC.
// The store is rewritten between steps; the server lists it on every call.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { seedReqstat } from '../launch.mjs';
import { browserAndServer, fault, openPage, screenshot, settle, textOf, until } from './support.mjs';

const DAY = 86400000;
const NOW = Date.parse('2026-03-10T03:00:00Z'); // 12:00 on 2026-03-10 in Tokyo
const ZONE = 'Asia/Tokyo';
const finish = { other: 0, stop: 1, length: 2, cancel: 3, error: 4 };
const drafter = { serial: 0, mtp: 1, dflash2: 2, ngram: 3, chain: 4 };
const rec = (ts_ms, f = 'stop', d = 'serial', extra = {}) => ({
  ts_ms, prompt_tokens: 100, cached_tokens: 20, output_tokens: 50, prefill_us: 40000, decode_us: 500000, ttft_us: 45000,
  flags: finish[f] | (drafter[d] << 4), ...extra,
});

// Local days 0, 1, 2 and 8..24 before NOW: 3 in the last 7 days, 20 in the last 30.
// Day 0 also has a record from the previous UTC date (08:00 local); the 14-day
// window's edge holds one record exactly on it and one a millisecond before.
function usageRecords() {
  const out = [rec(NOW - 4 * 3600000)];
  for (const k of [0, 1, 2, ...Array.from({ length: 17 }, (_, i) => 8 + i)]) out.push(rec(NOW - k * DAY - 3600000));
  out.push(rec(NOW - 14 * DAY - 1), rec(NOW - 14 * DAY));
  return out.sort((a, b) => a.ts_ms - b.ts_ms);
}

const env = browserAndServer({ engine: false, env: { TAVRIN_REQSTAT: '0' }, reqstat: usageRecords() });

function reseed(records) {
  const dir = path.join(env.server.workspace, 'data');
  rmSync(dir, { recursive: true, force: true });
  seedReqstat(dir, records);
}

// Records the usage chart's fillRect/fillText calls with their fill style.
function recordCanvas() {
  window.__draw = [];
  const P = CanvasRenderingContext2D.prototype;
  for (const name of ['fillRect', 'fillText']) {
    const orig = P[name];
    P[name] = function (...args) {
      window.__draw.push({ name, style: this.fillStyle, args });
      return orig.apply(this, args);
    };
  }
}

async function statsPage(t, hash, opts = {}) {
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/${hash}`, { clock: NOW, timezoneId: ZONE, ...opts });
  await opened.context.addInitScript(recordCanvas);
  await opened.page.reload();
  const stamp = hash === '#/usage' ? '#usage-stamp' : '#req-stamp';
  await until(async () => (await opened.page.textContent(stamp)) !== '', 10000, 'the page');
  return opened;
}

const chart = (page) =>
  page.evaluate(() => {
    const d = window.__draw;
    window.__draw = [];
    return {
      bars: d.filter((c) => c.name === 'fillRect' && c.style === '#86f5a8').length,
      days: d.filter((c) => c.name === 'fillText' && /^\d\d-\d\d$/.test(c.args[0])).map((c) => c.args[0]),
      texts: d.filter((c) => c.name === 'fillText').map((c) => c.args[0]),
    };
  });
const totals = (page) => page.$$eval('#usage-totals .total-num', (es) => es.map((e) => e.textContent));

test('usage: local days, the rolling window, every second label over 20 days, no records', async (t) => {
  const { page, errors } = await statsPage(t, '#/usage', { locale: 'en-US' });
  const week = await chart(page);
  assert.equal(week.bars, 3);
  assert.deepEqual(week.days, ['03-08', '03-09', '03-10']);
  assert.deepEqual(await totals(page), ['4', '400', '80', '200']);
  assert.equal(await page.textContent('#usage-note'), await page.getAttribute('#usage-note', 'title'));
  await screenshot(page, 'console-usage-en');

  await page.selectOption('#usage-range', '14');
  assert.equal((await totals(page))[0], String(4 + 6 + 1));
  assert.equal((await chart(page)).bars, 3 + 6 + 1);

  await page.selectOption('#usage-range', '30');
  const month = await chart(page);
  assert.equal(month.bars, 20);
  assert.equal(month.days.length, 10);
  assert.equal(month.days[0], '02-14');
  assert.equal(month.days[9], '03-09');

  await page.route('**/reqstat/tail*', (r) => r.fulfill({ contentType: 'application/json', body: '{"records":[]}' }));
  await page.click('#usage-refresh');
  await until(async () => (await totals(page))[0] === '0');
  assert.deepEqual((await chart(page)).texts, ['no requests in range']);
  await page.unroute('**/reqstat/tail*');

  await page.route('**/reqstat/tail*', (r) => r.abort('connectionrefused'));
  await page.click('#usage-refresh');
  await until(async () => (await page.textContent('#usage-stamp')).startsWith('request failed '));
  assert.equal((await totals(page))[0], '0');
  assert.deepEqual(errors, []);
});

// The stopped clock keeps the cache fresh: coming back renders from it without a read.
test('usage: a failed read keeps its stamp through a language switch, a range change, a return and a filter', async (t) => {
  const { page, net, errors } = await statsPage(t, '#/usage', { locale: 'en-US' });
  await settle(page, net);
  const labels = () => page.$$eval('#usage-totals .small', (es) => es.map((e) => e.textContent));
  const english = await labels();
  await page.route('**/reqstat/tail*', fault.status(500, '{"error":{"message":"store gone"}}'));
  await page.click('#usage-refresh');
  const failed = 'request failed 500 Internal Server Error: store gone';
  await textOf(page, '#usage-stamp', failed);
  const failedZh = failed.replace('request failed', '请求失败');

  await page.click('#lang-btn');
  assert.equal(await page.textContent('#usage-stamp'), failedZh);
  assert.deepEqual(await totals(page), ['4', '400', '80', '200']); // the records read earlier stay
  assert.notDeepEqual(await labels(), english);
  await page.selectOption('#usage-range', '14');
  assert.equal(await page.textContent('#usage-stamp'), failedZh);

  await page.evaluate(() => (location.hash = '#/overview'));
  await page.click('#lang-btn');
  await page.evaluate(() => (location.hash = '#/usage'));
  await settle(page, net);
  assert.equal(await page.textContent('#usage-stamp'), failed);
  assert.deepEqual(await labels(), english);

  // The requests page filters the same cached records: they come with the failure's stamp.
  await page.evaluate(() => (location.hash = '#/requests'));
  await textOf(page, '#req-stamp', /^Updated /);
  await page.selectOption('#req-drafter', 'serial');
  await textOf(page, '#req-stamp', failed);
  await page.evaluate(() => (location.hash = '#/usage'));

  await page.unroute('**/reqstat/tail*');
  await page.click('#usage-refresh');
  await textOf(page, '#usage-stamp', /^Updated \d\d:\d\d:\d\d$/);
  assert.deepEqual(errors, []);
});

const rows = (page) => page.$$eval('#req-table tbody tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent)));

test('requests: newest first, the cells, a store that shrank under the offset', async (t) => {
  const many = Array.from({ length: 200 }, (_, i) => rec(NOW - (200 - i) * 60000, 'stop', 'serial', { prompt_tokens: i }));
  many[199] = rec(NOW - 60000, 'length', 'mtp', { prefill_us: 0, proposed: 10, commit: 7, rounds: 3, ttft_us: 12345000 });
  reseed(many);
  const { page, net } = await statsPage(t, '#/requests', { locale: 'en-US' });
  const first = await rows(page);
  assert.equal(first.length, 50);
  assert.equal(first[1][1], '198');
  const newest = (await (await fetch(`${env.server.baseUrl}/reqstat/tail?n=1`)).json()).records[0];
  assert.ok(newest.acceptance > 0);
  const acc = `${(newest.acceptance * 100).toFixed(1)}%`;
  assert.deepEqual(first[0].slice(1), ['100', '20', '50', '12.3 s', '0 ms', '500 ms', '—', '100', 'mtp', 'length', acc]);
  assert.equal(first[1][11], '—');
  assert.equal(await page.textContent('#req-pageinfo'), 'Page 1 / 4 · 200 records');
  assert.equal(await page.isDisabled('#req-prev'), true);

  for (let i = 0; i < 3; i++) await page.click('#req-next');
  await until(async () => (await page.textContent('#req-pageinfo')) === 'Page 4 / 4 · 200 records');
  assert.equal(await page.isDisabled('#req-next'), true);

  reseed(many.slice(0, 120));
  const before = net.all.length;
  await page.click('#req-refresh');
  await until(async () => (await page.textContent('#req-pageinfo')) === 'Page 3 / 3 · 120 records');
  const pages = net.all.slice(before).filter((u) => u.pathname === '/reqstat/page').map((u) => u.search);
  assert.deepEqual(pages, ['?offset=150&limit=50', '?offset=100&limit=50']);
  assert.equal((await rows(page)).length, 20);
  await screenshot(page, 'console-requests-en');
  reseed(usageRecords());
});

/** Holds the answers to requests matching `pattern` until the returned function is called. */
async function holdAnswers(page, pattern) {
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  await page.route(pattern, async (route) => {
    await held;
    await route.continue().catch(() => {});
  });
  return release;
}

test('requests: a late answer of an older request is dropped', async (t) => {
  reseed(Array.from({ length: 60 }, (_, i) => rec(NOW - (60 - i) * 60000)));
  const { page, net } = await statsPage(t, '#/requests');
  const hold = await holdAnswers(page, '**/reqstat/page?offset=0&limit=25');
  await page.selectOption('#req-size', '25');
  await page.unroute('**/reqstat/page?offset=0&limit=25');
  await page.selectOption('#req-size', '100');
  await until(async () => (await page.textContent('#req-pageinfo')) === '第 1 / 1 页 · 共 60 条');
  hold();
  await settle(page, net); // the late answer has come and been handled
  assert.equal((await rows(page)).length, 60);
  assert.equal(await page.textContent('#req-pageinfo'), '第 1 / 1 页 · 共 60 条');

  // A page answer still in flight when a filter is set leaves the filtered view alone.
  const release = await holdAnswers(page, '**/reqstat/page?offset=0&limit=100');
  await page.click('#req-refresh');
  await page.selectOption('#req-drafter', 'mtp');
  await until(async () => (await page.textContent('#req-pageinfo')) === '第 1 / 1 页 · 共 0 条');
  release();
  await settle(page, net);
  assert.equal((await rows(page)).length, 0);
  assert.equal(await page.textContent('#req-pageinfo'), '第 1 / 1 页 · 共 0 条');
  reseed(usageRecords());
});

test('requests: filters in local time, finish and drafter, clear', async (t) => {
  const edge = Date.parse('2026-03-08T23:59:59.999+09:00');
  reseed([
    rec(edge - DAY - 1, 'stop', 'serial'), // 03-07 23:59:59.998
    rec(edge - DAY + 1, 'stop', 'mtp'), // 03-08 00:00:00.000
    rec(edge, 'length', 'mtp'),
    rec(edge + 1, 'stop', 'mtp'), // 03-09 00:00:00.000
  ]);
  const { page, net } = await statsPage(t, '#/requests');
  assert.equal((await rows(page)).length, 4);
  await page.fill('#req-from', '2026-03-08');
  // The list is cached once its answer is in; a change made before that would fetch again.
  await until(() => net.count('/reqstat/tail') === 1);
  await settle(page, net);
  await page.fill('#req-to', '2026-03-08');
  await until(async () => (await page.textContent('#req-pageinfo')) === '第 1 / 1 页 · 共 2 条');
  assert.deepEqual((await rows(page)).map((r) => r[10]), ['length', 'stop']);
  assert.equal(await page.textContent('#req-note'), await page.getAttribute('#req-note', 'title'));
  assert.match(await page.textContent('#req-note'), /^已设筛选/);
  await page.selectOption('#req-finish', 'length');
  await until(async () => (await rows(page)).length === 1);
  await page.selectOption('#req-finish', '');
  await page.fill('#req-from', '');
  await page.fill('#req-to', '');
  await page.selectOption('#req-drafter', 'serial');
  await until(async () => (await page.textContent('#req-pageinfo')) === '第 1 / 1 页 · 共 1 条');
  assert.equal(net.count('/reqstat/tail'), 1); // one fetch, then the cache for 30 s
  await page.click('#req-clear');
  await until(async () => (await rows(page)).length === 4);
  assert.match(await page.textContent('#req-note'), /^服务端分页/);
  reseed(usageRecords());
});
