// The agent inventory through the published MCP SDKs: the tarno://inventory
// resources, resource.list and resource.get, the sources an agent and the
// desktop see, and subscriptions/listen of 2026-07-28. The C++ test that
// runs this starts tarnod and its peers and hands them over in the
// environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';

import * as Modern from '@modelcontextprotocol/client';

import { env, admin, connect, call, ok, refused, until } from './support.mjs';

const url = new URL(env('TARNO_MCP_URL'));
const INVENTORY = env('TARNO_INVENTORY_TOKEN');
const OTHER = env('TARNO_OTHER_TOKEN');
const MANAGER = env('TARNO_MANAGER_TOKEN');
const HOST_ID = env('TARNO_HOST_ID');
const ALPHA1 = env('TARNO_ALPHA1');
const ALPHA2 = env('TARNO_ALPHA2');
const BETA = env('TARNO_BETA');
const OUTSIDE = env('TARNO_OUTSIDE');
const DATABASE = env('TARNO_DATABASE');
const SQLITE = env('TARNO_SQLITE');
const REDIS = env('TARNO_REDIS');
const SERIAL = env('TARNO_SERIAL');
const DESKTOP_DATABASE = env('TARNO_DESKTOP_DATABASE');
const DESKTOP_REDIS = env('TARNO_DESKTOP_REDIS');
const SSHD_PID = Number(env('TARNO_SSHD_PID'));

const desktop = async (method, params) => {
  const answer = await admin(method, params);
  assert.ok(answer.result !== undefined, `${method}: ${JSON.stringify(answer)}`);
  return answer.result;
};

// The JSON-RPC error a request answers.
const rpcError = async (promise) => {
  try {
    await promise;
  } catch (error) {
    return { code: error.code, message: error.message.replace(/^MCP error -?\d+: /, ''), data: error.data };
  }
  assert.fail('expected a JSON-RPC error');
};
const listAll = async (client, args = {}) => {
  const items = [];
  let cursor = null;
  for (let i = 0; i < 50; ++i) {
    const page = await ok(client, 'resource.list', { ...args, limit: 20, ...(cursor ? { cursor } : {}) });
    items.push(...page.items);
    if (page.next_cursor === null) return items;
    cursor = page.next_cursor;
  }
  assert.fail('too many pages');
};
const b64url = (text) => Buffer.from(text).toString('base64url');

test('resources/list and resources/read over the inventory', async () => {
  const client = await connect(INVENTORY);
  const first = await client.listResources();
  assert.deepEqual(first.resources[0], { uri: 'tarno://inventory', name: 'Tarno inventory', mimeType: 'application/json' });
  const page = await ok(client, 'resource.list', {});
  assert.deepEqual(first.resources.slice(1).map((r) => r.uri), page.items.map((i) => i.uri));
  for (const r of first.resources) assert.equal(r.mimeType, 'application/json');
  assert.ok(first.nextCursor, 'the inventory grant sees more than six items');
  const second = await client.listResources({ cursor: first.nextCursor });
  assert.ok(second.resources.length > 0);
  assert.ok(second.resources.every((r) => r.uri !== 'tarno://inventory'));

  const empty = await rpcError(client.listResources({ cursor: '' }));
  assert.deepEqual(empty, { code: -32602, message: 'Invalid inventory cursor.', data: { code: 'invalid_input', data: null } });

  const item = page.items[1];
  const read = await client.readResource({ uri: item.uri });
  assert.equal(read.contents.length, 1);
  assert.equal(read.contents[0].uri, item.uri);
  assert.equal(read.contents[0].mimeType, 'application/json');
  assert.deepEqual(JSON.parse(read.contents[0].text), item);

  const root = await client.readResource({ uri: 'tarno://inventory' });
  const text = root.contents[0].text;
  assert.equal(text, JSON.stringify(JSON.parse(text)), 'compact');
  assert.deepEqual(JSON.parse(text), page);
  assert.deepEqual(Object.keys(JSON.parse(text)), ['items', 'next_cursor']);
  await client.close();
});

test('resource URIs', async () => {
  const client = await connect(INVENTORY);
  const unavailable = { code: -32602, message: 'Tarno resource is unavailable.', data: { code: 'not_found', data: null } };
  for (const uri of ['tarno://inventory/', 'tarno://inventory/ssh_host', 'TARNO://inventory', 'tarno://inventory?x=1'])
    assert.deepEqual(await rpcError(client.readResource({ uri })), unavailable, uri);
  const invalid = (e) => { assert.equal(e.code, -32602); assert.equal(e.message, 'Invalid Tarno resource URI.'); assert.equal(e.data, undefined); };
  for (const encoded of [b64url('h') + '==', 'a+b', 'A'.repeat(351), b64url('x'.repeat(257)), ''])
    invalid(await rpcError(client.readResource({ uri: `tarno://inventory/ssh_host/${encoded}` })));
  // 256 bytes, 342 characters: a well-formed id the core then looks for.
  const long = b64url('x'.repeat(256));
  assert.equal(long.length, 342);
  assert.deepEqual(await rpcError(client.readResource({ uri: `tarno://inventory/ssh_host/${long}` })), unavailable);
  assert.deepEqual(await rpcError(client.readResource({ uri: `tarno://inventory//${b64url(HOST_ID)}` })),
    { code: -32602, message: 'Unknown resource kind.', data: { code: 'invalid_input', data: null } });
  const host = await client.readResource({ uri: `tarno://inventory/ssh_host/${b64url(HOST_ID)}` });
  assert.equal(JSON.parse(host.contents[0].text).id, HOST_ID);
  await client.close();
});

