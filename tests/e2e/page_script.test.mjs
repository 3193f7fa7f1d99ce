// The page script in the built template, fed with builder-made scripts over
// fixed tables (no log engine): charts, tables, navigation and filter tags.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, newPage, waitForReport, nextReport, queryOf, buildDir } from './support/browser.mjs';
import { startFixtureServer } from './support/fixture_server.mjs';

const urlRows = [
  ['/index.html', 40, 30, 2, 5, 3, 12],
  ['/a&b#c%d', 25, 25, 0, 0, 0, 1],
  ['/search+page', 12, 12, 0, 0, 0, 0],
  ['<img src=x onerror=window.__pwned=1>', 7, 7, 0, 0, 0, 0],
];
// More rows than the first screen, in the engine's order (Total Hits, highest first).
const manyRows = Array.from({ length: 250 }, (_, i) => [`/r${i}'\\`, 1000 - i, i % 3]);
const statusRows = [['200', 80, 1], ['304', 40, 0], ['404', 20, 0], ['206', 10, 2], ['301', 8, 0], ['302', 6, 0], ['500', 4, 0], ['403', 2, 0]];

function tables(page, params) {
  if (page === '1') {
    const time = params.get('time');
    const rows = time === '1'
      ? [['00', 10, 8, 1, 1, 0, 1], ['13', 30, 25, 2, 3, 0, 2], ['22', 5, 5, 0, 0, 0, 0]]
      : [['1 Mar 2024', 50, 40, 3, 5, 2, 4], ['2 Mar 2024', 70, 60, 2, 5, 3, 6], ['3 Mar 2024', 20, 18, 0, 2, 0, 1]];
    return { stat: { rows: [[140, 118, 5, 12, 5, 11]] }, time: { rows } };
  }
  if (page === '2') return { stat: { rows: urlRows } };
  if (page === '3') return { stat: { rows: [] } };
  if (page === '11') return { stat: { rows: [['GET', 100, 3]] } };
  if (page === '12') return { stat: { rows: statusRows } };
  if (page === '4') return { stat: { rows: [['q=1', 9, 0], ['', 5, 0], ['q=2', 1, 0]] } };
  if (page === '6') return { stat: { rows: [['<img src=x onerror=window.__pwned=6>&amp;+1', 3, 0], ['y', 1, 0]] } };
  if (page === '10') return { stat: { rows: manyRows } };
  return { stat: { rows: [['x', 2, 0], ['y', 1, 0]] } };
}

const dates = 'd1=2024-03-01&d2=2024-03-03&d3=2024-03-01&d4=2024-03-03';
let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startFixtureServer(path.join(buildDir, 'tpl'), tables);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(query) {
  const page = await newPage(browser);
  await page.goto(`${server.base}/index.html?${query}`);
  assert.equal(await waitForReport(page), 'ready');
  return page;
}

// Runs `action`, which shows a new report URL, and waits for that report.
async function nextLoad(page, action) {
  await nextReport(page, action);
}

