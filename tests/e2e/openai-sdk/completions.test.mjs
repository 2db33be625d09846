// Text completions through the official client, plain and streamed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { collect, startServer } from './harness.mjs';

let h;
before(async () => {
  h = await startServer();
});
after(async () => {
  await h?.stop();
});

const WANT = ' there was a small server that answered.';

test('completions: one text_completion with text and usage', async () => {
  const r = await h.client.completions.create({ model: 'whatever', prompt: 'Once upon a time', n: 3 });
  assert.equal(r.object, 'text_completion');
  assert.equal(r.model, 'corvel-chat');
  assert.match(r.id, /^cmpl-[0-9a-f]{24}$/);
  assert.equal(r.choices.length, 1);
  assert.deepEqual(r.choices[0], { index: 0, finish_reason: 'stop', text: WANT });
  assert.equal(r.usage.total_tokens, r.usage.prompt_tokens + r.usage.completion_tokens);
});

test('completions stream: joined text, final chunk, usage chunk', async () => {
  const chunks = await collect(
    await h.client.completions.create({
      prompt: ['Once upon a time', 'ignored'],
      stream: true,
      stream_options: { include_usage: true },
    }),
  );
  assert.ok(chunks.every((c) => c.id === chunks[0].id && c.object === 'text_completion'));
  assert.equal(chunks.map((c) => c.choices[0]?.text ?? '').join(''), WANT);
  const final = chunks.at(-2);
  assert.deepEqual(final.choices, [{ index: 0, finish_reason: 'stop', text: '' }]);
  assert.deepEqual(chunks.at(-1).choices, []);
  assert.ok(chunks.at(-1).usage.completion_tokens > 0);
  assert.ok(chunks.slice(0, -2).every((c) => c.choices[0].finish_reason === null));
});
