// kolm's tool servers over --stdio as a standard MCP client sees them: the SDK's Client checks
// every answer against the protocol's schemas, and a test fails when it rejects one.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CallToolResultSchema,
  ErrorCode,
  InitializeResultSchema,
  JSONRPCErrorResponseSchema,
  JSONRPCResponseSchema,
  LATEST_PROTOCOL_VERSION,
  ListResourcesResultSchema,
  McpError,
  ToolAnnotationsSchema,
} from '@modelcontextprotocol/sdk/types.js';

const KOLM = process.env.KOLM_BIN;
const REQUIRED = process.env.KOLM_TEST_DB_REQUIRED === '1';
const LIMIT = 60_000;  // generous: the suite runs on loaded machines
const tag = `kolm_sdk_${process.pid}`;

// A promise that settles after ms without keeping node alive.
const after_ms = (ms, value) => new Promise(r => setTimeout(() => r(value), ms).unref());

async function waitUntil(what, check, limit = LIMIT) {
  const until = Date.now() + limit;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) assert.fail(`gave up waiting: ${what}`);
    await after_ms(50);
  }
}

// One kolm server behind the SDK's client. Protocol errors the SDK finds end up in errors.
// Every kolm started here: a failed assertion leaves its child running, which would keep the
// test process waiting until the suite's time-out instead of reporting the failure.
const children = new Set();

