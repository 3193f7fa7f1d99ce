// The report as a user meets it: `vantorial-cli serve` on a fixture log, the
// built template in Chromium, every page built by the real page builder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { newPage, waitForReport, nextReport, queryOf, screenshot } from './support/browser.mjs';
import { serveFailure } from './support/serve.mjs';
import { servedSite, dates } from './support/site.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const site = servedSite();

async function open(query) {
  const page = await newPage(site.browser);
  await page.goto(`${site.serve.base}/index.html?${query}`);
  assert.equal(await waitForReport(page), 'ready', `report of ${query}`);
  return page;
}

// Runs `action`, which shows a new report URL, and waits for that report.
async function nextLoad(page, action) {
  assert.equal(await nextReport(page, action), 'ready', page.url());
}

async function done(page) {
  assert.deepEqual(page.problems, []);
  await page.context().close();
}

const statCells = (page) => page.$$eval('#stat-table tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));

test('serve prints the first report URL over the log\'s days', () => {
  assert.equal(site.serve.url, `${site.serve.base}/index.html?page=1&${dates}&time=0`);
});

test('summary shows the totals and draws the time and bandwidth charts', async () => {
  const page = await open(`page=1&${dates}&time=0`);
  assert.equal(await page.textContent('#header-left'), 'Local Logs/www.example.org');
  assert.equal(await page.textContent('#content-title'), 'Summary');
  assert.deepEqual(await statCells(page), [['144', '89', '6', '19', '2', '31']]);
  assert.equal(await page.isVisible('#c-2'), false);
  assert.equal(await page.isVisible('#c-4'), true);
  const charts = await page.evaluate(() => ['time-chart', 'bandwidth-chart'].map((id) => {
    const c = Chart.getChart(document.getElementById(id));
    return { labels: c.data.labels, sets: c.data.datasets.map((d) => [d.label, d.data]) };
  }));
  assert.deepEqual(charts[0].labels, ['2024-03-01', '2024-03-02', '2024-03-03', '2024-03-04', '2024-03-05']);
  assert.deepEqual(charts[0].sets.map((s) => s[0]), ['Total Hits', 'Complete Transfers', 'Partial Transfers', 'Cache Transfers', 'Not Found']);
  assert.deepEqual(charts[0].sets[0][1], [21, 27, 29, 33, 34]);
  assert.equal(charts[1].sets.length, 1);
  assert.equal(charts[1].sets[0][0], 'MBytes Sent');
  assert.equal(charts[1].sets[0][1].reduce((a, b) => a + b, 0) <= 31 + 5, true);
  // The menu shows the pages the log has columns for.
  const shown = await page.evaluate(() => ['ref-li', 'cou-li', 'use-li', 'edl-li', 'edr-li'].map((id) => $('#' + id).is(':visible')));
  assert.deepEqual(shown, [true, true, true, false, false]);
  await screenshot(page, 'summary.png');
  // The bandwidth tab shows its chart.
  await page.click('a[href="#tab2"]');
  assert.equal(await page.isVisible('#bandwidth-chart'), true);
  await done(page);
});

test('Day, Hour, Week and Month switch the time buckets and mark the chosen one', async () => {
  const page = await open(`page=1&${dates}&time=0`);
  const state = () => page.evaluate(() => ({
    marked: $('#buttons-group button.btn-primary').map((i, b) => b.textContent).get(),
    labels: Chart.getChart(document.getElementById('time-chart')).data.labels,
  }));
  assert.deepEqual((await state()).marked, [' Day ']);
  await nextLoad(page, () => page.click('#buttons-group button:has-text("Hour")'));
  let s = await state();
  assert.equal(queryOf(page.url()).time, '1');
  assert.deepEqual(s.marked, [' Hour ']);
  assert.ok(s.labels.length > 5 && s.labels.length <= 24);
  assert.ok(s.labels.every((l) => /^\d\d$/.test(l)), s.labels.join(','));
  assert.deepEqual([...s.labels].sort(), s.labels);
  await nextLoad(page, () => page.click('#buttons-group button:has-text("Week")'));
  s = await state();
  assert.equal(queryOf(page.url()).time, '2');
  assert.deepEqual(s.marked, [' Week ']);
  assert.ok(s.labels.length >= 1 && s.labels.length <= 2, s.labels.join(','));
  // One bucket: the chart is hidden, the buttons stay in view.
  assert.equal(await page.isVisible('#time-chart'), s.labels.length > 1);
  assert.equal(await page.isVisible('#buttons-group'), true);
  await nextLoad(page, () => page.click('#buttons-group button:has-text("Month")'));
  s = await state();
  assert.equal(queryOf(page.url()).time, '3');
  assert.deepEqual(s.marked, [' Month ']);
  await nextLoad(page, () => page.click('#buttons-group button:has-text("Day")'));
  assert.deepEqual((await state()).labels.length, 5);
  await done(page);
});

test('a URL cell on page 2 adds the url filter and its tag; the tag\'s close button removes it', async () => {
  const page = await open(`page=2&${dates}&time=0`);
  assert.equal(await page.textContent('#content-title'), 'Urls');
  const chart = await page.evaluate(() => Chart.getChart(document.getElementById('stat-chart')).config.type);
  assert.equal(chart, 'bar');
  await nextLoad(page, () => page.click('a.url-click:text-is("/index.html")'));
  const url = page.url();
  assert.equal(queryOf(url).url, '%2Findex.html');
  assert.equal(await page.textContent('#c-0 + .col-lg-2 .alert'), '×Url "/index.html"');
  const rows = await statCells(page);
  assert.deepEqual(rows.map((r) => r[0]), ['/index.html']);
  // One row: the chart panel is hidden.
  assert.equal(await page.isVisible('#c-2'), false);
  await screenshot(page, 'urls-filtered.png');
  await nextLoad(page, () => page.click('#c-0 + .col-lg-2 button.close'));
  assert.equal(page.url(), `${site.serve.base}/index.html?page=2&${dates}&time=0`);
  assert.equal(await page.$('#c-0'), null);
  assert.ok((await statCells(page)).length > 1);
  await screenshot(page, 'urls.png');
  await done(page);
});

test('values holding "&", "#", "%" and "+" filter exactly', async () => {
  const cases = [['/a&b#c.html', '3'], ['/100%.html', '2'], ['/search page.html', '2']];
  for (const [text, hits] of cases) {
    const page = await open(`page=2&${dates}&time=0`);
    await nextLoad(page, () => page.click(`a.url-click:text-is("${text}")`));
    assert.equal(new URL(page.url()).hash, '', text);
    assert.deepEqual((await statCells(page)).map((r) => r.slice(0, 2)), [[text, hits]], text);
    assert.equal(await page.textContent('#c-0 + .col-lg-2 .alert'), `×Url "${text}"`);
    // The filter holds on the other pages.
    await nextLoad(page, () => page.click('#page-1'));
    assert.equal((await statCells(page))[0][0], hits, text);
    await done(page);
  }
});

test('every page of the menu loads without a script error', async () => {
  const page = await open(`page=1&${dates}&time=0`);
  const ids = await page.$$eval('.page-link', (links) => links.filter((a) => a.offsetParent !== null).map((a) => a.id));
  assert.deepEqual(ids, ['page-1', 'page-2', 'page-3', 'page-4', 'page-5', 'page-6', 'page-7', 'page-8', 'page-9',
    'page-10', 'page-13', 'page-11', 'page-12', 'page-0']);
  const titles = {};
  for (const id of ids.filter((i) => i !== 'page-0')) {
    await nextLoad(page, () => page.click(`#${id}`));
    assert.equal(queryOf(page.url()).page, id.substring(5));
    titles[id] = await page.textContent('#content-title');
    if (id !== 'page-1') assert.ok(await page.$('#stat-table_wrapper'), `${id} has its table`);
  }
  assert.deepEqual(Object.values(titles), ['Summary', 'Urls', 'File Types', 'Url Queries', 'Referrers', 'Visitors',
    'Countries', 'User Agents', 'Operating Systems', 'Browsers', 'Users', 'HTTP Methods', 'HTTP Status Codes']);
  await done(page);
});

test('a pie page colours its slices in the six colours in turn', async () => {
  const page = await open(`page=12&${dates}&time=0`);
  const pie = await page.evaluate(() => {
    const c = Chart.getChart(document.getElementById('stat-chart'));
    return { type: c.config.type, labels: c.data.labels, colours: c.data.datasets[0].backgroundColor };
  });
  assert.equal(pie.type, 'pie');
  assert.equal(pie.labels.length, 8);
  assert.deepEqual(pie.colours, ['#5DA5DA', '#FAA43A', '#60BD68', '#B276B2', '#DECF3F', '#F15854', '#5DA5DA', '#FAA43A']);
  await screenshot(page, 'status-codes.png');
  await done(page);
});

test('a one-row result hides the chart panel', async () => {
  const page = await open(`page=3&${dates}&time=0&url=%2Findex.html`);
  assert.deepEqual((await statCells(page)).map((r) => r[0]), ['html']);
  assert.equal(await page.isVisible('#c-1'), true);
  assert.equal(await page.isVisible('#c-2'), false);
  await done(page);
});

test('hostile log values display as text and run no script', async () => {
  const page = await open(`page=2&${dates}&time=0`);
  const hostileUrl = '/<img src=x onerror=window.__pwned=1>.html';
  assert.equal(await page.$$eval('a.url-click', (as) => as.some((a) => a.textContent === '/<img src=x onerror=window.__pwned=1>.html')), true);
  await nextLoad(page, () => page.click('#page-8'));
  assert.equal(await page.$$eval('#stat-table td', (tds) => tds.some((td) => td.textContent === 'Evil/1.0 <script>window.__pwned=2</script>')), true);
  await nextLoad(page, () => page.click('#page-2'));
  await nextLoad(page, () => page.click('a.url-click >> text=/onerror/'));
  assert.equal(await page.textContent('#c-0 + .col-lg-2 .alert'), `×Url "${hostileUrl}"`);
  assert.deepEqual((await statCells(page)).map((r) => r.slice(0, 2)), [[hostileUrl, '1']]);
  assert.equal(await page.$('#main-content img, #main-content script'), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await done(page);
});

test('"Last 7 Days" ends yesterday', async () => {
  const iso = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const day = (n) => { const d = new Date(); d.setDate(d.getDate() + n); return iso(d); };
  const page = await open(`page=1&d1=2024-03-01&d2=2024-03-05&d3=2024-03-01&d4=${day(0)}&time=0`);
  await page.click('#reportrange');
  await nextLoad(page, () => page.click('.daterangepicker .ranges li:text-is("Last 7 Days")'));
  const q = queryOf(page.url());
  assert.deepEqual([q.d1, q.d2, q.d3, q.d4], [day(-7), day(-1), '2024-03-01', day(0)]);
  assert.equal(await page.textContent('#reportrange span'), `${day(-7)} - ${day(-1)}`);
  // No requests in that range: an empty summary (sums over no rows are
  // empty), without a time chart.
  assert.deepEqual(await statCells(page), [['0', '', '', '', '', '']]);
  assert.equal(await page.isVisible('#c-4'), false);
  await done(page);
});

test('a range chosen in the picker narrows every figure', async () => {
  const page = await open(`page=1&${dates}&time=0`);
  await page.click('#reportrange');
  await page.evaluate(() => {
    const p = $('#reportrange').data('daterangepicker');
    p.setStartDate('2024-03-02');
    p.setEndDate('2024-03-03');
  });
  await nextLoad(page, () => page.click('.daterangepicker .applyBtn'));
  const q = queryOf(page.url());
  assert.deepEqual([q.d1, q.d2], ['2024-03-02', '2024-03-03']);
  assert.equal((await statCells(page))[0][0], String(27 + 29));
  await done(page);
});

test('page-0 leaves the report', async () => {
  const page = await open(`page=2&${dates}&time=0`);
  await Promise.all([page.waitForURL('about:blank'), page.click('#page-0')]);
  await done(page);
});

test('a build that fails shows its message in the page', async () => {
  // The log has no edge columns, so the Edge Locations query cannot bind.
  const page = await newPage(site.browser);
  await page.goto(`${site.serve.base}/index.html?page=14&${dates}&time=0`);
  assert.equal(await waitForReport(page), 'error');
  const text = await page.textContent('#report-error');
  assert.match(text, /status 500/);
  assert.match(text, /x-edge-location/);
  assert.match(site.serve.stderr(), /x-edge-location/);
  await page.context().close();
});

test('serve refuses a missing log and a foreign Host header, and sends plain bytes', async () => {
  const missing = path.join(here, 'no-such.log');
  const r = await serveFailure(['--log', missing, '--endpoint', 'x/y']);
  assert.equal(r.code, 1);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, new RegExp(`${missing.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}`));
  const status = await new Promise((resolve, reject) => {
    const u = new URL(site.serve.base);
    http.get({ host: u.hostname, port: u.port, path: `/statistics?page=1&${dates}`, headers: { host: 'evil.example' } },
      (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
  assert.equal(status, 403);
  const ok = await fetch(`${site.serve.base}/statistics?page=1&${dates}`);
  assert.equal(ok.status, 200);
  assert.equal(ok.headers.get('content-type'), 'text/javascript; charset=utf-8');
  // Answers go out uncompressed: compressing them costs more than sending them over loopback.
  for (const p of ['/statistics?page=2&' + dates, '/lib/chartjs/chart.umd.min.js']) {
    const headers = await new Promise((resolve, reject) => {
      const u = new URL(site.serve.base);
      http.get({ host: u.hostname, port: u.port, path: p, headers: { 'accept-encoding': 'br, gzip, deflate' } },
        (res) => { res.resume(); resolve(res.headers); }).on('error', reject);
    });
    assert.equal(headers['content-encoding'], undefined, p);
  }
});
