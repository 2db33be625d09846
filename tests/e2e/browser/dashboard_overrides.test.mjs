// The dashboard's overrides editor against tavrin-win with an admin key; the
// page's clock is stopped, so only the editor's own requests reach the env.server.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { browserAndServer, fault, openPage, textOf, until } from './support.mjs';

const KEY = 'sekrit-key';
const START = Date.parse('2026-03-01T04:00:00Z');
const STAMP = /^\d\d:\d\d:\d\d {2}/;

const env = browserAndServer({
  engine: false,
  env: { TAVRIN_API_ADMIN_KEY: KEY },
  prepare: (ws) => mkdirSync(path.join(ws, 'data')), // where the overrides file goes
});

async function dashboard(t, opts = {}) {
  const opened = await openPage(t, env.browser, `${env.server.baseUrl}/dashboard`, { clock: START, ...opts });
  await until(async () => (await opened.page.textContent('#ovrStatus')) || !(await opened.page.isHidden('#oErr')), 10000, 'the overrides to load');
  return opened;
}

const stored = async () => (await (await fetch(`${env.server.baseUrl}/admin/overrides`)).json()).overrides;
const post = (table) => fetch(`${env.server.baseUrl}/admin/overrides`, {
  method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Admin-Key': KEY }, body: JSON.stringify(table),
});
const posts = (net) => net.all.filter((u) => u.pathname === '/admin/overrides').length;

async function setRow(page, field, mode, value) {
  const row = page.locator('#ovrBody tr', { has: page.locator('td', { hasText: new RegExp(`^${field}$`) }) });
  await row.locator('select').first().selectOption(mode);
  if (value !== undefined) await row.locator('td:nth-child(3) input').fill(value);
  return row;
}

test('values the form refuses never reach the server', async (t) => {
  const { page, net } = await dashboard(t);
  const cases = [
    ['top_k', 'default', '1.5', 'top_k 必须是整数'],
    ['temperature', 'force', '3', 'temperature 超出范围 0 ~ 2'],
    ['temperature', 'default', '', 'temperature 需要填写数值'],
    ['max_tokens', 'force', '0', 'max_tokens 超出范围 1 ~ 2147483647'],
  ];
  const before = posts(net);
  for (const [field, mode, value, message] of cases) {
    await setRow(page, field, mode, value);
    assert.equal(await page.textContent('#ovrStatus'), '有未保存的修改');
    await page.click('#ovrSave');
    const text = await page.textContent('#oErr');
    assert.match(text, STAMP, message);
    assert.equal(text.slice(10), message);
    await setRow(page, field, 'client');
  }
  assert.equal(posts(net), before);
});

test('a 401 shows the key field; a save with the key is live, on disk and in the health cell at once', async (t) => {
  // The state read at load fails, so the key field starts hidden.
  const getRefused = (route) => (route.request().method() === 'GET' ? fault.refused(route) : route.continue());
  const { page } = await dashboard(t, { route: [['**/admin/overrides', getRefused]] });
  assert.match(await page.textContent('#oErr'), /^\d\d:\d\d:\d\d {2}读取失败：/);
  assert.equal(await page.isHidden('#adminKey'), true);

  const temperature = await setRow(page, 'temperature', 'force', '0.7');
  const maxTokens = await setRow(page, 'max_tokens', 'default', '4096');
  assert.deepEqual([await temperature.getAttribute('class'), await maxTokens.getAttribute('class')], ['on', 'def']);
  await page.click('#ovrSave');
  await textOf(page, '#oErr', '保存失败：');
  assert.equal(await page.isHidden('#adminKey'), false);
  assert.deepEqual(await stored(), {});

  await page.fill('#adminKey', KEY);
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/admin/overrides'));
  await page.click('#ovrSave');
  const req = await sent;
  assert.equal(req.headers()['x-admin-key'], KEY);
  assert.deepEqual(Object.keys(req.postDataJSON()), ['temperature', 'max_tokens']);
  const want = { temperature: { mode: 'force', value: 0.7 }, max_tokens: { mode: 'default', value: 4096 } };
  await textOf(page, '#ovrStatus', /^已保存并生效 \d\d:\d\d:\d\d$/);
  assert.equal(await page.isHidden('#oErr'), true);
  assert.deepEqual(await stored(), want);
  assert.deepEqual(JSON.parse(readFileSync(path.join(env.server.workspace, 'data', 'api-overrides.json'), 'utf8')), want);
  // The poll timers are stopped: only the save's own refresh can show this.
  await textOf(page, '#hOvr', 'temperature=0.7  max_tokens≈4096');
  assert.match(await page.textContent('#oPersist'), /^持久化文件：\S*api-overrides\.json$/);
});