test('updateQueryString sets, adds and removes items and encodes values', async () => {
  const page = await open(`page=2&${dates}&time=0`);
  const cases = [
    ['page', '3', 'http://h/i.html?page=2&d1=x', 'http://h/i.html?page=3&d1=x'],
    ['PAGE', '3', 'http://h/i.html?page=2&d1=x', 'http://h/i.html?page=3&d1=x'],
    ['url', 'a b&c#d%e+f', 'http://h/i.html?page=2', 'http://h/i.html?page=2&url=a%20b%26c%23d%25e%2Bf'],
    ['url', '/x', 'http://h/i.html', 'http://h/i.html?url=%2Fx'],
    ['url', '/x', 'http://h/i.html?page=2#top', 'http://h/i.html?page=2&url=%2Fx#top'],
    ['url', undefined, 'http://h/i.html?page=2&url=%2Fx', 'http://h/i.html?page=2'],
    ['url', undefined, 'http://h/i.html?url=%2Fx', 'http://h/i.html'],
    ['url', undefined, 'http://h/i.html?url=%2Fx&page=2#t', 'http://h/i.html?page=2#t'],
    ['url', undefined, 'http://h/i.html?page=2&url=a&d1=x', 'http://h/i.html?page=2&d1=x'],
    ['url', undefined, 'http://h/i.html?page=2', 'http://h/i.html?page=2'],
    ['url', '2', 'http://h/i.html?url=1&page=2&url=3', 'http://h/i.html?url=2&page=2'],
    ['url', undefined, 'http://h/i.html?url=1&page=2&url=3', 'http://h/i.html?page=2'],
  ];
  for (const [key, value, url, want] of cases) {
    const got = await page.evaluate(([k, v, u]) => window.updateQueryString(k, v === null ? undefined : v, u),
      [key, value === undefined ? null : value, url]);
    assert.equal(got, want, `updateQueryString(${key}, ${value}, ${url})`);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('summary draws the totals, both time charts and hides the bar chart panel', async () => {
  const page = await open(`page=1&${dates}&time=0`);
  assert.equal(await page.textContent('#content-title'), 'Summary');
  assert.equal(await page.textContent('#stat-table tbody td:first-child'), '140');
  assert.equal(await page.isVisible('#c-2'), false);
  const charts = await page.evaluate(() => ['time-chart', 'bandwidth-chart'].map((id) => {
    const c = Chart.getChart(document.getElementById(id));
    return c && { type: c.config.type, labels: c.data.labels, sets: c.data.datasets.map((d) => [d.label, d.data, d.borderColor]), max: c.options.scales.y.max };
  }));
  assert.deepEqual(charts[0].labels, ['1 Mar 2024', '2 Mar 2024', '3 Mar 2024']);
  assert.deepEqual(charts[0].sets.map((s) => s[0]), ['Total Hits', 'Complete Transfers', 'Partial Transfers', 'Cache Transfers', 'Not Found']);
  assert.deepEqual(charts[0].sets[0][1], [50, 70, 20]);
  assert.deepEqual(charts[0].sets.map((s) => s[2]), ['rgba(151,187,205,1)', '#7FBB11', '#FFD014', 'gray', '#FF9834']);
  assert.equal(charts[0].max, 70);
  assert.deepEqual(charts[1].sets, [['MBytes Sent', [4, 6, 1], 'rgba(151,187,205,1)']]);
  assert.equal(charts[1].max, 6);
  // 40 pixels narrower than the table panel, 360 high.
  const size = await page.evaluate(() => [Math.floor($('#mc-1').width()) - 40, $('#time-chart').width(), $('#time-chart').height()]);
  assert.deepEqual(size.slice(1), [size[0], 360]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a table page draws a bar chart of the rows shown, first row on top', async () => {
  const page = await open(`page=2&${dates}&time=0`);
  const chart = () => page.evaluate(() => {
    const c = Chart.getChart(document.getElementById('stat-chart'));
    return { type: c.config.type, axis: c.options.indexAxis, labels: c.data.labels, data: c.data.datasets[0].data, max: c.options.scales.x.max };
  });
  let c = await chart();
  assert.equal(c.type, 'bar');
  assert.equal(c.axis, 'y');
  assert.deepEqual(c.labels, ['/index.html', '/a&b#c%d', '/search page', '<img src=x onerror=window.__pwned=1>']);
  assert.deepEqual(c.data, [40, 25, 12, 7]);
  assert.equal(c.max, 40);
  // Sorting by another column redraws the chart from the rows as shown.
  await page.click('#stat-table thead th:nth-child(2)');
  c = await chart();
  assert.deepEqual(c.data, [7, 12, 25, 40]);
  // Reordering the columns makes the chart read the new first and second ones;
  // hiding a column makes it read the next one shown.
  await page.evaluate(() => $('#stat-table').DataTable().colReorder.order([2, 0, 1, 3, 4, 5, 6]));
  c = await chart();
  assert.deepEqual(c.labels, ['7', '12', '25', '30']);
  assert.deepEqual(c.data, [0, 0, 0, 0]);
  await page.evaluate(() => $('#stat-table').DataTable().colReorder.reset());
  await page.evaluate(() => $('#stat-table').DataTable().column(1).visible(false));
  c = await chart();
  assert.deepEqual(c.data, [7, 12, 25, 30]);
  await page.evaluate(() => $('#stat-table').DataTable().column(1).visible(true));
  // A resize redraws the chart at the new width, 100 ms after the last resize event.
  await page.setViewportSize({ width: 1000, height: 900 });
  await page.waitForFunction(() => $('#stat-chart').width() === Math.floor($('#mc-1').width()) - 40);
  // A search that leaves one row hides the chart panel.
  await page.fill('.dataTables_filter input', 'index');
  await page.waitForFunction(() => !$('#c-2').is(':visible'));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a value with markup and "&" stays text in the cells, the chart and the search', async () => {
  const page = await open(`page=6&${dates}&time=0`);
  const value = '<img src=x onerror=window.__pwned=6>&amp; 1';
  assert.equal(await page.textContent('#stat-table a.url-click >> nth=0'), value);
  assert.equal(await page.getAttribute('#stat-table a.url-click >> nth=0', 'data-value'),
    '%3Cimg%20src%3Dx%20onerror%3Dwindow.__pwned%3D6%3E%26amp%3B%2B1');
  assert.deepEqual(await page.evaluate(() => Chart.getChart(document.getElementById('stat-chart')).data.labels), [value, 'y']);
  await page.fill('.dataTables_filter input', 'amp; 1');
  await page.waitForFunction(() => $('#stat-table tbody tr').length === 1 && !$('#c-2').is(':visible'));
  // An image made from the value would have failed to load by now.
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$('img'), null);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('rows after the first screen join the table in the engine\'s order, without sorting it again', async () => {
  const page = await open(`page=10&${dates}&time=0`);
  await page.waitForSelector('#stat-table[data-rows="all"]');
  assert.match(await page.textContent('.dataTables_info'), /of 250 entries/);
  // The engine's order shows as the table's: Total Hits, highest first.
  assert.equal(await page.getAttribute('#stat-table thead th:nth-child(2)', 'class'), 'sorting sorting_desc');
  const firstCells = () => page.$$eval('#stat-table tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
  assert.deepEqual((await firstCells()).slice(0, 2), ["/r0'\\", "/r1'\\"]);
  // A click on that column sorts all rows the other way; a search finds rows of the rest.
  await page.click('#stat-table thead th:nth-child(2)');
  assert.deepEqual((await firstCells()).slice(0, 2), ["/r249'\\", "/r248'\\"]);
  await page.fill('.dataTables_filter input', '/r24');
  await page.waitForFunction(() => /of 11 entries/.test($('.dataTables_info').text()));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('leaving a table page releases its chart and draws none on the way out', async () => {
  const page = await open(`page=2&${dates}&time=0`);
  await page.evaluate(() => $('#stat-table').DataTable().column(2).visible(false));
  assert.equal(await page.evaluate(() => Object.keys(Chart.instances).length), 1);
  // Page 11 has one row, so no chart at all.
  await nextLoad(page, () => page.click('#page-11'));
  assert.equal(await page.evaluate(() => Object.keys(Chart.instances).length), 0);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('one row, or none, hides the chart panel', async () => {
  for (const p of ['11', '3']) {
    const page = await open(`page=${p}&${dates}&time=0`);
    assert.equal(await page.isVisible('#c-1'), true);
    assert.equal(await page.isVisible('#c-2'), false, `page ${p}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test('filter tags show values as text, in reverse order, empty values included', async () => {
  const hostile = encodeURIComponent('<img src=x onerror="window.__pwned=1">');
  const page = await open(`page=3&${dates}&time=0&status=&url=${hostile}&agent=a%20b&country=%E0%A4%A`);
  const tags = await page.$$eval('#main-content > .col-lg-2 .alert', (as) => as.map((a) => a.textContent));
  assert.deepEqual(tags, ['×Status ""', '×User Agent "a b"', '×Country "%E0%A4%A"', '×Url "<img src=x onerror="window.__pwned=1">"']);
  assert.equal(await page.$('#main-content img'), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('page links keep every other parameter', async () => {
  const page = await open(`page=1&${dates}&time=2&url=%2Fx`);
  await nextLoad(page, () => page.click('#page-12'));
  const q = queryOf(page.url());
  assert.deepEqual(q, { page: '12', d1: '2024-03-01', d2: '2024-03-03', d3: '2024-03-01', d4: '2024-03-03', time: '2', url: '%2Fx' });
  assert.equal(await page.getAttribute('#page-12', 'id'), 'page-12');
  assert.equal(await page.evaluate(() => document.getElementById('page-12').parentNode.classList.contains('active')), true);
  // A click on the icon inside a menu entry still reads the entry's id.
  await nextLoad(page, () => page.click('#page-2 i'));
  assert.equal(queryOf(page.url()).page, '2');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a table link on the summary does nothing', async () => {
  const page = await open(`page=1&${dates}&time=0`);
  const before = page.url();
  await page.evaluate(() => $('#time-table a.url-click').first().trigger('click'));
  await page.waitForTimeout(200);
  assert.equal(page.url(), before);
  await page.context().close();
});

test('the date-range picker offers the presets within the log\'s days', async () => {
  const today = new Date();
  const iso = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const day = (n) => { const d = new Date(today); d.setDate(d.getDate() + n); return iso(d); };
  const page = await open(`page=1&d1=${day(-40)}&d2=${day(-1)}&d3=${day(-90)}&d4=${day(0)}&time=0`);
  assert.equal(await page.textContent('#reportrange span'), `${day(-40)} - ${day(-1)}`);
  const picker = await page.evaluate(() => {
    const p = $('#reportrange').data('daterangepicker');
    return { ranges: Object.keys(p.ranges), min: p.minDate.format('YYYY-MM-DD'), max: p.maxDate.format('YYYY-MM-DD') };
  });
  assert.deepEqual(picker.ranges, ['Today', 'Yesterday', 'Last 7 Days', 'Last 30 Days', 'This Month', 'Last Month', 'All Time']);
  assert.equal(picker.min, day(-90));
  assert.equal(picker.max, day(1));
  const presets = await page.evaluate(() => {
    const p = $('#reportrange').data('daterangepicker');
    return Object.entries(p.ranges).map(([k, v]) => [k, v[0].format('YYYY-MM-DD'), v[1].format('YYYY-MM-DD')]);
  });
  const firstOfMonth = (m) => { const d = new Date(today.getFullYear(), today.getMonth() + m, 1); return iso(d); };
  const lastOfMonth = (m) => { const d = new Date(today.getFullYear(), today.getMonth() + m + 1, 0); return iso(d); };
  assert.deepEqual(presets, [
    // The picker ends every range at its latest day, d4 plus one day.
    ['Today', day(0), day(0)], ['Yesterday', day(-1), day(-1)], ['Last 7 Days', day(-7), day(-1)],
    ['Last 30 Days', day(-30), day(-1)], ['This Month', firstOfMonth(0), lastOfMonth(0) > day(1) ? day(1) : lastOfMonth(0)],
    ['Last Month', firstOfMonth(-1), lastOfMonth(-1)], ['All Time', day(-90), day(0)],
  ]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('an empty value shows as "(empty)" in the table and the chart, and its link filters on the empty value', async () => {
  const page = await open(`page=4&${dates}&time=0`);
  const cells = await page.$$eval('#stat-table tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(cells, ['q=1', '(empty)', 'q=2']);
  const labels = await page.evaluate(() => Chart.getChart(document.getElementById('stat-chart')).data.labels);
  assert.deepEqual([...labels].sort(), ['(empty)', 'q=1', 'q=2']);
  await nextLoad(page, () => page.click('a.url-click:text-is("(empty)")'));
  assert.equal(queryOf(page.url()).query, '');
  assert.equal(await page.textContent('#c-0 + .col-lg-2 .alert'), '×Query ""');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