test('resource.list pages, limits, filters and cursors', async () => {
  const client = await connect(INVENTORY);
  assert.ok((await ok(client, 'resource.list', {})).items.length <= 6);
  assert.equal((await ok(client, 'resource.list', { limit: 0 })).items.length, 1);
  const most = await ok(client, 'resource.list', { limit: 500 });
  assert.deepEqual(most, await ok(client, 'resource.list', { limit: 20 }));
  assert.ok(most.items.length <= 20);
  const tooLong = await refused(client, 'resource.list', { query: 'q'.repeat(257) });
  assert.deepEqual(tooLong, { code: 'invalid_input', data: null, message: 'Inventory filters are too long.' });
  assert.equal((await refused(client, 'resource.list', { cursor: 'A'.repeat(1024) })).message, 'Invalid inventory cursor.');
  assert.equal((await refused(client, 'resource.list', { cursor: 'A'.repeat(1025) })).message, 'Inventory cursor is too long.');

  const first = await ok(client, 'resource.list', { query: 'alpha', limit: 1 });
  assert.deepEqual(first.items.map((i) => i.id), [ALPHA1]);
  const cursor = first.next_cursor;
  assert.equal(typeof cursor, 'string');
  const same = 'Use the same inventory filters when continuing a page.';
  assert.equal((await refused(client, 'resource.list', { query: 'alpha ', cursor })).message, same);
  const other = await connect(OTHER);
  assert.equal((await refused(other, 'resource.list', { query: 'alpha', cursor })).message, same);
  await other.close();

  // A host outside the query connects: the cursor holds; a matching one
  // connects: it expires.
  await ok(client, 'connection.open', { target: BETA });
  const next = await ok(client, 'resource.list', { query: 'alpha', limit: 1, cursor });
  assert.deepEqual(next.items.map((i) => i.id), [ALPHA2]);
  assert.equal(next.next_cursor, null);
  await ok(client, 'connection.open', { target: ALPHA2 });
  const expired = await refused(client, 'resource.list', { query: 'alpha', limit: 1, cursor });
  assert.deepEqual(expired, { code: 'cursor_expired', data: null, message: 'The inventory changed. Restart from the first page.' });

  const connected = await ok(client, 'resource.get', { kind: 'ssh_host', id: ALPHA2 });
  assert.equal(connected.state, 'connected');
  assert.ok(connected.actions.includes('monitor.sample'));
  assert.equal(connected.group, 'lab');
  await client.close();
});

test('what each caller sees', async () => {
  const client = await connect(INVENTORY);
  const items = await listAll(client);
  const ids = items.map((i) => i.id);
  assert.ok(!ids.includes(OUTSIDE), 'a host outside the grant');
  assert.ok(!items.some((i) => i.kind === 'local'));
  assert.ok(!ids.includes(DESKTOP_DATABASE) && !ids.includes(DESKTOP_REDIS), 'desktop sessions');
  const redis = items.find((i) => i.id === REDIS);
  assert.deepEqual(redis.actions, ['redis.open']);
  const serial = items.find((i) => i.id === SERIAL);
  assert.deepEqual(serial.actions, ['serial.shell.open']);
  assert.equal(serial.target, `serial:${SERIAL}`);

  // The desktop on tarnod.sock.
  const local = (await desktop('mcp.inventory', { kind: 'local' })).items;
  assert.deepEqual(local, [{ actions: ['exec.start', 'local.shell.open', 'monitor.sample', 'files.list', 'files.write'],
    id: 'local', kind: 'local', name: 'Local machine', state: 'ready', target: 'local', uri: `tarno://inventory/local/${b64url('local')}` }]);
  const profiles = (await desktop('mcp.inventory', { kind: 'database_profile', limit: 20 })).items;
  const lite = profiles.find((i) => i.id === SQLITE);
  assert.equal(lite.address, undefined);
  assert.equal(profiles.find((i) => i.id === DATABASE).address.startsWith('127.0.0.1:'), true);
  const own = (await desktop('mcp.inventory', { kind: 'database_session' })).items;
  assert.deepEqual(own.map((i) => [i.id, i.actions]), [[DESKTOP_DATABASE, ['database.browse', 'database.query.start', 'database.close']]]);
  assert.equal((await desktop('mcp.resource', { kind: 'redis_session', id: DESKTOP_REDIS })).state, 'ready');

  // A grant that may only manage a database profile, and no SQLite file.
  const manager = await connect(MANAGER);
  const managed = await listAll(manager);
  assert.deepEqual(managed.map((i) => [i.id, i.actions]), [[DATABASE, ['database.profile.get']]]);
  await manager.close();
  await client.close();
});

