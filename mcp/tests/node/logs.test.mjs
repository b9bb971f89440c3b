// Agents' log files and system monitor through the published MCP SDK:
// saved sources with revisions and the path rule, scoped sessions with
// compact reads checked again after the wait, the inventory's log items,
// and the monitor's samples, process pages, release and terminate. The C++
// test that runs this starts tarnod and an sshd on this machine, whose
// files are the remote files here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';

import { call, connect, control, env, ok, scaled, until, wait } from './support.mjs';

const HOST = env('TARNO_HOST');
const DIR = env('TARNO_LOG_DIR');

const UNAVAILABLE = 'The log session is unavailable.';
const NOT_AUTHORIZED = 'This access configuration is not authorized for the target host or capability';

const admin = async (method, params) => {
  const answer = await control(method, params);
  assert.ok(answer.result !== undefined, `${method}: ${JSON.stringify(answer)}`);
  return answer.result;
};

async function grant(name, capabilities) {
  const saved = await admin('grants.save', { grant: { id: '', name, hosts: [HOST], capabilities } });
  return { id: saved.grant.id, token: saved.token, grant: saved.grant };
}

// A refusal with its code and message when given.
const refused = async (client, action, args, code, message) => {
  const result = await call(client, action, args);
  assert.equal(result.isError, true, `${action} ${JSON.stringify(args)} should fail: ${result.content[0].text}`);
  const error = result.structuredContent;
  if (code) assert.equal(error.code, code, `${action}: ${JSON.stringify(error)}`);
  if (message) assert.equal(error.message, message, `${action}: ${JSON.stringify(error)}`);
  return error;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A log file that keeps growing while `stop` is not called.
function appender(file, width) {
  let n = 0;
  const line = () => `${new Date().toISOString()} INFO line ${n++} ${'x'.repeat(width)}\n`;
  fs.writeFileSync(file, Array.from({ length: 40 }, line).join(''));
  const timer = setInterval(() => fs.appendFileSync(file, line()), 50);
  return () => clearInterval(timer);
}

// Reads until the session holds lines (bounded).
async function firstPage(client, id, args = {}) {
  return until(`lines in session ${id}`, async () => {
    const page = await ok(client, 'logs.read', { id, ...args });
    return page.rows.length > 0 && page;
  });
}

const rowBytes = (rows) => rows.reduce((sum, row) => sum + Buffer.byteLength(JSON.stringify(row)), 0);

let full;
let fullClient;
const appLog = path.join(DIR, 'app.log');
const quietLog = path.join(DIR, 'quiet.log');
let stopAppending;

test('set-up: grants and files', async () => {
  full = await grant('logs agent', ['logs.read', 'sftp.read', 'logs.manage', 'monitor.read', 'exec']);
  fullClient = await connect(full.token, 'tarnod-logs-test');
  stopAppending = appender(appLog, 600);
  fs.writeFileSync(quietLog, 'quiet one\nquiet two\n');
  fs.mkdirSync(path.join(DIR, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(DIR, 'other.log'), 'other\n');
  fs.symlinkSync(appLog, path.join(DIR, 'link.log'));
});

test('saved sources: the path rule, revisions and the kept quirks', async () => {
  // logs.read alone shows logs.source.add; the path rule wants sftp.read.
  const bare = await grant('logs without sftp', ['logs.read']);
  const bareClient = await connect(bare.token);
  await refused(bareClient, 'logs.source.add', { target: HOST, path: appLog }, 'not_found', UNAVAILABLE);
  await refused(fullClient, 'logs.source.add', { target: 'adb:emulator-5554', path: '/x' }, 'invalid_input', 'Use android.log.save for Logcat.');
  await refused(fullClient, 'logs.source.add', { target: 'local', path: appLog }, 'permission_denied', NOT_AUTHORIZED);
  for (const bent of [`${DIR}/sub/../app.log`, path.join(DIR, 'link.log'), 'relative.log'])
    await refused(fullClient, 'logs.source.add', { target: HOST, path: bent }, 'not_found', UNAVAILABLE);

  const added = await ok(fullClient, 'logs.source.add', { target: HOST, path: appLog, name: 'app' });
  assert.ok(added.id, JSON.stringify(added));
  assert.equal(added.path, appLog);
  assert.equal(added.target, HOST);
  assert.equal(added.revision, undefined);
  const got = await ok(fullClient, 'logs.source.get', { id: added.id });
  assert.match(got.revision, /^[0-9a-f]{64}$/);
  assert.equal(got.path, appLog);

  await refused(fullClient, 'logs.source.update', { id: added.id, expected_revision: '0'.repeat(64), name: 'x' }, 'revision_conflict', 'The profile changed. Read its current revision.');
  await refused(fullClient, 'logs.source.update', { id: added.id, expected_revision: got.revision, display: 'html' }, 'invalid_input', 'Choose raw or formatted display.');
  // An unknown source reads as an unavailable session.
  await refused(fullClient, 'logs.source.update', { id: 'no-such-source', expected_revision: got.revision }, 'not_found', UNAVAILABLE);
  await refused(bareClient, 'logs.source.get', { id: added.id });

  const renamed = await ok(fullClient, 'logs.source.update', { id: added.id, expected_revision: got.revision, name: 'renamed', display: null });
  assert.equal(renamed.name, 'renamed');
  assert.equal(renamed.path, appLog);
  assert.equal(renamed.display, got.display);
  assert.notEqual(renamed.revision, got.revision);
  await refused(fullClient, 'logs.source.update', { id: added.id, expected_revision: renamed.revision, path: `${DIR}/sub/../other.log` }, 'not_found', UNAVAILABLE);
  const moved = await ok(fullClient, 'logs.source.update', { id: added.id, expected_revision: renamed.revision, path: path.join(DIR, 'other.log'), display: 'raw' });
  assert.equal(moved.path, path.join(DIR, 'other.log'));
  assert.equal(moved.display, 'raw');

  await refused(fullClient, 'logs.source.delete', { id: added.id, expected_revision: renamed.revision }, 'revision_conflict');
  assert.equal((await ok(fullClient, 'logs.source.delete', { id: added.id, expected_revision: moved.revision })).value, true);
  await refused(fullClient, 'logs.source.get', { id: added.id }, 'not_found', UNAVAILABLE);
  await bareClient.close();
});

test('sessions: one per source, compact pages, the wait cap, handoff rules and close', async () => {
  const app = await ok(fullClient, 'logs.source.add', { target: HOST, path: appLog, name: 'app' });
  const quiet = await ok(fullClient, 'logs.source.add', { target: HOST, path: quietLog, name: 'quiet' });
  await refused(fullClient, 'logs.open', { source_id: 'no-such-source' }, 'log_source_missing', 'The saved log source no longer exists.');

  const opened = await ok(fullClient, 'logs.open', { source_id: app.id });
  assert.equal(opened.source_id, app.id);
  assert.equal(typeof opened.state, 'string');
  const again = await ok(fullClient, 'logs.open', { source_id: app.id });
  assert.equal(again.id, opened.id);
  const id = opened.id;

  const first = await firstPage(fullClient, id, { limit: 0 });
  assert.equal(first.rows.length, 1);
  for (let pass = 0; pass < 3; pass++) {
    const page = await ok(fullClient, 'logs.read', { id, limit: 50 });
    assert.ok(page.rows.length <= 20, `${page.rows.length} rows`);
    assert.ok(rowBytes(page.rows) <= 8192, `${rowBytes(page.rows)} bytes`);
    assert.equal(typeof page.next, 'number');
    await sleep(200);
  }
  // Lines of about 650 bytes: the byte budget ends the page before 20.
  const full20 = await ok(fullClient, 'logs.read', { id, limit: 20 });
  assert.ok(full20.rows.length > 1 && full20.rows.length < 20, `${full20.rows.length} rows`);
  await refused(fullClient, 'logs.read', { id, display: 'html' }, 'invalid_input', 'Invalid log filters or cursor.');

  const waited = await wait(fullClient, { kind: 'log_session', id, timeout_ms: 500 });
  assert.equal(waited.id, id);
  assert.equal(typeof waited.state, 'string');
  assert.match(waited.cursor, /^[0-9a-f]{64}$/);
  assert.equal(waited.timed_out, false);
  const reconnected = await ok(fullClient, 'logs.reconnect', { id });
  assert.equal(reconnected.id, id);
  const status = await ok(fullClient, 'logs.get', { id });
  assert.ok(status.rows_retained > 0, JSON.stringify(status));
  assert.equal(typeof status.generation, 'number');

  // The wait is capped at 8 seconds on a file that does not move.
  const still = await ok(fullClient, 'logs.open', { source_id: quiet.id, history: true });
  const quietPage = await firstPage(fullClient, still.id);
  const idle = await ok(fullClient, 'logs.read', { id: still.id });
  const started = Date.now();
  const capped = await ok(fullClient, 'logs.read', { id: still.id, after: idle.latest, generation: idle.generation, revision: idle.revision, wait_ms: 60000 });
  const elapsed = Date.now() - started;
  assert.equal(capped.rows.length, 0, JSON.stringify(capped));
  assert.ok(elapsed >= 7500 && elapsed < 8000 + scaled(4000), `waited ${elapsed} ms`);
  assert.ok(quietPage.rows.length > 0);

  // Another grant neither sees nor closes the session.
  const other = await grant('another agent', ['logs.read', 'sftp.read']);
  const otherClient = await connect(other.token);
  await refused(otherClient, 'logs.get', { id }, 'not_found', UNAVAILABLE);
  await refused(otherClient, 'logs.read', { id }, 'not_found', UNAVAILABLE);
  await refused(otherClient, 'logs.close', { id }, 'not_found', UNAVAILABLE);
  // The desktop's own session stays open when an agent closes it.
  const desktop = await admin('logs.open', { source_id: app.id });
  await refused(fullClient, 'logs.close', { id: desktop.id }, 'not_found', UNAVAILABLE);
  await refused(fullClient, 'logs.get', { id: desktop.id }, 'not_found', UNAVAILABLE);
  const desktopPage = await admin('logs.read', { id: desktop.id });
  assert.ok(Array.isArray(desktopPage.rows));

  const closed = await ok(fullClient, 'logs.close', { id });
  assert.deepEqual(closed, { id, state: 'closed' });
  await refused(fullClient, 'logs.get', { id }, 'not_found', UNAVAILABLE);

  // Twelve sessions in all; the thirteenth is refused. Two are open now
  // (the quiet one and the desktop's).
  const extra = [];
  let limit;
  for (let n = 0; n < 6 && !limit; n++) {
    const file = path.join(DIR, `quiet-${n}.log`);
    fs.writeFileSync(file, `quiet ${n}\n`);
    const source = await ok(fullClient, 'logs.source.add', { target: HOST, path: file, name: `quiet ${n}` });
    for (const history of [false, true]) {
      const result = await call(fullClient, 'logs.open', { source_id: source.id, history });
      if (result.isError) {
        limit = result.structuredContent;
        break;
      }
      extra.push(result.structuredContent.id);
    }
  }
  assert.equal(extra.length, 10, JSON.stringify(limit));
  assert.equal(limit?.code, 'resource_limit', JSON.stringify(limit));
  assert.equal(limit.message, 'Close a log tab before opening another.');
  for (const extraId of [...extra, still.id]) await ok(fullClient, 'logs.close', { id: extraId });
  await admin('logs.close', { id: desktop.id });

  // A grant revoked while a read waits gets no page.
  const victim = await grant('revoked agent', ['logs.read', 'sftp.read']);
  const victimClient = await connect(victim.token);
  const doomed = await ok(victimClient, 'logs.open', { source_id: quiet.id, history: true });
  await firstPage(victimClient, doomed.id);
  const before = await ok(victimClient, 'logs.read', { id: doomed.id });
  const reading = call(victimClient, 'logs.read', { id: doomed.id, after: before.latest, generation: before.generation, revision: before.revision, wait_ms: 8000 });
  await sleep(700);
  await admin('grants.delete', { id: victim.id });
  const revoked = await reading;
  assert.equal(revoked.isError, true, JSON.stringify(revoked.structuredContent));
  assert.equal(revoked.structuredContent.code, 'permission_denied');
  assert.equal(revoked.structuredContent.message, 'Invalid or revoked access credential');
  assert.equal(revoked.structuredContent.rows, undefined);
  // One whose logs.read goes meanwhile gets no page either: the repeated
  // session checks refuse it, or its watchdog closed the session first.
  const narrowed = await grant('narrowed agent', ['logs.read', 'sftp.read']);
  const narrowedClient = await connect(narrowed.token);
  const watched = await ok(narrowedClient, 'logs.open', { source_id: quiet.id, history: true });
  const seen = await firstPage(narrowedClient, watched.id);
  const pending = call(narrowedClient, 'logs.read', { id: watched.id, after: seen.latest, generation: seen.generation, revision: seen.revision, wait_ms: 8000 });
  await sleep(700);
  await admin('grants.save', { grant: { ...narrowed.grant, capabilities: ['sftp.read'] } });
  const refusedRead = await pending;
  assert.equal(refusedRead.isError, true, JSON.stringify(refusedRead.structuredContent));
  const { code, message } = refusedRead.structuredContent;
  assert.ok((code === 'permission_denied' && message === NOT_AUTHORIZED) || (code === 'not_found' && message === UNAVAILABLE), JSON.stringify(refusedRead.structuredContent));
  assert.equal(refusedRead.structuredContent.rows, undefined);
  await otherClient.close();
  await narrowedClient.close();
  await victimClient.close().catch(() => {});
});

test('inventory: log sources and sessions, and a source deleted under a reading session', async () => {
  const inventoried = path.join(DIR, 'inventoried.log');
  fs.writeFileSync(inventoried, 'one\ntwo\n');
  const source = await ok(fullClient, 'logs.source.add', { target: HOST, path: inventoried, name: 'inventoried' });
  const sources = await ok(fullClient, 'resource.list', { kind: 'log_source', query: 'inventoried' });
  const listed = sources.items.find((item) => item.id === source.id);
  assert.ok(listed, JSON.stringify(sources));
  assert.deepEqual(listed.actions, ['logs.open']);
  assert.equal(listed.state, 'saved');

  const session = await ok(fullClient, 'logs.open', { source_id: source.id });
  const sessions = await ok(fullClient, 'resource.list', { kind: 'log_session' });
  const item = sessions.items.find((entry) => entry.id === session.id);
  assert.ok(item, JSON.stringify(sessions));
  assert.deepEqual(item.actions, ['logs.get', 'logs.read', 'logs.reconnect', 'logs.close']);
  assert.equal(item.name, 'inventoried');

  const page = await firstPage(fullClient, session.id, {});
  const reading = call(fullClient, 'logs.read', { id: session.id, after: page.latest, generation: page.generation, revision: page.revision, wait_ms: 3000 });
  const { revision } = await ok(fullClient, 'logs.source.get', { id: source.id });
  assert.equal((await ok(fullClient, 'logs.source.delete', { id: source.id, expected_revision: revision })).value, true);
  const after = await ok(fullClient, 'resource.list', { kind: 'log_session' });
  assert.ok(!after.items.some((entry) => entry.id === session.id), JSON.stringify(after));
  assert.ok(Array.isArray((await ok(fullClient, 'resource.list', {})).items));
  await reading;
  // Closed by the agent, or already by its watchdog.
  const closing = await call(fullClient, 'logs.close', { id: session.id });
  if (closing.isError) assert.equal(closing.structuredContent.message, UNAVAILABLE);
  const gone = await ok(fullClient, 'resource.list', { kind: 'log_session' });
  assert.ok(!gone.items.some((entry) => entry.id === session.id));
});

test('monitor: compact samples, process pages, release and terminate', async () => {
  const sample = await ok(fullClient, 'monitor.sample', { target: HOST });
  assert.equal(typeof sample.sample, 'object', JSON.stringify(sample));
  assert.equal(sample.sample.processes, undefined);
  for (const key of ['disks', 'networks', 'disk_io', 'warnings'])
    if (Array.isArray(sample.sample[key])) assert.ok(sample.sample[key].length <= 8, key);
  assert.ok('networks' in sample.rates && 'disk_io' in sample.rates, JSON.stringify(sample.rates));
  await refused(fullClient, 'monitor.sample', { target: 'local' }, 'permission_denied', NOT_AUTHORIZED);

  // The viewer is "mcp-" and the digest of [grant id, target]: releasing a
  // different viewer leaves the worker, releasing this one ends it.
  const viewer = 'mcp-' + crypto.createHash('sha256').update(JSON.stringify([full.id, HOST])).digest('hex');
  assert.equal((await admin('monitor.release', { viewer: 'mcp-' + '0'.repeat(64) })).workers, 1);
  assert.equal((await admin('monitor.release', { viewer })).workers, 0);
  assert.equal((await ok(fullClient, 'monitor.release', { target: HOST })).value, true);
  assert.equal((await ok(fullClient, 'monitor.release', { target: HOST })).value, true);

  const sleeper = spawn('sleep', ['600'], { stdio: 'ignore' });
  const exited = new Promise((resolve) => sleeper.on('exit', (code, signal) => resolve(signal)));
  const monitorOnly = await grant('monitor reader', ['monitor.read']);
  const monitorOnlyClient = await connect(monitorOnly.token);
  let found;
  for (let attempt = 0; attempt < 20 && !found; attempt++) {
    const firstPage = await ok(fullClient, 'monitor.processes', { target: HOST });
    assert.ok(firstPage.items.length <= 10);
    assert.equal(typeof firstPage.snapshot_id, 'string');
    assert.equal(typeof firstPage.sequence, 'number');
    assert.ok('sampled_at' in firstPage);
    const { snapshot_id, sequence } = firstPage;
    let page = firstPage;
    let changed = false;
    for (;;) {
      found = page.items.find((p) => p.pid === sleeper.pid);
      if (found || page.next_offset === null) break;
      const next = await call(fullClient, 'monitor.processes', { target: HOST, offset: page.next_offset, snapshot_id, sequence });
      if (next.isError) {
        assert.equal(next.structuredContent.code, 'revision_conflict');
        changed = true;
        break;
      }
      page = next.structuredContent;
      assert.equal(page.snapshot_id, snapshot_id);
    }
    if (found) {
      await refused(fullClient, 'monitor.processes', { target: HOST, snapshot_id: 'another' }, 'revision_conflict', 'The monitor sample changed. Read the first page.');
      await refused(fullClient, 'monitor.processes', { target: HOST, sequence: sequence + 1000 }, 'revision_conflict', 'The monitor sample changed. Read the first page.');
      // Refused without exec before any process is touched.
      const denied = await call(monitorOnlyClient, 'monitor.terminate', { target: HOST, snapshot_id, pid: found.pid, start: found.start });
      assert.equal(denied.isError, true, JSON.stringify(denied.structuredContent));
      assert.equal(sleeper.exitCode, null);
      assert.equal(sleeper.signalCode, null);
      const killed = await call(fullClient, 'monitor.terminate', { target: HOST, snapshot_id, pid: found.pid, start: found.start });
      if (killed.isError && killed.structuredContent.code === 'stale_process') {
        found = undefined;
        continue;
      }
      assert.equal(killed.isError, false, JSON.stringify(killed.structuredContent));
      assert.equal(killed.structuredContent.signal_sent, true);
    } else if (!changed) {
      await sleep(300);
    }
  }
  assert.ok(found, 'the sleeping process is listed');
  // The monitor's kill command ends the process by a signal.
  assert.ok(['SIGTERM', 'SIGKILL'].includes(await exited));
  await monitorOnlyClient.close();
});

test('managed copies: closed to every grant by the agent check', async () => {
  const saved = await admin('grants.save', { grant: { id: '', name: 'everything', hosts: [], capabilities: [], full_access: true } });
  const client = await connect(saved.token);
  const names = ['list', 'create', 'get', 'download', 'downloaded', 'read', 'write', 'return', 'result', 'delete'].map((word) => `file_copies.${word}`);
  const discovered = (await client.callTool({ name: 'tarno_discover', arguments: { query: 'file_copies' } })).structuredContent;
  assert.ok(!JSON.stringify(discovered).includes('file_copies.'), JSON.stringify(discovered));
  for (const name of names) {
    const result = await call(client, name, { id: 'x', target: HOST, path: '/x', text: '', revision: 'r' });
    assert.equal(result.isError, true, `${name}: ${JSON.stringify(result.structuredContent)}`);
  }
  // The desktop is no agent, and an agent name beyond the ten has no entry.
  assert.equal((await control('mcp.file_copies.list', {})).error?.code, 'permission_denied');
  assert.equal((await control('mcp.file_copies.save', {})).error?.code, 'method_not_found');
  await client.close();
});

test('tear-down', async () => {
  stopAppending();
  await fullClient.close();
});
