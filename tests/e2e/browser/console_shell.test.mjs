// The console page at "/": its frame before the script runs, layout and lamps
// from the stylesheet, texts and theme, and the overview page with its timers,
// against tavrin-win and the stand-in engine.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { advance, browserAndServer, openPage, screenshot, settle, until } from './support.mjs';

const START = Date.parse('2026-03-01T04:00:00Z');
const SCRIPT = { commands: { INFO: { maxctx: 262144, slots: 4, pool: 65536 } } };
const env = browserAndServer({ engineScript: SCRIPT, args: ['--model', 'm<b>x</b><img src=x onerror=window.__hit=1>'] });

async function consolePage(t, opts = {}) {
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/${opts.hash ?? ''}`, opts);
  if (!opts.hash) await until(async () => (await opened.page.textContent('#overview-stamp')) !== '', 10000, 'the overview');
  await settle(opened.page, opened.net);
  return opened;
}

const kv = (page, id) => page.$$eval(`#${id} .kv-row`, (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
const lamps = (page) =>
  page.evaluate(() =>
    ['.lamp-link', '.lamp-warn', '#busy-dot'].map((s) => getComputedStyle(document.querySelector(s)).backgroundColor),
  );
const GREEN = 'rgb(77, 255, 136)';
const RED = 'rgb(255, 95, 86)';
const DARK = 'rgb(59, 59, 59)';
const AMBER = 'rgb(255, 193, 94)';

test('without the script: Chinese defaults and only the overview', async (t) => {
  const context = await env.browser.newContext({ javaScriptEnabled: false });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(`${env.server.baseUrl}/`);
  assert.equal(await page.title(), 'Tavrin-Server 控制台');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  const shown = await page.$$eval('section.page', (ss) => ss.filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.id));
  assert.deepEqual(shown, ['page-overview']);
  assert.equal(await page.textContent('.nav-btn[data-route="usage"]'), '用量');
  assert.equal(await page.isHidden('#fpick'), true);
});

// Tests that set the lamp's class themselves stop the clock, so no poll resets it.
test('stylesheet: chart colours, 900 px layout, reduced motion', async (t) => {
  const { page } = await consolePage(t, { clock: START, viewport: { width: 900, height: 700 } });
  const props = await page.evaluate(() => {
    const css = getComputedStyle(document.documentElement);
    return ['--chart-prompt', '--chart-gen', '--border', '--text-muted', '--bg-raised'].map((p) => css.getPropertyValue(p).trim());
  });
  assert.deepEqual(props, ['#86f5a8', '#ffc15e', '#1d4b31', '#55c482', '#07120c']);
  const box = async (s) => page.locator(s).boundingBox();
  assert.ok((await box('.console')).y < (await box('.crt')).y, 'the bar is above the screen');
  assert.equal(await page.isHidden('.sidebar'), true);
  assert.equal(await page.isHidden('.plate'), true);

  await page.evaluate(() => {
    document.getElementById('busy-dot').className = 'brand-dot busy';
  });
  const anim = () => page.$$eval('.crt-glass, .reel, #busy-dot', (es) => es.map((e) => getComputedStyle(e).animationName));
  assert.deepEqual(await anim(), ['crt-on', 'reel-turn', 'reel-turn', 'lamp-pulse']);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await anim(), ['none', 'none', 'none', 'none']);
});

test('lamps follow the engine lamp class', async (t) => {
  const { page } = await consolePage(t, { clock: START });
  const cases = [
    ['idle', [GREEN, GREEN, GREEN]],
    ['busy', [GREEN, GREEN, AMBER]],
    ['stopped', [GREEN, GREEN, DARK]],
    ['exited', [GREEN, RED, RED]],
    ['down', [DARK, RED, DARK]],
    ['', [DARK, DARK, DARK]],
  ];
  for (const [cls, want] of cases) {
    await page.evaluate((c) => {
      document.getElementById('busy-dot').className = `brand-dot ${c}`;
    }, cls);
    assert.deepEqual(await lamps(page), want, cls);
  }
});

