// Node side of launch.py: starts tavrin-win --console beside the stand-in
// engine in a temp workspace and stops both again. launch.py does the work;
// this module runs it, reads its JSON line and ends it (stdin EOF, then its
// pid).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, '..', '..');
export const FIXTURE_TOKENIZER = path.join(ROOT, 'tests', 'fixtures', 'synthetic_tokenizer');

/** Writes `records` into a statistics store in `dir` with tests/tools/reqstat_seed. */
export function seedReqstat(dir, records) {
  const seeder = path.join(ROOT, 'build', 'native', 'tests', 'tools', 'reqstat_seed');
  execFileSync(seeder, [dir, '-'], { input: JSON.stringify(records) });
}

function waitExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

/**
 * Starts the server. Options (all optional):
 *   conf: service.conf lines; engineScript: the stand-in engine's script
 *   (object); engine: false for none; supervised: true for no engine of its
 *   own, tavrin-win starting the stand-in engine placed in the workspace
 *   (engineScript then steers that child); engineTokenizer: a tokenizer directory
 *   for the engine's `text` replies and `prompt_text` rules; tokenizer:
 *   "fixture" | "real" | "none"; env: {NAME: value} for tavrin-win; args:
 *   extra tavrin-win arguments; wine: run the Windows build; timeoutMs;
 *   reqstat: statistics records (objects as tests/tools/reqstat_seed takes
 *   them) written as the store in <workspace>/data; prepare(workspace): fills
 *   the workspace after that, before anything starts (launch.py then writes
 *   service.conf and the tokenizer).
 * Returns {baseUrl, port, enginePort, workspace, pids, log, engineRecord,
 * stop(), relaunch()}; engineRecord is the supervised engines' record file.
 * stop({keep: true}) leaves the workspace; relaunch() then starts a new server
 * (and engine) on it, listening on the same port.
 */
export async function launch(opts = {}, reuse = null) {
  const tmp = reuse?.tmp ?? mkdtempSync(path.join(os.tmpdir(), 'tavrin-launch-'));
  const workspace = path.join(tmp, 'ws');
  if (!reuse) {
    mkdirSync(workspace);
    if (opts.reqstat) seedReqstat(path.join(workspace, 'data'), opts.reqstat);
    if (opts.prepare) await opts.prepare(workspace);
  }
  const argv = [path.join(HERE, 'launch.py'), '--workspace', workspace];
  for (const line of opts.conf ?? []) argv.push('--conf', line);
  if (opts.supervised) argv.push('--supervised');
  else if (opts.engine === false) argv.push('--no-engine');
  if (opts.engineScript) {
    const file = path.join(tmp, 'engine-script.json');
    writeFileSync(file, JSON.stringify(opts.engineScript));
    argv.push('--engine-script', file);
  }
  if (opts.engineTokenizer) argv.push('--engine-arg=--tokenizer', `--engine-arg=${opts.engineTokenizer}`);
  argv.push('--tokenizer', opts.tokenizer ?? 'fixture');
  for (const [k, v] of Object.entries(opts.env ?? {})) argv.push('--env', `${k}=${v}`);
  if (opts.wine) argv.push('--wine');
  const args = [...(opts.args ?? []), ...(reuse ? ['--listen', `127.0.0.1:${reuse.port}`] : [])];
  if (args.length) argv.push('--', ...args);

  const child = spawn('python3', argv, { cwd: HERE, stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
  });
  const timeoutMs = opts.timeoutMs ?? (opts.wine ? 150000 : 40000);
  let info;
  try {
    info = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error(`launch.py gave no line in ${timeoutMs} ms\n${err}`)), timeoutMs);
      child.stdout.on('data', (d) => {
        out += d;
        const nl = out.indexOf('\n');
        if (nl >= 0) {
          clearTimeout(timer);
          try {
            resolve(JSON.parse(out.slice(0, nl)));
          } catch (e) {
            reject(new Error(`launch.py printed ${out.slice(0, nl)}: ${e.message}`));
          }
        }
      });
      child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`launch.py exited with ${code}\n${err}`));
      });
    });
  } catch (e) {
    child.kill('SIGKILL');
    if (!reuse) rmSync(tmp, { recursive: true, force: true });
    throw e;
  }

  let stopped = null;
  const stop = ({ keep = false } = {}) => {
    stopped ??= (async () => {
      child.stdin.end();
      if (!(await waitExit(child, 15000))) {
        process.kill(child.pid, 'SIGTERM');
        if (!(await waitExit(child, 10000))) process.kill(child.pid, 'SIGKILL');
      }
      if (!keep) rmSync(tmp, { recursive: true, force: true });
    })();
    return stopped;
  };
  return {
    baseUrl: info.base_url,
    port: info.port,
    enginePort: info.engine_port,
    workspace: info.workspace,
    pids: info.pids,
    log: info.log,
    engineRecord: info.engine_record,
    stop,
    relaunch: () => launch(opts, { tmp, port: info.port }),
  };
}

/** Sends one control line ("FAKE STATS", "FAKE PUSH {...}") to the stand-in engine; resolves its JSON reply. */
export function engineControl(port, line) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = '';
    sock.setTimeout(10000, () => sock.destroy(new Error(`no reply to ${line}`)));
    sock.on('connect', () => sock.write(`${line}\n`));
    sock.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        sock.end();
        try {
          resolve(JSON.parse(buf.slice(0, nl)));
        } catch (e) {
          reject(e);
        }
      }
    });
    sock.on('error', reject);
  });
}

/** The records in a stand-in engine's record file (every start appends), optionally only those of event `ev`. */
export function engineRecords(file, ev = null) {
  if (!file || !existsSync(file)) return [];
  const all = readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => JSON.parse(l));
  return ev ? all.filter((r) => r.ev === ev) : all;
}
