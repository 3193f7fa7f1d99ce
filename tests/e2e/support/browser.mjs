// Debian's Chromium driven by playwright-core, headless, with a fresh profile
// (playwright makes one per launch) and no network beyond the loopback pages
// the tests open. Every page records its script errors.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

export const buildDir = path.resolve(process.env.VANTORIAL_BUILD_DIR || 'build');
export const outputDir = path.join(buildDir, 'test-output', 'e2e');

const chromiumPath = process.env.VANTORIAL_CHROMIUM || '/usr/bin/chromium';

export async function launchBrowser() {
  if (!fs.existsSync(chromiumPath)) throw new Error(`Chromium not found at ${chromiumPath}`);
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page in a context of its own, 1280x900, whose uncaught errors, console
// errors and failed requests land in `page.problems`.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console: ${m.text()}`);
  });
  page.on('requestfailed', (r) => {
    // A navigation that a click replaces is aborted on purpose.
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') page.problems.push(`request: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('dialog', (d) => {
    page.problems.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  return page;
}

// Waits until the built script has run to its end (the page script marks the
// body "ready") or the template has shown an error; returns which. While a page
// is coming the body says "loading".
export async function waitForReport(page, timeout = 20000) {
  await page.waitForSelector('body[data-report="ready"], body[data-report="error"]', { state: 'attached', timeout });
  return page.evaluate(() => document.body.getAttribute('data-report'));
}

// Runs `action`, which shows a new report URL (in the living page or by a
// load), and waits for that report; returns "ready" or "error".
export async function nextReport(page, action, timeout = 20000) {
  await page.evaluate(() => document.body.removeAttribute('data-report'));
  await action();
  return waitForReport(page, timeout);
}

export async function screenshot(page, name) {
  fs.mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The query part of the page's URL as name -> raw value (first item wins).
export function queryOf(url) {
  const out = {};
  const q = new URL(url).search.substring(1);
  if (!q) return out;
  for (const item of q.split('&')) {
    const eq = item.indexOf('=');
    const name = eq < 0 ? item : item.substring(0, eq);
    if (!(name in out)) out[name] = eq < 0 ? undefined : item.substring(eq + 1);
  }
  return out;
}
