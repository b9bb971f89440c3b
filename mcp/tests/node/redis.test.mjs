// Agents' Redis client and the handoff of desktop sessions through the
// published MCP SDK and the control socket: profiles saved into the grant,
// sessions pinned to their database, keys, values, lists, streams and
// pub/sub, the grant refusals, and desktop Redis, database and serial
// sessions handed to an agent and back. The C++ test that runs this starts
// tarnod, redis-server, PostgreSQL, sshd and a socat pty pair and hands
// them over in the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { env, control, connect, call, ok, refused, wait, until } from './support.mjs';


const WRITER = env('TARNO_WRITER_TOKEN');
const WRITER_ID = env('TARNO_WRITER_ID');
const READER = env('TARNO_READER_TOKEN');
const STRANGER = env('TARNO_STRANGER_TOKEN');
const STRANGER_ID = env('TARNO_STRANGER_ID');
const BASTION = env('TARNO_BASTION');
const PORT = Number(env('TARNO_REDIS_PORT'));
const PASSWORD = env('TARNO_REDIS_PASSWORD');
const DESK_REDIS = env('TARNO_DESK_REDIS');
const DESK_DB = env('TARNO_DESK_DB');
const DESK_SERIAL = env('TARNO_DESK_SERIAL');

const UNAVAILABLE = { code: 'not_found', data: null, message: 'The session is unavailable for handoff.' };
const GONE = { code: 'not_found', data: null, message: 'The Redis session is unavailable.' };
const RELEASE_FIRST = { code: 'control_required', data: null, message: 'Release the delegated session to keep the desktop session open.' };
const DESKTOP_REFUSED = { code: 'control_required', data: null, message: 'Return control to the desktop before using this session.' };
const BUSY = { code: 'session_busy', data: null, message: 'Wait for the current operation to finish before changing control.' };

const desk = async (method, params) => {
  const answer = await control(method, params);
  assert.ok('result' in answer, `${method}: ${JSON.stringify(answer)}`);
  return answer.result;
};
const deskError = async (method, params) => {
  const answer = await control(method, params);
  assert.ok(answer.error, `${method} should fail: ${JSON.stringify(answer)}`);
  return answer.error;
};
const errorOf = (e) => ({ code: e.code, data: e.data ?? null, message: e.message });

const cli = (...args) => execFileSync('redis-cli', ['-h', '127.0.0.1', '-p', String(PORT), '-a', PASSWORD, '--no-auth-warning', ...args], { encoding: 'utf8' }).trim();
const b64 = (text) => Buffer.from(text).toString('base64');

const value = (answer) => (answer && typeof answer === 'object' && 'value' in answer ? answer.value : answer);
const profile = (extra) => ({ name: 'agent cache', address: '127.0.0.1', port: PORT, auth: 'password', ...extra });

async function savedProfile(client, extra, label) {
  const saved = await ok(client, 'redis.profile.save', { profile: profile(extra), password: PASSWORD });
  assert.ok(saved.id, JSON.stringify(saved));
  assert.equal(saved.has_credentials, true, label);
  assert.equal(saved.credential_id, undefined, label);
  const stored = (await desk('redis.profile.list', {})).find((p) => p.id === saved.id);
  assert.match(stored.credential_id, /^redis:/);
  assert.ok(!JSON.stringify(stored).includes(PASSWORD));
  // Enrolled: the grant now reaches "redis:{id}".
  const listed = await ok(client, 'resource.list', { kind: 'redis_profile', query: saved.name });
  assert.ok(JSON.stringify(listed).includes(saved.id), `${label}: ${JSON.stringify(listed)}`);
  const got = await ok(client, 'redis.profile.get', { id: saved.id });
  assert.equal(got.has_credentials, true);
  assert.equal(got.credential_id, undefined);
  assert.equal(got.revision, saved.revision);
  const stale = await refused(client, 'redis.profile.save', { profile: { ...profile(extra), id: saved.id, name: 'renamed' }, expected_revision: 'f'.repeat(64) });
  assert.equal(stale.code, 'revision_conflict', JSON.stringify(stale));
  const renamed = await ok(client, 'redis.profile.save', { profile: { ...profile(extra), id: saved.id, name: `${label} cache` }, expected_revision: got.revision });
  assert.equal(renamed.name, `${label} cache`);
  assert.equal(renamed.has_credentials, true, 'the stored password stays with the same endpoint');
  const probe = await ok(client, 'redis.profile.test', { profile_id: saved.id });
  assert.equal(typeof probe.version, 'string', JSON.stringify(probe));
  return renamed;
}

