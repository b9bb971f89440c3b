// An agent's view of tarnod's MCP endpoint, through the published MCP SDKs
// and raw HTTP. The C++ test that runs this starts tarnod, an sshd and the
// grants, and hands them over in the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import net from 'node:net';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import * as Modern from '@modelcontextprotocol/client';
import Ajv2020 from 'ajv/dist/2020.js';

import { env, admin, until, scaled } from './support.mjs';

const URL_TEXT = env('TARNO_MCP_URL');
const url = new URL(URL_TEXT);
const MANAGER = env('TARNO_MCP_TOKEN');
const LIMITED = env('TARNO_MCP_LIMITED_TOKEN');
const HOST_ID = env('TARNO_HOST_ID');
const ADMIN = env('TARNO_ADMIN_TOKEN');
const LIMITED_GRANT = env('TARNO_MCP_LIMITED_GRANT');

const INSTRUCTIONS =
  'Use tarno_discover to find actions and tarno_describe for parameters. Call resource.list to find authorized saved connections, active sessions, and jobs by name. For long SSH tasks, use remote_sessions.list or remote_sessions.create when granted. Save the host ID and remote session key, and use session.open with remote_session_key. After SSH disconnects, reopen the same key with a new request_id and read the current screen or a remote task log before sending input again. Use session.close to detach and remote_sessions.end only to intentionally terminate the remote session. For each new task, generate a fresh random six-character task_id containing uppercase ASCII letters and digits (for example K7M4Q2). Reuse it in exec.start and session.open throughout that task, including after reconnects and across hosts, and optionally supply a short task_title. Keep dedupe_key and request_id specific to each distinct execution, persistent session creation or terminal open. Read output only when needed.';

const META = 'https://json-schema.org/draft/2020-12/schema';
const TOOLS = [
  {
    name: 'tarno_call',
    description:
      'Call a registered Tarno action. Start with resource.list to find resources by name and use IDs in subsequent calls.',
    inputSchema: {
      $schema: META, additionalProperties: false, title: 'Call', type: 'object', required: ['action'],
      properties: {
        action: { description: 'Exact action ID returned by discovery.', type: 'string' },
        arguments: { additionalProperties: true, default: {}, type: 'object' },
      },
    },
  },
  {
    name: 'tarno_describe',
    description: 'Get the exact parameters, permissions, and result shape of up to three Tarno actions.',
    inputSchema: {
      $schema: META, additionalProperties: false, title: 'Describe', type: 'object', required: ['actions'],
      properties: { actions: { description: 'One to three action IDs to describe.', items: { type: 'string' }, type: 'array' } },
    },
  },
  {
    name: 'tarno_discover',
    description:
      'Search available Tarno actions in Chinese or English. Omit filters to list domains. Use resource.list to find actual saved resources and sessions.',
    inputSchema: {
      $schema: META, additionalProperties: false, title: 'Discover', type: 'object',
      properties: {
        cursor: { description: 'Offset from a previous discovery page.', format: 'uint', minimum: 0, type: ['integer', 'null'] },
        domain: { type: ['string', 'null'] },
        query: { description: 'Search in Chinese or English, or enter an exact action ID.', type: ['string', 'null'] },
      },
    },
  },
  {
    name: 'tarno_wait',
    description:
      'Wait for a running Tarno task or console to change. Returns state and an observation cursor; output is read separately.',
    inputSchema: {
      $schema: META, additionalProperties: false, title: 'Wait', type: 'object', required: ['kind', 'id'],
      properties: {
        cursor: { description: 'Previous observation cursor. Omit to wait for execution to finish.', type: ['string', 'null'] },
        id: { type: 'string' },
        kind: {
          description:
            'execution, ssh_session, local_shell, database_query, transfer, transfer_batch, zmodem_transfer, android_shell, android_install, serial_session, log_session, or redis_subscription',
          type: 'string',
        },
        session_id: { description: 'Required for database_query.', type: ['string', 'null'] },
        timeout_ms: {
          description: 'Maximum wait time, from 0 to 10000 ms. Defaults to 1000 ms.', format: 'uint64', minimum: 0,
          type: ['integer', 'null'],
        },
      },
    },
  },
];

// One admin request on tarnod.sock.

