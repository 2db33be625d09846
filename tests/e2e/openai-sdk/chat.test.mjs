// Chat completions through the official client: plain and streamed replies,
// tool calls in both modes, and the stream helper.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { WEATHER_TOOLS, collect, startServer } from './harness.mjs';

let h;
before(async () => {
  h = await startServer();
});
after(async () => {
  await h?.stop();
});

const ask = (text) => [{ role: 'user', content: text }];
const WANT_CALLS = [
  { name: 'get_weather', args: { city: 'Paris', days: 3 } },
  { name: 'get_time', args: { zone: 'Europe/Paris' } },
];

// Joins streamed tool-call pieces by index: the start piece brings id and
// name, later pieces only argument text.
function joinToolCalls(chunks) {
  const calls = [];
  for (const c of chunks) {
    for (const tc of c.choices[0]?.delta?.tool_calls ?? []) {
      calls[tc.index] ??= { id: '', name: '', arguments: '' };
      if (tc.id) calls[tc.index].id = tc.id;
      if (tc.function?.name) calls[tc.index].name = tc.function.name;
      calls[tc.index].arguments += tc.function?.arguments ?? '';
    }
  }
  return calls;
}

function assertCalls(calls) {
  assert.deepEqual(
    calls.map((c) => ({ name: c.name, args: JSON.parse(c.arguments) })),
    WANT_CALLS,
  );
  for (const c of calls) assert.match(c.id, /^call_[0-9a-f]{24}$/);
  assert.notEqual(calls[0].id, calls[1].id);
}

test('chat: one chat.completion with content, reasoning and usage', async () => {
  const r = await h.client.chat.completions.create({ model: 'whatever', messages: ask('case:plain hi') });
  assert.equal(r.object, 'chat.completion');
  assert.equal(r.model, 'corvel-chat');
  assert.match(r.id, /^chatcmpl-[0-9a-f]{24}$/);
  assert.equal(r.choices.length, 1);
  const c = r.choices[0];
  assert.equal(c.finish_reason, 'stop');
  assert.equal(c.message.role, 'assistant');
  assert.equal(c.message.content, 'Hello from the stand-in engine.');
  assert.equal(c.message.reasoning_content, 'Weighing the greeting.');
  assert.equal(c.message.tool_calls, undefined);
  assert.ok(r.usage.prompt_tokens > 0 && r.usage.completion_tokens > 0);
  assert.equal(r.usage.total_tokens, r.usage.prompt_tokens + r.usage.completion_tokens);
});

test('chat stream: role on the first chunk only, joined text, finish reason, usage chunk', async () => {
  const stream = await h.client.chat.completions.create({
    messages: ask('case:plain hi'),
    stream: true,
    stream_options: { include_usage: true },
  });
  const chunks = await collect(stream);
  assert.equal(chunks[0].choices[0].delta.role, 'assistant');
  assert.ok(chunks.slice(1).every((c) => c.choices[0]?.delta?.role === undefined));
  assert.ok(chunks.every((c) => c.id === chunks[0].id && c.object === 'chat.completion.chunk'));
  const text = (key) => chunks.map((c) => c.choices[0]?.delta?.[key] ?? '').join('');
  assert.equal(text('content'), 'Hello from the stand-in engine.');
  assert.equal(text('reasoning_content'), 'Weighing the greeting.');

  const usage = chunks.at(-1);
  assert.deepEqual(usage.choices, []);
  assert.equal(usage.usage.total_tokens, usage.usage.prompt_tokens + usage.usage.completion_tokens);
  const final = chunks.at(-2);
  assert.equal(final.choices[0].finish_reason, 'stop');
  assert.deepEqual(final.choices[0].delta, {});
  assert.ok(chunks.slice(0, -2).every((c) => c.choices[0].finish_reason === null));
});

test('chat stream without include_usage has no usage chunk', async () => {
  const chunks = await collect(await h.client.chat.completions.create({ messages: ask('case:plain hi'), stream: true }));
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
  assert.ok(chunks.every((c) => c.choices.length === 1 && !c.usage));
});

test('chat with tools: calls parsed in both modes, finish reason tool_calls', async () => {
  const body = { messages: ask('case:tools weather and time in Paris'), tools: WEATHER_TOOLS };

  const r = await h.client.chat.completions.create(body);
  const m = r.choices[0].message;
  assert.equal(r.choices[0].finish_reason, 'tool_calls');
  assert.equal(m.content, '');
  assert.equal(m.reasoning_content, 'Two lookups.');
  assert.ok(m.tool_calls.every((c) => c.type === 'function'));
  assertCalls(m.tool_calls.map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })));

  const chunks = await collect(await h.client.chat.completions.create({ ...body, stream: true }));
  assert.equal(chunks[0].choices[0].delta.role, 'assistant');
  assertCalls(joinToolCalls(chunks));
  const starts = chunks.flatMap((c) => (c.choices[0].delta.tool_calls ?? []).filter((t) => t.id));
  for (const s of starts) assert.deepEqual([s.type, s.function.arguments], ['function', '']);
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'tool_calls');
});

test('chat.completions.stream(): final completion and content events', async () => {
  const runner = h.client.chat.completions.stream({ messages: ask('case:plain hi') });
  const deltas = [];
  const raw = [];
  runner.on('content', (delta) => deltas.push(delta));
  runner.on('chunk', (chunk) => raw.push(chunk));
  const done = await runner.finalChatCompletion();
  const m = done.choices[0].message;
  assert.equal(m.role, 'assistant');
  assert.equal(m.content, 'Hello from the stand-in engine.');
  assert.equal(done.choices[0].finish_reason, 'stop');
  assert.equal(deltas.join(''), 'Hello from the stand-in engine.');
  // The helper's snapshot drops members it does not know; the raw chunks keep them.
  assert.equal(raw.map((c) => c.choices[0]?.delta?.reasoning_content ?? '').join(''), 'Weighing the greeting.');
});

test('chat.completions.stream() with tools: final completion holds the calls', async () => {
  const runner = h.client.chat.completions.stream({
    messages: ask('case:tools weather and time in Paris'),
    tools: WEATHER_TOOLS,
  });
  const done = await runner.finalChatCompletion();
  const m = done.choices[0].message;
  assert.equal(m.role, 'assistant');
  assert.equal(done.choices[0].finish_reason, 'tool_calls');
  assertCalls(m.tool_calls.map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })));
});
