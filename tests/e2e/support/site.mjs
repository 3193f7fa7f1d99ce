// The fixture site as the served-report tests meet it: `vantorial-cli serve` on
// tests/fixtures/e2e/site.log and one Chromium, started before a test file's
// tests and stopped after them.
import { before, after } from 'node:test';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { startServe } from './serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const siteLog = path.resolve(here, '../../fixtures/e2e/site.log');
// The log's days: the date range of its first report URL.
export const dates = 'd1=2024-03-01&d2=2024-03-05&d3=2024-03-01&d4=2024-03-05';

//! Registers the file's before/after hooks; the returned object holds
//! `browser` and `serve` once the tests run.
export function servedSite() {
  const site = { browser: undefined, serve: undefined };
  before(async () => {
    site.browser = await launchBrowser();
    site.serve = await startServe(['--log', siteLog, '--endpoint', 'Local Logs/www.example.org']);
  });
  after(async () => {
    await site.browser?.close();
    if (site.serve) await site.serve.stop();
  });
  return site;
}
