// A table value that holds bytes the page cannot show as they are (a control
// byte, a NUL, bytes that are not UTF-8) or a "%0A" text the log store keeps
// for a decoded control byte: a click on it in Chromium must give a report of
// exactly its own requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, newPage, waitForReport, nextReport } from './support/browser.mjs';
import { startServe } from './support/serve.mjs';

const dates = 'd1=2024-03-01&d2=2024-03-01&d3=2024-03-01&d4=2024-03-01';
const stems = [
  Buffer.from('/ctl\x01x', 'latin1'),
  Buffer.from('/nul\x00x', 'latin1'),
  Buffer.from('/lit%0Ax', 'latin1'),
  Buffer.from('/hi\xffx', 'latin1'),
  Buffer.from('/del\x7f\x1bx', 'latin1'),
  Buffer.from('/plus+x', 'latin1'),
];

let dir;
let browser;
let serve;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorial-roundtrip-'));
  const lines = [Buffer.from('#Version: 1.0\r\n#Fields: date time c-ip cs-method cs-uri-stem sc-status sc-bytes\r\n')];
  // Each value a different number of times, so that a row's count names it.
  stems.forEach((stem, i) => {
    for (let k = 0; k <= i; k++) {
      lines.push(Buffer.from('2024-03-01 10:00:00 1.2.3.4 GET '), stem, Buffer.from(' 200 10\r\n'));
    }
  });
  fs.writeFileSync(path.join(dir, 'combined.log'), Buffer.concat(lines));
  browser = await launchBrowser();
  serve = await startServe(['--log', path.join(dir, 'combined.log'), '--endpoint', 'Local/roundtrip']);
});

after(async () => {
  await browser?.close();
  if (serve) await serve.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a click on any shown value filters its own requests', async () => {
  for (let i = 0; i < stems.length; i++) {
    const page = await newPage(browser);
    await page.goto(`${serve.base}/index.html?page=2&${dates}&time=0`);
    assert.equal(await waitForReport(page), 'ready');
    // The row of the value that was logged i + 1 times.
    const link = page.locator('#stat-table tbody tr', { has: page.locator(`td:nth-child(2):text-is("${i + 1}")`) })
      .locator('a.url-click');
    assert.equal(await link.count(), 1, `row of value ${i}`);
    assert.equal(await nextReport(page, () => link.click()), 'ready', page.url());
    const rows = await page.$$eval('#stat-table tbody tr', (trs) => trs.map((r) => r.cells[1].textContent));
    assert.deepEqual(rows, [String(i + 1)], `value ${i}: ${page.url()}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});
