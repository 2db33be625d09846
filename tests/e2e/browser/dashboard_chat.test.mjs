// The dashboard's chat test panel against tavrin-win and a text-scripted
// stand-in engine (real time: the stream's own pace is what is measured).
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { FIXTURE_TOKENIZER, launch } from '../launch.mjs';
import { browserAndServer, openPage, screenshot, sleep, textOf, until } from './support.mjs';

const MARKUP = '<img src=x onerror=window.__hit=1>';
const LONG = 'word '.repeat(1500); // a minute at 40 ms a token: the stop lands well before its end
// The prompt's marker picks the reply; chat prompts open a think block, so the
// text before </think> is reasoning. Later turns hold earlier markers, so the
// second-turn rule comes first.
const REPLIES = [
  ['case:turn2', { text: 'Second thought.</think>\n\nSecond answer.', counters: { cached_tokens: 12 } }],
  ['case:turn1', { text: 'First thought.</think>\n\nFirst answer.', gap_ms: 5 }],
  ['case:slow', { text: 'Late thought.</think>\n\nLate answer.', first_delay_ms: 2300 }],
  ['case:long', { text: `Go.</think>\n\n${LONG}`, gap_ms: 40 }],
  ['case:empty', { tokens: [] }],
  ['case:drop', { text: 'Begun.</think>\n\nA partial answer that never ends', gap_ms: 5, fault: { close: 'after_tokens', tokens: 24 } }],
  ['case:markup', { text: `${MARKUP}</think>\n\n${MARKUP}` }],
];

const env = browserAndServer({
  engineScript: { rules: REPLIES.map(([marker, reply]) => ({ match: { prompt_text: marker }, reply })) },
  engineTokenizer: FIXTURE_TOKENIZER,
  // A forced temperature from the overrides file, so replies carry X-Tavrin-Overrides.
  prepare: (ws) => {
    mkdirSync(path.join(ws, 'data'));
    writeFileSync(path.join(ws, 'data', 'api-overrides.json'), '{"temperature": {"mode": "force", "value": 0.7}}\n');
  },
});

const dashboard = (t) => openPage(t, env.browser, `${env.server.baseUrl}/dashboard`);

/** Types `text` into the message box, sends it with `keys` and returns the request body. */
async function send(page, text, keys = 'Control+Enter') {
  await page.fill('#msg', text);
  const req = page.waitForRequest((r) => r.url().endsWith('/v1/chat/completions'));
  await page.press('#msg', keys);
  return (await req).postDataJSON();
}

const idle = (page) => until(async () => !(await page.isDisabled('#chatSend')), 20000, 'the chat to end');
const last = (page, part) => page.locator(`#chatLog .msg.asst >> nth=-1 >> .${part}`);

test('body, override note, reasoning before the answer, stat line, second turn from the cache', async (t) => {
  const { page, errors, net } = await dashboard(t);
  await page.fill('#sys', '  be brief  ');
  await page.selectOption('#cThink', 'true');
  await page.fill('#cTemp', '0.3');
  await page.fill('#cMax', '64');
  const body = await send(page, 'hello case:turn1');
  assert.deepEqual(Object.keys(body), ['messages', 'stream', 'stream_options', 'enable_thinking', 'temperature', 'max_tokens']);
  assert.deepEqual(body.messages, [
    { role: 'system', content: 'be brief' },
    { role: 'user', content: 'hello case:turn1' },
  ]);
  assert.deepEqual([body.stream, body.stream_options, body.enable_thinking, body.temperature, body.max_tokens],
    [true, { include_usage: true }, true, 0.3, 64]);
  await idle(page);
  assert.match(await page.textContent('#chatStatus'), /^完成 \d\d:\d\d:\d\d$/);
  assert.equal(await last(page, 'ovr').textContent(), '服务端覆盖了：temperature');
  assert.equal(await last(page, 'reason').textContent(), 'First thought.');
  assert.equal(await last(page, 'answer').textContent(), 'First answer.');
  const order = await page.$eval('#chatLog .msg.asst', (b) => [...b.children].map((c) => c.className));
  assert.deepEqual(order, ['ovr', 'reason', 'answer', 'stat']);
  assert.match(await last(page, 'stat').textContent(),
    /^结束：stop {2}· {2}首 token \d+\.\d\d s {2}· {2}输出 \d+ tok {2}· {2}\d+\.\d tok\/s {2}· {2}prompt \d+$/);

  const second = await send(page, 'again case:turn2', 'Meta+Enter');
  assert.deepEqual(second.messages.slice(1), [
    { role: 'user', content: 'hello case:turn1' },
    { role: 'assistant', content: 'First answer.', reasoning_content: 'First thought.' },
    { role: 'user', content: 'again case:turn2' },
  ]);
  await idle(page);
  assert.match(await last(page, 'stat').textContent(), /  ·  prompt \d+（命中缓存 12）$/);
  await screenshot(page, 'dashboard-after-chat');

  // Enter alone is a new line, not a send.
  const chats = () => net.count('/v1/chat/completions');
  const sent = chats();
  await page.fill('#msg', 'line one');
  await page.press('#msg', 'Enter');
  assert.equal(await page.inputValue('#msg'), 'line one\n');
  await sleep(200);
  assert.equal(chats(), sent);
  assert.deepEqual(errors, []);
});

