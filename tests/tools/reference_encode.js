// Encodes every text of a JSON array with the reference encoder and writes a
// JSON array of id arrays. Usage: node reference_encode.js MODULE_DIR TOKENIZER_JSON IN OUT
// With IN = "--serve", times one call per stdin line "encode FILE [IDS_OUT]" (the whole text) or
// "batch FILE" (its lines through encodeBatch) and answers "wall_ms cpu_ms tokens"; IDS_OUT gets
// the ids, one per line.
'use strict';
const fs = require('fs');
const [moduleDir, tokPath, inPath, ...rest] = process.argv.slice(2);
const { Tokenizer } = require(moduleDir);
const tok = Tokenizer.fromFile(tokPath);

async function ids(text) {
  const enc = await tok.encode(text, null, { addSpecialTokens: false });
  return enc.getIds();
}

const cpuMs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e3;
};

async function serve() {
  const texts = new Map();
  const lines = require('readline').createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [mode, file, idsOut] = line.split(' ');
    if (!texts.has(file)) texts.set(file, fs.readFileSync(file, 'utf8'));
    const text = texts.get(file);
    let tokens = 0;
    let got = null;
    const c0 = cpuMs();
    const w0 = process.hrtime.bigint();
    if (mode === 'batch') {
      const encs = await tok.encodeBatch(text.split(/(?<=\n)/), { addSpecialTokens: false });
      for (const e of encs) tokens += e.getIds().length;
    } else {
      got = await ids(text);
      tokens = got.length;
    }
    const wall = Number(process.hrtime.bigint() - w0) / 1e6;
    const cpu = cpuMs() - c0;
    if (idsOut && got) fs.writeFileSync(idsOut, got.join('\n') + (got.length ? '\n' : ''));
    process.stdout.write(`${wall} ${cpu} ${tokens}\n`);
  }
}

async function main() {
  if (inPath === '--serve') return serve();
  const texts = JSON.parse(fs.readFileSync(inPath, 'utf8'));
  const out = [];
  for (const t of texts) out.push(await ids(t));
  fs.writeFileSync(rest[0], JSON.stringify(out));
}
main().catch((e) => { console.error(e); process.exit(1); });
