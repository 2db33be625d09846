// Encodes every text of a JSON array with the reference encoder and writes a
// JSON array of id arrays. Usage: node reference_encode.js MODULE_DIR TOKENIZER_JSON IN OUT
// With IN = "--bench FILE...", times encoding each file instead (MB/s on stdout).
'use strict';
const fs = require('fs');
const [moduleDir, tokPath, inPath, ...rest] = process.argv.slice(2);
const { Tokenizer } = require(moduleDir);
const tok = Tokenizer.fromFile(tokPath);

async function ids(text) {
  const enc = await tok.encode(text, null, { addSpecialTokens: false });
  return enc.getIds();
}

async function main() {
  if (inPath === '--bench') {
    const rounds = 3;
    for (const file of rest) {
      const text = fs.readFileSync(file, 'utf8');
      await ids(text);  // untimed warm-up pass
      let best = Infinity;
      for (let r = 0; r < rounds; ++r) {
        const t0 = process.hrtime.bigint();
        await ids(text);
        const s = Number(process.hrtime.bigint() - t0) / 1e9;
        best = Math.min(best, s);
      }
      const mb = Buffer.byteLength(text, 'utf8') / 1e6;
      console.log(`${file}\t${(mb / best).toFixed(2)}`);
    }
    return;
  }
  const texts = JSON.parse(fs.readFileSync(inPath, 'utf8'));
  const out = [];
  for (const t of texts) out.push(await ids(t));
  fs.writeFileSync(rest[0], JSON.stringify(out));
}
main().catch((e) => { console.error(e); process.exit(1); });