async function connect(token) {
  const client = new Client({ name: 'tarnod-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
  await client.connect(transport);
  return { client, transport };
}

const call = async (client, action, args) => {
  const result = await client.callTool({ name: 'tarno_call', arguments: args === undefined ? { action } : { action, arguments: args } });
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  if (result.structuredContent !== undefined) assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result;
};
const ok = async (client, action, args) => {
  const result = await call(client, action, args);
  assert.equal(result.isError, false, `${action}: ${result.content[0].text}`);
  return result.structuredContent;
};
const refused = async (client, action, args) => {
  const result = await call(client, action, args);
  assert.equal(result.isError, true, `${action} should fail: ${result.content[0].text}`);
  return result.structuredContent;
};

// A raw HTTP exchange, so that Host, Origin and the body are ours to set.
function raw({ method = 'POST', headers = {}, body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: '127.0.0.1', port: url.port, path: '/mcp', method, headers: { 'content-type': 'application/json', ...headers } },
      (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => (text += chunk));
        response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
      },
    );
    request.on('error', reject);
    request.end(body);
  });
}
const PING = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });

test('an agent initializes and sees the four tools', async () => {
  const { client, transport } = await connect(MANAGER);
  assert.equal(transport.protocolVersion, '2025-11-25');
  assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: {} });
  assert.equal(client.getInstructions(), INSTRUCTIONS);
  assert.equal(Buffer.byteLength(client.getInstructions()), 1005);
  const listed = await client.listTools({ cursor: 'ignored' });
  assert.equal(listed.nextCursor, undefined);
  assert.deepEqual(listed.tools, TOOLS);
  await client.close();
});

test('hosts, SSH profiles and a connection through tarno_call', async () => {
  const { client } = await connect(MANAGER);
  await ok(client, 'groups.create', { name: 'agents' });
  const created = await ok(client, 'hosts.create', { name: 'made by agent', address: '127.0.0.1', username: 'root', port: 2222 });
  assert.ok(created.id && created.revision);
  const got = await ok(client, 'hosts.get', { id: created.id });
  assert.equal(got.revision, created.revision);
  assert.equal(got.port, 2222);

  const renamed = await ok(client, 'hosts.rename', { id: created.id, name: 'renamed', expected_revision: created.revision });
  assert.notEqual(renamed.revision, created.revision);
  const stale = await refused(client, 'hosts.rename', { id: created.id, name: 'again', expected_revision: created.revision });
  assert.equal(stale.code, 'revision_conflict');
  const moved = await ok(client, 'hosts.move', { id: created.id, group: 'agents', expected_revision: renamed.revision });
  assert.equal((await ok(client, 'hosts.get', { id: created.id })).group, 'agents');

  const updated = await ok(client, 'hosts.update', { id: created.id, expected_revision: moved.revision, port: 2223 });
  assert.equal((await ok(client, 'hosts.get', { id: created.id })).port, 2223);
  const saved = await ok(client, 'ssh.profile.save', {
    id: created.id, expected_revision: updated.revision,
    profile: { name: 'build', directory: '/tmp', command: 'make', run_on_reconnect: false },
  });
  assert.ok(saved.profile_id);
  const list = await ok(client, 'ssh.profile.list', { id: created.id });
  assert.equal(JSON.stringify(list).includes('build'), true);
  const one = await ok(client, 'ssh.profile.get', { id: created.id, profile_id: saved.profile_id });
  assert.equal(JSON.stringify(one).includes('make'), true);
  const after = await ok(client, 'hosts.get', { id: created.id });
  await ok(client, 'ssh.profile.delete', { id: created.id, profile_id: saved.profile_id, expected_revision: after.revision });

  // The host the admin saved and whose key the admin pinned.
  const opened = await ok(client, 'connection.open', { target: HOST_ID });
  assert.equal(opened.target, HOST_ID);

  const last = await ok(client, 'hosts.get', { id: created.id });
  const deleted = await ok(client, 'hosts.delete', { id: created.id, expected_revision: last.revision });
  assert.equal(deleted.deleted, true);
  assert.equal((await refused(client, 'hosts.get', { id: created.id })).code, 'not_found');
  await client.close();
});

test('a grant without profiles.manage sees no profile action, whatever the arguments', async () => {
  const { client } = await connect(LIMITED);
  for (const args of [{ name: 'x', address: 'y', username: 'z' }, { port: 'not a port' }, undefined]) {
    const denied = await refused(client, 'hosts.create', args);
    assert.deepEqual(denied, { code: 'permission_denied', data: null, message: 'The action requires an additional Tarno grant.' });
  }
  // Every grant sees the shared-file actions of the transfers domain and
  // the release of a handed-over session.
  const domains = (await client.callTool({ name: 'tarno_discover', arguments: {} })).structuredContent;
  assert.deepEqual(domains, { domains: ['resources', 'ssh', 'transfers', 'workspace'], resource_action: 'resource.list' });
  await client.close();
});

