// `vantorial-cli serve` as an HTTP/1.1 server, met over bare sockets:
// pipelining, framing errors, hostile paths, clients that stall or never
// speak, and which requests for the report's data it refuses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServe } from './support/serve.mjs';
import { connect, exchange, request } from './support/raw_http.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const siteLog = path.resolve(here, '../fixtures/e2e/site.log');
const stats = '/statistics?page=2&d1=2024-03-01&d2=2024-03-05&d3=2024-03-01&d4=2024-03-05&time=0';

let dir;
let serve;
let port;

before(async () => {
  // A template of our own, with a file beside it that must never be served.
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorial-serve-'));
  fs.mkdirSync(path.join(dir, 'tpl', 'css'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'tpl', 'index.html'), '<!doctype html><title>report</title>\n');
  fs.writeFileSync(path.join(dir, 'tpl', 'css', 'a.css'), 'body { color: black; }\n');
  fs.writeFileSync(path.join(dir, 'tpl', 'big.js'), 'x'.repeat(3 << 20));
  fs.writeFileSync(path.join(dir, 'secret.txt'), 'SECRET\n');
  fs.symlinkSync(path.join(dir, 'secret.txt'), path.join(dir, 'tpl', 'leak.txt'));
  serve = await startServe(['--log', siteLog, '--endpoint', 'Local Logs/www.example.org', '--tpl', path.join(dir, 'tpl')]);
  port = Number(new URL(serve.base).port);
});