test('profiles, keys, values, lists, streams and pub/sub, directly and through sshd', async () => {
  const client = await connect(WRITER);
  for (const [label, extra, database] of [['direct', {}, 2], ['ssh', { ssh_host_id: BASTION }, 6]]) {
    const saved = await savedProfile(client, extra, label);
    const db = String(database);
    const opened = await ok(client, 'redis.open', { profile_id: saved.id, database });
    const id = opened.id;
    assert.equal(opened.redis_database, database, JSON.stringify(opened));
    const typed = await refused(client, 'redis.open', { profile_id: saved.id, database: '2' });
    assert.equal(typed.code, 'invalid_input');

    // Pages of keys are flat and incremental whatever the agent asks.
    for (let i = 0; i < 30; ++i) cli('-n', db, 'SET', `grp:${String(i).padStart(2, '0')}`, `v${i}`);
    const one = await ok(client, 'redis.keys', { id, limit: 0 });
    assert.equal(one.tree.length, 1, JSON.stringify(one));
    assert.equal(one.tree[0].children, undefined, 'flat');
    assert.equal(typeof one.scan_id, 'string');
    const many = await ok(client, 'redis.keys', { id, limit: 100 });
    assert.equal(many.tree.length, 20);
    assert.equal(many.loaded, 20);
    assert.equal(many.has_more, true);
    const next = await ok(client, 'redis.keys', { id, more: true, scan_id: many.scan_id, after: many.loaded });
    assert.equal(next.tree.length, 10, 'ten by default');
    const inspected = await ok(client, 'redis.inspect', { id, key: b64('grp:00') });
    assert.equal(typeof inspected.memory, 'number', JSON.stringify(inspected));

    // Writes need writing on, and land in the session's own database
    // whatever database the agent names.
    const off = await refused(client, 'redis.string.save', { id, key: b64('k'), value: b64('one'), create: true });
    assert.equal(off.code, 'redis_read_only', JSON.stringify(off));
    assert.deepEqual(await ok(client, 'redis.writing', { id, enabled: true }), { writing: true });
    // The record refuses a database member; the handler pins it anyway.
    assert.equal((await refused(client, 'redis.string.save', { id, key: b64('k'), value: b64('one'), create: true, database: 5 })).code, 'invalid_input');
    assert.equal(value(await ok(client, 'redis.string.save', { id, key: b64('k'), value: b64('one'), create: true })), true);
    assert.equal(cli('-n', db, 'GET', 'k'), 'one');
    assert.equal(cli('-n', '0', 'EXISTS', 'k'), '0');
    const read = await ok(client, 'redis.string.read', { id, key: b64('k') });
    assert.equal(read.text, 'one');
    assert.equal(read.total_bytes, 3);
    assert.equal(value(await ok(client, 'redis.key.ttl', { id, key: b64('k'), seconds: 100 })), 1);
    assert.ok(Number(cli('-n', db, 'TTL', 'k')) > 90);
    assert.equal(value(await ok(client, 'redis.key.ttl', { id, key: b64('k') })), 1);
    assert.equal(cli('-n', db, 'TTL', 'k'), '-1');
    assert.equal(value(await ok(client, 'redis.key.delete', { id, key: b64('k') })), 1);
    assert.equal(cli('-n', db, 'EXISTS', 'k'), '0');

    // Lists by their ends.
    assert.equal(value(await ok(client, 'redis.list.push', { id, key: b64('q'), end: 'head', value: b64('a') })), 1);
    assert.equal(value(await ok(client, 'redis.list.push', { id, key: b64('q'), end: 'tail', value: b64('b') })), 2);
    assert.equal(cli('-n', db, 'LRANGE', 'q', '0', '-1'), 'a\nb');
    const popped = await ok(client, 'redis.list.pop', { id, key: b64('q'), end: 'tail' });
    assert.equal(popped.display, 'b', JSON.stringify(popped));
    assert.equal((await ok(client, 'redis.list.pop', { id, key: b64('q'), end: 'head' })).display, 'a');
    assert.equal(value(await ok(client, 'redis.list.pop', { id, key: b64('q'), end: 'head' })), null);

    // Collections.
    cli('-n', db, 'HSET', 'h', 'f1', 'v1', 'f2', 'v2');
    const rows = await ok(client, 'redis.collection.list', { id, key: b64('h') });
    assert.equal(rows.rows.length, 2, JSON.stringify(rows));
    const entry = await ok(client, 'redis.collection.value', { id, key: b64('h'), row: 0, part: 'field', expected_revision: rows.rows[0].revision });
    assert.match(entry.text, /^f[12]$/);

    // Streams: entries, history, fields, 25 groups paged locally.
    const ids = [];
    for (const item of ['a', 'b', 'c']) {
      const added = await ok(client, 'redis.stream.add', { id, key: b64('s'), fields: [{ name: 'item', value: b64(item) }] });
      ids.push(added.display ?? value(added));
    }
    assert.match(ids[0], /^\d+-\d+$/, JSON.stringify(ids));
    const history = await ok(client, 'redis.stream.history', { id, key: b64('s') });
    assert.equal(history.items.length, 3, JSON.stringify(history));
    assert.equal(history.items[0].id, ids[2]);
    const field = await ok(client, 'redis.stream.field', { id, key: b64('s'), entry: ids[0], field: 0 });
    assert.equal(field.text, 'a');
    for (let i = 0; i < 25; ++i) await ok(client, 'redis.stream.group_create', { id, key: b64('s'), group: `g${String(i).padStart(2, '0')}`, start: '0-0' });
    const pages = [];
    for (const offset of [0, 10, 20, 40]) pages.push(await ok(client, 'redis.stream.groups', { id, key: b64('s'), offset }));
    assert.deepEqual(pages.map((p) => p.items.length), [10, 10, 5, 0]);
    assert.deepEqual(pages.map((p) => p.next_offset), [10, 20, null, null]);
    assert.deepEqual(pages.map((p) => p.total), [25, 25, 25, 25]);
    assert.equal(pages[0].items[0].name, 'g00');

    const consumed = await ok(client, 'redis.stream.consume', { id, key: b64('s'), group: 'g00', consumer: 'c1', count: 2 });
    assert.deepEqual(consumed.items.map((e) => e.id), [ids[0], ids[1]], JSON.stringify(consumed));
    assert.equal(consumed.next_end, `(${ids[1]}`);
    const consumers = await ok(client, 'redis.stream.consumers', { id, key: b64('s'), group: 'g00' });
    assert.equal(consumers.total, 1);
    assert.equal(consumers.items[0].name, 'c1');
    const first = await ok(client, 'redis.stream.pending', { id, key: b64('s'), group: 'g00', limit: 1 });
    assert.deepEqual([first.items.length, first.total, first.next_offset, first.next_start], [1, 2, 1, null]);
    const last = await ok(client, 'redis.stream.pending', { id, key: b64('s'), group: 'g00', limit: 1, offset: 1 });
    assert.deepEqual([last.items.length, last.next_offset, last.next_start], [1, null, `(${ids[1]}`]);
    assert.equal(value(await ok(client, 'redis.stream.ack', { id, key: b64('s'), group: 'g00', entry: ids[0] })), 1);
    await new Promise((resolve) => setTimeout(resolve, 5));
    const claimed = await ok(client, 'redis.stream.claim', { id, key: b64('s'), group: 'g00', consumer: 'c2', entry: ids[1], min_idle_ms: 1 });
    assert.deepEqual(claimed.items.map((e) => e.id), [ids[1]], JSON.stringify(claimed));
    assert.equal(claimed.next_end, `(${ids[1]}`);

    // Publish and subscribe, and a wait that a message outside ends.
    const started = await ok(client, 'redis.pubsub.start', { id, channel: `news.${label}` });
    assert.equal(typeof started.subscription_id, 'string', JSON.stringify(started));
    assert.equal(started.stopped, false);
    const now = await wait(client, { kind: 'redis_subscription', id });
    assert.equal(now.timed_out, false);
    assert.equal(now.subscription_id, started.subscription_id);
    const waiting = wait(client, { kind: 'redis_subscription', id, cursor: now.cursor, timeout_ms: 8000 });
    await new Promise((resolve) => setTimeout(resolve, 200));
    execFileSync('redis-cli', ['-h', '127.0.0.1', '-p', String(PORT), '-a', PASSWORD, '--no-auth-warning', 'PUBLISH', `news.${label}`, 'hello']);
    const woken = await waiting;
    assert.equal(woken.timed_out, false, JSON.stringify(woken));
    assert.equal(woken.latest, 1);
    const polled = await ok(client, 'redis.pubsub.poll', { id, subscription_id: started.subscription_id, after: 0 });
    assert.equal(polled.items[0].channel, `news.${label}`, JSON.stringify(polled));
    const message = await ok(client, 'redis.pubsub.message', { id, subscription_id: started.subscription_id, sequence: 1 });
    assert.equal(message.text, 'hello');
    assert.equal(value(await ok(client, 'redis.pubsub.publish', { id, channel: `news.${label}`, value: b64('again') })), 1);
    await until('the second message', async () => (await ok(client, 'redis.pubsub.get', { id })).latest === 2);
    assert.equal(value(await ok(client, 'redis.pubsub.stop', { id })), true);

    assert.equal(value(await ok(client, 'redis.close', { id })), true);
    assert.deepEqual(await refused(client, 'redis.keys', { id }), UNAVAILABLE);
    cli('-n', db, 'FLUSHDB');
  }
});

