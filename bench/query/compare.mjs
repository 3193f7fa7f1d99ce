// The query benchmark's workload on DuckDB (@duckdb/node-api) and on Debian's
// sqlite3, for comparison with vantorial-query-bench on the same file.
//   node bench/query/compare.mjs FILE D1 D2 AGENT [RUNS]
// Prints lines "engine=... phase=... key=value ...".
import { DuckDBInstance } from '@duckdb/node-api';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [file, d1, d2, agent, runsArg] = process.argv.slice(2);
if (!agent) {
  console.error('usage: node compare.mjs FILE D1 D2 AGENT [RUNS]');
  process.exit(2);
}
const runs = Number(runsArg || 15);
const only = process.env.ENGINES ? process.env.ENGINES.split(',') : ['duckdb', 'sqlite'];
const q = (s) => `'${s.replaceAll("'", "''")}'`;

const osRules = [
  ['windows+95', 1, 'Windows 95'], ['windows+98', 1, 'Windows 98'], ['windows+2000', 1, 'Windows 2000'],
  ['windows+me', 1, 'Windows ME'], ['windows+xp', 1, 'Windows XP'], ['windows+nt+4.0', 1, 'Windows NT 4.0'],
  ['windows+nt+5.0', 1, 'Windows 2000'], ['windows+nt+5.1', 1, 'Windows XP'], ['windows+nt+5.2', 1, 'Windows Server 2003'],
  ['windows+nt+6.0', 1, 'Windows Vista'], ['windows+nt+6.1', 1, 'Windows 7'], ['windows+nt+6.2', 1, 'Windows 8'],
  ['windows+nt+6.3', 1, 'Windows 8.1'], ['windows+nt+6.4', 1, 'Windows 9'], ['windows', 3, 'Windows Other'],
  ['mac', 3, 'Mac OS'], ['linux', 3, 'Linux'], ['x11', 3, 'Linux'], ['android', 3, 'Android'], ['symbian', 3, 'Symbian'],
  ['blackberry', 3, 'BlackBerry'], ['slurp', 3, 'Bot/Spider'], ['bot', 3, 'Bot/Spider'], ['spider', 3, 'Bot/Spider'],
];