test('refusals of the router and of tarno_call', async () => {
  const { client } = await connect(MANAGER);
  await assert.rejects(client.callTool({ name: 'TARNO_CALL', arguments: {} }), (error) => {
    assert.equal(error.code, -32602);
    assert.match(error.message, /tool not found/);
    return true;
  });
  const misspelt = await client.callTool({ name: 'tarno_call', arguments: { action: 'hosts.get', argument: {} } });
  assert.deepEqual(misspelt, {
    content: [{ type: 'text', text: 'failed to deserialize parameters: unknown field `argument`, expected `action` or `arguments`' }],
    isError: true,
  });
  const unknown = await call(client, 'hosts.GET', {});
  assert.equal(unknown.isError, true);
  assert.equal(unknown.content[0].text, '{"code":"unknown_action","data":null,"message":"Find available actions with tarno_discover."}');
  await client.close();
});

test('discovery: domains, exact names and Chinese queries', async () => {
  const { client } = await connect(MANAGER);
  const discover = async (args) => (await client.callTool({ name: 'tarno_discover', arguments: args })).structuredContent;
  // The manager's exec grant brings the execution actions, profiles.manage
  // the SQL and Redis profile actions.
  assert.deepEqual(await discover({}), {
    domains: ['execution', 'profiles', 'redis', 'resources', 'sql', 'ssh', 'transfers', 'workspace'],
    resource_action: 'resource.list',
  });
  assert.equal((await discover({ query: 'HOSTS.GET' })).items[0].action, 'hosts.get');
  const chinese = await discover({ query: '删除主机' });
  assert.equal(chinese.items[0].action, 'hosts.delete');
  assert.equal(chinese.next_cursor, null);
  const described = (await client.callTool({ name: 'tarno_describe', arguments: { actions: ['hosts.delete'] } })).structuredContent;
  assert.deepEqual(Object.keys(described.items[0]), ['action', 'domain', 'input_schema', 'permission', 'result', 'summary', 'version']);
  await client.close();
});

// Each action's schema and its reader agree on what they accept; the
// refusals carry the reader's own texts.
const AGREEMENT = {
  'groups.create': [[{ name: 'a' }, null], [{}, 'missing field `name`'], [{ name: 1 }, 'invalid type: integer `1`, expected a string']],
  'hosts.create': [
    [{ name: 'a', address: 'b', username: 'c', port: 22, jumps: [] }, null],
    [{ name: 'a', address: 'b', username: 'c', port: 70000 }, 'invalid value: integer `70000`, expected u16'],
    [{ name: 'a', address: 'b', username: 'c', jumps: 'x' }, 'invalid type: string "x", expected a sequence'],
    [{ name: 'a', address: 'b', username: 'c', extra: 1 }, 'unknown field `extra`, expected one of `name`, `address`, `username`, `port`, `group`, `auth`, `identity_id`, `proxy_id`, `jumps`'],
  ],
  'hosts.update': [
    [{ id: 'h', expected_revision: 'r', keepalive: 5, clear_proxy: true }, null],
    [{ id: 'h', expected_revision: 'r', keepalive: -1 }, 'invalid value: integer `-1`, expected u16'],
    [{ id: 'h' }, 'missing field `expected_revision`'],
  ],
  'hosts.get': [[{ id: 'h' }, null], [{ id: null }, 'invalid type: null, expected a string']],
  'hosts.rename': [[{ id: 'h', name: 'n', expected_revision: 'r' }, null], [{ name: 'n' }, 'missing field `id`']],
  'hosts.move': [[{ id: 'h', group: '', expected_revision: 'r' }, null], [{ id: 'h', expected_revision: 'r' }, 'missing field `group`']],
  'hosts.delete': [[{ id: 'h', expected_revision: 'r' }, null], [{ id: 'h', expected_revision: 2 }, 'invalid type: integer `2`, expected a string']],
  'connection.open': [[{ target: 'h', password: null }, null], [{ id: 'h' }, 'unknown field `id`, expected `target` or `password`']],
  'ssh.profile.list': [[{ id: 'h' }, null], [{}, 'missing field `id`']],
  'ssh.profile.get': [[{ id: 'h', profile_id: 'p' }, null], [{ id: 'h' }, 'missing field `profile_id`']],
  'ssh.profile.save': [
    [{ id: 'h', expected_revision: 'r', profile: { name: 'b', directory: '/', command: '', run_on_reconnect: true } }, null],
    [{ id: 'h', expected_revision: 'r', profile: { name: 'b', command: '', run_on_reconnect: true } }, 'missing field `directory`'],
    [{ id: 'h', expected_revision: 'r', profile: null }, 'invalid type: null, expected struct SshProfileDraft'],
  ],
  'ssh.profile.delete': [[{ id: 'h', profile_id: 'p', expected_revision: 'r' }, null], [{ id: 'h', profile_id: 'p' }, 'missing field `expected_revision`']],
  'session.open': [[{ target: 'h', run_startup: null }, null], [{ target: 'h', mode: 'shell' }, 'unknown field `mode`, expected one of `target`, `request_id`, `remote_session_key`, `terminal_profile_id`, `run_startup`, `task_id`, `task_title`']],
  'session.read': [[{ id: 's', encoding: 'base64', limit: 0 }, null], [{ id: 's', encoding: 'utf8' }, 'unknown variant `utf8`, expected `text` or `base64`']],
  'session.resize': [[{ id: 's', generation: 1, cols: 80, rows: 24 }, null], [{ id: 's', generation: 1, cols: 70000, rows: 24 }, 'invalid value: integer `70000`, expected u16']],
  'exec.output': [[{ id: 'e', stream: 'stderr', tail: true }, null], [{ id: 'e', stream: 'stdin' }, 'unknown variant `stdin`, expected `stdout` or `stderr`']],
  'exec.dedupe_rotate': [[{ expected_namespace: 'n', acknowledge_unknown_results: false }, null], [{ expected_namespace: 'n' }, 'missing field `acknowledge_unknown_results`']],
  'remote_sessions.create': [[{ target: 'h', request_id: 'r' }, null], [{ target: 'h' }, 'missing field `request_id`']],
  'tunnels.save': [[{ rule: { name: 'x' } }, null], [{ rule: {}, comment: 'x' }, 'unknown field `comment`, expected `rule` or `expected_revision`']],
};
// Actions of the operator grant, described with its token.
const OPERATOR_ACTIONS = new Set(['session.open', 'session.read', 'session.resize', 'exec.output', 'exec.dedupe_rotate', 'remote_sessions.create', 'tunnels.save']);