test('a reader, another grant and unknown actions', async () => {
  const reader = await connect(READER);
  const saved = await ok(reader, 'redis.profile.save', { profile: profile({ name: 'reader cache' }), password: PASSWORD });
  const id = (await ok(reader, 'redis.open', { profile_id: saved.id })).id;
  assert.ok((await ok(reader, 'redis.keys', { id })).tree);
  for (const [action, args] of [
    ['redis.writing', { enabled: true }],
    ['redis.string.save', { key: b64('k'), value: b64('v'), create: true }],
    ['redis.key.ttl', { key: b64('k') }],
    ['redis.key.delete', { key: b64('k') }],
    ['redis.list.push', { key: b64('q'), end: 'head', value: b64('a') }],
    ['redis.list.pop', { key: b64('q'), end: 'head' }],
    ['redis.pubsub.publish', { channel: 'c', value: b64('v') }],
    ['redis.stream.add', { key: b64('s'), fields: [['n', b64('v')]] }],
    ['redis.stream.group_create', { key: b64('s'), group: 'g', start: '$' }],
    ['redis.stream.ack', { key: b64('s'), group: 'g', entry: '1-1' }],
    ['redis.stream.claim', { key: b64('s'), group: 'g', consumer: 'c', entry: '1-1', min_idle_ms: 1 }],
    ['redis.stream.consume', { key: b64('s'), group: 'g', consumer: 'c' }],
  ]) {
    // The catalog keeps the writes from this grant; the handler's own
    // refusal after the session checks is shown in process.
    const hidden = await refused(reader, action, { id, ...args });
    assert.equal(hidden.code, 'permission_denied', `${action}: ${JSON.stringify(hidden)}`);
  }
  assert.equal(cli('EXISTS', 'k'), '0');

  const stranger = await connect(STRANGER);
  assert.deepEqual(await refused(stranger, 'redis.keys', { id }), UNAVAILABLE);
  assert.deepEqual(await refused(stranger, 'redis.string.read', { id, key: b64('k') }), UNAVAILABLE);
  assert.deepEqual(await refused(stranger, 'redis.pubsub.get', { id }), UNAVAILABLE);
  assert.equal((await deskError('redis.profile.get', { id: saved.id })).code, 'method_not_found');
  assert.equal((await deskError('mcp.redis.keys', { id })).code, 'permission_denied');
  assert.equal(value(await ok(reader, 'redis.close', { id })), true);
  const deleted = await ok(reader, 'redis.profile.delete', { id: saved.id, expected_revision: saved.revision });
  assert.equal(value(deleted), true);
});

