// The dashboard's polling, health and memory panels, its failure reports and
// its formatters, against tavrin-win and the stand-in engine. The page's clock
// is stopped at START and moved by advance(); the server runs in real time.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FIXTURE_TOKENIZER, engineControl } from '../launch.mjs';
import { advance, browserAndServer, fault, openPage, screenshot, textOf, until } from './support.mjs';

const START = Date.parse('2026-03-01T04:00:00Z'); // 12:00:00 in the pages' time zone
const hms = (ms) => new Date(ms).toLocaleTimeString('en-GB', { timeZone: 'Asia/Shanghai', hour12: false });
const SCRIPT = {
  rules: [{ match: { prompt_text: 'case:slow' }, reply: { text: 'Slow.</think>\n\nSlow answer.', first_delay_ms: 8000 } }],
};
const API = ['/health', '/memory', '/reqstat/summary', '/reqstat/tail', '/admin/overrides'];

const env = browserAndServer({ engineScript: SCRIPT, engineTokenizer: FIXTURE_TOKENIZER });

async function dashboard(t, opts = {}) {
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/dashboard`, { clock: START, ...opts });
  await until(() => opened.net.all.length >= API.length && opened.net.open.size === 0, 10000, 'the load requests');
  await new Promise((r) => setTimeout(r, 100)); // the page's handling of the last replies
  return opened;
}

const getJson = async (p) => (await fetch(`${env.server.baseUrl}${p}`)).json();

test('memory: counters, a failing engine query marks the panel stale, then it recovers', async (t) => {
  const { page, net } = await dashboard(t);
  const mem = await getJson('/memory');
  assert.equal(await page.textContent('#mBig'), `${mem.gpu_accessible_committed_bytes} B`);
  assert.equal(await page.getAttribute('#mBig', 'title'), `gpu_accessible_committed_bytes = ${mem.gpu_accessible_committed_bytes} 字节`);
  assert.equal(await page.textContent('#mAcct'), mem.accounting);
  assert.equal(await page.locator('#mCells .cell').count(), 6);

  await engineControl(env.server.enginePort, `FAKE SCRIPT ${JSON.stringify({ ...SCRIPT, commands: { MEM: { raw: 'M 2 1 2 3' } } })}`);
  t.after(() => engineControl(env.server.enginePort, `FAKE SCRIPT ${JSON.stringify(SCRIPT)}`));
  await advance(page, net, 10000, 2000);
  assert.equal(await page.getAttribute('#mem', 'class'), 'stale');
  assert.equal(await page.$eval('#mem', (e) => getComputedStyle(e).opacity), '0.45');
  assert.equal(await page.textContent('#mErr'), `${hms(START + 10000)}  invalid engine memory reply（engine 未运行或未连接）`);
  assert.equal(await page.textContent('#mBig'), `${mem.gpu_accessible_committed_bytes} B`);
  await screenshot(page, 'dashboard-memory-stale');

  await engineControl(env.server.enginePort, `FAKE SCRIPT ${JSON.stringify(SCRIPT)}`);
  await advance(page, net, 10000, 2000);
  assert.equal(await page.getAttribute('#mem', 'class'), '');
  assert.equal(await page.isHidden('#mErr'), true);
});

test('formatters', async (t) => {
  const { page } = await dashboard(t);
  const cases = [
    ['fmtBytes', 1073741824, '1.00 GiB'], ['fmtBytes', 1536, '1.5 KiB'], ['fmtBytes', 512, '512 B'],
    ['fmtBytes', 1048576 * 3.25, '3.3 MiB'], ['fmtBytes', -2048, '-2.0 KiB'], ['fmtBytes', null, '-'], ['fmtBytes', 'x', '-'],
    ['fmtMs', 999.6, '1000 ms'], ['fmtMs', 1000, '1.00 s'], ['fmtMs', 0.4, '0 ms'], ['fmtMs', null, '-'],
    ['fmtPct', 0.375, '37.5%'], ['fmtPct', 1, '100.0%'], ['fmtPct', null, '-'],
    ['fmtTok', 1234567, '1,234,567'], ['fmtTok', 0, '0'], ['fmtTok', null, '-'],
  ];
  const got = await page.evaluate((cs) => cs.map(([f, x]) => window[f](x)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('memory chart: a short history stays left, all zero draws nothing, 60 points kept', async (t) => {
  const { page } = await dashboard(t);
  // Columns that hold a pixel of either series colour, as fractions of the width.
  const drawn = (values) => page.evaluate((vs) => {
    hist.committed.length = 0;
    hist.rss.length = 0;
    for (const v of vs) renderMem({ gpu_accessible_committed_bytes: v, process_rss_bytes: v / 2 });
    const cv = document.getElementById('spark');
    const { data, width, height } = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height);
    const cols = new Set();
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const [r, g, b, a] = data.slice((y * width + x) * 4, (y * width + x) * 4 + 4);
        if (a > 200 && ((r === 0x58 && g === 0xa6 && b === 0xff) || (r === 0xbc && g === 0x8c && b === 0xff))) cols.add(x / width);
      }
    }
    const any = data.some((v) => v !== 0);
    return { max: Math.max(0, ...cols), min: Math.min(1, ...cols), any, kept: hist.committed.length, first: hist.committed[0] };
  }, values);

  const short = await drawn(Array.from({ length: 10 }, (_, i) => (i + 1) * 2 ** 30));
  assert.ok(short.min < 0.05 && short.max > 0.1 && short.max < 10 / 59 + 0.02, JSON.stringify(short));
  const zero = await drawn([0, 0, 0]);
  assert.equal(zero.any, false);
  const full = await drawn(Array.from({ length: 61 }, (_, i) => i + 1));
  assert.equal(full.kept, 60);
  assert.equal(full.first, 2);
  assert.ok(full.max > 0.95, JSON.stringify(full));
});

