// Encodes every text of a JSON array with the reference encoder and writes a
// JSON array of id arrays. Usage: node reference_encode.js MODULE_DIR TOKENIZER_JSON IN OUT
// With IN = "--bench FILE...", times encoding each file's lines instead (MB/s of CPU time on stdout).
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
    // Its best single-threaded mode: the file's lines through encodeBatch
    // (run with TOKENIZERS_PARALLELISM=false); CPU time of the process.
    const rounds = 3;
    const cpuSeconds = () => {
      const u = process.cpuUsage();
      return (u.user + u.system) / 1e6;
    };
    for (const file of rest) {
      const text = fs.readFileSync(file, 'utf8');
      const lines = text.split(/(?<=\n)/);
      const batch = () => tok.encodeBatch(lines, { addSpecialTokens: false });
      await batch();  // untimed warm-up pass
      let best = Infinity;
      for (let r = 0; r < rounds; ++r) {
        const t0 = cpuSeconds();
        await batch();
        best = Math.min(best, cpuSeconds() - t0);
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
