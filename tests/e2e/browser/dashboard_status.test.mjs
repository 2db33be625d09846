// The dashboard's polling, health and memory panels, its failure reports and
// its formatters, against tavrin-win and the stand-in engine. The page's clock
// is stopped at START and moved by advance(); the server runs in real time.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FIXTURE_TOKENIZER, engineControl } from '../launch.mjs';
import { advance, browserAndServer, fault, openPage, screenshot, settle, textOf, until } from './support.mjs';

const START = Date.parse('2026-03-01T04:00:00Z'); // 12:00:00 in the pages' time zone
const hms = (ms) => new Date(ms).toLocaleTimeString('en-GB', { timeZone: 'Asia/Shanghai', hour12: false });
const SCRIPT = {
  rules: [{ match: { prompt_text: 'case:slow' }, reply: { text: 'Slow.</think>\n\nSlow answer.', first_delay_ms: 60000 } }],
};
const API = ['/health', '/memory', '/reqstat/summary', '/reqstat/tail', '/admin/overrides'];

const env = browserAndServer({ engineScript: SCRIPT, engineTokenizer: FIXTURE_TOKENIZER });

async function dashboard(t, opts = {}) {
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/dashboard`, { clock: START, ...opts });
  await until(() => opened.net.all.length >= API.length, 10000, 'the load requests');
  await settle(opened.page, opened.net);
  return opened;
}

const getJson = async (p) => (await fetch(`${env.server.baseUrl}${p}`)).json();

test('one request of each kind at load, then every 2 s and 10 s; pause stops them, resume refreshes', async (t) => {
  const { page, net, errors } = await dashboard(t);
  const counts = () => API.map((p) => net.count(p));
  assert.deepEqual(counts(), [1, 1, 1, 1, 1]);
  assert.equal(net.all.find((u) => u.pathname === '/reqstat/tail').search, '?n=10');
  assert.equal(await page.textContent('#hUpd'), `更新于 ${hms(START)}`);
  assert.equal(await page.textContent('#conn'), '已连接');

  await advance(page, net, 10000);
  assert.deepEqual(counts(), [6, 2, 2, 2, 1]);
  assert.equal(await page.textContent('#mUpd'), `更新于 ${hms(START + 10000)}（每 10 秒）`);

  await page.click('#pauseBtn');
  assert.equal(await page.textContent('#pauseBtn'), '▶ 继续刷新');
  await advance(page, net, 30000, 2000);
  assert.deepEqual(counts(), [6, 2, 2, 2, 1]);
  await page.click('#pauseBtn');
  assert.equal(await page.textContent('#pauseBtn'), '⏸ 暂停刷新');
  await advance(page, net, 2000);
  assert.equal(net.count('/health'), 7);
  assert.equal(await page.textContent('#hUpd'), `更新于 ${hms(START + 42000)}`);
  assert.deepEqual(errors, []);
});

test('health values from the server; a running chat shows busy', async (t) => {
  const { page, net } = await dashboard(t);
  const health = await getJson('/health');
  assert.equal(await page.textContent('#hStatus'), 'ok');
  assert.equal(await page.getAttribute('#hStatus', 'class'), 'chip ok');
  assert.equal(await page.textContent('#hModel'), health.model);
  assert.equal(await page.textContent('#hContext'), String(health.context));
  assert.equal(await page.textContent('#hOvr'), '无（全部跟随客户端）');
  assert.equal(await page.getAttribute('#hOvr', 'title'), '= 强制，≈ 默认值');
  const raw = await page.textContent('#rawHealth');
  assert.equal(raw, JSON.stringify(JSON.parse(raw), null, 1));
  assert.equal(JSON.parse(raw).model, health.model);

  const chat = new AbortController();
  const reply = fetch(`${env.server.baseUrl}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ messages: [{ role: 'user', content: 'case:slow' }], stream: true }),
    signal: chat.signal,
  }).then((r) => r.text()).catch(() => {});
  t.after(() => {
    chat.abort();
    return reply;
  });
  await until(async () => (await getJson('/health')).busy, 10000, 'the chat to be admitted');
  await advance(page, net, 2000);
  assert.equal(await page.textContent('#hStatus'), 'busy');
  assert.equal(await page.getAttribute('#hStatus', 'class'), 'chip warn');
  assert.equal(await page.textContent('#hInFlight'), '1');
  assert.match(await page.textContent('#hBusyFor'), /^\d+\.0s$/);
});

