// The Node wrapper of launch.py: the server answers, the stand-in engine takes
// control lines, and stop() ends every process it started.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startServer } from './harness.mjs';

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('startServer starts tavrin-win and the engine; stop() ends both', async () => {
  const h = await startServer();
  let stopped = false;
  try {
    assert.match(h.server.baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
    const r = await fetch(`${h.server.baseUrl}/`);
    assert.equal(r.status, 200);
    assert.equal(await h.gens(), 0);
    assert.equal(h.server.pids.length, 2);
    assert.ok(h.server.pids.every(alive));
    await h.stop();
    stopped = true;
    for (let i = 0; i < 50 && h.server.pids.some(alive); i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(h.server.pids.filter(alive), []);
  } finally {
    if (!stopped) await h.stop();
  }
});
