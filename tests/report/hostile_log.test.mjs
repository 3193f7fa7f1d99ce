// A log whose user agent, referrer, URL, query and user name hold markup,
// quotes, backslashes, encoded and Unicode line breaks: the report script built
// from it must parse, must make exactly the calls it means to make, and a real
// browser must show every value as the log wrote it (a "+" as a space) without
// running any of it. A value read back from the page and sent as a filter must
// find its requests again.
//
// Run by ctest (VANTORIAL_CLI, VANTORIAL_FIXTURES, VANTORIAL_PAGE_SCRIPT set there).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';

const cli = process.env.VANTORIAL_CLI;
const fixtures = process.env.VANTORIAL_FIXTURES;
const pageScriptFile = process.env.VANTORIAL_PAGE_SCRIPT;
const log = path.join(fixtures, 'report', 'hostile.log');
const range = '&d1=2014-10-01&d2=2014-10-02&d3=2014-10-01&d4=2014-10-02';
const endpoint = "key/it's\"</div><img src=x onerror=window.pwned=9>\\\u2028";

// The values of the log's hostile records, by field name, as the page shows them.
function hostileValues() {
  const lines = fs.readFileSync(log, 'utf8').split('\r\n');
  const fields = lines[1].replace('#Fields: ', '').split(' ');
  const values = lines[2].split(' ');
  const shown = {};
  fields.forEach((f, i) => { shown[f] = values[i].replaceAll('+', ' '); });
  return shown;
}

// The page script as the builder appends it: each line ended by CR LF.
function pageScriptText() {
  const lines = fs.readFileSync(pageScriptFile, 'utf8').split(/\r\n|\n|\r/);
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines.map((l) => l + '\r\n').join('');
}

// The page script's own cell renderer: its top-level functions and the value
// they share, as the page script defines them.
function cellRenderer() {
  const text = fs.readFileSync(pageScriptFile, 'utf8');
  const parts = [text.match(/^var emptyText = .*;$/m)?.[0]];
  for (const name of ['shownText', 'escapeHtml', 'exactValue', 'statCellMarkup']) {
    parts.push(text.match(new RegExp(`^function ${name}\\(.*?^}$`, 'ms'))?.[0]);
  }
  assert.ok(parts.every(Boolean), 'the page script defines its cell renderer');
  return parts.join('\n');
}

function report(query, name = endpoint) {
  return execFileSync(cli, ['report', '--log', log, '--endpoint', name, query], { encoding: 'utf8' });
}

// The builder's own statements, without the page script (which stands before
// the statement that hands over the rows after the first screen, if any).
function statements(script) {
  const ps = pageScriptText();
  const at = script.lastIndexOf('\nreportLaterRows(');
  const later = at >= 0 && script.indexOf('\n', at + 1) < 0 ? script.slice(at) : '';
  const body = script.slice(0, script.length - later.length);
  if (!body.endsWith(ps)) return script;
  return body.slice(0, body.length - ps.length) + later;
}

// Runs statements against a stand-in for the DOM library that records each call.
function calls(text) {
  const made = [];
  const $ = (selector) => {
    const target = {};
    for (const m of ['html', 'append', 'show', 'hide']) {
      target[m] = (...args) => { made.push([selector, m, ...args]); return target; };
    }
    target.length = 0;
    return target;
  };
  vm.runInNewContext(text, { $, window: {} });
  return made;
}

const shown = hostileValues();
const pages = [
  { page: '2', field: 'cs-uri-stem', param: 'url' },
  { page: '4', field: 'cs-uri-query', param: 'query' },
  { page: '5', field: 'cs(Referrer)', param: 'referrer' },
  { page: '8', field: 'cs(User-Agent)', param: 'agent' },
  { page: '13', field: 'cs-username', param: 'user' },
];

test('every page of the hostile log gives a script that parses', () => {
  // Pages 7, 14 and 15 need columns this log does not have.
  for (const page of ['1', '2', '3', '4', '5', '6', '8', '9', '10', '11', '12', '13']) {
    const script = report('page=' + page + range + '&time=0');
    assert.doesNotThrow(() => new vm.Script(script, { filename: 'page-' + page + '.js' }), 'page ' + page);
  }
});

test('the builder makes exactly the calls of its page', () => {
  for (const { page } of pages) {
    const made = calls(statements(report('page=' + page + range)));
    assert.deepEqual(made.map((c) => c[0] + '.' + c[1]), [
      '#header-left.html', '#ref-li.show', '#use-li.show', '#content-title.html',
      '#main-content.append', '#main-content.append', '#mc-1.html', '#mc-2.html',
    ], 'page ' + page);
  }
  // The stand-in's time table has no rows, so the time chart panel is hidden.
  const summary = calls(statements(report('page=1' + range + '&time=1')));
  assert.deepEqual(summary.map((c) => c[0] + '.' + c[1]), [
    '#header-left.html', '#ref-li.show', '#use-li.show', '#content-title.html',
    '#main-content.append', '#main-content.append', '#mc-4.append', '#mc-4.append',
    '#main-content.append', '#main-content.append', '#mc-1.html', '#mc-2.html', '#mc-3.html',
    '#tab1.html', '#tab2.html', '#c-4.hide',
  ]);
});