test('desktop sessions handed to an agent and back', async () => {
  const agent = await connect(WRITER);
  const stranger = await connect(STRANGER);
  const handoff = (id, grant_id) => control('workspace.handoff', grant_id === undefined ? { id } : { id, grant_id });

  // A pinned Redis session: driven by the agent, refused to the desktop,
  // writing off after every change of control.
  const redis = (await desk('redis.open', { profile_id: DESK_REDIS, database: 3 })).id;
  assert.deepEqual(await desk('redis.writing', { id: redis, enabled: true }), { writing: true });
  assert.deepEqual(await desk('workspace.handoff', { id: redis, grant_id: WRITER_ID }), { grant_id: WRITER_ID, id: redis });
  assert.deepEqual(errorOf(await deskError('redis.context', { id: redis })), DESKTOP_REFUSED);
  assert.equal((await refused(agent, 'redis.string.save', { id: redis, key: b64('handed'), value: b64('x'), create: true })).code, 'redis_read_only');
  await ok(agent, 'redis.writing', { id: redis, enabled: true });
  assert.equal(value(await ok(agent, 'redis.string.save', { id: redis, key: b64('handed'), value: b64('x'), create: true })), true);
  assert.equal(cli('-n', '3', 'GET', 'handed'), 'x');
  assert.deepEqual(await refused(agent, 'redis.close', { id: redis }), RELEASE_FIRST);
  assert.deepEqual(await refused(stranger, 'session.handoff.release', { id: redis }), UNAVAILABLE);
  assert.ok((await ok(agent, 'redis.keys', { id: redis })).tree, 'the first grant keeps control');
  assert.equal(value(await ok(agent, 'session.handoff.release', { id: redis })), true);
  assert.deepEqual(await refused(agent, 'redis.keys', { id: redis }), UNAVAILABLE);
  assert.equal((await desk('redis.context', { id: redis })).writing, false);
  assert.deepEqual(await desk('workspace.handoff', { id: redis }), { grant_id: null, id: redis });
  // Handed over again and taken back: writing stays off.
  await desk('redis.writing', { id: redis, enabled: true });
  await desk('workspace.handoff', { id: redis, grant_id: WRITER_ID });
  assert.deepEqual(await desk('workspace.handoff', { id: redis }), { grant_id: null, id: redis });
  assert.equal((await desk('redis.context', { id: redis })).writing, false);
  assert.deepEqual(errorOf((await handoff(redis, STRANGER_ID)).error), UNAVAILABLE);
  // The desktop's close runs on a handed-over session.
  await desk('workspace.handoff', { id: redis, grant_id: WRITER_ID });
  assert.equal(await desk('redis.close', { id: redis }), true);

  // An unpinned session takes no agent write.
  const loose = (await desk('redis.open', { profile_id: DESK_REDIS })).id;
  await desk('workspace.handoff', { id: loose, grant_id: WRITER_ID });
  assert.deepEqual(await refused(agent, 'redis.writing', { id: loose, enabled: true }), GONE);
  assert.equal(await desk('redis.disconnect', { id: loose }), true);
  assert.deepEqual(errorOf((await handoff(loose, WRITER_ID)).error), UNAVAILABLE, 'an ended session');
  assert.equal(await desk('redis.close', { id: loose }), true);

  // A database session is busy while its query runs.
  const database = (await desk('database.open', { profile_id: DESK_DB })).id;
  const query = (await desk('database.query.start', { id: database, sql: 'SELECT pg_sleep(2)' })).id;
  assert.deepEqual(errorOf((await handoff(database, WRITER_ID)).error), BUSY);
  await until('the query', async () => (await desk('database.query.poll', { id: database, query_id: query })).status !== 'running');
  assert.deepEqual(await desk('workspace.handoff', { id: database, grant_id: WRITER_ID }), { grant_id: WRITER_ID, id: database });
  assert.equal((await deskError('database.query.start', { id: database, sql: 'SELECT 1' })).code, 'control_required');
  const started = await ok(agent, 'database.query.start', { id: database, sql: 'SELECT 7 AS n' });
  assert.ok(started.id ?? started.query_id, JSON.stringify(started));
  assert.equal(await desk('database.close', { id: database }), true);

  // A serial console drains the desktop's queued input before the change.
  await desk('terminal.open', { target: `serial:${DESK_SERIAL}` });
  const serial = await until('the serial tab', async () => {
    const snapshot = await desk('workspace.snapshot', {});
    for (const window of snapshot.windows ?? [])
      for (const tab of window.tabs ?? []) if (tab.target === `serial:${DESK_SERIAL}` && tab.session_id) return tab.session_id;
    return null;
  });
  for (let i = 0; i < 20; ++i) await desk('terminal.input', { id: serial, data: b64(`desk${i}\r`) });
  const before = Date.now();
  assert.deepEqual(await desk('workspace.handoff', { id: serial, grant_id: WRITER_ID }), { grant_id: WRITER_ID, id: serial });
  assert.ok(Date.now() - before < 3000, 'drained within the three seconds');
  assert.equal((await deskError('terminal.input', { id: serial, data: b64('late\r') })).code, 'control_required');
  assert.deepEqual(await ok(agent, 'serial.shell.input', { id: serial, text: 'agent\r' }), { id: serial, accepted: true });
  await until('the echo', async () => {
    const page = await ok(agent, 'serial.shell.read', { id: serial, cursor: 0, limit: 32768, encoding: 'base64' });
    const text = Buffer.from(page.data, 'base64').toString('latin1');
    return text.includes('desk19') && text.includes('agent') && !text.includes('late');
  });
  assert.equal(value(await ok(agent, 'session.handoff.release', { id: serial })), true);
  await desk('terminal.input', { id: serial, data: b64('mine\r') });

  // Sessions that cannot be handed over.
  await desk('terminal.open', { target: 'local' });
  const local = await until('the local tab', async () => {
    const snapshot = await desk('workspace.snapshot', {});
    for (const window of snapshot.windows ?? [])
      for (const tab of window.tabs ?? []) if (tab.target === 'local' && tab.session_id) return tab.session_id;
    return null;
  });
  assert.deepEqual(errorOf((await handoff(local, WRITER_ID)).error), UNAVAILABLE, 'a local terminal');
  await desk('terminal.open', { target: BASTION });
  const ssh = await until('the ssh tab', async () => {
    const snapshot = await desk('workspace.snapshot', {});
    for (const window of snapshot.windows ?? [])
      for (const tab of window.tabs ?? []) if (tab.target === BASTION && tab.session_id) return tab.session_id;
    return null;
  });
  assert.deepEqual(errorOf((await handoff(ssh, WRITER_ID)).error), UNAVAILABLE, 'an SSH terminal');
  assert.deepEqual(errorOf((await handoff(serial, STRANGER_ID)).error), UNAVAILABLE, 'a grant without the target');
  const own = await ok(agent, 'redis.open', { profile_id: DESK_REDIS });
  assert.deepEqual(errorOf((await handoff(own.id, WRITER_ID)).error), UNAVAILABLE, 'a session an agent opened');
  assert.equal(value(await ok(agent, 'redis.close', { id: own.id })), true);
  assert.deepEqual(await desk('workspace.handoff', { id: serial }), { grant_id: null, id: serial });
  assert.equal((await deskError('workspace.handoff', {})).message, 'Missing field: id');
  assert.equal((await control('workspace.handoff', { id: serial, grant_id: WRITER_ID }, WRITER)).error.code, 'permission_denied');
});