test('failed polls: the time and the reason, old values kept, recovery on the next tick', async (t) => {
  const { page, net } = await dashboard(t);
  const model = await page.textContent('#hModel');
  let now = START;
  const cases = [
    ['a 2xx body that is not JSON', fault.notJson, /^HTTP 200 /],
    ['an error body', fault.status(500, '{"error":{"message":"boom","type":"server_error"}}'), /^boom$/],
    ['an error body with a type only', fault.status(503, '{"error":{"type":"overloaded"}}'), /^overloaded$/],
    ['an error that is not JSON', fault.status(502, 'Bad Gateway'), /^HTTP 502$/],
  ];
  for (const [what, handler, want] of cases) {
    await page.route('**/health', handler);
    await advance(page, net, 2000);
    now += 2000;
    const text = await page.textContent('#hErr');
    assert.equal(text.slice(0, 10), `${hms(now)}  `, what);
    assert.match(text.slice(10), want, what);
    assert.equal(await page.textContent('#conn'), '无法连接', what);
    assert.equal(await page.textContent('#hModel'), model, what);
    await page.unroute('**/health');
    await advance(page, net, 2000);
    now += 2000;
    assert.equal(await page.isHidden('#hErr'), true, what);
    assert.equal(await page.textContent('#conn'), '已连接', what);
  }

  // A reply that never comes is given up after 5 s.
  await page.route('**/health', fault.hang);
  await page.clock.runFor(2000);
  await until(() => net.open.size === 1, 10000, 'the hung request');
  await page.clock.runFor(1999); // the next polls hang as well
  assert.equal(await page.isHidden('#hErr'), true);
  await page.clock.runFor(3001);
  await textOf(page, '#hErr', `${hms(now + 7000)}  请求超时`);
  assert.equal(await page.textContent('#hModel'), model);
  await page.unroute('**/health');
});

test('everything refused at load, then recovery without a reload', async (t) => {
  const refused = API.map((p) => [`**${p}*`, fault.refused]);
  const { page, net } = await dashboard(t, { route: refused });
  assert.equal(await page.textContent('#conn'), '无法连接');
  for (const box of ['#hErr', '#rErr', '#mErr']) assert.match(await page.textContent(box), /^12:00:00 {2}\S/, box);
  assert.match(await page.textContent('#oErr'), /^12:00:00 {2}读取失败：/);
  assert.match(await page.textContent('#mErr'), /（engine 未运行或未连接）$/);
  await screenshot(page, 'dashboard-refused');
  for (const [pattern] of refused) await page.unroute(pattern);
  await advance(page, net, 10000, 2000);
  assert.equal(await page.textContent('#conn'), '已连接');
  for (const box of ['#hErr', '#rErr', '#mErr']) assert.equal(await page.isHidden(box), true, box);
});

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

test('a real stop and restart on the same port', async (t) => {
  const { page, net } = await dashboard(t);
  await env.server.stop({ keep: true });
  await advance(page, net, 2000);
  assert.equal(await page.textContent('#conn'), '无法连接');
  assert.equal(await page.isHidden('#hErr'), false);
  await screenshot(page, 'dashboard-server-down');
  env.server = await env.server.relaunch();
  await advance(page, net, 2000);
  assert.equal(await page.textContent('#conn'), '已连接');
  assert.equal(await page.isHidden('#hErr'), true);
  assert.equal(new URL(page.url()).port, String(env.server.port));
});
