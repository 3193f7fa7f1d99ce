// DuckDB's side of the reopen benchmark: its own database file is the peer of
// the engine's columns file.
//   node bench/query/reopen.mjs build FILE DB    load the log into the database file DB
//   node bench/query/reopen.mjs open DB          open DB and answer the first page (summary + daily table)
//   node bench/query/reopen.mjs stream FILE      the first page's summary straight from the log (read_csv)
//   node bench/query/reopen.mjs urls DB D1 D2 [RUNS]  the Urls page (all dates first, on the freshly opened
//                                                DB; then warm medians of all dates and of D1..D2)
// Prints one line of key=value pairs.
import { DuckDBInstance } from '@duckdb/node-api';
import { readFileSync } from 'node:fs';

const t0 = performance.now();
const [mode, a, b] = process.argv.slice(2);
const q = (s) => `'${s.replaceAll("'", "''")}'`;
const columns = `{'date': 'DATE', 'time': 'TIME', 'ip': 'VARCHAR', 'username': 'VARCHAR', 'method': 'VARCHAR',
  'stem': 'VARCHAR', 'query': 'VARCHAR', 'status': 'INTEGER', 'bytes': 'BIGINT', 'ua': 'VARCHAR', 'cookie': 'VARCHAR',
  'referrer': 'VARCHAR', 'country': 'VARCHAR'}`;
const counts = `COUNT(*) AS hits, SUM(CASE status WHEN 200 THEN 1 ELSE 0 END), SUM(CASE status WHEN 206 THEN 1 ELSE 0 END), ` +
  `SUM(CASE status WHEN 304 THEN 1 ELSE 0 END), SUM(CASE status WHEN 404 THEN 1 ELSE 0 END), SUM(COALESCE(bytes, 0)) // 1024 // 1024`;
const all = ` status >= 200 AND date >= '1900-01-01' AND date <= '2999-12-31' `;
const peakMb = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;
const csv = (file) => `read_csv(${q(file)}, delim = ' ', header = false, skip = 2, quote = '', escape = '', nullstr = '-', columns = ${columns})`;

if (mode === 'build') {
  const db = await DuckDBInstance.create(b, { threads: '2' });
  const con = await db.connect();
  await con.run(`CREATE OR REPLACE TABLE log AS SELECT * FROM ${csv(a)}`);
  con.closeSync?.();
  console.log(`engine=duckdb phase=build s=${((performance.now() - t0) / 1000).toFixed(3)}`);
} else if (mode === 'open') {
  const db = await DuckDBInstance.create(a, { threads: '2', access_mode: 'READ_ONLY' });
  const con = await db.connect();
  const t1 = performance.now();
  await con.runAndReadAll(`SELECT ${counts} FROM log WHERE ${all}`);
  await con.runAndReadAll(`SELECT date AS b, ${counts} FROM log WHERE ${all} GROUP BY b ORDER BY b`);
  const t2 = performance.now();
  console.log(`engine=duckdb phase=reopen open_s=${((t1 - t0) / 1000).toFixed(3)} first_page_s=${((t2 - t0) / 1000).toFixed(3)} ` +
    `peak_rss_mb=${peakMb().toFixed(1)}`);
} else if (mode === 'stream') {
  const db = await DuckDBInstance.create(':memory:', { threads: '2' });
  const con = await db.connect();
  const reader = await con.runAndReadAll(`SELECT ${counts} FROM ${csv(a)} WHERE ${all}`);
  console.log(`engine=duckdb phase=stream first_query_s=${((performance.now() - t0) / 1000).toFixed(3)} ` +
    `peak_rss_mb=${peakMb().toFixed(1)} hits=${reader.getRows()[0][0]}`);
} else if (mode === 'urls') {
  const [, , , d1, d2, runsArg] = process.argv.slice(1);
  const runs = Number(runsArg ?? 15);
  const db = await DuckDBInstance.create(a, { threads: '2', access_mode: 'READ_ONLY' });
  const con = await db.connect();
  const urls = (where) => `SELECT stem, ${counts} FROM log WHERE ${where} GROUP BY stem ORDER BY hits DESC`;
  const dates = ` status >= 200 AND date >= '${d1}' AND date <= '${d2}' `;
  const t1 = performance.now();
  const rows = (await con.runAndReadAll(urls(all))).getRows().length;
  const first = performance.now() - t1;
  const median = async (where) => {
    const ms = [];
    for (let r = 0; r < runs; ++r) {
      const s = performance.now();
      await con.runAndReadAll(urls(where));
      ms.push(performance.now() - s);
    }
    ms.sort((x, y) => x - y);
    return ms[ms.length >> 1].toFixed(1);
  };
  console.log(`engine=duckdb phase=urls rows=${rows} first_run_ms=${first.toFixed(1)} warm_all_median_ms=${await median(all)} ` +
    `warm_dates_median_ms=${await median(dates)}`);
} else {
  console.error('usage: node reopen.mjs build FILE DB | open DB | stream FILE | urls DB D1 D2 [RUNS]');
  process.exit(2);
}