test('sessions, executions, recordings and forwards of their owners', async () => {
  const client = await connect(INVENTORY);
  const other = await connect(OTHER);
  const mine = await ok(client, 'session.open', { target: HOST_ID, request_id: 'inventory-open' });
  const session = mine.session?.id ?? mine.id;
  const theirs = await ok(other, 'session.open', { target: HOST_ID, request_id: 'other-open' });
  const theirSession = theirs.session?.id ?? theirs.id;
  const started = await ok(client, 'exec.start', { target: HOST_ID, command: 'sleep 30', cwd: '/tmp', task_id: 'INV001' });
  const theirExec = await ok(other, 'exec.start', { target: HOST_ID, command: 'sleep 30', cwd: '/tmp', task_id: 'INV002' });

  const sessions = (await listAll(client, { kind: 'ssh_session' })).map((i) => i.id);
  assert.ok(sessions.includes(session) && !sessions.includes(theirSession), JSON.stringify(sessions));
  const executions = await listAll(client, { kind: 'execution' });
  assert.deepEqual(executions.map((i) => i.id), [started.execution_id]);
  assert.deepEqual(executions[0].actions, ['exec.get', 'exec.output', 'exec.cancel']);
  assert.ok(!(await listAll(other, { kind: 'execution' })).some((i) => i.id === started.execution_id));
  assert.ok((await listAll(other, { kind: 'execution' })).some((i) => i.id === theirExec.execution_id));
  const wrong = await refused(client, 'resource.get', { kind: 'ssh_host', id: session });
  assert.deepEqual(wrong, { code: 'not_found', data: null, message: 'Tarno resource is unavailable.' });
  assert.equal((await ok(client, 'resource.get', { kind: 'ssh_session', id: session })).state, 'ready');

  // Recordings only when the listing names their kind.
  assert.ok(!(await listAll(client)).some((i) => i.kind === 'operation_recording'));
  const recordings = await listAll(client, { kind: 'operation_recording' });
  assert.ok(recordings.some((i) => i.id === session), JSON.stringify(recordings));

  // A forward whose start failed: the port is taken.
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  const rule = { name: 'blocked forward', host_id: HOST_ID, kind: 'local', listen_address: '127.0.0.1', listen_port: taken.address().port, target_address: '127.0.0.1', target_port: 9 };
  const saved = await ok(client, 'tunnels.save', { rule });
  await refused(client, 'tunnels.start', { id: saved.rule.id });
  const forward = await ok(client, 'resource.get', { kind: 'forward', id: saved.rule.id });
  assert.equal(forward.state, 'failed');
  assert.deepEqual(forward.actions, ['tunnels.get', 'tunnels.save', 'tunnels.delete', 'tunnels.start']);
  taken.close();

  await ok(client, 'exec.cancel', { id: started.execution_id });
  await ok(other, 'exec.cancel', { id: theirExec.execution_id });
  await client.close();
  await other.close();
});

test('subscriptions/listen acknowledges and closes', async () => {
  const client = new Modern.Client({ name: 'tarnod-inventory-test', version: '1.0.0' }, { versionNegotiation: { mode: { pin: '2026-07-28' } } });
  const transport = new Modern.StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${INVENTORY}` } } });
  await client.connect(transport);
  const subscription = await client.listen({ resourcesListChanged: true });
  assert.deepEqual(subscription.honoredFilter, {});
  assert.equal(await subscription.closed, 'graceful');
  const listed = await client.listResources();
  assert.equal(listed.resources[0].uri, 'tarno://inventory');
  await client.close();
});

// The processes whose parent is `pid`, from /proc.
const childrenOf = (pid) => {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) found.push(Number(name));
    } catch { /* gone meanwhile */ }
  }
  return found;
};

test('a host is connected only while its connection is healthy', async () => {
  const client = await connect(INVENTORY);
  await ok(client, 'connection.open', { target: ALPHA1 });
  assert.equal((await ok(client, 'resource.get', { kind: 'ssh_host', id: ALPHA1 })).state, 'connected');
  for (const pid of childrenOf(SSHD_PID)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  let host;
  await until('the host to be saved only', async () => {
    host = await ok(client, 'resource.get', { kind: 'ssh_host', id: ALPHA1 });
    return host.state === 'saved';
  }, 20000);
  assert.equal(host.state, 'saved', JSON.stringify(host));
  assert.ok(!host.actions.includes('monitor.sample'));
  await client.close();
});
