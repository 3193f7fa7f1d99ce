// A loopback server for page-script tests that need no log engine: it serves
// the built template folder at "/" and answers /statistics with a script made
// the way the page builder makes it (the same statements, element ids and
// table text), from tables that the test supplies, followed by the page
// script from the source tree.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageScriptPath = path.resolve(here, '../../../src/report/page_script.js');

// The page table as the build wrote it from the program's own table.
function pageTable(tplDir) {
  return JSON.parse(fs.readFileSync(path.join(tplDir, 'pages.json'), 'utf8'));
}

// A value as a table cell shows it: "+" as a space, escaped for HTML inside a
// quoted script string.
export function cellText(value) {
  return String(value).replace(/\+/g, ' ').replace(/[&<>"'\\\n\r\u2028\u2029]/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '\\': '\\\\',
    '\n': '\\n', '\r': '\\r', '\u2028': '\\u2028', '\u2029': '\\u2029',
  })[c]);
}

// A value's exact bytes for a link, as the builder writes them: only the
// unreserved characters stay as they are.
function exactValue(value) {
  return Array.from(new TextEncoder().encode(String(value)), (b) => {
    const c = String.fromCharCode(b);
    return /[A-Za-z0-9._~-]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }).join('');
}

function cellMarkup(v, i, links) {
  return i === 0 && links ? `<a href="#" class="url-click" data-value="${exactValue(v)}">${cellText(v)}</a>` : cellText(v);
}

// The table as HTML; with `asData`, its body empty and the rows as values
// beside it ({links, rows}: numbers, or strings of the text as the log has it),
// as the builder sends a page's stat table.
export function tableText(id, columns, rows, links, asData = false) {
  let s = `<table id="${id}" class="table table-striped table-bordered" cellspacing="0" width="100%"><thead><tr>`;
  for (const c of columns) s += `<th>${cellText(c)}</th>`;
  s += '</tr></thead><tbody>';
  if (asData) {
    // A column is a number column when all its values are numbers.
    const types = columns.map((c, i) => (rows.every((r) => r[i] === null || typeof r[i] === 'number') ? 'num' : 'string'));
    // The first screen as an array, the rest as JSON text in a quoted string,
    // handed over by the script's last statement.
    const first = 100;
    const later = rows.length > first;
    const data = JSON.stringify({ links: !!links, types, rows: rows.slice(0, first), ...(later ? { later: true } : {}) });
    const rest = later ? `'${JSON.stringify(rows.slice(first)).replace(/[\\']/g, (c) => '\\' + c)}'` : '';
    return { table: s + '</tbody></table>', rows: data, later: rest };
  }
  for (const r of rows) s += '<tr>' + r.map((v, i) => `<td>${cellMarkup(v, i, links)}</td>`).join('') + '</tr>';
  return s + '</tbody></table>';
}

function pageScript() {
  return fs.readFileSync(pageScriptPath, 'utf8').split(/\r\n|\n|\r/).filter((l, i, a) => i < a.length - 1 || l !== '')
    .map((l) => l + '\r\n').join('');
}

function panels(table, chart) {
  return `$("#main-content").append('<div id="c-1" class="col-lg-12"><div class="panel panel-default"><div class="panel-heading">${table}</div><div id="mc-1" class="panel-body"></div></div></div>');` +
    `$("#main-content").append('<div id="c-2" class="col-lg-12"><div class="panel panel-default"><div class="panel-heading">${chart}</div><div id="mc-2" class="panel-body"></div></div></div>');`;
}

// `tables(page, params)` returns { stat: {columns, rows}, time: {columns, rows} }, the
// columns by default those of the page table;
// `pages` is the page table (pages.json).
export function buildScript(query, tables, pages, menu = ['ref-li', 'use-li', 'cou-li']) {
  const params = new Map();
  for (const item of query.split('&')) {
    const eq = item.indexOf('=');
    if (eq < 0) continue;
    const name = item.substring(0, eq).toLowerCase();
    if (!params.has(name)) params.set(name, item.substring(eq + 1));
  }
  const page = params.get('page') ?? '';
  let out = '$("#header-left").html("Local Logs/www.example.org");';
  for (const id of menu) out += `$("#${id}").show();`;
  if (page === '0') return out + 'window.location.href = "about:blank";';
  const t = tables(page, params);
  const spec = /^[1-9][0-9]?$/.test(page) ? pages.pages.find((p) => String(p.number) === page) : undefined;
  if (!spec) return out;
  if (spec.chart === 'time') {
    out += `$("#content-title").html("${spec.title}");`;
    out += '$("#main-content").append(\'<div id="mc-3" style="display: none;"></div>\');';
    out += '$("#main-content").append(\'<div id="c-4" class="col-lg-12"><div class="panel panel-default"><div class="panel-heading"><span>Requests - Time Chart</span><span id="date-buttons"></span></div><div id="mc-4" class="panel-body"></div></div></div>\');';
    out += '$("#mc-4").append(\'<ul class="nav nav-tabs"><li class="active"><a href="#tab1" data-toggle="tab">Requests</a></li><li><a href="#tab2" data-toggle="tab">Bandwidth</a></li></ul>\');';
    out += '$("#mc-4").append(\'<div class="tab-content"><div class="tab-pane active" id="tab1"></div><div class="tab-pane" id="tab2"></div></div>\');';
    out += panels('Requests - Table', 'Requests - Chart');
    out += `$("#mc-1").html('${tableText('stat-table', t.stat.columns ?? spec.columns, t.stat.rows, false)}');`;
    out += '$("#mc-2").html(\'<canvas id="stat-chart"></canvas>\');';
    out += `$("#mc-3").html('${tableText('time-table', t.time.columns ?? pages.timeColumns, t.time.rows, true)}');`;
    out += '$("#tab1").html(\'<canvas id="time-chart"></canvas>\');';
    out += '$("#tab2").html(\'<canvas id="bandwidth-chart"></canvas>\');';
    out += 'if ($("#time-table tr").length <= 2) {$("#c-4").hide();}';
    return out + pageScript();
  }
  out += `$("#content-title").html("${spec.title}");`;
  out += panels(`Requests by ${spec.subject} - Table`, `Requests by ${spec.subject} - Chart`);
  const data = tableText('stat-table', t.stat.columns ?? spec.columns, t.stat.rows, spec.links, true);
  out += `$("#mc-1").html('${data.table}');window.reportStatData = ${data.rows};`;
  out += '$("#mc-2").html(\'<canvas id="stat-chart"></canvas>\');';
  return out + pageScript() + (data.later ? `\nreportLaterRows(${data.later});` : '');
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.ttf': 'font/ttf', '.svg': 'image/svg+xml', '.eot': 'application/octet-stream',
};

// Starts the server on a free loopback port; `tables` as for buildScript.
// Every /statistics query part is kept in `server.queries`.
export async function startFixtureServer(tplDir, tables) {
  const queries = [];
  const pages = pageTable(tplDir);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/statistics') {
      const query = req.url.includes('?') ? req.url.substring(req.url.indexOf('?') + 1) : '';
      queries.push(query);
      try {
        const script = buildScript(query, tables, pages);
        res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8', 'cache-control': 'no-store' });
        res.end(script);
      } catch (e) {
        res.writeHead(500, { 'content-type': 'text/plain; charset=utf-8' });
        res.end(String(e.message));
      }
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.substring(1));
    const file = path.resolve(tplDir, rel);
    if (!file.startsWith(path.resolve(tplDir) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    queries,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
