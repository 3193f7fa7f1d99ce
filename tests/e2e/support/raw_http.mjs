// HTTP/1.1 over a bare TCP socket, for tests that need to send what a
// well-behaved client never would (pipelined, malformed or unfinished
// requests) and see exactly what comes back.
import net from 'node:net';

// Parses as many complete responses as `buffer` holds. `heads[i]` tells
// whether the i-th response answers a HEAD request (headers only).
function parseResponses(buffer, heads) {
  const responses = [];
  let at = 0;
  for (;;) {
    const end = buffer.indexOf('\r\n\r\n', at);
    if (end < 0) break;
    const lines = buffer.subarray(at, end).toString('latin1').split('\r\n');
    const m = lines[0].match(/^HTTP\/1\.[01] (\d{3})/);
    if (!m) throw new Error(`not a status line: ${JSON.stringify(lines[0])}`);
    const headers = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      const name = line.substring(0, colon).toLowerCase();
      if (name in headers) throw new Error(`header ${name} sent twice`);
      headers[name] = line.substring(colon + 1).trim();
    }
    const length = heads[responses.length] ? 0 : Number(headers['content-length'] ?? 'NaN');
    if (!Number.isInteger(length)) throw new Error(`response without a Content-Length: ${lines.join(' | ')}`);
    if (buffer.length < end + 4 + length) break;
    responses.push({ status: Number(m[1]), headers, body: buffer.subarray(end + 4, end + 4 + length).toString('utf8') });
    at = end + 4 + length;
  }
  return { responses, rest: buffer.length - at };
}

// Opens a connection and resolves once it is established.
export function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => resolve(socket));
    socket.once('error', reject);
  });
}

// Sends `chunks` (strings or Buffers, written one after the other) and reads
// until `count` responses have arrived and, with `untilClosed`, the server has
// closed the connection; or until `deadline` ms have passed, which is a hang,
// not a speed limit. Resolves { responses, closed, hung, rest, socket }; the
// socket is left open for more unless it hung or closed.
export async function exchange(port, chunks, { count = 1, heads = [], untilClosed = false, deadline = 20000, socket } = {}) {
  const s = socket ?? await connect(port);
  return new Promise((resolve) => {
    let buffer = Buffer.alloc(0);
    let closed = false;
    let parsed = { responses: [], rest: 0 };
    let timer;
    const finish = (hung) => {
      clearTimeout(timer);
      s.removeAllListeners('data');
      s.removeAllListeners('close');
      if (hung || closed) s.destroy();
      resolve({ ...parsed, closed, hung, socket: s });
    };
    const check = () => {
      parsed = parseResponses(buffer, heads);
      if (parsed.responses.length >= count && (!untilClosed || closed)) finish(false);
      else if (closed) finish(false);
    };
    s.on('data', (d) => { buffer = Buffer.concat([buffer, d]); check(); });
    s.on('error', () => {});
    s.on('close', () => { closed = true; check(); });
    timer = setTimeout(() => finish(true), deadline);
    for (const c of [].concat(chunks)) s.write(c);
  });
}

// A GET or HEAD request as a browser would send it, with extra header lines.
export function request(path, { method = 'GET', host = '127.0.0.1', headers = [] } = {}) {
  return [`${method} ${path} HTTP/1.1`, `Host: ${host}`, ...headers, '', ''].join('\r\n');
}
