// Cost of a click in the served report: serve start-up (the log read into the
// column cache), the /statistics request alone for pages 1, 2, 8 and 9 (best
// and median of RUNS), and in Chromium, RUNS times over, a real click on menu
// entries, on a table row (a filter), on the filter's close button and on a
// date-range preset, each from the input event to the first frame after the
// page is drawn (the body marked "ready": table rows and chart in place; the
// time taken in a requestAnimationFrame callback after that). Clock: the
// page's performance.timeOrigin + now(), which also holds across a full load.
// Then, unless PEER=0, the peer: DuckDB (2 threads) with the log loaded into a
// table, answering the queries of pages 1, 2 and 8 over the same range (median
// of RUNS, every row read into JavaScript), beside the server's /statistics.
//   node bench/page/serve_bench.mjs LOG [RUNS]
import { spawn } from 'node:child_process';
import path from 'node:path';
import { launchBrowser, newPage, waitForReport } from '../../tests/e2e/support/browser.mjs';

const log = process.argv[2];
const runs = Number(process.argv[3] || 9);
const cli = path.join(path.resolve(process.env.VANTORIAL_BUILD_DIR || 'build'), 'src/cli/vantorial-cli');

const t0 = performance.now();
// KEPT=0 turns the server's kept answers off (every click builds its page).
const kept = process.env.KEPT ?? '8';
const child = spawn(cli, ['serve', '--log', log, '--endpoint', 'Bench/site', '--port', '0', '--kept-answers', kept],
  { stdio: ['ignore', 'pipe', 'inherit'] });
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

const fetches = [];
for (const p of ['1', '2', '8', '9']) {
  const q = query.replace('page=1', `page=${p}`);
  const times = [];
  const keptTimes = [];
  let bytes = 0;
  for (let i = 0; i < runs; i++) {
    // A parameter the builder ignores makes each request a page of its own, so it is built.
    let t = performance.now();
    const res = await fetch(`${base}/statistics?${q}&bench=${i}`);
    bytes = (await res.text()).length;
    times.push(performance.now() - t);
    t = performance.now();
    await (await fetch(`${base}/statistics?${q}&bench=${i}`)).text();
    keptTimes.push(performance.now() - t);
  }
  fetches.push([p, Math.min(...times), median(times), median(keptTimes), bytes]);
}