after(async () => {
  if (serve) await serve.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('pipelined requests are answered in order on one connection, which stays open', async () => {
  const r = await exchange(port, request(stats) + request('/index.html', { method: 'HEAD' }) + request('/css/a.css') +
    request('/big.js'), { count: 4, heads: [false, true, false, false] });
  assert.equal(r.hung, false, 'pipelined requests answered');
  assert.deepEqual(r.responses.map((x) => x.status), [200, 200, 200, 200]);
  assert.match(r.responses[0].body, /Local Logs\/www\.example\.org/);
  assert.match(r.responses[0].body, /\/index\.html/);
  assert.equal(r.responses[1].headers['content-length'], String('<!doctype html><title>report</title>\n'.length));
  assert.equal(r.responses[1].body, '');
  assert.equal(r.responses[2].body, 'body { color: black; }\n');
  assert.equal(r.responses[2].headers['content-type'], 'text/css; charset=utf-8');
  assert.equal(r.responses[3].body.length, 3 << 20);
  assert.equal(r.rest, 0);
  assert.equal(r.closed, false);
  // A request in pieces, on the same connection.
  const again = await exchange(port, ['GET /css/a.css HT', 'TP/1.1\r\nHo', 'st: localhost\r\n\r', '\n'], { socket: r.socket });
  assert.equal(again.responses[0]?.status, 200);
  again.socket.destroy();
});

test('a template file is revalidated by its ETag: 304 while unchanged, 200 with the new bytes after a change', async () => {
  const file = path.join(dir, 'tpl', 'css', 'etag.css');
  fs.writeFileSync(file, 'a { color: red; }\n');
  const first = await exchange(port, request('/css/etag.css'), { count: 1 });
  const tag = first.responses[0].headers.etag;
  assert.match(tag ?? '', /^"[0-9a-f]+-[0-9a-f]+"$/);
  assert.equal(first.responses[0].headers['cache-control'], 'no-cache');
  first.socket.destroy();
  const same = await exchange(port, request('/css/etag.css', { headers: [`If-None-Match: "x", W/${tag}`] }),
    { count: 1, heads: [true] });
  assert.equal(same.responses[0].status, 304);
  assert.equal(same.responses[0].body, '');
  same.socket.destroy();
  fs.writeFileSync(file, 'a { color: blue; font-weight: bold; }\n');
  const changed = await exchange(port, request('/css/etag.css', { headers: [`If-None-Match: ${tag}`] }), { count: 1 });
  assert.equal(changed.responses[0].status, 200);
  assert.equal(changed.responses[0].body, 'a { color: blue; font-weight: bold; }\n');
  assert.notEqual(changed.responses[0].headers.etag, tag);
  changed.socket.destroy();
});

test('HTTP/1.0 and "Connection: close" end the connection after the answer', async () => {
  for (const req of ['GET /css/a.css HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n', request('/css/a.css', { headers: ['Connection: close'] })]) {
    const r = await exchange(port, req + request('/index.html'), { count: 1, untilClosed: true });
    assert.equal(r.hung, false, req);
    assert.deepEqual(r.responses.map((x) => x.status), [200], req);
    assert.equal(r.responses[0].headers.connection, 'close', req);
  }
});

test('malformed requests get their 4xx/5xx answer at once and the connection is closed', async () => {
  const cases = [
    ['duplicated Host', 'GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n', 400],
    ['a second, foreign Host', 'GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n', 400],
    ['no Host', 'GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n', 400],
    ['Content-Length not a number', request('/index.html', { headers: ['Content-Length: abc'] }), 400],
    ['Content-Length negative', request('/index.html', { headers: ['Content-Length: -1'] }), 400],
    ['two Content-Lengths', request('/index.html', { headers: ['Content-Length: 1', 'Content-Length: 2'] }), 400],
    ['Content-Length promising a body never sent', request('/index.html', { headers: ['Content-Length: 10'] }), 413],
    ['Content-Length beyond 64 bits', request('/index.html', { headers: ['Content-Length: 99999999999999999999999'] }), 400],
    ['chunked body', request('/index.html', { headers: ['Transfer-Encoding: chunked'] }) + '0\r\n\r\n', 413],
    ['space before the colon', 'GET /index.html HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n', 400],
    ['folded header line', request('/index.html', { headers: ['X-A: b', ' c'] }), 400],
    ['no colon', request('/index.html', { headers: ['just words'] }), 400],
    ['not a request line', 'HELLO\r\n\r\n', 400],
    ['binary bytes', Buffer.from([0, 1, 2, 0xff, 0xfe, 13, 10, 13, 10]), 400],
    ['target not a path', 'GET index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', 400],
    ['HTTP/2.0 request line', 'GET /index.html HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n', 505],
    ['absolute form naming another host', 'GET http://evil.example/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', 403],
    ['a head beyond 16 KiB', request('/index.html', { headers: [`X-Big: ${'a'.repeat(20000)}`] }), 431],
    ['a percent escape cut short', request('/css/a%2'), 400],
  ];
  for (const [name, req, status] of cases) {
    // A normal request queued behind the faulty one must not be read as part of it.
    const r = await exchange(port, [req, request('/index.html')], { count: 1, untilClosed: true });
    assert.equal(r.hung, false, `${name}: answered and closed`);
    assert.equal(r.responses[0]?.status, status, name);
    assert.equal(r.responses.length, 1, name);
    assert.equal(r.responses[0].headers.connection, 'close', name);
  }
  // Requests that are well formed but not served leave the connection open.
  const methods = await exchange(port, request('/index.html', { method: 'POST', headers: ['Content-Length: 0'] }) +
    request('/index.html', { method: 'DELETE' }) + request('/css/a.css'), { count: 3 });
  assert.deepEqual(methods.responses.map((x) => x.status), [405, 405, 200]);
  assert.equal(methods.responses[0].headers.allow, 'GET, HEAD');
  methods.socket.destroy();
});

test('paths out of the template folder are refused', async () => {
  const paths = ['/../secret.txt', '/%2e%2e/secret.txt', '/css/..%2f..%2fsecret.txt', '/css/%2e%2e/%2e%2e/secret.txt',
    '/./css/../../secret.txt', '/leak.txt', '/%00index.html', `/..${'%2f..'.repeat(20)}/etc/passwd`, '/css', '/nothing.html'];
  for (const p of paths) {
    const r = await exchange(port, request(p), { count: 1 });
    assert.equal(r.hung, false, p);
    assert.ok([400, 403, 404].includes(r.responses[0]?.status), `${p}: ${r.responses[0]?.status}`);
    assert.doesNotMatch(r.responses[0].body, /SECRET|root:/, p);
    r.socket.destroy();
  }
  const ok = await exchange(port, request('/'), { count: 1 });
  assert.equal(ok.responses[0].status, 200);
  assert.match(ok.responses[0].body, /<title>report<\/title>/);
  ok.socket.destroy();
});

test('the report\'s data goes only to its own origin', async () => {
  const own = `http://127.0.0.1:${port}`;
  const cases = [
    // Browsers that send Sec-Fetch-Site: only the page's own requests and typed addresses.
    [['Sec-Fetch-Site: same-origin', `Referer: ${own}/index.html?page=2`], 200],
    [['Sec-Fetch-Site: none'], 200],
    [['Sec-Fetch-Site: cross-site', 'Sec-Fetch-Dest: script'], 403],
    // 127.0.0.1 on another port is the same site but another origin.
    [['Sec-Fetch-Site: same-site', `Referer: http://127.0.0.1:${port + 1}/`], 403],
    [['Sec-Fetch-Site: same-origin', 'Sec-Fetch-Site: cross-site'], 400],
    // Browsers without it: Origin and Referer must name this server.
    [[`Origin: ${own}`], 200],
    [[`Origin: http://localhost:${port}`], 200],
    [['Origin: http://evil.example'], 403],
    [['Origin: null'], 403],
    [[`Origin: ${own}0`], 403],
    [[`Referer: ${own}/index.html`], 200],
    [[`Referer: http://127.0.0.1:${port + 1}/index.html`], 403],
    [[`Referer: ${own}.evil.example/`], 403],
    [[`Origin: ${own}`, 'Referer: http://evil.example/'], 403],
    // Programs (curl, the benchmark) send none of these.
    [[], 200],
  ];
  for (const [headers, status] of cases) {
    const r = await exchange(port, request(stats, { headers }), { count: 1 });
    assert.equal(r.responses[0]?.status, status, headers.join(', '));
    if (status === 200) {
      assert.equal(r.responses[0].headers['cross-origin-resource-policy'], 'same-origin');
      assert.equal(r.responses[0].headers['x-content-type-options'], 'nosniff');
    } else {
      assert.doesNotMatch(r.responses[0].body, /example\.org|index\.html/, headers.join(', '));
    }
    r.socket.destroy();
  }
  // The template's files carry no data and load from anywhere.
  const css = await exchange(port, request('/css/a.css', { headers: ['Sec-Fetch-Site: cross-site'] }), { count: 1 });
  assert.equal(css.responses[0].status, 200);
  css.socket.destroy();
});

test('stalled, idle and surplus connections do not hold up the report', async () => {
  const sockets = [];
  const tricklers = [];
  try {
    // Connections that never say a word, more than the server keeps open.
    for (let i = 0; i < 300; i++) sockets.push(await connect(port));
    // Connections that send half a request and then one more header line every second.
    for (let i = 0; i < 20; i++) {
      const s = await connect(port);
      s.on('error', () => {});
      s.write('GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n');
      const closed = new Promise((resolve) => s.on('close', resolve));
      const timer = setInterval(() => { if (!s.destroyed) s.write('X-Wait: 1\r\n'); }, 1000);
      tricklers.push({ s, timer, closed });
    }
    for (const s of sockets) s.on('error', () => {});
    for (const p of [stats, '/index.html']) {
      // Far less than any stalled client waits; a hang, not a speed limit.
      const r = await exchange(port, request(p), { count: 1, deadline: 8000 });
      assert.equal(r.hung, false, `${p} answered while others stall`);
      assert.equal(r.responses[0].status, 200, p);
      r.socket.destroy();
    }
    // A head that never ends is cut off.
    let timer;
    const cut = await Promise.race([tricklers[0].closed.then(() => true), new Promise((resolve) => { timer = setTimeout(() => resolve(false), 60000); })]);
    clearTimeout(timer);
    assert.equal(cut, true, 'a never-ending request head is closed by the server');
  } finally {
    for (const t of tricklers) { clearInterval(t.timer); t.s.destroy(); }
    for (const s of sockets) s.destroy();
  }
  // And the server still answers afterwards.
  const r = await exchange(port, request('/index.html'), { count: 1 });
  assert.equal(r.responses[0].status, 200);
  r.socket.destroy();
});
