// The report keeps its page alive across clicks: a click changes the address
// with history.pushState and draws the new page in place. What that could
// break, through the real `serve` in Chromium: the address of every page, back
// and forward, reload and deep links, filters and date ranges carried from
// page to page, and the page's word when the server is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { newPage, waitForReport, nextReport, queryOf } from './support/browser.mjs';
import { startServe } from './support/serve.mjs';
import { servedSite, siteLog, dates } from './support/site.mjs';

const site = servedSite();

async function open(base, query) {
  const page = await newPage(site.browser);
  await page.goto(`${base}/index.html?${query}`);
  assert.equal(await waitForReport(page), 'ready', query);
  return page;
}

async function shown(page) {
  return {
    title: await page.textContent('#content-title'),
    rows: await page.$$eval('#stat-table tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent))),
    tags: await page.$$eval('#c-0 ~ .col-lg-2 .alert', (tags) => tags.map((t) => t.textContent)),
    active: await page.$$eval('#sidebar-menu li.active a', (as) => as.map((a) => a.id)),
  };
}

async function step(page, action) {
  assert.equal(await nextReport(page, action), 'ready', page.url());
  return shown(page);
}

test('clicks draw in place; back, forward, reload and a deep link show the same pages', async () => {
  const page = await open(site.serve.base, `page=1&${dates}&time=0`);
  // Gone if the document is ever loaded again.
  await page.evaluate(() => { window.__samePage = true; });
  const samePage = () => page.evaluate(() => window.__samePage === true);

  const urls = await step(page, () => page.click('#page-2'));
  assert.equal(queryOf(page.url()).page, '2');
  assert.equal(urls.title, 'Urls');
  assert.deepEqual(urls.active, ['page-2']);
  assert.ok(urls.rows.length > 1);
  const filtered = await step(page, () => page.click('a.url-click:text-is("/index.html")'));
  assert.equal(queryOf(page.url()).url, '%2Findex.html');
  assert.deepEqual(filtered.rows.map((r) => r[0]), ['/index.html']);
  assert.deepEqual(filtered.tags, ['×Url "/index.html"']);
  // The filter holds on the next page.
  const types = await step(page, () => page.click('#page-3'));
  assert.equal(types.title, 'File Types');
  assert.deepEqual(types.rows.map((r) => r[0]), ['html']);
  assert.deepEqual(types.tags, ['×Url "/index.html"']);
  assert.equal(await samePage(), true, 'the clicks loaded the document again');
  const typesUrl = page.url();

  assert.deepEqual(await step(page, () => page.goBack()), filtered);
  assert.equal(queryOf(page.url()).page, '2');
  assert.deepEqual(await step(page, () => page.goBack()), urls);
  assert.equal(queryOf(page.url()).url, undefined);
  assert.deepEqual(await step(page, () => page.goForward()), filtered);
  assert.deepEqual(await step(page, () => page.goForward()), types);
  assert.equal(page.url(), typesUrl);
  assert.equal(await samePage(), true, 'back and forward loaded the document again');
  // One page's panels only, however many pages were shown before.
  assert.equal(await page.$$eval('#stat-table', (t) => t.length), 1);
  assert.equal(await page.$$eval('#c-0', (t) => t.length), 1);

  assert.deepEqual(await step(page, () => page.reload()), types);
  assert.equal(await samePage(), false);
  const deep = await open(site.serve.base, typesUrl.substring(typesUrl.indexOf('?') + 1));
  assert.deepEqual(await shown(deep), types);
  assert.deepEqual(page.problems, []);
  assert.deepEqual(deep.problems, []);
  await page.context().close();
  await deep.context().close();
});

test('date ranges and time buckets after in-place clicks narrow every page', async () => {
  const page = await open(site.serve.base, `page=2&${dates}&time=0`);
  await step(page, () => page.click('#page-1'));
  await page.click('#reportrange');
  await page.evaluate(() => {
    const p = $('#reportrange').data('daterangepicker');
    p.setStartDate('2024-03-02');
    p.setEndDate('2024-03-03');
  });
  const summary = await step(page, () => page.click('.daterangepicker .applyBtn'));
  assert.deepEqual([queryOf(page.url()).d1, queryOf(page.url()).d2], ['2024-03-02', '2024-03-03']);
  assert.equal(summary.rows[0][0], String(27 + 29));
  assert.equal(await page.textContent('#reportrange span'), '2024-03-02 - 2024-03-03');
  await step(page, () => page.click('#buttons-group button:has-text("Hour")'));
  assert.equal(queryOf(page.url()).time, '1');
  assert.equal(await page.getAttribute('#buttons-group button:has-text("Hour")', 'class'), 'btn btn-primary');
  const hours = await page.$$eval('#time-table tbody tr', (rows) => rows.map((r) => r.cells[0].textContent));
  assert.ok(hours.length > 0 && hours.every((h) => /^[0-2][0-9]$/.test(h)), hours.join());
  // The range and the bucket travel with the next page.
  const urls = await step(page, () => page.click('#page-2'));
  const q = queryOf(page.url());
  assert.deepEqual([q.d1, q.d2, q.time], ['2024-03-02', '2024-03-03', '1']);
  assert.equal(urls.rows.reduce((n, r) => n + Number(r[1]), 0), 27 + 29);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a click after the server has gone says so instead of leaving a blank page', async () => {
  const own = await startServe(['--log', siteLog, '--endpoint', 'Local Logs/www.example.org']);
  const page = await open(own.base, `page=1&${dates}&time=0`);
  await own.stop();
  assert.equal(await nextReport(page, () => page.click('#page-2')), 'error');
  assert.match(await page.textContent('#report-error'), /could not be reached/);
  assert.equal(queryOf(page.url()).page, '2');
  await page.context().close();
});
