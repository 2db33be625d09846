// Shared pieces of the browser suites: Debian's Chromium driven by
// playwright-core (never a downloaded browser), one fresh context per test,
// screenshots under build/test-artifacts/browser/, faults for page.route and a
// wait that runs on real time whatever the page's clock does.
import { mkdirSync } from 'node:fs';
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
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const net = trackRequests(page);
  for (const [pattern, handler] of opts.route ?? []) await page.route(pattern, handler);
  if (opts.clock !== undefined) {
    // Installed a little earlier: the installed clock runs until it is paused.
    await page.clock.install({ time: opts.clock - 1000 });
    await page.clock.pauseAt(opts.clock);
  }
  await page.goto(url);
  return { context, page, errors, net };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs the page's stopped clock on by `ms`, `step` at a time, letting each step's requests end first. */
export async function advance(page, net, ms, step = 1000) {
  for (let left = ms; left > 0; left -= step) {
    await page.clock.runFor(Math.min(step, left));
    // The request events come over another channel than runFor's reply.
    await sleep(60);
    await until(() => net.open.size === 0, 10000, 'the open requests to end');
    await sleep(30); // the page's handling of the replies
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
