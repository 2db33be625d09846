// The dashboard's statistics panel over a seeded store, with the page's clock
// stopped half a minute before UTC midnight in a time zone 14 hours ahead.
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { advance, browserAndServer, openPage, screenshot, settle, until } from './support.mjs';

const NOW = Date.parse('2026-03-01T23:59:30Z'); // 2026-03-02 13:59:30 in the page's zone
const ZONE = 'Pacific/Kiritimati';
const OLD = Date.parse('2026-02-10T10:00:00Z'); // before the 7-day window
const RECENT = Date.parse('2026-02-26T12:00:00Z'); // inside it, not today
const finish = { other: 0, stop: 1, length: 2, cancel: 3, error: 4 };
const drafter = { serial: 0, mtp: 1, dflash2: 2, ngram: 3, chain: 4 };
const flags = (f, d) => finish[f] | (drafter[d] << 4);
// In store order; the fourth is damaged after seeding.
const RECORDS = [
  { ts_ms: OLD, prompt_tokens: 1000, cached_tokens: 200, output_tokens: 500, prefill_us: 500000, decode_us: 5000000,
    ttft_us: 450000, proposed: 100, commit: 80, rounds: 20, flags: flags('stop', 'mtp') },
  { ts_ms: OLD + 1000, prompt_tokens: 300, output_tokens: 100, prefill_us: 100000, decode_us: 1000000, ttft_us: 150000,
    flags: flags('length', 'chain') },
  { ts_ms: RECENT, prompt_tokens: 100, cached_tokens: 100, output_tokens: 1, decode_us: 12500, flags: flags('stop', 'serial') },
  { ts_ms: RECENT + 1500, prompt_tokens: 7, flags: flags('stop', 'serial') },
  { ts_ms: RECENT + 2000, prompt_tokens: 200, cached_tokens: 50, output_tokens: 40, prefill_us: 300000, decode_us: 2000000,
    images: true, flags: flags('cancel', 'ngram') },
  { ts_ms: RECENT + 3000, prompt_tokens: 10, flags: flags('error', 'dflash2') },
  { ts_ms: RECENT + 5000, prompt_tokens: 5, flags: flags('other', 'serial') },
];

const env = browserAndServer({
  engine: false,
  env: { TAVRIN_REQSTAT: '0' }, // the server reads the seeded store and writes nothing
  reqstat: RECORDS,
  prepare: (ws) => {
    const file = path.join(ws, 'data', 'reqstat.bin');
    const bytes = readFileSync(file);
    bytes[256 + 64 * 3 + 20] ^= 0xff;
    writeFileSync(file, bytes);
  },
});

async function dashboard(t) {
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/dashboard`, { clock: NOW, timezoneId: ZONE });
  await until(async () => (await opened.page.textContent('#rUpd')) !== '', 10000, 'the statistics');
  return opened;
}

const cells = (page) => page.$$eval('#rSummary .cell', (cs) => cs.map((c) => [...c.children].map((x) => x.textContent)));
const drafterLines = (page) => page.$$eval('#rDrafters > div', (ds) => ds.map((d) => [d.className, d.textContent]));
const rows = (page) => page.$$eval('#rTable tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent)));

async function choose(page, net, value) {
  const before = net.all.length;
  await page.selectOption('#range', value);
  await until(() => net.all.length >= before + 2, 10000, 'the range query');
  await settle(page, net);
  return net.all.slice(before).find((u) => u.pathname === '/reqstat/summary').search;
}

test('ranges ask for UTC days; summary cells, finish and drafter orders', async (t) => {
  const { page, net } = await dashboard(t);
  assert.equal(net.all.find((u) => u.pathname === '/reqstat/summary').search, '?from=2026-03-01');
  // Today (UTC) holds nothing; the store's one file is not even read.
  assert.deepEqual((await cells(page))[0], ['请求数', '0', '1 个记录文件']);
  assert.deepEqual(await drafterLines(page), [['dim', '窗口内没有请求记录']]);
  assert.deepEqual((await cells(page))[6], ['结束原因', '-', '']);

  assert.equal(await choose(page, net, '7'), '?from=2026-02-23');
  let c = await cells(page);
  assert.deepEqual(c[0], ['请求数', '4', '1 个记录文件，1 条坏记录已跳过']);
  assert.deepEqual(c[5], ['TTFT p50 / p95', '-', '无流式请求']);

  assert.equal(await choose(page, net, '0'), '');
  c = await cells(page);
  assert.deepEqual(c, [
    ['请求数', '6', '1 个记录文件，1 条坏记录已跳过'],
    ['输入 token', '1,615', '缓存命中 350（21.7%）'],
    ['输出 token', '641', ''],
    ['prefill 速度', '1405.6 tok/s', 'prefill 共 0.9 s（已扣缓存命中）'],
    ['decode 速度', '80.0 tok/s', 'decode 共 8.0 s'],
    ['TTFT p50 / p95', '450 ms / 450 ms', '2 条流式'],
    ['结束原因', '自然结束 2  长度上限 1  取消/断开 1  错误 1', ''],
  ]);
  assert.deepEqual(await drafterLines(page), [
    ['drafter', 'chain（ngram+MTP）  100.0 tok/s  （1 请求）'],
    ['drafter', 'MTP  100.0 tok/s  接受率 60.0% （60/100，1 请求）'],
    ['drafter', 'ngram  20.0 tok/s  （1 请求）'],
    ['drafter', 'dflash2  -  （1 请求）'],
    ['drafter', 'serial  80.0 tok/s  （2 请求）'],
  ]);
  await screenshot(page, 'dashboard-statistics');
});

test('recent requests newest first, then none', async (t) => {
  const { page, net } = await dashboard(t);
  const r = await rows(page);
  assert.deepEqual(r.map((x) => x[0]), [
    '02-27 02:00:05', '02-27 02:00:03', '02-27 02:00:02', '02-27 02:00:00', '02-11 00:00:01', '02-11 00:00:00',
  ]);
  assert.deepEqual(r[0], ['02-27 02:00:05', '其它', 'serial', '5', '-', '0', '-', '0 ms', '-']);
  assert.deepEqual(r[2], ['02-27 02:00:02', '取消/断开（图）', 'ngram', '200（50）', '500.0 tok/s（300 ms）', '40', '-',
    '20.0 tok/s（2.00 s）', '-']);
  assert.deepEqual(r[3].slice(3, 8), ['100（100）', '全命中', '1', '-', '13 ms']);
  assert.deepEqual(r[5].slice(1), ['自然结束', 'mtp', '1000（200）', '1600.0 tok/s（500 ms）', '500', '450 ms',
    '100.0 tok/s（5.00 s）', '60.0%']);

  // The store moved away reads as empty, not as a failure.
  const data = path.join(env.server.workspace, 'data');
  renameSync(data, `${data}.away`);
  t.after(() => renameSync(`${data}.away`, data));
  await advance(page, net, 10000, 2000);
  assert.deepEqual(await rows(page), [['还没有请求记录']]);
  assert.equal(await page.$eval('#rTable td', (td) => td.colSpan), 9);
  assert.equal(await page.isHidden('#rErr'), true);
});
