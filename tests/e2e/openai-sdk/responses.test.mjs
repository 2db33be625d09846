// /v1/responses through the official SDK: responses.create in both modes,
// the responses.stream() accumulator, the tool loop and the error classes.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

import { REPLIES, caught, collect, startServer } from './harness.mjs';

// Responses prompts open a think block too: replies close it first. The
// tool-result rule comes before the tool rule, since the loop's second prompt
// holds both markers.
const RESPONSES_REPLIES = {
  'resp:weather-result': { text: 'Noted.</think>\n\nParis will be sunny.' },
  'resp:plain': { text: 'Short thought.</think>\n\nHello from the responses route.' },
  'resp:tool': {
    text:
      'Need the forecast.</think>\n\n' +
      '<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>',
  },
  'resp:long': { text: '</think>\n\nOne two three four five six seven eight nine ten eleven twelve.' },
  'resp:slow': { text: '</think>\n\nLate.', first_delay_ms: 2500 },
  'resp:midstream': {
    text: '</think>\n\nA partial answer that the engine never finishes',
    gap_ms: 5,
    fault: { close: 'after_tokens', tokens: 12 },
  },
  ...REPLIES,
};

const TOOLS = [
  {
    type: 'function',
    name: 'get_weather',
    description: 'Weather forecast for a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    strict: false,
  },
];

let h;
before(async () => {
  h = await startServer({ replies: RESPONSES_REPLIES });
});
after(async () => {
  await h?.stop();
});

test('responses.create: text, usage, a function call and an incomplete reply', async () => {
  const plain = await h.client.responses.create({ model: 'any', input: 'resp:plain say hello' });
  assert.equal(plain.object, 'response');
  assert.equal(plain.status, 'completed');
  assert.equal(plain.output_text, 'Hello from the responses route.');
  assert.deepEqual(Object.keys(plain.usage), ['input_tokens', 'output_tokens', 'total_tokens']);
  assert.ok(plain.usage.input_tokens > 0);
  assert.ok(plain.usage.output_tokens > 0);
  assert.equal(plain.usage.total_tokens, plain.usage.input_tokens + plain.usage.output_tokens);
  assert.equal(plain.max_output_tokens, null);
  assert.equal('incomplete_details' in plain, false);

  const call = await h.client.responses.create({ model: 'any', input: 'resp:tool weather in Paris?', tools: TOOLS });
  assert.equal(call.status, 'completed');
  assert.equal(call.output.length, 1);
  const item = call.output[0];
  assert.equal(item.type, 'function_call');
  assert.equal(item.name, 'get_weather');
  assert.match(item.id, /^fc_[0-9a-f]{24}$/);
  assert.match(item.call_id, /^call_[0-9a-f]{24}$/);
  assert.deepEqual(JSON.parse(item.arguments), { city: 'Paris' });

  const cut = await h.client.responses.create({ model: 'any', input: 'resp:long count', max_output_tokens: 4 });
  assert.equal(cut.status, 'incomplete');
  assert.deepEqual(cut.incomplete_details, { reason: 'max_output_tokens' });
  assert.equal(cut.max_output_tokens, 4);
  assert.equal(cut.output[0].status, 'incomplete');
});

test('responses.create with stream: numbered events, every output_index announced', async () => {
  for (const [input, tools] of [
    ['resp:plain hi', undefined],
    ['resp:tool weather?', TOOLS],
  ]) {
    const events = await collect(await h.client.responses.create({ model: 'any', input, tools, stream: true }));
    assert.deepEqual(
      events.map((e) => e.sequence_number),
      events.map((_, i) => i),
    );
    assert.equal(events[0].type, 'response.created');
    assert.equal(events.at(-1).type, 'response.completed');
    const added = new Map();
    for (const e of events) {
      if (e.type === 'response.output_item.added') added.set(e.output_index, e.item.id);
      else if ('output_index' in e) {
        assert.ok(added.has(e.output_index), `${e.type} before its item`);
        assert.equal(e.item?.id ?? e.item_id, added.get(e.output_index));
      }
    }
    const output = events.at(-1).response.output;
    assert.equal(output.length, added.size);
    output.forEach((item, i) => assert.equal(item.id, added.get(i)));
  }
});