async function serve(args) {
  const transport = new StdioClientTransport({ command: KOLM, args: [...args, '--stdio'], stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', d => { stderr += d; });
  const client = new Client({ name: 'kolm-tests', version: '1.0.0' });
  const errors = [];
  client.onerror = e => errors.push(e);
  await client.connect(transport);
  // Every message that reaches the client after the handshake, as the SDK read it.
  const received = [];
  const read = transport.onmessage;
  transport.onmessage = (m, extra) => { received.push(m); read(m, extra); };
  const child = transport._process;
  children.add(child);
  const exited = new Promise(resolve => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    client, transport, child, exited, errors, received,
    stderr: () => stderr,
    call: (name, args, options) => client.callTool({ name, arguments: args }, CallToolResultSchema, options),
    async close() {
      await client.close();
      assert.deepEqual(errors.map(String), [], 'the SDK found nothing wrong with the answers');
    },
  };
}

const text = r => r.content[0].text;
const rows = r => { assert.equal(r.isError, false, text(r)); return JSON.parse(text(r)); };

async function rejects(promise, code, message) {
  await assert.rejects(promise, e => {
    assert.ok(e instanceof McpError, String(e));
    assert.equal(e.code, code);
    if (message) assert.equal(e.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

function fixture(prefix) {
  const host = process.env[`KOLM_TEST_${prefix}_HOST`];
  if (!host) return null;
  const v = k => process.env[`KOLM_TEST_${prefix}_${k}`] ?? '';
  return { host, port: v('PORT'), user: v('USER'), password: v('PASSWORD'), database: v('DATABASE') };
}

// A kolm server driven line by line, for what the SDK's client cannot send: batches.
function raw(args) {
  const child = spawn(KOLM, [...args, '--stdio'], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(child);
  const lines = [];
  let wake = () => {};
  createInterface({ input: child.stdout }).on('line', l => { lines.push(JSON.parse(l)); wake(); });
  return {
    send: m => child.stdin.write(JSON.stringify(m) + '\n'),
    sendText: t => child.stdin.write(t + '\n'),
    async next() {
      const until = Date.now() + LIMIT;
      while (!lines.length) {
        if (Date.now() > until) assert.fail('no answer');
        await new Promise(r => { wake = r; after_ms(100).then(r); });
      }
      return lines.shift();
    },
    lines,
    end: () => { child.stdin.end(); return new Promise(r => child.once('exit', r)); },
  };
}

// Runs n calls with never more than window outstanding; answers in order of their start.
async function windowed(n, window, call) {
  const results = new Array(n);
  let started = 0;
  await Promise.all(Array.from({ length: window }, async () => {
    while (started < n) {
      const i = started++;
      results[i] = await call(i);
    }
  }));
  return results;
}

const init = version => ({ jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'x', version: '1' } } });

// A statement that runs for ten minutes; its text names this test process, so that the
// statements of other test processes on the same server do not count.
const sleeper = (engine, n) => ({
  sqlite: `WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) AS ${tag}_${n} FROM r`,
  postgres: `SELECT pg_sleep(600) AS ${tag}_${n}`,
  mariadb: `SELECT SLEEP(600) AS ${tag}_${n}`,
}[engine]);

const dir = mkdtempSync(join(tmpdir(), 'kolm-mcp-'));
after(() => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
});

const sqlEngines = [
  {
    name: 'sqlite',
    args: () => ['sqlite-connector', '--dbpath', join(dir, 'sdk.db')],
    setup: [
      `CREATE TABLE ${tag} (id INTEGER, b BLOB, t TEXT)`,
      `INSERT INTO ${tag} VALUES (1, x'000102ff', 'eins'), (2, NULL, NULL), ` +
        `(3, NULL, replace(hex(zeroblob(1048576)), '0', 'x')), (4, NULL, 'vier')`,
    ],
    running: null,
  },
  {
    name: 'postgres',
    server: 'PG',
    args: s => ['postgres-connector', '--host', s.host, '--port', s.port, '--user', s.user, '--dbname', s.database,
                '--sslmode', 'disable', '--password', s.password],
    setup: [
      `CREATE TABLE ${tag} (id INT, b BYTEA, t TEXT)`,
      `INSERT INTO ${tag} VALUES (1, '\\x000102ff', 'eins'), (2, NULL, NULL), (3, NULL, repeat('x', 2097152)), (4, NULL, 'vier')`,
    ],
    running: sql => `SELECT count(*) FROM pg_stat_activity WHERE query = '${sql}' AND state = 'active'`,
  },
  {
    name: 'mariadb',
    server: 'MARIADB',
    args: s => ['mysql-connector', '--host', s.host, '--port', s.port, '--user', s.user, '--dbname', s.database,
                '--password', s.password],
    setup: [
      `CREATE TABLE ${tag} (id INT, b BLOB, t LONGTEXT)`,
      `INSERT INTO ${tag} VALUES (1, x'000102ff', 'eins'), (2, NULL, NULL), (3, NULL, REPEAT('x', 2097152)), (4, NULL, 'vier')`,
    ],
    running: sql => `SELECT COUNT(*) FROM information_schema.processlist WHERE info = '${sql}'`,
  },
];

for (const engine of sqlEngines) {
  describe(`${engine.name} over --stdio`, () => {
    const server = engine.server ? fixture(engine.server) : {};
    const skip = !server && !REQUIRED && `no ${engine.name} server: run eval "$(tests/fixtures/db_servers.sh start)"`;
    const args = extra => ['mcp', 'kolm', ...engine.args(server), ...extra];
    let monitor;  // a second connector that looks at the server
    const stillRunning = async sql => {
      if (!engine.running) return false;
      return rows(await monitor.call('query', { sql: engine.running(sql) })).rows[0][0] !== '0';
    };

    before(async () => {
      if (skip) return;
      assert.ok(server, `the ${engine.name} server of tests/fixtures/db_servers.sh is not running`);
      const w = await serve(args(['--allow-write']));
      await w.call('query', { sql: `DROP TABLE IF EXISTS ${tag}` });
      for (const sql of engine.setup) assert.equal((await w.call('query', { sql })).isError, false, sql);
      await w.close();
      monitor = await serve(args([]));
    });
    after(async () => {
      if (skip) return;
      await monitor?.close();
      const w = await serve(args(['--allow-write']));
      await w.call('query', { sql: `DROP TABLE IF EXISTS ${tag}` });
      await w.close();
    });

    test('initialize, tools/list and answers the SDK accepts', { skip }, async () => {
      const s = await serve(args(['--timeout', '2']));
      assert.equal(s.client.getServerVersion().name, engine.args(server)[0]);
      const { tools } = await s.client.listTools();
      assert.deepEqual(tools.map(t => t.name), ['query', 'list_tables', 'describe_table']);
      // Read-only: every tool says so, and none reaches beyond this database.
      for (const t of tools) {
        assert.deepEqual(ToolAnnotationsSchema.strict().parse(t.annotations), t.annotations);
        assert.ok(t.annotations.title && t.title === t.annotations.title, t.name);
        assert.deepEqual([t.annotations.readOnlyHint, t.annotations.openWorldHint], [true, false], t.name);
      }
      // Versions: the client's when it is ours, else the newest ours (the SDK asked for its own).
      assert.equal(LATEST_PROTOCOL_VERSION, '2025-11-25');
      for (const [asked, got] of [['2025-11-25', '2025-11-25'], ['2025-03-26', '2025-03-26'], ['1999-01-01', '2025-11-25']]) {
        const init = await s.client.request({ method: 'initialize', params: {
          protocolVersion: asked, capabilities: {}, clientInfo: { name: 'x', version: '1' } } }, InitializeResultSchema);
        assert.equal(init.protocolVersion, got, asked);
      }
      // Binary values in one lossless form; a 2 MiB value is cut and the rows after it stay.
      const r = rows(await s.call('query', { sql: `SELECT id, b, t FROM ${tag} ORDER BY id` }));
      assert.equal(r.rowCount, 4);
      assert.deepEqual(r.rows[0], ['1', '\\x000102ff', 'eins']);
      assert.deepEqual(r.rows[1], ['2', null, null]);
      assert.equal(r.rows[2][2], 'x'.repeat(256 << 10));
      assert.deepEqual(r.rows[3], ['4', null, 'vier']);
      assert.equal(r.truncated, true);
      assert.ok(rows(await s.call('list_tables', {})).tables.some(t => t.name === tag));
      await s.close();

      // With writes allowed the statement tool may destroy data; the others still only read.
      const w = await serve(args(['--allow-write']));
      const hints = Object.fromEntries((await w.client.listTools()).tools.map(t => [t.name, t.annotations]));
      assert.deepEqual(
        Object.fromEntries(Object.entries(hints).map(([n, a]) => [n, [a.readOnlyHint, a.destructiveHint, a.openWorldHint]])),
        { query: [false, true, false], list_tables: [true, undefined, false], describe_table: [true, undefined, false] });
      await w.close();
    });

    test('16 calls outstanding over 2,000 calls: none refused', { skip }, async () => {
      const s = await serve(args([]));
      const results = await windowed(2000, 16, () => s.call('query', { sql: 'SELECT 1 AS n' }));
      const refused = results.filter(r => r.isError);
      assert.deepEqual(refused.slice(0, 3).map(text), []);
      assert.equal(results.length, 2000);
      await s.close();
    });

    test('failing calls are results with isError, bad requests are protocol errors', { skip }, async () => {
      const s = await serve(args(['--timeout', '2']));
      const failures = [
        [{ sql: 'SELEC 1' }, null],
        [{ sql: 'SELECT 1; SELECT 2' }, 'je Aufruf ist genau eine Anweisung erlaubt'],
        [{ sql: `INSERT INTO ${tag} VALUES (5, NULL, 'fünf')` }, null],
        [{ sql: 'COMMIT' }, 'im Nur-Lese-Modus sind Anweisungen zur Sitzung oder Transaktion nicht erlaubt (COMMIT)'],
        [{ sql: sleeper(engine.name, 'timeout') }, 'Zeitüberschreitung: die Abfrage lief länger als 2 s und wurde abgebrochen'],
      ];
      for (const [a, message] of failures) {
        const r = await s.call('query', a);
        assert.equal(r.isError, true, a.sql);
        assert.ok(text(r).length > 0);
        if (message) assert.equal(text(r), message, a.sql);
      }
      await rejects(s.client.request({ method: 'resources/list' }, ListResourcesResultSchema),
        ErrorCode.MethodNotFound, 'Unsupported method: resources/list');
      await rejects(s.call('gibt_es_nicht', {}), ErrorCode.InvalidParams, 'unbekanntes Werkzeug: gibt_es_nicht');
      // 2025-11-25: arguments that miss the schema are the tool's error, for the model to correct.
      for (const [a, message] of [[{ sql: 123 }, 'das Argument sql muss ein Text sein'], [{}, 'das Argument sql fehlt']]) {
        const r = await s.call('query', a);
        assert.deepEqual([r.isError, text(r)], [true, message]);
      }
      const d = await s.call('describe_table', { table: ['x'] });
      assert.deepEqual([d.isError, text(d)], [true, 'das Argument table muss ein Text sein']);
      // A message over the limit is answered with its id, so the client does not wait for it.
      await rejects(s.call('query', { sql: `SELECT '${'x'.repeat(5 << 20)}'` }), ErrorCode.InvalidRequest, 'die Nachricht ist zu groß');
      assert.equal(rows(await s.call('query', { sql: 'SELECT 42 AS n' })).rows[0][0], '42');
      await s.close();
    });

    test('a cancelled call ends on the server and frees the session', { skip }, async () => {
      const s = await serve(args(['--timeout', '600']));
      const sql = sleeper(engine.name, 'cancel');
      const abort = new AbortController();
      const call = s.call('query', { sql }, { signal: abort.signal });
      if (engine.running) await waitUntil('the statement runs', () => stillRunning(sql));
      abort.abort('genug');
      await assert.rejects(call);
      if (engine.running) await waitUntil('the server ended the statement', async () => !(await stillRunning(sql)));
      // Within the client's own time-out, far less than the statement's ten minutes.
      assert.equal(rows(await s.call('query', { sql: 'SELECT 42 AS n' })).rows[0][0], '42');
      await s.close();
    });

    for (const how of ['SIGTERM', 'SIGINT', 'end of input']) {
      test(`${how} during a call ends the process and the statement`, { skip }, async () => {
        const s = await serve(args(['--timeout', '600']));
        const sql = sleeper(engine.name, how.replace(/ /g, '_'));
        const call = s.call('query', { sql }).catch(e => e);
        if (engine.running) await waitUntil('the statement runs', () => stillRunning(sql));
        if (how === 'end of input') s.child.stdin.end();
        else s.child.kill(how);
        const end = await Promise.race([s.exited, after_ms(LIMIT, 'still running')]);
        assert.deepEqual(end, { code: 0, signal: null });
        assert.ok(await call instanceof Error);
        if (engine.running) await waitUntil('the server ended the statement', async () => !(await stillRunning(sql)));
        assert.deepEqual(s.errors.map(String).filter(e => !/closed/i.test(e)), []);
      });
    }
  });
}

describe('redis over --stdio', () => {
  const server = fixture('REDIS');
  const skip = !server && !REQUIRED && 'no Redis server: run eval "$(tests/fixtures/db_servers.sh start)"';
  const args = extra => ['mcp', 'kolm', 'redis-connector', '--host', server.host, '--port', server.port, '--db', '9',
                         '--password', server.password, ...extra];

  test('calls, refusals, argument checks and binary values', { skip }, async () => {
    assert.ok(server, 'the Redis server of tests/fixtures/db_servers.sh is not running');
    const w = await serve(args(['--allow-write']));
    const key = `${tag}:bin`;
    const set = await w.call('redis_command', {
      command: 'EVAL', args: ["return redis.call('SET', KEYS[1], string.char(0, 1, 2, 255))", '1', key] });
    assert.equal(set.isError, false, text(set));
    await w.call('redis_command', { command: 'SET', args: [`${tag}:s`, 'wert'] });
    await w.close();

    const s = await serve(args([]));
    assert.deepEqual((await s.client.listTools()).tools.map(t => t.name), ['redis_command', 'redis_scan']);
    assert.equal(rows(await s.call('redis_command', { command: `GET ${tag}:s` })).reply, 'wert');
    assert.equal(rows(await s.call('redis_command', { command: 'GET', args: [key] })).reply, '\\x000102ff');
    const refused = await s.call('redis_command', { command: `SET ${tag}:s neu` });
    assert.equal(refused.isError, true);
    assert.equal(text(refused), 'im Nur-Lese-Modus sind nur lesende Befehle erlaubt (SET)');
    for (const [name, a, message] of [
      ['redis_scan', { limit: 0 }, 'das Argument limit muss zwischen 1 und 1000 liegen'],
      ['redis_scan', { limit: '5' }, 'das Argument limit muss eine ganze Zahl sein'],
      ['redis_command', { command: 'GET', args: [1] }, 'das Argument args[0] muss ein Text sein'],
    ]) {
      const r = await s.call(name, a);
      assert.deepEqual([r.isError, text(r)], [true, message], name);
    }
    const modes = async c => Object.fromEntries((await c.client.listTools()).tools.map(
      t => [t.name, [t.annotations.readOnlyHint, t.annotations.destructiveHint, t.annotations.openWorldHint]]));
    assert.deepEqual(await modes(s), { redis_command: [true, undefined, false], redis_scan: [true, undefined, false] });
    assert.deepEqual(rows(await s.call('redis_scan', { pattern: `${tag}:*`, limit: 1 })).keys.length, 1);
    await s.close();
    // A command that blocks (writes allowed) lets go of the connection when it is cancelled.
    const c = await serve(args(['--allow-write', '--timeout', '600']));
    assert.deepEqual(await modes(c), { redis_command: [false, true, false], redis_scan: [true, undefined, false] });
    const abort = new AbortController();
    const blocked = c.call('redis_command', { command: `BLPOP ${tag}:leer 0` }, { signal: abort.signal });
    abort.abort();
    await assert.rejects(blocked);
    assert.equal(rows(await c.call('redis_command', { command: `GET ${tag}:s` })).reply, 'wert');
    await c.call('redis_command', { command: 'DEL', args: [key, `${tag}:s`] });
    await c.close();
  });
});

describe('sandbox over --stdio', () => {
  const args = () => ['sandbox', '--workspace', dir];

  test('calls, failures, cancellation and SIGTERM during a call', async () => {
    const s = await serve(args());
    assert.equal(s.client.getServerVersion().name, 'sandbox');
    const names = (await s.client.listTools()).tools.map(t => t.name);
    assert.ok(names.includes('run_command') && names.includes('read_file'), names.join());
    assert.match(text(await s.call('run_command', { command: 'echo hallo' })), /hallo/);
    const missing = await s.call('read_file', { path: 'gibt-es-nicht.txt' });
    assert.equal(missing.isError, true);
    for (const [a, message] of [[{}, 'das Argument command fehlt'],
      [{ command: 'true', timeout_seconds: 'bald' }, 'das Argument timeout_seconds muss eine Zahl sein']]) {
      const r = await s.call('run_command', a);
      assert.deepEqual([r.isError, text(r)], [true, message]);
    }

    const abort = new AbortController();
    const call = s.call('run_command', { command: 'sleep 600', timeout_seconds: 120 }, { signal: abort.signal });
    abort.abort();
    await assert.rejects(call);
    assert.match(text(await s.call('run_command', { command: 'echo weiter' })), /weiter/);

    const pending = s.call('run_command', { command: 'sleep 600', timeout_seconds: 120 }).catch(e => e);
    s.child.kill('SIGTERM');
    const end = await Promise.race([s.exited, after_ms(LIMIT, 'still running')]);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.ok(await pending instanceof Error);
  });
});

describe('the protocol around the calls', () => {
  const args = () => ['sandbox', '--workspace', dir];

  test('16 calls outstanding, the 17th refused; a cancelled call frees its slot', async () => {
    const s = await serve(args());
    const aborts = Array.from({ length: 16 }, () => new AbortController());
    const hanging = aborts.map(a => s.call('run_command', { command: 'sleep 600', timeout_seconds: 120 }, { signal: a.signal })
      .catch(e => e));
    const refused = await s.call('run_command', { command: 'echo siebzehn' });
    assert.deepEqual([refused.isError, text(refused)], [true, 'zu viele Werkzeugaufrufe laufen gleichzeitig']);
    aborts[0].abort();
    assert.match(text(await s.call('run_command', { command: 'echo wieder' })), /wieder/);
    for (const a of aborts) a.abort();
    for (const h of await Promise.all(hanging)) assert.ok(h instanceof Error);
    await s.close();
  });

  test('responses are never answered, whatever their id', async () => {
    const s = await serve(args());
    const before = s.received.length;
    for (const m of [
      { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } },
      { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'der Anfrage fehlt die Methode' } },
      { jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' } },
      { jsonrpc: '2.0', id: null, result: {} },
      { jsonrpc: '2.0', id: 'nie-gefragt', result: {} },
    ]) await s.transport.send(m);
    await s.client.ping();
    assert.deepEqual(s.received.slice(before).map(m => Object.keys(m).sort()), [['id', 'jsonrpc', 'result']]);
    await s.close();
  });

  test('a batch gets one array where the version has batches, an error where it has none', async () => {
    const r = raw(args());
    r.send(init('2025-03-26'));
    assert.equal((await r.next()).result.protocolVersion, '2025-03-26');
    r.send([
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 1, method: 'ping' },
      { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'run_command', arguments: { command: 'sleep 0.3; echo spät' } } },
      { jsonrpc: '2.0', id: 3, method: 'tools/list' },
      { jsonrpc: '2.0', id: 4, method: 'gibt/es/nicht' },
    ]);
    const batch = await r.next();
    assert.ok(Array.isArray(batch), JSON.stringify(batch));
    for (const m of batch) JSONRPCResponseSchema.parse(m);
    assert.deepEqual(batch.map(m => m.id), [1, 2, 3, 4]);
    assert.match(batch[1].result.content[0].text, /spät/);
    assert.equal(batch[3].error.code, ErrorCode.MethodNotFound);
    await r.end();

    const n = raw(args());
    n.send(init('2025-11-25'));
    assert.equal((await n.next()).result.protocolVersion, '2025-11-25');
    n.send([{ jsonrpc: '2.0', id: 1, method: 'ping' }, { jsonrpc: '2.0', id: 2, method: 'ping' }]);
    const refused = await n.next();
    assert.deepEqual(refused.error, { code: ErrorCode.InvalidRequest, message: 'diese Protokollversion kennt keine Stapel (JSON-RPC-Batch)' });
    // Without an id to answer under, 2025-11-25 leaves the member out: its schema takes no null.
    n.sendText('{kein json');
    const unparsed = await n.next();
    for (const m of [refused, unparsed]) {
      assert.ok(!('id' in m), JSON.stringify(m));
      JSONRPCErrorResponseSchema.parse(m);
    }
    assert.equal(unparsed.error.code, ErrorCode.ParseError);
    n.send({ jsonrpc: '2.0', id: 3, method: 'ping' });
    assert.deepEqual(await n.next(), { jsonrpc: '2.0', id: 3, result: {} });
    await n.end();
  });
});
