// Every console page and the dashboard, in both languages: at 360 px nothing
// is wider than the window (wide tables scroll in their own box), and axe-core
// finds no critical or serious fault, at 360 px and at desktop width. The
// page's clock is stopped, so no poll redraws while a page is measured. The
// server asks for an admin key, so the key fields show, and PARALLEL comes from
// the environment, so the configuration form has a locked field.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { browserAndServer, openPage, settle, until } from './support.mjs';

// axe-core yields to the event loop through setTimeout(…, 0), which the stopped
// clock would never run: it gets its own zero-delay timers over a
// MessageChannel. Longer delays (cache expiry, waits for frames) never fire.
const AXE = `(function () {
  const channel = new MessageChannel();
  const due = [];
  channel.port1.onmessage = () => due.shift()();
  const setTimeout = (fn, ms, ...args) => {
    if (ms > 1) return 0;
    due.push(() => fn(...args));
    channel.port2.postMessage(0);
    return 0;
  };
  const clearTimeout = () => {};
  ${readFileSync(new URL('../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8')}
}).call(window);`;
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

// axe-core's critical and serious findings, one line per rule.
async function axeFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'critical' || v.impact === 'serious')
      .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`);
  });
}

for (const [lang, locale] of LOCALES) {
  for (const [name, url, ready] of PAGES) {
    test(`${name} (${lang}): fits 360 px, no serious accessibility fault`, async (t) => {
      const { page, net, errors } = await openPage(t, env.browser, env.server.baseUrl + url, {
        locale,
        clock: NOW,
        viewport: { width: 360, height: 740 },
      });
      for (const sel of ready) {
        await until(async () => ((await page.locator(sel).first().textContent()) ?? '') !== '', 10000, `${sel} to be filled`);
      }
      await settle(page, net);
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

  const before = net.all.length;
  await page.click('#lang-btn');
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
