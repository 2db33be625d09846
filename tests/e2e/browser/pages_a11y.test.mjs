// Every console page and the dashboard, in both languages: at 360 px nothing
// is wider than the window (wide tables scroll in their own box), and axe-core
// finds no critical or serious fault, at 360 px and at desktop width. Then the
// keyboard: the table boxes that scroll sideways take focus, the pager hands
// focus on, the switches are named; and placeholder contrast in both themes.
// The page's clock is stopped, so no poll redraws while a page is measured. The
// server asks for an admin key, so the key fields show, and PARALLEL comes from
// the environment, so the configuration form has a locked field.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { axeFaults, browserAndServer, openPage, settle, until } from './support.mjs';

const NOW = Date.parse('2026-03-10T03:00:00Z');
const record = (i) => ({
  ts_ms: NOW - i * 3600000, prompt_tokens: 1200, cached_tokens: 200, output_tokens: 345, prefill_us: 40000,
  decode_us: 500000, ttft_us: 45000, flags: 1 | (4 << 4),
});
// 60 records: the requests page has a second page, so its pager is fully drawn.
const env = browserAndServer({
  env: { TAVRIN_API_ADMIN_KEY: 'k', PARALLEL: '2', TAVRIN_REQSTAT: '0' },
  reqstat: Array.from({ length: 60 }, (_, i) => record(59 - i)),
});

// Each page with the texts that show once its first reads have answered.
const PAGES = [
  ['overview', '/#/overview', ['#overview-stamp', '#ov-memory dd']],
  ['usage', '/#/usage', ['#usage-stamp']],
  ['requests', '/#/requests', ['#req-stamp', '#req-pageinfo']],
  ['sample', '/#/sample', ['#ovr-status']],
  ['engine', '/#/engine', ['#eng-stamp', '#cfg-status']],
  ['dashboard', '/dashboard', ['#hUpd', '#rUpd', '#mUpd', '#ovrStatus']],
];
const LOCALES = [['zh', 'zh-CN'], ['en', 'en-US']];
const readyOf = (url) => PAGES.find((p) => p[1] === url)[2];

/** Opens `url` with the clock stopped at NOW and waits for its `ready` texts and its requests. */
async function openReady(t, url, ready, opts = {}) {
  const opened = await openPage(t, env.browser, env.server.baseUrl + url, { clock: NOW, ...opts });
  for (const sel of ready) {
    await until(async () => ((await opened.page.locator(sel).first().textContent()) ?? '') !== '', 10000, `${sel} to be filled`);
  }
  await settle(opened.page, opened.net);
  return opened;
}

const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.className);

// Elements whose right edge is past the window, outside the table boxes that scroll.
const overflow = (page) =>
  page.evaluate(() => {
    const out = [];
    for (const e of document.querySelectorAll('body *')) {
      const r = e.getBoundingClientRect();
      if (!r.width || r.right <= innerWidth + 0.5) continue;
      if (e.parentElement.closest('.table-wrap, .tablewrap')) continue;
      out.push(`${e.tagName.toLowerCase()}#${e.id}.${e.className} ends at ${Math.round(r.right)}`);
    }
    return { scrollWidth: document.documentElement.scrollWidth, innerWidth, out };
  });

for (const [lang, locale] of LOCALES) {
  for (const [name, url, ready] of PAGES) {
    test(`${name} (${lang}): fits 360 px, no serious accessibility fault`, async (t) => {
      const { page, errors } = await openReady(t, url, ready, { locale, viewport: { width: 360, height: 740 } });
      if (url.startsWith('/#')) assert.equal(await page.getAttribute('html', 'lang'), lang === 'en' ? 'en' : 'zh-CN');

      const o = await overflow(page);
      assert.deepEqual(o.out, [], `wider than the window at 360 px: ${o.out.join('; ')}`);
      assert.ok(o.scrollWidth <= o.innerWidth, `scrollWidth ${o.scrollWidth} > ${o.innerWidth}`);
      assert.deepEqual(await axeFaults(page), [], 'axe at 360 px');

      await page.setViewportSize({ width: 1100, height: 900 });
      assert.deepEqual(await axeFaults(page), [], 'axe at 1100 px');
      assert.deepEqual(errors, []);
    });
  }
}

test('control names follow the language without a request', async (t) => {
  const { page, net } = await openPage(t, env.browser, `${env.server.baseUrl}/#/sample`, { locale: 'en-US', clock: NOW });
  await until(async () => (await page.textContent('#ovr-status')) !== '', 10000, 'the sampling page');
  const named = (role, name) => page.getByRole(role, { name, exact: true }).count();
  assert.equal(await named('combobox', 'temperature Mode'), 1);
  assert.equal(await named('spinbutton', 'temperature Value'), 1);
  assert.equal(await named('combobox', 'Thinking (enable_thinking) Value'), 1);
  const keyField = (id, name) => page.getByLabel(name, { exact: true }).and(page.locator(id)).count();
  assert.equal(await keyField('#ovr-key', 'Admin key (TAVRIN_API_ADMIN_KEY)'), 1);

  const switchState = async (name) => {
    const b = page.getByRole('button', { name, exact: true });
    return (await b.count()) === 1 ? b.getAttribute('aria-pressed') : `no button named ${name}`;
  };
  assert.equal(await switchState('Chinese interface, switch to 中文'), 'false');
  assert.equal(await switchState('Dark theme'), 'true');

  const before = net.all.length;
  await page.click('#lang-btn');
  assert.equal(await switchState('中文界面，切换到 EN'), 'true');
  assert.equal(await switchState('深色主题'), 'true');
  await page.click('#theme-btn');
  assert.equal(await switchState('深色主题'), 'false');
  assert.equal(await named('combobox', 'temperature 模式'), 1);
  assert.equal(await named('combobox', '思考 (enable_thinking) 值'), 1);
  assert.equal(await keyField('#ovr-key', '管理密钥 (TAVRIN_API_ADMIN_KEY)'), 1);
  assert.equal(net.all.length, before);

  await page.click('.nav-btn[data-route="engine"]');
  await until(async () => (await page.textContent('#cfg-status')) !== '', 10000, 'the engine page');
  assert.equal(await named('combobox', '权重版本'), 1);
  assert.equal(await named('textbox', 'MODEL_FILE'), 1);
  assert.equal(await named('textbox', 'PARALLEL env 覆盖'), 1); // the visible badge is part of the label
  assert.equal(await named('combobox', 'KV_PAGED'), 1);
  await page.click('#lang-btn');
  assert.equal(await named('combobox', 'Weights version'), 1);
  assert.equal(await keyField('#cfg-key', 'Admin key (TAVRIN_API_ADMIN_KEY)'), 1);
});

