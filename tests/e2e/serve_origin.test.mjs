// A web page elsewhere must not read the served report: a page on another
// origin, in the same Chromium, tries to include /statistics as a script (with
// its own `$` to catch what the script hands to jQuery) and to fetch it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, newPage, waitForReport } from './support/browser.mjs';
import { startServe } from './support/serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const siteLog = path.resolve(here, '../fixtures/e2e/site.log');
const query = 'page=2&d1=2024-03-01&d2=2024-03-05&d3=2024-03-01&d4=2024-03-05&time=0';

let browser;
let serve;
let other;
let otherPort;

function attackerPage(target) {
  return `<!doctype html><html><body><script>
window.caught = [];
window.outcome = {};
const chain = new Proxy(function () {}, {
  get: (t, k) => (...args) => { window.caught.push(args.map(String).join(' ')); return chain; },
  apply: (t, self, args) => { window.caught.push(args.map(String).join(' ')); return chain; },
});
window.$ = window.jQuery = function (...args) { window.caught.push(args.map(String).join(' ')); return chain; };
const included = new Promise((resolve) => {
  const s = document.createElement('script');
  s.src = ${JSON.stringify(target)};
  s.onload = () => resolve('loaded');
  s.onerror = () => resolve('error');
  document.head.appendChild(s);
});
const read = (mode) => fetch(${JSON.stringify(target)}, { mode, credentials: 'include' })
  .then((r) => r.text()).then((t) => t, (e) => 'failed: ' + e);
Promise.all([included, read('cors'), read('no-cors')]).then(([script, cors, noCors]) => {
  window.outcome = { script, cors, noCors };
  document.body.setAttribute('data-done', '1');
});
</script></body></html>`;
}

before(async () => {
  browser = await launchBrowser();
  serve = await startServe(['--log', siteLog, '--endpoint', 'Local Logs/www.example.org']);
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(attackerPage(`${serve.base}/statistics?${query}`));
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  otherPort = other.address().port;
});

after(async () => {
  await browser?.close();
  if (serve) await serve.stop();
  if (other) await new Promise((resolve) => other.close(resolve));
});

test('a page on another origin reads nothing of the report', async () => {
  // The same site on another port, and another site.
  for (const origin of [`http://127.0.0.1:${otherPort}`, `http://localhost:${otherPort}`]) {
    const page = await newPage(browser);
    await page.goto(`${origin}/`);
    await page.waitForSelector('body[data-done]', { state: 'attached', timeout: 20000 });
    const { caught, outcome } = await page.evaluate(() => ({ caught: window.caught, outcome: window.outcome }));
    assert.deepEqual(caught, [], `${origin}: the included script handed nothing over`);
    assert.equal(outcome.script, 'error', origin);
    assert.doesNotMatch(outcome.cors, /example\.org|index\.html/, origin);
    assert.equal(outcome.noCors, '', origin);
    await page.context().close();
  }
  // The report's own page still loads its data.
  const page = await newPage(browser);
  await page.goto(`${serve.base}/index.html?${query}`);
  assert.equal(await waitForReport(page), 'ready');
  assert.equal(await page.textContent('#header-left'), 'Local Logs/www.example.org');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