test('every schema compiles under JSON Schema 2020-12 and agrees with the reader', async () => {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addFormat('uint', true).addFormat('uint16', true).addFormat('uint64', true);
  const { client: manager } = await connect(MANAGER);
  const { client: operator } = await connect(OPERATOR);
  for (const tool of (await manager.listTools()).tools) ajv.compile(tool.inputSchema);
  for (const [action, cases] of Object.entries(AGREEMENT)) {
    const client = OPERATOR_ACTIONS.has(action) ? operator : manager;
    const described = (await client.callTool({ name: 'tarno_describe', arguments: { actions: [action] } })).structuredContent;
    if (described.items[0].output_schema) ajv.compile(described.items[0].output_schema);
    const schema = described.items[0].input_schema;
    assert.equal(schema.$schema, META);
    const validate = ajv.compile(schema);
    for (const [args, error] of cases) {
      assert.equal(validate(args), error === null, `${action} ${JSON.stringify(args)} under the schema`);
      if (error === null) continue;
      const refusal = await refused(client, action, args);
      assert.deepEqual(refusal, { code: 'invalid_input', data: null, message: error });
    }
  }
  const lists = (await operator.callTool({ name: 'tarno_describe', arguments: { actions: ['remote_sessions.list', 'session.open'] } })).structuredContent;
  assert.equal(lists.items[0].output_schema.title, 'RemoteSessionList');
  assert.deepEqual(Object.keys(lists.items[0].output_schema.$defs), ['RemoteSession']);
  assert.equal(lists.items[1].output_schema, undefined);
  await manager.close();
  await operator.close();
});