test('a save that cannot be written is live but reported as lost on restart', async (t) => {
  const { page } = await dashboard(t);
  // A plain file where the data folder belongs: the server cannot make the folder.
  const data = path.join(env.server.workspace, 'data');
  rmSync(data, { recursive: true, force: true });
  writeFileSync(data, '');
  t.after(() => {
    rmSync(data);
    mkdirSync(data);
  });
  await page.fill('#adminKey', KEY);
  await setRow(page, 'top_p', 'force', '0.5');
  await page.click('#ovrSave');
  await textOf(page, '#ovrStatus', /^已生效，但未能写入文件 \d\d:\d\d:\d\d$/);
  const text = await page.textContent('#oErr');
  assert.match(text.slice(10), /^持久化失败：cannot write \S*api-overrides\.json\.tmp（重启后会丢失）$/);
  assert.deepEqual((await stored()).top_p, { mode: 'force', value: 0.5 });
  assert.equal(statSync(data).isFile(), true);
});

test('reload and clear ask first; clearing also drops fields the form does not show', async (t) => {
  assert.equal((await post({ temperature: { mode: 'force', value: 0.2 }, preserve_reasoning: { mode: 'force', value: true } })).status, 200);
  const { page, net } = await dashboard(t);
  const dialogs = [];
  const answer = (accept) => page.once('dialog', (d) => {
    dialogs.push(d.message());
    return accept ? d.accept() : d.dismiss();
  });
  const temperature = page.locator('#ovrBody tr:nth-child(4) input');
  assert.equal(await temperature.inputValue(), '0.2');
  await temperature.fill('0.9');

  answer(false);
  await page.click('#ovrReload');
  assert.equal(await temperature.inputValue(), '0.9');
  answer(true);
  await page.click('#ovrReload');
  await until(async () => (await temperature.inputValue()) === '0.2', 10000, 'the reload');

  const before = posts(net);
  answer(false);
  await page.click('#ovrClear');
  assert.equal(posts(net), before);
  await page.fill('#adminKey', KEY);
  answer(true);
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/admin/overrides'));
  await page.click('#ovrClear');
  assert.equal((await sent).postData(), '{}');
  await textOf(page, '#ovrStatus', '已保存并生效');
  assert.deepEqual(await stored(), {});
  assert.deepEqual(dialogs, ['丢弃未保存的修改？', '丢弃未保存的修改？', '清空服务端覆盖表，所有参数改为跟随客户端？', '清空服务端覆盖表，所有参数改为跟随客户端？']);
});

test('a stored effort the form has no choice for is sent empty and refused by the server', async (t) => {
  assert.equal((await post({ reasoning_effort: { mode: 'force', value: 'none' } })).status, 200);
  t.after(() => post({}));
  const { page } = await dashboard(t);
  assert.equal(await page.$eval('#ovrBody tr:nth-child(2) td:nth-child(3) select', (s) => s.selectedIndex), -1);
  await page.fill('#adminKey', KEY);
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/admin/overrides'));
  await page.click('#ovrSave');
  assert.deepEqual((await sent).postDataJSON(), { reasoning_effort: { mode: 'force', value: '' } });
  await textOf(page, '#oErr', '保存失败：');
  assert.deepEqual(await stored(), { reasoning_effort: { mode: 'force', value: 'none' } });
});