test('the first token is the first text, not the keep-alives before it', async (t) => {
  const { page } = await dashboard(t);
  await send(page, 'case:slow');
  await idle(page);
  const stat = await last(page, 'stat').textContent();
  const first = Number(/首 token (\d+\.\d\d) s/.exec(stat)?.[1]);
  assert.ok(first >= 2.2 && first < 60, stat);
});

test('stop keeps the partial answer and sends it back with the next turn', async (t) => {
  const { page } = await dashboard(t);
  await send(page, 'case:long');
  await textOf(page, '#chatLog .msg.asst .answer', 'word word');
  assert.equal(await page.isDisabled('#chatStop'), false);
  await page.click('#chatStop');
  await idle(page);
  assert.equal(await page.textContent('#chatStatus'), '已停止');
  assert.match(await last(page, 'stat').textContent(), /^结束：已停止/);
  const partial = await last(page, 'answer').textContent();
  assert.ok(partial.startsWith('word') && partial.length < LONG.trim().length, partial);
  assert.equal(await page.isDisabled('#chatStop'), true);

  const body = await send(page, 'case:turn1');
  assert.deepEqual(body.messages[1], { role: 'assistant', content: partial, reasoning_content: 'Go.' });
  await idle(page);
});

test('by keyboard: the send button hands focus to stop, and stop hands it back to the message box', async (t) => {
  const { page } = await dashboard(t);
  const focused = () => page.evaluate(() => document.activeElement.id);
  await page.fill('#msg', 'case:long');
  await page.focus('#chatSend');
  await page.keyboard.press('Enter');
  await until(async () => (await focused()) === 'chatStop', 10000, 'focus on stop');
  assert.equal(await page.isDisabled('#chatSend'), true);
  await textOf(page, '#chatLog .msg.asst .answer', 'word word');
  await page.keyboard.press('Enter');
  await idle(page);
  assert.equal(await page.textContent('#chatStatus'), '已停止');
  assert.equal(await focused(), 'msg');
});

test('an empty answer withdraws the user turn; an engine drop keeps the text and fails', async (t) => {
  const { page } = await dashboard(t);
  await send(page, 'case:empty');
  await idle(page);
  assert.match(await page.textContent('#chatStatus'), /^完成/);
  let body = await send(page, 'case:drop');
  assert.deepEqual(body.messages, [{ role: 'user', content: 'case:drop' }]);
  await idle(page);
  assert.equal(await page.textContent('#chatStatus'), '出错');
  assert.equal(await page.isHidden('#cErr'), false);
  assert.match(await page.textContent('#cErr'), /^\d\d:\d\d:\d\d {2}\S/);
  assert.match(await last(page, 'answer').textContent(), /^A partial/);
  await screenshot(page, 'dashboard-chat-failure');
  body = await send(page, 'case:turn1');
  assert.equal(body.messages[1].role, 'assistant');
  assert.match(body.messages[1].content, /^A partial/);
  await idle(page);

  await page.click('#chatClear');
  assert.equal(await page.locator('#chatLog .msg').count(), 0);
  body = await send(page, 'case:turn1');
  assert.equal(body.messages.length, 1);
  await idle(page);
});

test('model output is shown as text, never run as markup', async (t) => {
  const { page } = await dashboard(t);
  await send(page, 'case:markup');
  await idle(page);
  assert.equal(await last(page, 'reason').textContent(), MARKUP);
  assert.equal(await last(page, 'answer').textContent(), MARKUP);
  assert.equal(await page.locator('#chatLog img').count(), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
});

test('a server without a tokenizer: its 503 message in the chat error box', async (t) => {
  const bare = await launch({ tokenizer: 'none', engine: false });
  t.after(() => bare.stop());
  const opened = await openPage(t, env.browser, `${bare.baseUrl}/dashboard`);
  const direct = await fetch(`${bare.baseUrl}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ messages: [{ role: 'user', content: 'hi' }] }),
  });
  assert.equal(direct.status, 503);
  const { error } = await direct.json();
  await send(opened.page, 'hi');
  await idle(opened.page);
  assert.equal(await opened.page.textContent('#chatStatus'), '出错');
  assert.match(await opened.page.textContent('#cErr'), new RegExp(`^\\d\\d:\\d\\d:\\d\\d {2}${error.message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
});

test('an override saved in the editor applies to the next chat', async (t) => {
  const { page } = await dashboard(t);
  await textOf(page, '#ovrStatus', '已读取');
  const row = page.locator('#ovrBody tr:nth-child(10)'); // max_tokens
  await row.locator('select').selectOption('force');
  await row.locator('input').fill('16');
  await page.click('#ovrSave');
  await textOf(page, '#ovrStatus', '已保存并生效');
  await page.fill('#cMax', '64');
  await send(page, 'case:turn1');
  await idle(page);
  assert.equal(await last(page, 'ovr').textContent(), '服务端覆盖了：temperature,max_tokens');
});
