// Size of the built interface (raw, gzip, brotli) and time to first paint in
// headless Chromium against the stand-in bridge. Run by hand:
//   node bench/first_paint.mjs [dist folder] [runs]
import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { launchBrowser, openPage, startServer } from '../tests/ui/harness.mjs';

const dist = resolve(process.argv[2] ?? process.env.ZOREL_WEB_DIST ?? 'dist');
const runs = Number(process.argv[3] ?? 15);

const files = ['index.html', ...readdirSync(join(dist, 'assets')).map((f) => `assets/${f}`)];
let total = [0, 0, 0];
for (const f of files) {
  const bytes = readFileSync(join(dist, f));
  const sizes = [
    bytes.length,
    gzipSync(bytes, { level: 9 }).length,
    brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  ];
  total = total.map((t, i) => t + sizes[i]);
  console.log(`${f.padEnd(28)} raw ${sizes[0]}  gzip ${sizes[1]}  brotli ${sizes[2]}`);
}
console.log(`${'total'.padEnd(28)} raw ${total[0]}  gzip ${total[1]}  brotli ${total[2]}`);

const server = await startServer(dist);
const browser = await launchBrowser();
const samples = { fp: [], fcp: [], chat: [] };
for (let i = 0; i < runs; i++) {
  const p = await openPage(browser, server.url, { storage: { 'zorel.onboarded': 'yes' } });
  await p.page.getByRole('textbox', { name: 'Message' }).waitFor();
  const t = await p.page.evaluate(() => {
    const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
    return { fp: paint['first-paint'], fcp: paint['first-contentful-paint'], chat: performance.now() };
  });
  for (const k of Object.keys(samples)) samples[k].push(t[k]);
  await p.close();
}
await browser.close();
await server.close();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`over ${runs} loads (median): first paint ${median(samples.fp).toFixed(0)} ms, first contentful paint ${median(samples.fcp).toFixed(0)} ms, chat usable ${median(samples.chat).toFixed(0)} ms (with reduced motion, splash ends when ready)`);