test('a browser shows the values as written and runs none of them', () => {
  const cases = [];
  for (const { page, field, param } of pages) {
    cases.push({ name: 'page ' + page, script: statements(report('page=' + page + range)), first: shown[field] });
    // The link's text, sent back as the page sends it, selects the hostile requests alone.
    const filtered = 'page=' + page + range + '&' + param + '=' + encodeURIComponent(shown[field]);
    cases.push({ name: 'page ' + page + ' filtered', script: statements(report(filtered)), only: shown[field] });
  }
  cases.push({ name: 'summary', script: statements(report('page=1' + range + '&time=1')) });

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorial-hostile-'));
  try {
    fs.writeFileSync(path.join(dir, 'scripts.js'),
      'window.reportScripts = ' + JSON.stringify(cases.map((c) => c.script)) + ';\n' + cellRenderer() + '\n');
    fs.writeFileSync(path.join(dir, 'page.html'), `<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<div id="page"></div><pre id="out"></pre>
<script>
window.alert = function () { window.pwned = 'alert'; };
window.reportLaterRows = function (text) { window.reportLater = text; };
// A stand-in for the DOM library: html() and append() parse markup as the real one does.
window.$ = function (selector) {
  if (selector === '#time-table tr') return { length: document.querySelectorAll('#time-table tr').length };
  var el = document.querySelector(selector);
  var self = {
    html: function (h) { el.innerHTML = h; return self; },
    append: function (h) { el.insertAdjacentHTML('beforeend', h); return self; },
    show: function () { el.hidden = false; return self; },
    hide: function () { el.hidden = true; return self; }
  };
  return self;
};
</script>
<script src="scripts.js"></script>
<script>
var template = '<div id="header-left"></div><ul><li id="ref-li" hidden></li><li id="cou-li" hidden></li>' +
  '<li id="use-li" hidden></li><li id="edl-li" hidden></li><li id="edr-li" hidden></li></ul>' +
  '<div id="content-title"></div><div id="main-content"></div>';
var results = window.reportScripts.map(function (s) {
  var page = document.getElementById('page');
  page.innerHTML = template;
  var error = null;
  window.reportStatData = null;
  window.reportLater = null;
  try { (0, eval)(s); } catch (e) { error = String(e); }
  // A table page's rows come as values: the page script's renderer makes each
  // cell's markup, which goes into its cell as the table plugin puts it there.
  var body = document.querySelector('#stat-table tbody');
  var data = window.reportStatData;
  if (body && data) {
    var columns = document.querySelectorAll('#stat-table thead th').length;
    var rows = data.rows.concat(data.later === true ? JSON.parse(window.reportLater) : []);
    rows.forEach(function (row) {
      var tr = body.insertRow();
      for (var c = 0; c < columns; c++) {
        tr.insertCell().innerHTML = statCellMarkup(row[c], c === 0, c === 0 && data.links, row[columns]);
      }
    });
  }
  var texts = function (q) { return Array.prototype.map.call(page.querySelectorAll(q), function (n) { return n.textContent; }); };
  return {
    error: error,
    header: document.getElementById('header-left').textContent,
    links: texts('a.url-click'),
    cells: texts('td'),
    foreign: page.querySelectorAll('script, img, iframe, object, [onerror], [onclick]').length
  };
});
document.getElementById('out').textContent = encodeURIComponent(JSON.stringify({ results: results, pwned: window.pwned || null }));
</script>
</body></html>`);
    const run = spawnSync('chromium', [
      '--headless', '--no-sandbox', '--disable-gpu', '--user-data-dir=' + path.join(dir, 'profile'),
      '--dump-dom', 'file://' + path.join(dir, 'page.html'),
    ], { encoding: 'utf8', timeout: 120000 });
    const m = /<pre id="out">([^<]*)<\/pre>/.exec(run.stdout || '');
    assert.ok(m, 'the browser produced no result: ' + (run.stderr || '').slice(-2000));
    const { results, pwned } = JSON.parse(decodeURIComponent(m[1]));

    assert.equal(pwned, null, 'a log value ran as script');
    results.forEach((r, i) => {
      const c = cases[i];
      assert.equal(r.error, null, c.name);
      assert.equal(r.foreign, 0, c.name + ': markup of a value became an element');
      assert.equal(r.header, endpoint, c.name);
      if (c.first !== undefined) {
        assert.equal(r.links.length, 2, c.name);
        assert.equal(r.links[0], c.first, c.name);
      }
      if (c.only !== undefined) assert.deepEqual(r.links, [c.only], c.name);
    });
    // The summary's time table: two hostile requests at 10 and 11 o'clock, one at 12.
    assert.deepEqual(results[results.length - 1].links, ['10', '11', '12']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the command reports a failing build on standard error with status 1', () => {
  const missing = path.join(fixtures, 'report', 'no-such.log');
  const run = spawnSync(cli, ['report', '--log', missing, '--endpoint', 'a/b', 'page=1' + range], { encoding: 'utf8' });
  assert.equal(run.status, 1);
  assert.equal(run.stdout, '');
  assert.match(run.stderr, /no-such\.log/);
});