test('a 2026-07-28 client connects through server/discover', async () => {
  const client = new Modern.Client({ name: 'tarnod-test', version: '1.0.0' }, { versionNegotiation: { mode: { pin: '2026-07-28' } } });
  const transport = new Modern.StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${MANAGER}` } } });
  await client.connect(transport);
  assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
  assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: {} });
  assert.equal(client.getInstructions(), INSTRUCTIONS);
  assert.deepEqual((await client.listTools()).tools.map((t) => t.name), TOOLS.map((t) => t.name));
  const found = await client.callTool({ name: 'tarno_discover', arguments: { query: 'hosts.get' } });
  assert.equal(found.structuredContent.items[0].action, 'hosts.get');
  await client.close();
});

test('raw HTTP refusals', async () => {
  const host = `127.0.0.1:${url.port}`;
  const bearer = { authorization: `Bearer ${MANAGER}` };
  assert.equal((await raw({ headers: { ...bearer, host: `localhost:${url.port}` }, body: PING })).status, 403);
  assert.equal((await raw({ headers: { ...bearer, host: '127.0.0.1:1' }, body: PING })).status, 403);
  assert.equal((await raw({ headers: { ...bearer, origin: 'http://127.0.0.1' }, body: PING })).status, 403);
  assert.equal((await raw({ headers: { ...bearer, origin: `http://${host}` }, body: PING })).status, 200);
  for (const authorization of [undefined, `Bearer  ${MANAGER}`, 'Bearer ', `Bearer ${'x'.repeat(257)}`, `Bearer ${ADMIN}`, 'Bearer unknown']) {
    const reply = await raw({ headers: authorization ? { authorization } : {}, body: PING });
    assert.equal(reply.status, 401, String(authorization));
    assert.equal(reply.headers['www-authenticate'], 'Bearer');
    assert.equal(reply.body, '');
  }
  assert.equal((await raw({ headers: { authorization: `bearer ${MANAGER}` }, body: PING })).status, 200);
  assert.equal((await raw({ method: 'GET', headers: bearer })).status, 405);
  assert.equal((await raw({ method: 'DELETE', headers: bearer })).status, 405);
  const big = await raw({ headers: bearer, body: 'x'.repeat(8 * 1024 * 1024 + 1) });
  assert.equal(big.status, 413);
  assert.equal(big.body, 'Payload Too Large: request body exceeds 8388608 bytes');
  const note = await raw({ headers: bearer, body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) });
  assert.equal(note.status, 202);
});

test('32 requests in flight, then 429', async () => {
  // A listener that accepts and never speaks holds each connection attempt.
  const held = [];
  const silent = net.createServer((socket) => held.push(socket));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const { client } = await connect(MANAGER);
  const quiet = await ok(client, 'hosts.create', { name: 'silent', address: '127.0.0.1', username: 'root', port: silent.address().port });
  const body = (i) => JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/call', params: { name: 'tarno_call', arguments: { action: 'connection.open', arguments: { target: quiet.id } } } });
  const bearer = { authorization: `Bearer ${MANAGER}`, accept: 'application/json, text/event-stream' };
  const pending = Array.from({ length: 32 }, (_, i) => raw({ headers: bearer, body: body(i) }));
  // Once every one of them holds a permit, the 33rd is refused; a ping
  // that came before that is answered, and the next one asks again.
  let refused33;
  await until('32 requests in flight', async () => {
    refused33 = await raw({ headers: bearer, body: PING });
    return refused33.status === 429;
  }, 30000);
  assert.equal(refused33.status, 429);
  assert.equal(refused33.body, '');
  silent.close();
  for (const socket of held) socket.destroy();
  const answers = await Promise.all(pending);
  for (const a of answers) assert.equal(a.status, 200);
  assert.equal((await raw({ headers: bearer, body: PING })).status, 200);
  const last = await ok(client, 'hosts.get', { id: quiet.id });
  await ok(client, 'hosts.delete', { id: quiet.id, expected_revision: last.revision });
  await client.close();
});

test('a revoked grant is refused from its next request', async () => {
  const { client } = await connect(LIMITED);
  await client.callTool({ name: 'tarno_discover', arguments: {} });
  const deleted = await admin('grants.delete', { id: LIMITED_GRANT });
  assert.ok(deleted.result !== undefined, JSON.stringify(deleted));
  const reply = await raw({ headers: { authorization: `Bearer ${LIMITED}` }, body: PING });
  assert.equal(reply.status, 401);
  assert.equal(reply.headers['www-authenticate'], 'Bearer');
  await client.close().catch(() => {});
});

// ---- Terminals, persistent sessions, executions and waits ----

const OPERATOR = env('TARNO_MCP_OPERATOR_TOKEN');
const SSHD_PID = Number(env('TARNO_SSHD_PID'));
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
const wait = async (client, args) => (await client.callTool({ name: 'tarno_wait', arguments: args })).structuredContent;
const b64 = (text) => Buffer.from(text).toString('base64');

