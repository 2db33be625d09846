// Shared pieces of the browser suites: Debian's Chromium driven by
// playwright-core (never a downloaded browser), one fresh context per test,
// screenshots under build/test-artifacts/browser/, faults for page.route, a
// wait that runs on real time whatever the page's clock does, a count of the
// page's fetches still unanswered, and axe-core's serious findings.
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

import { ROOT, launch } from '../launch.mjs';

export const CHROMIUM = '/usr/bin/chromium';
export const ARTIFACTS = path.join(ROOT, 'build', 'test-artifacts', 'browser');

/** One headless Chromium for a test file; Playwright gives it a fresh profile directory. */
export function startBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/**
 * One Chromium and one server (launch() options) for a test file, started
 * before its tests and stopped after them. The returned object's `browser` and
 * `server` are set once they run; a test that relaunches the server stores
 * the new one there.
 */
export function browserAndServer(launchOpts) {
  const env = {};
  before(async () => {
    [env.browser, env.server] = await Promise.all([startBrowser(), launch(launchOpts)]);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}

/** Records a page's requests: `all` (URLs in order), `open` (not yet ended), count(pathname). */
export function trackRequests(page) {
  const net = { all: [], open: new Set() };
  page.on('request', (r) => {
    net.all.push(new URL(r.url()));
    net.open.add(r);
  });
  for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, (r) => net.open.delete(r));
  net.count = (pathname) => net.all.filter((u) => u.pathname === pathname).length;
  return net;
}

/**
 * Runs in every page before its scripts: counts its fetches and body reads
 * not yet settled. The count drops before the page's own continuation runs,
 * in the same microtask turn, so a zero seen from outside means every reply
 * asked for has been handled.
 */
function countFetches() {
  let open = 0;
  const track = (p) => {
    open++;
    p.then(() => open--, () => open--);
    return p;
  };
  const realFetch = window.fetch;
  window.fetch = function (...args) {
    return track(realFetch.apply(this, args));
  };
  for (const name of ['json', 'text']) {
    const real = Response.prototype[name];
    Response.prototype[name] = function () {
      return track(real.call(this));
    };
  }
  Object.defineProperty(window, '__openFetches', { get: () => open });
}

/**
 * Opens `url` in a new context, closed when test `t` ends. Options:
 * timezoneId (default Asia/Shanghai), locale (zh-CN), viewport, route
 * (installed before loading: [pattern, handler] pairs), clock (a time: the
 * page's clock is stopped there before it loads, so its timers fire only
 * through advance()).
 * Returns {context, page, errors (uncaught page errors), net (trackRequests)}.
 */
export async function openPage(t, browser, url, opts = {}) {
  const context = await browser.newContext({
    locale: opts.locale ?? 'zh-CN',
    timezoneId: opts.timezoneId ?? 'Asia/Shanghai',
    colorScheme: 'dark',
    viewport: opts.viewport ?? { width: 1100, height: 900 },
  });
  t.after(() => context.close());
  await context.addInitScript(countFetches);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const net = trackRequests(page);
  for (const [pattern, handler] of opts.route ?? []) await page.route(pattern, handler);
  if (opts.clock !== undefined) {
    // Installed an hour earlier: the installed clock runs until it is paused,
    // and a loaded machine can take seconds between the two calls (a clock
    // already past the pause time cannot go back to it).
    await page.clock.install({ time: opts.clock - 3600 * 1000 });
    await page.clock.pauseAt(opts.clock);
  }
  await page.goto(url);
  return { context, page, errors, net };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Waits until the page has handled the reply of every fetch it made and no request of `net` is open. */
export function settle(page, net, ms = 10000) {
  return until(async () => net.open.size === 0 && (await page.evaluate(() => window.__openFetches)) === 0, ms, "the page's requests to end");
}

/** Runs the page's stopped clock on by `ms`, `step` at a time, letting each step's requests end first. */
export async function advance(page, net, ms, step = 1000) {
  for (let left = ms; left > 0; left -= step) {
    await page.clock.runFor(Math.min(step, left));
    await settle(page, net);
  }
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

/** page.route handlers that inject one fault. */
export const fault = {
  status: (status, body = '') => (route) => route.fulfill({ status, contentType: 'application/json', body }),
  notJson: (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<html>gateway</html>' }),
  hang: () => {},
  refused: (route) => route.abort('connectionrefused'),
};

/** Polls `fn` (real time) until it returns a truthy value; throws with the last value after `ms`. */
export async function until(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

/** Waits until the element's text satisfies `want` (a string to contain, or a RegExp); returns the text. */
export function textOf(page, selector, want, ms = 10000) {
  const ok = (t) => (want instanceof RegExp ? want.test(t) : t.includes(want));
  return until(async () => {
    const t = (await page.locator(selector).textContent()) ?? '';
    return ok(t) ? t : false;
  }, ms, `${selector} to show ${want}`).catch(async (e) => {
    e.message += `; text is ${JSON.stringify(await page.locator(selector).textContent())}`;
    throw e;
  });
}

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

// axe-core's critical and serious findings, one line per rule.
export async function axeFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'critical' || v.impact === 'serious')
      .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`);
  });
}