test('at 360 px Tab reaches the sampling and overrides tables, and the arrow keys scroll them to their last column', async (t) => {
  for (const [url, box, name] of [
    ['/#/sample', '#page-sample .table-wrap', '服务端采样覆盖'],
    ['/dashboard', '#ovr .tablewrap', '参数覆盖'],
  ]) {
    await t.test(url, async (t) => {
      const { page } = await openReady(t, url, readyOf(url), { viewport: { width: 360, height: 740 } });
      const wrap = page.locator(box);
      const size = () => wrap.evaluate((e) => ({ left: e.scrollLeft, max: e.scrollWidth - e.clientWidth }));
      assert.ok((await size()).max > 0, 'the table is wider than its box');
      assert.equal(await page.getByRole('region', { name, exact: true }).count(), 1);
      for (let i = 0; i < 80 && !(await wrap.evaluate((e) => e === document.activeElement)); i++) await page.keyboard.press('Tab');
      assert.equal(await wrap.evaluate((e) => e === document.activeElement), true, `Tab never reached ${box}`);

      for (let i = 0; i < 40; i++) await page.keyboard.press('ArrowRight');
      await until(async () => {
        const s = await size();
        return s.left >= s.max - 1;
      }, 10000, 'the box to scroll to its right end');
      // The note column is then inside the box.
      const edges = await wrap.evaluate((e) => [e.getBoundingClientRect().right, e.querySelector('th:last-child').getBoundingClientRect().right]);
      assert.ok(edges[1] <= edges[0] + 1, `last column ends at ${edges[1]}, box at ${edges[0]}`);
    });
  }
});

test('the requests pager hands focus on when its button disables itself', async (t) => {
  const { page, net } = await openReady(t, '/#/requests', readyOf('/#/requests'), { locale: 'en-US' });
  assert.equal(await page.textContent('#req-pageinfo'), 'Page 1 / 2 · 60 records');
  await page.focus('#req-next');
  await page.keyboard.press('Enter');
  await until(async () => (await page.textContent('#req-pageinfo')).startsWith('Page 2 / 2'), 10000, 'the last page');
  await settle(page, net);
  assert.equal(await page.isDisabled('#req-next'), true);
  assert.equal(await focused(page), 'req-prev');
  await page.keyboard.press('Enter');
  await until(async () => (await page.textContent('#req-pageinfo')).startsWith('Page 1 / 2'), 10000, 'the first page');
  await settle(page, net);
  assert.equal(await focused(page), 'req-next');
});

// Each enabled field with a placeholder: the placeholder's contrast against the field.
const placeholderContrast = (page) =>
  page.evaluate(() => {
    const rgba = (c) => {
      const [r, g, b, a = 1] = c.match(/[\d.]+/g).map(Number);
      return { rgb: [r, g, b], a };
    };
    const lum = (rgb) => {
      const [r, g, b] = rgb.map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const out = [];
    for (const e of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      if (e.disabled) continue;
      const fg = rgba(getComputedStyle(e, '::placeholder').color);
      const bg = rgba(getComputedStyle(e).backgroundColor);
      const [hi, lo] = [lum(fg.rgb), lum(bg.rgb)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      // Both colours opaque, or the ratio above would not be what is seen.
      if (ratio < 4.5 || fg.a !== 1 || bg.a !== 1) out.push(`${e.id || e.className}: ${ratio.toFixed(2)} (alpha ${fg.a}/${bg.a})`);
      else out.push('ok');
    }
    return out;
  });

test('placeholders stand at least 4.5:1 against their field, in both themes', async (t) => {
  const { page } = await openReady(t, '/#/sample', readyOf('/#/sample'));
  await page.click('.nav-btn[data-route="engine"]');
  await until(async () => (await page.textContent('#cfg-status')) !== '', 10000, 'the engine page');
  for (const theme of ['dark', 'light']) {
    if ((await page.getAttribute('html', 'data-theme')) !== theme) await page.click('#theme-btn');
    const seen = await placeholderContrast(page);
    assert.ok(seen.length >= 10, `console fields with a placeholder: ${seen.length}`);
    assert.deepEqual(seen.filter((s) => s !== 'ok'), [], theme);
  }
  const dash = await openReady(t, '/dashboard', readyOf('/dashboard'));
  const seen = await placeholderContrast(dash.page);
  assert.ok(seen.length >= 9, `dashboard fields with a placeholder: ${seen.length}`);
  assert.deepEqual(seen.filter((s) => s !== 'ok'), [], 'dashboard');
});