test('an SSH terminal: open, type, wait for output, read compactly', async () => {
  const { client } = await connect(OPERATOR);
  const own = await refused(client, 'session.open', { target: HOST_ID, kind: 'local' });
  assert.equal(own.code, 'invalid_input');
  assert.match(own.message, /^unknown field `kind`/);
  const opened = await ok(client, 'session.open', { target: HOST_ID, request_id: 'open-1' });
  const id = opened.session?.id ?? opened.id;
  assert.ok(id, JSON.stringify(opened));
  const first = await wait(client, { kind: 'ssh_session', id });
  assert.equal(first.timed_out, false);
  assert.match(first.cursor, /^[0-9a-f]{64}$/);
  const generation = first.generation;
  await ok(client, 'session.input', { id, generation, text: 'echo tarno-$((6*7))\n' });
  let seen = first;
  for (let i = 0; i < 50; ++i) {
    const next = await wait(client, { kind: 'ssh_session', id, cursor: seen.cursor, timeout_ms: 2000 });
    seen = next;
    const page = await ok(client, 'session.read', { id, cursor: 0, limit: 32768 });
    if ((page.text ?? '').includes('tarno-42')) break;
  }
  const page = await ok(client, 'session.read', { id, cursor: 0 });
  assert.ok(page.text.includes('tarno-42'), JSON.stringify(page));
  assert.equal(typeof page.total_bytes, 'number');
  assert.equal(page.formatted, undefined);
  const attached = await ok(client, 'session.attach', { id });
  assert.equal(attached.generation, first.generation);
  await ok(client, 'session.resize', { id, generation, cols: 100, rows: 30 });
  const screen = await ok(client, 'session.screen', { id, limit: 3 });
  assert.ok(Buffer.byteLength(screen.screen) <= 3, JSON.stringify(screen));
  assert.equal(screen.truncated, true);
  assert.equal(screen.formatted, undefined);
  const stale = await wait(client, { kind: 'ssh_session', id, cursor: 'outdated', timeout_ms: 0 });
  assert.equal(stale.timed_out, false);
  const quiet = await wait(client, { kind: 'ssh_session', id, cursor: stale.cursor, timeout_ms: 0 });
  assert.equal(quiet.cursor, stale.cursor);
  assert.equal(quiet.timed_out, true);
  await ok(client, 'session.close', { id, generation: quiet.generation });
  await client.close();
});

