// `vantorial-cli serve` keeps the last pages' answers while the log is
// unchanged: a kept answer must never outlive a change of the log (records
// appended, another file renamed into its place), and a page with another
// filter or date range is a page of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServe } from './support/serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const siteLog = path.resolve(here, '../fixtures/e2e/site.log');
const range = '&d1=2024-03-01&d2=2024-03-05&d3=2024-03-01&d4=2024-03-05&time=0';

let dir;
let log;
let serve;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorial-serve-cache-'));
  log = path.join(dir, 'combined.log');
  fs.copyFileSync(siteLog, log);
  serve = await startServe(['--log', log, '--endpoint', 'Local Logs/www.example.org']);
});

after(async () => {
  if (serve) await serve.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function page(query) {
  const res = await fetch(`${serve.base}/statistics?${query}`);
  assert.equal(res.status, 200, query);
  return res.text();
}

test('a kept answer is dropped when the log changes, and filters are pages of their own', async () => {
  const urls = 'page=2' + range;
  const first = await page(urls);
  assert.match(first, /\/css\/site\.css/);
  assert.equal(await page(urls), first, 'the same page twice');

  // Other filters and ranges are other pages, whatever was asked before.
  const filtered = await page(urls + '&url=%2Findex.html');
  assert.notEqual(filtered, first);
  assert.doesNotMatch(filtered, /\/css\/site\.css/);
  assert.match(await page('page=2&d1=2024-03-01&d2=2024-03-01&d3=2024-03-01&d4=2024-03-05&time=0'), /\/css\/site\.css/);
  assert.equal(await page(urls), first);

  // Records appended: the next answer counts them.
  fs.appendFileSync(log, '2024-03-02 10:00:00 10.0.9.9 - GET /appended-later.html - 200 100 Agent/1.0 - - Japan\r\n');
  const grown = await page(urls);
  assert.match(grown, /\/appended-later\.html/);
  assert.match(await page(urls + '&url=%2Fappended-later.html'), /\/appended-later\.html/);

  // Another file renamed into the log's place, of the same size.
  const replaced = fs.readFileSync(log, 'latin1').replaceAll('/css/site.css', '/css/SITE.css');
  const next = path.join(dir, 'combined.log.new');
  fs.writeFileSync(next, replaced, 'latin1');
  fs.renameSync(next, log);
  const swapped = await page(urls);
  assert.match(swapped, /\/css\/SITE\.css/);
  assert.doesNotMatch(swapped, /\/css\/site\.css/);
  assert.equal(serve.stderr(), '');
});