test('overview from the server: status, shared pool, power, memory; text stays text', async (t) => {
  // The clock is stopped: the overview poll cannot redraw over renderHealth below.
  const { page, errors } = await consolePage(t, { locale: 'en-GB', clock: START });
  const health = await (await fetch(`${env.server.baseUrl}/health`)).json();
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.deepEqual(await kv(page, 'ov-status'), [
    ['Status', 'ok'],
    ['Engine status', 'running (external)'],
    ['Busy', 'idle'],
    ['In flight', '0'],
  ]);
  const model = await kv(page, 'ov-model');
  assert.deepEqual(model[0], ['Model', health.model]);
  assert.equal(health.model, 'm<b>x</b><img src=x onerror=window.__hit=1>');
  assert.deepEqual(model[2], ['Slots', '4 × 262,144 (shared pool 65,536)']);
  assert.equal(await page.$$eval('#ov-model img, #ov-model b', (es) => es.length), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(await kv(page, 'ov-power'), [['Power', 'power reading unavailable']]);
  const mem = await (await fetch(`${env.server.baseUrl}/memory`)).json();
  const bars = await page.$$eval('#mem-bars .bar-row', (rs) => rs.map((r) => [r.children[0].textContent, r.querySelector('.bar-fill').style.width]));
  const pct = (u, tot) => `${Math.min(100, (u / tot) * 100).toFixed(1)}%`;
  assert.deepEqual(bars, [
    ['VRAM', pct(mem.hip_total_bytes - mem.hip_free_bytes, mem.hip_total_bytes)],
    ['Engine resident', pct(mem.device_current_bytes, mem.hip_total_bytes)],
  ]);
  assert.equal((await kv(page, 'ov-memory')).length, 4);
  assert.match(await page.getAttribute('#busy-dot', 'title'), /^Engine ready \(idle\) \(external\)$/);
  assert.deepEqual(errors, []);
  await screenshot(page, 'console-overview-en');

  // No shared pool when kv_pool is 0, and the queued text in both languages.
  const fake = { ...health, kv_pool: 0, in_flight: 3, queued: 2 };
  await page.evaluate((h) => renderHealth(h), fake);
  assert.deepEqual((await kv(page, 'ov-model'))[2], ['Slots', '4 × 262,144']);
  assert.deepEqual((await kv(page, 'ov-status'))[3], ['In flight', '3 (queued 2)']);
  await page.evaluate((h) => {
    LANG = 'zh';
    renderHealth(h);
  }, fake);
  assert.deepEqual((await kv(page, 'ov-status'))[3], ['进行中', '3（排队 2）']);
});

test('overview timers: health and power every 2 s, memory every fifth tick, none after leaving; lamp every 3 s', async (t) => {
  const { page, net } = await consolePage(t, { clock: START });
  const counts = () => ['/health', '/power', '/memory'].map((p) => net.count(p));
  assert.deepEqual(counts(), [1, 1, 1]);
  await advance(page, net, 6000);
  // overview ticks at 2, 4, 6 s; the lamp at 3, 6 s
  assert.deepEqual(counts(), [1 + 3 + 2, 4, 1]);
  await advance(page, net, 4000);
  assert.deepEqual(counts(), [1 + 5 + 3, 6, 2]);
  await page.click('.nav-btn[data-route="sample"]');
  await until(() => net.count('/admin/overrides') === 1);
  await settle(page, net);
  await advance(page, net, 6000);
  assert.deepEqual(counts(), [9 + 2, 6, 2]);
});

test('language and theme: browser choice, stored choice, switch rewrites and re-fetches', async (t) => {
  const { page: zh } = await consolePage(t, { locale: 'zh-TW' });
  assert.equal(await zh.textContent('.nav-btn[data-route="engine"]'), '引擎');
  assert.equal(await zh.getAttribute('html', 'data-theme'), 'dark'); // prefers dark, nothing stored
  assert.equal(await zh.evaluate(() => localStorage.getItem('tavrin-theme')), 'dark');
  await zh.evaluate(() => localStorage.clear());
  await zh.emulateMedia({ colorScheme: 'light' });
  await zh.reload();
  await until(async () => (await zh.getAttribute('html', 'data-theme')) === 'light', 10000, 'the light theme');

  // The clock is stopped, so only the switch can add a /health request.
  const { page, net } = await consolePage(t, { locale: 'en-GB', clock: START });
  await page.evaluate(() => {
    localStorage.setItem('tavrin-lang', 'zh');
    localStorage.setItem('tavrin-theme', 'light');
  });
  await page.reload();
  await until(async () => (await page.textContent('#overview-stamp')) !== '');
  assert.equal(await page.textContent('.nav-btn[data-route="usage"]'), '用量');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.textContent('#theme-btn .hw-switch-label'), '☀');
  assert.equal(await page.getAttribute('#lang-btn', 'class'), 'hw-switch on');

  const before = net.count('/health');
  await page.click('#lang-btn');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.title(), 'Tavrin-Server console');
  assert.equal(await page.textContent('#lang-btn .hw-switch-label'), '中文');
  assert.equal(await page.getAttribute('#lang-btn', 'title'), '切换到中文');
  assert.equal(await page.getAttribute('.lamp-pwr', 'title'), 'Power: console page loaded');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavrin-lang')), 'en');
  await until(async () => (await kv(page, 'ov-status'))[0]?.[0] === 'Status');
  assert.ok(net.count('/health') > before);

  await page.click('#theme-btn');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.textContent('#theme-btn .hw-switch-label'), '☾');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavrin-theme')), 'dark');
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).sort()), ['tavrin-lang', 'tavrin-theme']);
});