test('a persistent remote session survives its terminal', async () => {
  const { client } = await connect(OPERATOR);
  const MARK = `/tmp/tarno-mcp-persist-${process.pid}`;
  const created = await ok(client, 'remote_sessions.create', { target: HOST_ID, request_id: 'persist-1' });
  assert.ok(created.key, JSON.stringify(created));
  const again = await ok(client, 'remote_sessions.create', { target: HOST_ID, request_id: 'persist-1' });
  assert.equal(again.key, created.key);
  await ok(client, 'remote_sessions.rename', { target: HOST_ID, key: created.key, name: 'agent-task' });
  const listed = await ok(client, 'remote_sessions.list', { target: HOST_ID });
  const mine = listed.sessions.find((s) => s.key === created.key);
  assert.equal(mine?.name, 'agent-task', JSON.stringify(listed));

  const first = await ok(client, 'session.open', { target: HOST_ID, request_id: 'persist-open-1', remote_session_key: created.key });
  const id = first.session?.id ?? first.id;
  const snapshot = await wait(client, { kind: 'ssh_session', id });
  await ok(client, 'session.input', { id, generation: snapshot.generation, data: b64(`echo kept > ${MARK}\n`) });
  await until('the shell to write the mark', () => fs.existsSync(MARK) && fs.readFileSync(MARK, 'utf8') === 'kept\n');
  // The SSH connection drops: the processes the test's sshd runs for it are
  // killed. The multiplexer's session lives on and is reached again.
  for (const pid of childrenOf(SSHD_PID)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  let dropped = snapshot;
  for (let i = 0; i < 50 && dropped.state === 'running'; ++i)
    dropped = await wait(client, { kind: 'ssh_session', id, cursor: dropped.cursor, timeout_ms: 2000 });
  assert.equal(dropped.state, 'disconnected', JSON.stringify(dropped));
  await ok(client, 'connection.open', { target: HOST_ID });
  const reopened = await ok(client, 'session.open', { target: HOST_ID, request_id: 'persist-open-2', remote_session_key: created.key });
  const again_id = reopened.session?.id ?? reopened.id;
  assert.notEqual(again_id, id);
  const later = await wait(client, { kind: 'ssh_session', id: again_id });
  assert.equal(later.state, 'running');
  await ok(client, 'session.input', { id: again_id, generation: later.generation, text: `cat ${MARK}; rm -f ${MARK}\n` });
  let shown = '';
  await until('the mark on the screen', async () => {
    shown = (await ok(client, 'session.screen', { id: again_id })).screen;
    return shown.includes('kept');
  });
  assert.ok(shown.includes('kept'), shown);
  await ok(client, 'session.close', { id: again_id, generation: later.generation });
  const ended = await ok(client, 'remote_sessions.end', { target: HOST_ID, key: created.key });
  assert.equal(ended.value, true);
  await client.close();
});

test('executions through tarno_call and tarno_wait', async () => {
  const { client } = await connect(OPERATOR);
  const started = await ok(client, 'exec.start', { target: HOST_ID, command: 'printf out; printf err >&2; exit 3', cwd: '/tmp', dedupe_key: 'exec-once' });
  assert.equal(started.reused, false);
  const done = await wait(client, { kind: 'execution', id: started.execution_id, timeout_ms: 10000 });
  assert.equal(done.timed_out, false);
  assert.equal(done.state, 'exited', JSON.stringify(done));
  assert.equal(done.exit_code, 3);
  const tail = await ok(client, 'exec.output', { id: started.execution_id, tail: true, encoding: 'base64' });
  assert.equal(Buffer.from(tail.data, 'base64').toString(), 'out');
  const errors = await ok(client, 'exec.output', { id: started.execution_id, stream: 'stderr' });
  assert.equal(errors.text, 'err');
  const reused = await ok(client, 'exec.start', { target: HOST_ID, command: 'printf out; printf err >&2; exit 3', cwd: '/tmp', dedupe_key: 'exec-once' });
  assert.equal(reused.reused, true);
  assert.equal(reused.execution_id, started.execution_id);
  assert.equal((await ok(client, 'exec.get', { id: started.execution_id })).stdout_bytes, 3);
  const status = await ok(client, 'exec.dedupe_status', {});
  assert.ok(status.namespace);
  const rotated = await ok(client, 'exec.dedupe_rotate', { expected_namespace: status.namespace, acknowledge_unknown_results: true });
  assert.notEqual(rotated.namespace, status.namespace);
  await ok(client, 'exec.release', { id: started.execution_id });

  const slow = await ok(client, 'exec.start', { target: HOST_ID, command: 'sleep 30', cwd: '/tmp' });
  const open = await wait(client, { kind: 'execution', id: slow.execution_id, timeout_ms: 0 });
  assert.equal(open.timed_out, true);
  await ok(client, 'exec.cancel', { id: slow.execution_id });
  await client.close();

  // Budgets the tool's record cannot carry reach the core from the desktop.
  const own = await admin('exec.start', { target: HOST_ID, command: 'sleep 30', cwd: '/tmp' });
  assert.ok(own.result, JSON.stringify(own));
  for (const timeout_ms of [-5, 2.5, 'soon']) {
    const begun = Date.now();
    const answer = await admin('mcp.wait', { kind: 'execution', id: own.result.execution_id, timeout_ms });
    const took = Date.now() - begun;
    assert.equal(answer.result?.timed_out, true, JSON.stringify(answer));
    assert.ok(took >= 950 && took < 1000 + scaled(1500), `${timeout_ms}: ${took}`);
  }
  const transfer = await admin('mcp.wait', { kind: 'transfer', id: 'x' });
  assert.equal(transfer.error?.code, 'permission_denied');
  assert.equal(transfer.error?.message, 'Use a registered MCP credential.');
  await admin('exec.cancel', { id: own.result.execution_id });
});

test('the wait budget and its refusals', async () => {
  const { client } = await connect(OPERATOR);
  const slow = await ok(client, 'exec.start', { target: HOST_ID, command: 'sleep 30', cwd: '/tmp' });
  const timed = async (timeout_ms) => {
    const begun = Date.now();
    const answer = await wait(client, { kind: 'execution', id: slow.execution_id, timeout_ms });
    assert.equal(answer.timed_out, true);
    return Date.now() - begun;
  };
  assert.ok((await timed(0)) < scaled(900));
  const capped = await timed(50000);
  assert.ok(capped >= 9900 && capped < 10000 + scaled(2500), String(capped));
  const unknown = (await client.callTool({ name: 'tarno_wait', arguments: { kind: 'printer', id: 'x' } })).structuredContent;
  assert.deepEqual(unknown, { code: 'invalid_input', data: null, message: 'Wait on an execution, database query, or SSH session.' });
  await ok(client, 'exec.cancel', { id: slow.execution_id });
  await client.close();
});

test('a loopback tunnel: save, start, carry bytes, stop, delete', async () => {
  const echo = net.createServer((socket) => socket.pipe(socket));
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  const free = net.createServer();
  await new Promise((resolve) => free.listen(0, '127.0.0.1', resolve));
  const listen_port = free.address().port;
  await new Promise((resolve) => free.close(resolve));

  const { client } = await connect(OPERATOR);
  const rule = { name: 'agent forward', host_id: HOST_ID, kind: 'local', listen_address: '127.0.0.1', listen_port, target_address: '127.0.0.1', target_port: echo.address().port };
  const saved = await ok(client, 'tunnels.save', { rule });
  assert.ok(saved.rule.id && saved.revision, JSON.stringify(saved));
  const got = await ok(client, 'tunnels.get', { id: saved.rule.id });
  assert.equal(got.revision, saved.revision);
  assert.equal((await ok(client, 'tunnels.start', { id: saved.rule.id })).state, 'running');
  const reply = await new Promise((resolve, reject) => {
    const socket = net.createConnection(listen_port, '127.0.0.1', () => socket.write('through the tunnel'));
    socket.on('data', (chunk) => { socket.end(); resolve(chunk.toString()); });
    socket.on('error', reject);
  });
  assert.equal(reply, 'through the tunnel');
  const running = await refused(client, 'tunnels.delete', { id: saved.rule.id, expected_revision: saved.revision });
  assert.equal(running.code, 'invalid_input');
  assert.equal((await ok(client, 'tunnels.stop', { id: saved.rule.id })).state, 'stopped');
  const current = await ok(client, 'tunnels.get', { id: saved.rule.id });
  assert.equal((await ok(client, 'tunnels.delete', { id: saved.rule.id, expected_revision: current.revision })).value, true);
  assert.equal((await refused(client, 'tunnels.get', { id: saved.rule.id })).code, 'not_found');
  echo.close();
  await client.close();
});

test('the operation log of an agent execution', async () => {
  assert.ok((await admin('settings.update', { recording: true })).result !== undefined);
  const reader = (await admin('grants.save', { grant: { id: '', name: 'reader', hosts: [HOST_ID], capabilities: ['operation_log.read'] } })).result;
  const { client } = await connect(OPERATOR);
  const started = await ok(client, 'exec.start', { target: HOST_ID, command: 'printf secret-output', cwd: '/tmp', task_id: 'K7M4Q2', task_title: 'log check' });
  const done = await wait(client, { kind: 'execution', id: started.execution_id, timeout_ms: 10000 });
  assert.equal(done.state, 'exited');

  // The recording is committed a moment after its last frame.
  let entry;
  await until('the finished execution in the log', async () => {
    const page = await ok(client, 'operation_log.list', { target: HOST_ID });
    entry = page.entries.find((e) => e.id === started.execution_id && !e.live);
    return entry;
  });
  assert.ok(entry, 'the execution is listed once finished');
  assert.equal(entry.execution, true);
  assert.equal(entry.command, undefined);
  assert.equal(entry.task_id, 'K7M4Q2');
  assert.equal(entry.task_title, 'log check');
  assert.deepEqual(await ok(client, 'operation_log.list', { target: HOST_ID, offset: 5000 }), { entries: [], next_offset: null });
  const got = await ok(client, 'operation_log.get', { target: HOST_ID, id: entry.id });
  assert.equal(got.command, undefined);
  assert.equal(got.exit_code, 0);
  const read = await ok(client, 'operation_log.read', { target: HOST_ID, id: entry.id });
  assert.ok(read.events.length > 0);
  for (const event of read.events) assert.ok(event.kind !== 'output' && event.kind !== 'stderr', JSON.stringify(event));
  assert.equal(JSON.stringify(read).includes(b64('secret-output')), false);
  assert.equal(read.live, false);
  assert.equal(read.changed, true);
  const end = await ok(client, 'operation_log.read', { target: HOST_ID, id: entry.id, cursor: read.cursor });
  assert.deepEqual(end, { changed: false, cursor: read.cursor, events: [], live: false });
  for (const args of [{ target: HOST_ID, id: 'not-a-uuid' }, { target: 'elsewhere', id: entry.id }]) {
    const missing = await refused(client, 'operation_log.get', args);
    if (args.target === HOST_ID) assert.deepEqual(missing, { code: 'not_found', data: null, message: 'The operation recording is unavailable.' });
    else assert.equal(missing.code, 'permission_denied');
  }
  await client.close();

  // Another grant sees the recording without the label.
  const other = await connect(reader.token);
  const seen = (await ok(other.client, 'operation_log.get', { target: HOST_ID, id: entry.id }));
  assert.equal(seen.task_id, undefined);
  assert.equal(seen.task_title, undefined);
  assert.equal(seen.command, undefined);
  await other.client.close();
  const desk = await admin('mcp.operation_log.list', { target: HOST_ID });
  assert.equal(desk.error?.code, 'permission_denied');
  await admin('grants.delete', { id: reader.grant.id });
  await admin('settings.update', { recording: false });
});