test('responses.stream: finalResponse for text, a tool call and a budget cut', async () => {
  const text = h.client.responses.stream({ model: 'any', input: 'resp:plain again' });
  let deltas = '';
  text.on('response.output_text.delta', (e) => {
    deltas += e.delta;
  });
  const done = await text.finalResponse();
  assert.equal(done.status, 'completed');
  assert.equal(done.output_text, 'Hello from the responses route.');
  assert.equal(deltas, done.output_text);

  const tool = await h.client.responses.stream({ model: 'any', input: 'resp:tool stream it', tools: TOOLS }).finalResponse();
  assert.equal(tool.status, 'completed');
  assert.equal(tool.output[0].type, 'function_call');
  assert.deepEqual(JSON.parse(tool.output[0].arguments), { city: 'Paris' });

  const cut = await h.client.responses
    .stream({ model: 'any', input: 'resp:long stream', max_output_tokens: 3 })
    .finalResponse();
  assert.equal(cut.status, 'incomplete');
  assert.deepEqual(cut.incomplete_details, { reason: 'max_output_tokens' });
});

test('tool loop: the output of a response and a function_call_output go back as input', async () => {
  const input = [{ role: 'user', content: 'resp:tool what is the weather?' }];
  const first = await h.client.responses.create({ model: 'any', input, tools: TOOLS });
  const call = first.output.find((i) => i.type === 'function_call');
  assert.ok(call);
  const second = await h.client.responses.create({
    model: 'any',
    tools: TOOLS,
    input: [
      ...input,
      ...first.output,
      { type: 'function_call_output', call_id: call.call_id, output: 'sunny, 24 C resp:weather-result' },
    ],
  });
  assert.equal(second.status, 'completed');
  assert.equal(second.output_text, 'Paris will be sunny.');
});

test('errors: a 400 is BadRequestError, an engine failure mid-stream an APIError from the iterator', async () => {
  const e = await caught(h.client.responses.create({ model: 'any', input: [] }));
  assert.ok(e instanceof OpenAI.BadRequestError);
  assert.equal(e.status, 400);
  assert.equal(e.error.message, 'input must not be empty');
  assert.equal(e.error.type, 'invalid_request_error');

  const stream = await h.client.responses.create({ model: 'any', input: 'resp:midstream go', stream: true });
  const seen = [];
  const err = await caught(
    (async () => {
      for await (const ev of stream) seen.push(ev.type);
    })(),
  );
  assert.ok(err instanceof OpenAI.APIError, String(err));
  assert.ok(seen.includes('response.output_text.delta'));
  assert.ok(!seen.includes('response.completed'));
});

test('keep-alive comments go out as raw chunks before response.created', async () => {
  const body = JSON.stringify({ model: 'any', input: 'resp:slow wait', stream: true });
  const raw = await new Promise((resolve, reject) => {
    const sock = net.connect(h.server.port, '127.0.0.1');
    const parts = [];
    sock.on('data', (d) => parts.push(d));
    sock.on('end', () => resolve(Buffer.concat(parts).toString('latin1')));
    sock.on('error', reject);
    sock.write(
      `POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
    );
  });
  const bodyStart = raw.indexOf('\r\n\r\n') + 4;
  const stream = raw.slice(bodyStart);
  // The 14-byte comment is one chunk of its own.
  assert.ok(stream.startsWith('e\r\n: keep-alive\n\n\r\n'), JSON.stringify(stream.slice(0, 40)));
  const firstEvent = stream.indexOf('data: ');
  assert.ok(stream.slice(0, firstEvent).split(': keep-alive').length - 1 >= 2);
  assert.match(stream.slice(firstEvent), /^data: \{"type": "response.created", "sequence_number": 0,/);
  assert.ok(stream.endsWith('0\r\n\r\n'));
  assert.ok(!stream.includes('[DONE]'));
});
