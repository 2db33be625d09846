// Shared set-up of the SDK suites: one tavrin-win with the stand-in engine,
// whose replies are picked by text in the prompt (see REPLIES), and an
// OpenAI client pointed at it.
import OpenAI from 'openai';

import { FIXTURE_TOKENIZER, engineControl, launch } from '../launch.mjs';

// Each case puts its marker in the prompt; the first rule whose marker the
// prompt holds picks the engine's reply. Chat prompts open a think block, so
// chat replies close it before their answer.
export const REPLIES = {
  'case:plain': { text: 'Weighing the greeting.</think>\n\nHello from the stand-in engine.' },
  'case:tools': {
    text:
      'Two lookups.</think>\n\n' +
      '<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n' +
      '<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>\n' +
      '<tool_call>\n<function=get_time>\n<parameter=zone>\nEurope/Paris\n</parameter>\n</function>\n</tool_call>',
  },
  'case:engine-lost': { fault: { close: 'before_first' } },
  'case:engine-abort': { text: 'Started', finish: 'error' },
  'case:midstream': {
    text: 'Begun.</think>\n\nA partial answer that the engine never finishes',
    gap_ms: 5,
    fault: { close: 'after_tokens', tokens: 24 },
  },
  'Once upon a time': { text: ' there was a small server that answered.' },
};

export const WEATHER_TOOLS = [
  {
    type: 'function',
    function: {
      name: 'get_weather',
      description: 'Weather forecast for a city',
      parameters: {
        type: 'object',
        properties: { city: { type: 'string' }, days: { type: 'integer' } },
        required: ['city'],
      },
    },
  },
  {
    type: 'function',
    function: {
      name: 'get_time',
      description: 'Local time in a zone',
      parameters: { type: 'object', properties: { zone: { type: 'string' } }, required: ['zone'] },
    },
  },
];

export function engineScript(replies = REPLIES) {
  return {
    rules: Object.entries(replies).map(([marker, reply]) => ({ match: { prompt_text: marker }, reply })),
  };
}

/**
 * Starts tavrin-win with the stand-in engine; `extra` goes to launch()
 * (e.g. {replies, env, conf, wine}). Returns {client, server, gens(), stop()}.
 */
export async function startServer(extra = {}) {
  const { replies, ...rest } = extra;
  const server = await launch({
    engineScript: engineScript(replies ?? REPLIES),
    engineTokenizer: FIXTURE_TOKENIZER,
    ...rest,
  });
  const client = new OpenAI({
    baseURL: `${server.baseUrl}/v1`,
    apiKey: 'test',
    maxRetries: 0,
    timeout: 30000,
  });
  return {
    client,
    server,
    gens: async () => (await engineControl(server.enginePort, 'FAKE STATS')).gens,
    stop: () => server.stop(),
  };
}

/** Reads a whole stream of chunks into an array. */
export async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

/** Awaits `promise` and returns what it threw (fails when it did not throw). */
export async function caught(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  throw new Error('expected an error');
}
