import { launchBrowser, newPage, waitForReport } from './support/browser.mjs';
import fs from 'node:fs';
const url = fs.readFileSync('/tmp/serve.out','utf8').match(/^http\S+/m)[0].replace('page=1','page=2');
const b = await launchBrowser();
const p = await newPage(b);
await p.addInitScript(() => {
  const origEval = window.eval;
  window.__marks = [];
  const mo = new MutationObserver(() => {});
  document.addEventListener('DOMContentLoaded', () => window.__marks.push(['dcl', performance.now()]));
  window.addEventListener('load', () => window.__marks.push(['load', performance.now()]));
  const of = window.fetch;
  window.fetch = function (...a) { window.__marks.push(['fetch', performance.now()]); return of.apply(this, a).then(r => { window.__marks.push(['fetched', performance.now()]); return r; }); };
});
for (let i = 0; i < 2; i++) {
  const t = Date.now();
  await p.goto(url);
  await waitForReport(p, 120000);
  const m = await p.evaluate(() => { window.__marks.push(['ready', performance.now()]); return window.__marks.map(([k, v]) => k + '=' + Math.round(v)).join(' '); });
  console.log(Date.now() - t, m);
}
// profile pieces of the page script
const prof = await p.evaluate(() => {
  const out = {};
  let t = performance.now();
  $('#stat-table').DataTable().draw(false); out.redraw = performance.now() - t;
  t = performance.now(); drawChart(); out.drawChart = performance.now() - t;
  t = performance.now(); processFilters(); out.filters = performance.now() - t;
  t = performance.now(); reportRange(); out.range = performance.now() - t;
  return out;
});
console.log(prof);
await b.close();