// The report's queries in each engine's SQL (integer division differs).
function workload(dialect) {
  const idiv = dialect === 'duckdb' ? '//' : '/';
  const mb = `SUM(COALESCE(bytes, 0)) ${idiv} 1024 ${idiv} 1024`;
  const counts = `COUNT(*) AS hits, SUM(CASE status WHEN 200 THEN 1 ELSE 0 END), SUM(CASE status WHEN 206 THEN 1 ELSE 0 END), ` +
    `SUM(CASE status WHEN 304 THEN 1 ELSE 0 END), SUM(CASE status WHEN 404 THEN 1 ELSE 0 END), ${mb}`;
  const range = (a, b) => ` status >= 200 AND date >= ${q(a)} AND date <= ${q(b)} `;
  const filtered = `${range(d1, d2)} AND ua = ${q(agent)} `;
  const all = range('1900-01-01', '2999-12-31');
  const hour = dialect === 'duckdb' ? 'hour(time)' : 'substr(time, 1, 2)';
  const cnt = (tok) => `((length(lower(ua)) - length(replace(lower(ua), ${q(tok)}, ''))) ${idiv} ${tok.length})`;
  const os = 'CASE' + osRules.map(([tok, n, label]) => ` WHEN ${cnt(tok)} ${n === 1 ? '= 1' : 'IN (1, 2, 3)'} THEN ${q(label)}`).join('') +
    ` ELSE 'Not Specified' END`;
  return [
    ['summary', `SELECT ${counts} FROM log WHERE ${filtered}`],
    ['summary_time_daily', `SELECT date AS b, ${counts} FROM log WHERE ${filtered} GROUP BY b ORDER BY b`],
    ['summary_time_hourly', `SELECT ${hour} AS b, ${counts} FROM log WHERE ${filtered} GROUP BY b ORDER BY b`],
    ['page2_urls', `SELECT stem, ${counts} FROM log WHERE ${filtered} GROUP BY stem ORDER BY hits DESC`],
    ['page8_agents', `SELECT ua, COUNT(*) AS hits, ${mb} FROM log WHERE ${filtered} GROUP BY ua ORDER BY hits DESC`],
    ['page9_os', `SELECT ${os} AS o, COUNT(lower(ua)) AS hits, ${mb} FROM log WHERE ${filtered} GROUP BY o ORDER BY hits DESC`],
    ['page6_visitors_nofilter', `SELECT ip, COUNT(*) AS hits, ${mb} FROM log WHERE ${range(d1, d2)} GROUP BY ip ORDER BY hits DESC`],
    ['summary_alltime_nofilter', `SELECT ${counts} FROM log WHERE ${all}`],
    ['time_alltime_nofilter', `SELECT date AS b, ${counts} FROM log WHERE ${all} GROUP BY b ORDER BY b`],
  ];
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const peakMb = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;
const bytes = statSync(file).size;
const columns = `{'date': 'DATE', 'time': 'TIME', 'ip': 'VARCHAR', 'username': 'VARCHAR', 'method': 'VARCHAR',
  'stem': 'VARCHAR', 'query': 'VARCHAR', 'status': 'INTEGER', 'bytes': 'BIGINT', 'ua': 'VARCHAR', 'cookie': 'VARCHAR',
  'referrer': 'VARCHAR', 'country': 'VARCHAR'}`;

if (only.includes('duckdb')) {
  const db = await DuckDBInstance.create(':memory:', { threads: '2' });
  const con = await db.connect();
  // Best of a few loads: the machine is shared, so single figures are noisy.
  let t0 = 0, t1 = Infinity, t2 = Infinity;
  for (let r = 0; r < Number(process.env.COLD_RUNS || 3); r++) {
    await con.run('DROP TABLE IF EXISTS log');
    const a = performance.now();
    await con.run(`CREATE TABLE log AS SELECT * FROM read_csv(${q(file)}, delim = ' ', header = false, skip = 2,
      quote = '', escape = '', nullstr = '-', columns = ${columns})`);
    const b = performance.now();
    await con.runAndReadAll(workload('duckdb')[7][1]);
    const c = performance.now();
    if (b - a < t1 - t0) [t0, t1, t2] = [a, b, c];
  }
  const rows = Number((await con.runAndReadAll('SELECT COUNT(*) FROM log')).getRows()[0][0]);
  console.log(`engine=duckdb phase=cold records=${rows} load_s=${((t1 - t0) / 1000).toFixed(3)} ` +
    `load_and_first_query_s=${((t2 - t0) / 1000).toFixed(3)} records_per_s=${Math.round(rows / ((t1 - t0) / 1000))} ` +
    `mb_per_s=${(bytes / 1e6 / ((t1 - t0) / 1000)).toFixed(1)} peak_rss_mb=${peakMb().toFixed(1)}`);
  for (const [name, sql] of workload('duckdb')) {
    await con.runAndReadAll(sql);
    const ms = [];
    for (let r = 0; r < runs; r++) {
      const a = performance.now();
      await con.runAndReadAll(sql);
      ms.push(performance.now() - a);
    }
    console.log(`engine=duckdb phase=warm query=${name} median_ms=${median(ms).toFixed(1)}`);
  }
  con.closeSync?.();
}

if (only.includes('sqlite')) {
  const dir = mkdtempSync(join(tmpdir(), 'vantorial-sqlite-'));
  try {
    const db = join(dir, 'log.db');
    const data = join(dir, 'records.txt');
    // Records only, without CR, as sqlite3's .import reads them.
    spawnSync('bash', ['-c', `tail -n +3 ${q(file)} | tr -d '\\r' > ${q(data)}`]);
    const cols = ['date', 'time', 'ip', 'username', 'method', 'stem', 'query', 'status', 'bytes', 'ua', 'cookie', 'referrer', 'country'];
    const load = `CREATE TABLE log(${cols.map((c) => `${c} ${c === 'status' || c === 'bytes' ? 'INTEGER' : 'TEXT'}`).join(', ')});\n` +
      `.mode csv\n.separator " " "\\n"\n.import ${data} log\n` +
      cols.map((c) => `UPDATE log SET ${c} = NULL WHERE ${c} = '-';`).join('\n') + '\n';
    const t0 = performance.now();
    const r = spawnSync('sqlite3', [db], { input: load, maxBuffer: 1 << 26 });
    const t1 = performance.now();
    if (r.status !== 0) throw new Error(`sqlite3 load failed: ${r.stderr}`);
    console.log(`engine=sqlite phase=cold load_s=${((t1 - t0) / 1000).toFixed(3)} mb_per_s=${(bytes / 1e6 / ((t1 - t0) / 1000)).toFixed(1)}`);
    const sqliteRuns = Math.max(3, Math.min(runs, 5));
    for (const [name, sql] of workload('sqlite')) {
      const script = `.output /dev/null\n${sql};\n.timer on\n` + Array(sqliteRuns).fill(`${sql};`).join('\n') + '\n';
      const out = spawnSync('sqlite3', [db], { input: script, maxBuffer: 1 << 26 });
      const times = [...String(out.stdout).matchAll(/Run Time: real ([0-9.]+)/g)].map((m) => Number(m[1]) * 1000);
      console.log(`engine=sqlite phase=warm query=${name} median_ms=${times.length ? median(times).toFixed(1) : 'n/a'}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