test('texts: both languages hold the same keys in order, every page key exists, t falls back', async (t) => {
  const { page } = await consolePage(t);
  const r = await page.evaluate(() => {
    const used = [...document.querySelectorAll('[data-i18n], [data-i18n-title], [data-i18n-placeholder]')].flatMap((e) =>
      [e.dataset.i18n, e.dataset.i18nTitle, e.dataset.i18nPlaceholder].filter(Boolean),
    );
    I18N.en['x.only_zh'] = undefined;
    I18N.zh['x.only_zh'] = '中';
    LANG = 'en';
    return {
      zh: Object.keys(I18N.zh).filter((k) => k !== 'x.only_zh'),
      en: Object.keys(I18N.en).filter((k) => k !== 'x.only_zh'),
      missing: used.filter((k) => !(k in I18N.zh) || !(k in I18N.en)),
      fallback: [t('nav.usage'), t('x.only_zh'), t('x.nowhere')],
    };
  });
  assert.equal(r.zh.length, 163);
  assert.deepEqual(r.en, r.zh);
  assert.deepEqual(r.missing, []);
  assert.deepEqual(r.fallback, ['Usage', '中', 'x.nowhere']);
});

test('formatters', async (t) => {
  const { page } = await consolePage(t);
  const cases = [
    ['fmtBytes', [1536], '1.50 KiB'], ['fmtBytes', [512], '512 B'], ['fmtBytes', [null], '—'], ['fmtBytes', [undefined], '—'],
    ['fmtBytes', [3 * 2 ** 40 * 1024], '3072.00 TiB'],
    ['fmtMs', [9999.6], '10000 ms'], ['fmtMs', [12345], '12.3 s'], ['fmtMs', [0.4], '0 ms'],
    ['tokPerS', [100, 0], '—'], ['tokPerS', [1000, 250], '4,000'],
    ['compactNum', [999.6], '1000'], ['compactNum', [1500], '1.5k'], ['compactNum', [2.5e6], '2.5M'], ['compactNum', [3e9], '3.0B'],
    ['niceCeil', [1], 1], ['niceCeil', [1.2], 2], ['niceCeil', [3000], 5000], ['niceCeil', [7], 10], ['niceCeil', [50], 50],
    ['fmtInt', [1234567], '1,234,567'],
  ];
  const got = await page.evaluate((cs) => cs.map(([f, a]) => window[f](...a)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('engine lamp from /health: stopped, exited, server down', async (t) => {
  const { page, net } = await consolePage(t, { clock: START, hash: '#/sample' });
  const health = await (await fetch(`${env.server.baseUrl}/health`)).json();
  let reply = { ...health, engine: 'stopped', engine_external: false };
  await page.route('**/health', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) }));
  await advance(page, net, 3000);
  assert.equal(await page.getAttribute('#busy-dot', 'class'), 'brand-dot stopped');
  assert.deepEqual(await lamps(page), [GREEN, GREEN, DARK]);
  reply = { ...reply, engine: 'exited' };
  await advance(page, net, 3000);
  assert.equal(await page.getAttribute('#busy-dot', 'title'), '引擎异常退出（见引擎日志）');
  assert.deepEqual(await lamps(page), [GREEN, RED, RED]);
  await page.unroute('**/health');

  await env.server.stop({ keep: true });
  t.after(async () => {
    env.server = await env.server.relaunch();
  });
  await advance(page, net, 3000);
  assert.equal(await page.getAttribute('#busy-dot', 'class'), 'brand-dot down');
  assert.equal(await page.getAttribute('#busy-dot', 'title'), '与 API 断开连接');
  assert.deepEqual(await lamps(page), [DARK, RED, DARK]);
  await screenshot(page, 'console-server-down');
});

test('screenshots of every page: zh/dark, en/light, 900 px', async (t) => {
  const variants = [
    ['zh-dark', 'zh', 'dark', { width: 1280, height: 860 }],
    ['en-light', 'en', 'light', { width: 1280, height: 860 }],
    ['zh-dark-900', 'zh', 'dark', { width: 900, height: 800 }],
  ];
  for (const [name, lang, theme, viewport] of variants) {
    const { context, page, errors } = await consolePage(t, { viewport });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await context.addInitScript(([l, th]) => {
      localStorage.setItem('tavrin-lang', l);
      localStorage.setItem('tavrin-theme', th);
    }, [lang, theme]);
    for (const route of ['overview', 'usage', 'requests', 'sample', 'engine']) {
      await page.goto(`${env.server.baseUrl}/#/${route}`);
      await page.reload();
      const stamp = { overview: '#overview-stamp', usage: '#usage-stamp', requests: '#req-stamp', sample: '#ovr-status', engine: '#cfg-status' }[route];
      await until(async () => (await page.textContent(stamp)) !== '', 10000, `${route} to load`);
      await screenshot(page, `console-${route}-${name}`);
    }
    assert.deepEqual(errors, [], name);
  }
});
