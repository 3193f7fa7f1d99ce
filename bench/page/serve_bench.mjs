// Cost of a click in the served report: serve start-up (the log read into the
// column cache), then for pages 1, 2, 8 and 9 the /statistics request alone
// (best and median of RUNS) and a click in Chromium from the click to the
// drawn page (median of RUNS).
//   node bench/page/serve_bench.mjs LOG [RUNS]
import { spawn } from 'node:child_process';
import path from 'node:path';
import { launchBrowser, newPage, waitForReport } from '../../tests/e2e/support/browser.mjs';

const log = process.argv[2];
const runs = Number(process.argv[3] || 9);
const cli = path.join(path.resolve(process.env.VANTORIAL_BUILD_DIR || 'build'), 'src/cli/vantorial-cli');

const t0 = performance.now();
const child = spawn(cli, ['serve', '--log', log, '--endpoint', 'Bench/site', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/^(http:\S+)$/m);
    if (m) resolve(m[1]);
  });
});
const startup = performance.now() - t0;
const base = url.substring(0, url.indexOf('/index.html'));
const query = url.substring(url.indexOf('?') + 1);

process.on('exit', () => child.kill('SIGTERM'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rows = [];
const browser = await launchBrowser();
const page = await newPage(browser);
await page.goto(url);
await waitForReport(page, 300000);
for (const p of ['1', '2', '8', '9']) {
  const q = query.replace('page=1', `page=${p}`);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    const res = await fetch(`${base}/statistics?${q}`);
    await res.text();
    times.push(performance.now() - t);
  }
  const clicks = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    const loaded = page.waitForEvent('load');
    await page.click(`#page-${p}`);
    await loaded;
    await waitForReport(page, 300000);
    clicks.push(performance.now() - t);
  }
  rows.push([p, Math.min(...times), median(times), median(clicks)]);
}
await browser.close();
child.kill('SIGTERM');
console.log(`serve start-up (both date queries, log read into the cache): ${(startup / 1000).toFixed(2)} s`);
console.log('| page | /statistics best ms | /statistics median ms | click to drawn page, median ms |');
console.log('|---|---|---|---|');
for (const [p, best, med, click] of rows) console.log(`| ${p} | ${best.toFixed(0)} | ${med.toFixed(0)} | ${click.toFixed(0)} |`);