const browser = await launchBrowser();
const page = await newPage(browser);
// Stamps the input event and the first frame after the page is drawn.
await page.addInitScript(() => {
  const now = () => performance.timeOrigin + performance.now();
  addEventListener('click', (e) => {
    if (e.isTrusted) sessionStorage.setItem('benchClickAt', String(performance.timeOrigin + e.timeStamp));
  }, true);
  new MutationObserver(() => {
    if (document.body && document.body.getAttribute('data-report') === 'ready' && !sessionStorage.getItem('benchDrawnAt'))
      requestAnimationFrame(() => sessionStorage.setItem('benchDrawnAt', String(now())));
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-report'] });
});
await page.goto(url);
await waitForReport(page, 300000);

async function measure(click) {
  await page.evaluate(() => {
    sessionStorage.removeItem('benchClickAt');
    sessionStorage.removeItem('benchDrawnAt');
  });
  await click();
  const handle = await page.waitForFunction(() => {
    const a = Number(sessionStorage.getItem('benchClickAt'));
    const b = Number(sessionStorage.getItem('benchDrawnAt'));
    return a && b && b >= a ? b - a : false;
  }, null, { timeout: Number(process.env.BENCH_STEP_TIMEOUT || 300000), polling: 20 }).catch(async (e) => {
    const state = await page.evaluate(() => [sessionStorage.getItem('benchClickAt'), sessionStorage.getItem('benchDrawnAt'), document.body.getAttribute('data-report'), location.href]);
    throw new Error(`no drawn page after the click: ${JSON.stringify(state)}: ${e.message}`);
  });
  return handle.jsonValue();
}

// Chooses a range in the picker (its first day `skip` days after the log's
// first) and clicks Apply: the click is what is measured.
async function range(skip) {
  await page.click('#reportrange');
  await page.evaluate((n) => {
    const picker = $('#reportrange').data('daterangepicker');
    picker.setStartDate(picker.minDate.clone().add(n, 'days'));
    picker.setEndDate(picker.maxDate.clone().subtract(1, 'days'));
    picker.updateView();
  }, skip);
  await page.click('.daterangepicker .applyBtn');
}

const steps = [
  ['menu: Urls (2)', () => page.click('#page-2')],
  ['row filter on Urls', () => page.click('#stat-table a.url-click >> nth=0')],
  ['filter removed', () => page.click('#c-0 + div button.close')],
  ['menu: User Agents (8)', () => page.click('#page-8')],
  ['menu: Operating Systems (9)', () => page.click('#page-9')],
  ['menu: Summary (1)', () => page.click('#page-1')],
  // A range equal to the one shown changes nothing, so two in turn: without
  // the first day, then the log's whole range again.
  ['date range: all but the first day', () => range(1)],
  ['date range: the whole log', () => range(0)],
];
const clicks = new Map(steps.map(([name]) => [name, []]));
for (let i = 0; i < runs; i++) {
  for (const [name, click] of steps) {
    const ms = await measure(click);
    process.stderr.write(`run ${i + 1}: ${name}: ${ms.toFixed(0)} ms\n`);
    clicks.get(name).push(ms);
  }
}
const problems = page.problems;
await browser.close();
child.kill('SIGTERM');
console.log(`serve start-up (both date queries, log read into the cache): ${(startup / 1000).toFixed(2)} s`);
console.log(`kept answers: ${kept}`);
console.log('| page | /statistics built, best ms | built, median ms | asked again, median ms | answer bytes |');
console.log('|---|---|---|---|---|');
for (const [p, best, med, again, bytes] of fetches) {
  console.log(`| ${p} | ${best.toFixed(0)} | ${med.toFixed(0)} | ${again.toFixed(0)} | ${bytes} |`);
}
console.log('');
console.log('| click | to drawn page, median ms | best ms | worst ms |');
console.log('|---|---|---|---|');
for (const [name, xs] of clicks) {
  console.log(`| ${name} | ${median(xs).toFixed(0)} | ${Math.min(...xs).toFixed(0)} | ${Math.max(...xs).toFixed(0)} |`);
}
if (problems.length) console.log(`page problems: ${problems.join('; ')}`);

if (process.env.PEER !== '0') {
  const { DuckDBInstance } = await import('@duckdb/node-api');
  const params = new URLSearchParams(query);
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  const db = await DuckDBInstance.create(':memory:', { threads: '2' });
  const con = await db.connect();
  const t = performance.now();
  await con.run(`CREATE TABLE log AS SELECT * FROM read_csv(${q(log)}, delim = ' ', header = false, skip = 2,
    quote = '', escape = '', nullstr = '-', columns = {'date': 'DATE', 'time': 'TIME', 'ip': 'VARCHAR',
    'username': 'VARCHAR', 'method': 'VARCHAR', 'stem': 'VARCHAR', 'query': 'VARCHAR', 'status': 'INTEGER',
    'bytes': 'BIGINT', 'ua': 'VARCHAR', 'cookie': 'VARCHAR', 'referrer': 'VARCHAR', 'country': 'VARCHAR'})`);
  const load = performance.now() - t;
  // The report's page queries as the builder asks them (range of the served URL, statuses from 200).
  const where = `status >= 200 AND date >= ${q(params.get('d1'))} AND date <= ${q(params.get('d2'))}`;
  const mb = 'SUM(COALESCE(bytes, 0)) // 1024 // 1024';
  const counts = 'COUNT(*) AS hits, SUM(CASE status WHEN 200 THEN 1 ELSE 0 END), SUM(CASE status WHEN 206 THEN 1 ELSE 0 END), ' +
    `SUM(CASE status WHEN 304 THEN 1 ELSE 0 END), SUM(CASE status WHEN 404 THEN 1 ELSE 0 END), ${mb}`;
  const peerPages = [
    ['1', [`SELECT ${counts} FROM log WHERE ${where}`, `SELECT date AS b, ${counts} FROM log WHERE ${where} GROUP BY b ORDER BY b`]],
    ['2', [`SELECT stem, ${counts} FROM log WHERE ${where} GROUP BY stem ORDER BY hits DESC`]],
    ['8', [`SELECT ua, COUNT(*) AS hits, ${mb} FROM log WHERE ${where} GROUP BY ua ORDER BY hits DESC`]],
  ];
  console.log('');
  console.log(`peer: DuckDB, log loaded into a table in ${(load / 1000).toFixed(2)} s`);
  console.log('| page | DuckDB query median ms | rows | /statistics median ms |');
  console.log('|---|---|---|---|');
  for (const [p, sqls] of peerPages) {
    const times = [];
    let rows = 0;
    for (let i = 0; i <= runs; i++) {
      const a = performance.now();
      rows = 0;
      for (const sql of sqls) rows += (await con.runAndReadAll(sql)).getRows().length;
      if (i > 0) times.push(performance.now() - a);  // the first run warms up
    }
    const served = fetches.find(([fp]) => fp === p);
    console.log(`| ${p} | ${median(times).toFixed(0)} | ${rows} | ${served ? served[2].toFixed(0) : ''} |`);
  }
  con.closeSync?.();
}
