// How fast a kolm connector over --stdio lets go of a statement that would run for ten minutes:
// the time from notifications/cancelled to the answer of the next call, and from SIGTERM
// during the call to the end of the process. Drives kolm with the MCP SDK's client of tests/mcp.
//
//   (cd tests/mcp && npm ci) && eval "$(tests/fixtures/db_servers.sh start)"
//   node bench/mcp_stop_probe.mjs path/to/kolm [rounds]
//
// Engines whose KOLM_TEST_* servers are not set are left out; SQLite always runs.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '../tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StdioClientTransport } from '../tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js';

const [kolm, roundsArg] = process.argv.slice(2);
if (!kolm) {
  console.error('usage: node bench/mcp_stop_probe.mjs path/to/kolm [rounds]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 10);
const dir = mkdtempSync(join(tmpdir(), 'kolm-probe-'));
const env = (p, k) => process.env[`KOLM_TEST_${p}_${k}`];

const engines = [
  { name: 'sqlite', args: ['sqlite-connector', '--dbpath', join(dir, 'p.db')],
    endless: 'WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r' },
];
if (env('PG', 'HOST'))
  engines.push({ name: 'postgres', endless: 'SELECT pg_sleep(600)',
    args: ['postgres-connector', '--host', env('PG', 'HOST'), '--port', env('PG', 'PORT'), '--user', env('PG', 'USER'),
           '--dbname', env('PG', 'DATABASE'), '--sslmode', 'disable', '--password', env('PG', 'PASSWORD')] });
if (env('MARIADB', 'HOST'))
  engines.push({ name: 'mariadb', endless: 'SELECT SLEEP(600)',
    args: ['mysql-connector', '--host', env('MARIADB', 'HOST'), '--port', env('MARIADB', 'PORT'), '--user',
           env('MARIADB', 'USER'), '--dbname', env('MARIADB', 'DATABASE'), '--password', env('MARIADB', 'PASSWORD')] });

async function start(args) {
  const transport = new StdioClientTransport({ command: kolm, args: ['mcp', 'kolm', ...args, '--timeout', '600', '--stdio'], stderr: 'ignore' });
  const client = new Client({ name: 'probe', version: '1' });
  await client.connect(transport);
  return { client, child: transport._process };
}
const pause = ms => new Promise(r => setTimeout(r, ms));
const stats = xs => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms (${s.length} rounds)`;
};

if (!process.env.KOLM_TEST_PG_HOST && !process.env.KOLM_TEST_MARIADB_HOST) console.error('only SQLite: no servers set');
for (const e of engines) {
  // SQLite needs a file to open read-only.
  if (e.name === 'sqlite') {
    const w = await start([...e.args, '--allow-write']);
    await w.client.callTool({ name: 'query', arguments: { sql: 'CREATE TABLE IF NOT EXISTS x (a INT)' } });
    await w.client.close();
  }
  const cancel = [], term = [];
  const s = await start(e.args);
  for (let i = 0; i < rounds; ++i) {
    const abort = new AbortController();
    const call = s.client.callTool({ name: 'query', arguments: { sql: e.endless } }, undefined, { signal: abort.signal }).catch(() => {});
    await pause(300);  // the statement is under way on the server
    const t0 = performance.now();
    abort.abort();
    await s.client.callTool({ name: 'query', arguments: { sql: 'SELECT 42' } });
    cancel.push(performance.now() - t0);
    await call;
  }
  await s.client.close();
  for (let i = 0; i < rounds; ++i) {
    const p = await start(e.args);
    const exited = new Promise(r => p.child.once('exit', r));
    p.client.callTool({ name: 'query', arguments: { sql: e.endless } }).catch(() => {});
    await pause(300);
    const t0 = performance.now();
    p.child.kill('SIGTERM');
    await exited;
    term.push(performance.now() - t0);
  }
  console.log(`${e.name}: cancelled → next answer: ${stats(cancel)}; SIGTERM during a call → exit: ${stats(term)}`);
}
rmSync(dir, { recursive: true, force: true });
