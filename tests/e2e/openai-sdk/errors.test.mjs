// Error replies as the official client reports them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

import { caught, collect, startServer } from './harness.mjs';

let h;
before(async () => {
  h = await startServer();
});
after(async () => {
  await h?.stop();
});

const ask = (text) => [{ role: 'user', content: text }];

test('a refused request is a BadRequestError with the error body', async () => {
  const cases = [
    [{ messages: [] }, 'No messages provided.'],
    [{ messages: ask('case:plain'), tool_call_format: 'XML' }, "tool_call_format must be 'xml' or 'json'"],
    [{ messages: ask('case:plain'), stream: true, logprobs: true }, 'logprobs with stream=true is not supported in this build'],
  ];
  const before = await h.gens();
  for (const [body, message] of cases) {
    const e = await caught(h.client.chat.completions.create(body));
    assert.ok(e instanceof OpenAI.BadRequestError, `${message}: ${e}`);
    assert.equal(e.status, 400);
    assert.equal(e.error.message, message);
    assert.equal(e.error.type, 'invalid_request_error');
    assert.equal(e.code, null);
    assert.equal(e.param, null);
  }
  assert.equal(await h.gens(), before);
});

test('engine failures are InternalServerErrors after exactly one GEN', async () => {
  const cases = [
    ['case:engine-lost', 502, 'engine connection lost'],
    ['case:engine-abort', 503, 'the engine aborted this request'],
  ];
  for (const [marker, status, message] of cases) {
    const before = await h.gens();
    const e = await caught(h.client.chat.completions.create({ messages: ask(marker) }));
    assert.ok(e instanceof OpenAI.InternalServerError, `${marker}: ${e}`);
    assert.equal(e.status, status);
    assert.ok(e.error.message.startsWith(message), e.error.message);
    assert.equal(e.error.type, 'server_error');
    assert.equal(await h.gens(), before + 1);
  }
});

test('an engine failure mid-stream surfaces as an APIError from the iterator', async () => {
  const stream = await h.client.chat.completions.create({ messages: ask('case:midstream'), stream: true });
  const seen = [];
  const e = await caught(
    (async () => {
      for await (const chunk of stream) seen.push(chunk);
    })(),
  );
  assert.ok(e instanceof OpenAI.APIError, String(e));
  assert.equal(e.message, 'engine connection lost');
  assert.equal(e.error.type, 'server_error');
  assert.ok(seen.length >= 1);
  assert.equal(seen[0].choices[0].delta.role, 'assistant');
  assert.ok(seen.every((c) => c.choices[0].finish_reason === null));

  // The server keeps serving.
  const chunks = await collect(await h.client.chat.completions.create({ messages: ask('case:plain'), stream: true }));
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
});
