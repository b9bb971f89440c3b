// Agent files through tarnod's MCP endpoint (the published SDK client) and
// the /agent-files/{id} routes (raw HTTP). The C++ test that runs this
// starts tarnod and an sshd whose files are this machine's, saves the
// host and the grants, and runs this file twice: TARNO_PHASE 1, then 2
// after a restart of tarnod on the same data directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import crypto from 'node:crypto';

import { env, admin, connect, until, scaled } from './support.mjs';


const url = new URL(env('TARNO_MCP_URL'));
const TOKEN = env('TARNO_MCP_TOKEN');
const GRANT = env('TARNO_MCP_GRANT');
const READER = env('TARNO_READER_TOKEN');
const HOST = env('TARNO_HOST_ID');
const OTHER_HOST = env('TARNO_OTHER_HOST_ID');
const REMOTE = env('TARNO_REMOTE_DIR');
const DATA = env('TARNO_DATA_DIR');
const STATE = env('TARNO_STATE_FILE');
const PHASE = env('TARNO_PHASE');

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const EMPTY = sha(Buffer.alloc(0));
const MiB = 1024 * 1024;


async function call(client, action, args) {
  const result = await client.callTool({ name: 'tarno_call', arguments: { action, arguments: args ?? {} } });
  return { error: result.isError, value: result.structuredContent ?? JSON.parse(result.content[0].text) };
}
async function ok(client, action, args) {
  const r = await call(client, action, args);
  assert.equal(r.error, false, `${action}: ${JSON.stringify(r.value)}`);
  return r.value;
}
async function refused(client, action, args) {
  const r = await call(client, action, args);
  assert.equal(r.error, true, `${action} should fail: ${JSON.stringify(r.value)}`);
  return r.value;
}
const codeOf = (value) => value.code ?? value.error?.code;
const messageOf = (value) => value.message ?? value.error?.message;

// One HTTP exchange on a ticket URL. `body` a Buffer; `partial` sends only
// the first bytes of a declared length and leaves the request open.
function exchange(ticketUrl, { method = 'PUT', token, body, length, headers = {} } = {}) {
  const target = new URL(ticketUrl);
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (token !== undefined) h.authorization = `Bearer ${token}`;
    if (length !== undefined) h['content-length'] = String(length);
    const request = http.request({ host: '127.0.0.1', port: target.port, path: target.pathname, method, headers: h }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
      response.on('error', reject);
    });
    request.on('error', (e) => resolve({ status: 0, error: e, body: Buffer.alloc(0), headers: {} }));
    if (body !== undefined) request.end(body);
    else request.end();
  });
}
// A PUT that sends `first` bytes of `length` and waits; returns the
// pending response and the request to finish or destroy.
function stalled(ticketUrl, token, length, first) {
  const target = new URL(ticketUrl);
  let request;
  const response = new Promise((resolve) => {
    request = http.request(
      { host: '127.0.0.1', port: target.port, path: target.pathname, method: 'PUT', headers: { authorization: `Bearer ${token}`, 'content-length': String(length) } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      },
    );
    request.on('error', () => resolve({ status: 0 }));
    request.write(Buffer.alloc(first, 7));
  });
  return { response, request };
}
// A PUT declaring `length` bytes that sends `sent` of them and then closes
// its sending side, reading the answer on the half that stays open.
function cutShort(ticketUrl, token, length, sent) {
  const target = new URL(ticketUrl);
  return new Promise((resolve) => {
    const socket = net.createConnection({ host: '127.0.0.1', port: Number(target.port), allowHalfOpen: true });
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', () => {});
    socket.on('close', () => {
      const text = Buffer.concat(chunks).toString('latin1');
      const status = Number(text.split(' ')[1] ?? 0);
      resolve({ status, body: Buffer.from(text.slice(text.indexOf('\r\n\r\n') + 4), 'latin1') });
    });
    socket.write(
      `PUT ${target.pathname} HTTP/1.1\r\nHost: 127.0.0.1:${target.port}\r\nAuthorization: Bearer ${token}\r\n` +
        `Content-Length: ${length}\r\n\r\n`,
    );
    socket.end(Buffer.alloc(sent, 1));
  });
}
const json = (r) => JSON.parse(r.body.toString('utf8'));
const remoteNames = (dir = REMOTE) => fs.readdirSync(dir);
const noStaging = (dir = REMOTE) => assert.deepEqual(remoteNames(dir).filter((n) => n.startsWith('.agent-upload.tarno-')), []);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let serial = 0;
const rid = (what) => `${what}-${PHASE}-${++serial}-${crypto.randomUUID()}`;

async function upload(client, name, bytes, extra = {}) {
  return ok(client, 'agent_files.upload', { target_id: HOST, path: path.join(REMOTE, name), request_id: rid(name), size: bytes.length, sha256: sha(bytes), ...extra });
}
async function download(client, file) {
  return ok(client, 'agent_files.download', { target_id: HOST, path: file, request_id: rid('get') });
}
async function stage(client, kind, name, bytes) {
  return ok(client, 'agent_files.stage', { target_id: kind, name, request_id: rid(name), size: bytes.length, sha256: sha(bytes) });
}

// A new grant of its own for a test, since a grant holds at most 16 live
// tickets.
async function fresh(capabilities = ['sftp.read', 'sftp.write', 'profiles.manage', 'android.apps.read']) {
  const saved = await admin('grants.save', { grant: { id: '', name: `agent-${++serial}`, hosts: [HOST], capabilities } });
  assert.ok(saved.result, JSON.stringify(saved));
  return { client: await connect(saved.result.token), id: saved.result.grant.id };
}

if (PHASE === '1') {
  const client = await connect(TOKEN);

  test('an upload publishes the file 0600 once, and its request id answers the same ticket', async () => {
    const bytes = crypto.randomBytes(300_000);
    const request = { target_id: HOST, path: path.join(REMOTE, 'first.bin'), request_id: 'first-upload', size: bytes.length, sha256: sha(bytes) };
    const ticket = await ok(client, 'agent_files.upload', request);
    assert.equal(ticket.state, 'ready');
    assert.equal(ticket.method, 'PUT');
    assert.match(ticket.data_token, /^[0-9a-f]{32}$/);
    assert.ok(ticket.expires_in_seconds === 899 || ticket.expires_in_seconds === 900);
    assert.equal(ticket.url, `http://127.0.0.1:${url.port}/agent-files/${ticket.id}`);
    const put = await exchange(ticket.url, { token: ticket.data_token, body: bytes });
    assert.equal(put.status, 200, put.body.toString());
    assert.equal(put.headers['cache-control'], 'no-store');
    assert.deepEqual(json(put), { id: ticket.id, state: 'completed', size: bytes.length, sha256: sha(bytes) });
    const file = path.join(REMOTE, 'first.bin');
    assert.ok(fs.readFileSync(file).equals(bytes));
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    noStaging();
    assert.deepEqual(await ok(client, 'agent_files.upload', request), { id: ticket.id, state: 'completed' });
    const other = await refused(client, 'agent_files.upload', { ...request, sha256: sha(Buffer.from('x')) });
    assert.equal(codeOf(other), 'request_conflict');
    assert.equal(messageOf(other), 'The request ID is already in use.');
    // A second PUT with the same token: one use only.
    const again = await exchange(ticket.url, { token: ticket.data_token, body: bytes });
    assert.equal(again.status, 409);
    assert.deepEqual(json(again), { error: 'request_conflict' });
    fs.writeFileSync(STATE, JSON.stringify({ request, id: ticket.id }));
  });

  test('overwrite false onto a file is file_conflict before any byte reaches the host', async () => {
    const file = path.join(REMOTE, 'kept.txt');
    fs.writeFileSync(file, 'kept');
    const bytes = Buffer.from('replacement');
    const ticket = await upload(client, 'kept.txt', bytes);
    const put = await exchange(ticket.url, { token: ticket.data_token, body: bytes });
    assert.equal(put.status, 409);
    assert.deepEqual(json(put), { error: 'file_conflict' });
    assert.equal(fs.readFileSync(file, 'utf8'), 'kept');
    noStaging();
    const status = await ok(client, 'agent_files.status', { id: ticket.id });
    assert.equal(status.state, 'failed');
    // With overwrite the file is replaced.
    const replacing = await upload(client, 'kept.txt', bytes, { overwrite: true });
    assert.equal((await exchange(replacing.url, { token: replacing.data_token, body: bytes })).status, 200);
    assert.equal(fs.readFileSync(file, 'utf8'), 'replacement');
  });

  test('a body that ends before its declared length is 400 stream_error, and nothing reaches the host', async () => {
    const { client: own } = await fresh();
    const bytes = Buffer.alloc(4096, 1);
    const t = await upload(own, 'cut.bin', bytes);
    const r = await cutShort(t.url, t.data_token, bytes.length, 100);
    assert.equal(r.status, 400, r.body.toString());
    assert.deepEqual(json(r), { error: 'stream_error' });
    assert.equal((await ok(own, 'agent_files.status', { id: t.id })).state, 'failed');
    assert.ok(!fs.existsSync(path.join(REMOTE, 'cut.bin')));
    noStaging();
  });

  test('route statuses: 413, 422, empty upload, 404, 401, 405', async () => {
    const bytes = Buffer.from('twelve bytes');
    const over = await upload(client, 'over.bin', bytes);
    const r413 = await exchange(over.url, { token: over.data_token, body: Buffer.concat([bytes, Buffer.from('!')]) });
    assert.equal(r413.status, 413);
    assert.deepEqual(json(r413), { error: 'size_limit' });
    const short = await upload(client, 'short.bin', bytes);
    const r422 = await exchange(short.url, { token: short.data_token, body: bytes.subarray(1) });
    assert.equal(r422.status, 422);
    assert.deepEqual(json(r422), { error: 'integrity_error' });
    assert.ok(!fs.existsSync(path.join(REMOTE, 'over.bin')) && !fs.existsSync(path.join(REMOTE, 'short.bin')));
    const empty = await upload(client, 'empty.bin', Buffer.alloc(0));
    const r200 = await exchange(empty.url, { token: empty.data_token, body: Buffer.alloc(0) });
    assert.equal(r200.status, 200, r200.body.toString());
    assert.equal(json(r200).sha256, EMPTY);
    assert.equal(fs.statSync(path.join(REMOTE, 'empty.bin')).size, 0);

    const fresh = await upload(client, 'fresh.bin', bytes);
    const wrong = await exchange(fresh.url, { token: 'f'.repeat(32), body: bytes });
    assert.equal(wrong.status, 404);
    assert.deepEqual(json(wrong), { error: 'not_found' });
    assert.equal((await exchange(fresh.url, { method: 'GET', token: fresh.data_token })).status, 404);
    assert.equal((await exchange(fresh.url, { body: bytes })).status, 401);
    const head = await exchange(fresh.url, { method: 'HEAD', token: fresh.data_token });
    assert.equal(head.status, 405);
    assert.equal((await exchange(`http://127.0.0.1:${url.port}/agent-files/not-a-uuid`, { token: 'x', body: bytes })).status, 404);
    // The ticket is still unused after all of that.
    assert.equal((await exchange(fresh.url, { token: fresh.data_token, body: bytes })).status, 200);
  });

  test('bad requests: shapes, paths, limits', async () => {
    const bad = await refused(client, 'agent_files.upload', { target_id: HOST, path: path.join(REMOTE, 'x'), request_id: 'r', size: 1, sha256: 'A'.repeat(64) });
    assert.equal(messageOf(bad), 'Supply a request ID. Uploads require size and a lowercase SHA-256 digest.');
    const relative = await refused(client, 'agent_files.download', { target_id: HOST, path: 'relative/x', request_id: 'r' });
    assert.equal(messageOf(relative), 'Supply an absolute remote file path.');
    const trailing = await refused(client, 'agent_files.download', { target_id: HOST, path: REMOTE + '/', request_id: 'r' });
    assert.equal(messageOf(trailing), 'Supply an absolute remote file path.');
    const elsewhere = await refused(client, 'agent_files.download', { target_id: OTHER_HOST, path: '/etc/hostname', request_id: 'r' });
    assert.equal(codeOf(elsewhere), 'permission_denied');
    const tooBig = await refused(client, 'agent_files.stage', { target_id: 'ssh_config', name: 'c', request_id: 'big', size: 4 * MiB + 1, sha256: EMPTY });
    assert.equal(codeOf(tooBig), 'invalid_input');
    const zip = await refused(client, 'agent_files.stage', { target_id: 'zip', name: 'c', request_id: 'zip', size: 1, sha256: EMPTY });
    assert.equal(codeOf(zip), 'permission_denied');
    // The kinds' limits and the remote one, each exact value accepted.
    const own = (await fresh()).client;
    const limits = [
      ['agent_files.stage', { target_id: 'apk', name: 'big.apk' }, 128 * MiB],
      ['agent_files.stage', { target_id: 'ssh_config', name: 'config' }, 4 * MiB],
      ['agent_files.upload', { target_id: HOST, path: path.join(REMOTE, 'big.bin') }, 1024 * MiB],
    ];
    for (const [action, args, limit] of limits) {
      const over = await refused(own, action, { ...args, request_id: rid('over'), size: limit + 1, sha256: EMPTY });
      assert.equal(codeOf(over), 'invalid_input', action);
      const at = await ok(own, action, { ...args, request_id: rid('at'), size: limit, sha256: EMPTY });
      assert.equal(at.state, 'ready');
    }
  });

  test('downloads: bytes and headers, one use, links, directories', async () => {
    const bytes = crypto.randomBytes(1_000_000);
    const file = path.join(REMOTE, 'source.bin');
    fs.writeFileSync(file, bytes);
    const ticket = await download(client, file);
    assert.equal(ticket.method, 'GET');
    const got = await exchange(ticket.url, { method: 'GET', token: ticket.data_token });
    assert.equal(got.status, 200);
    assert.ok(got.body.equals(bytes));
    assert.equal(got.headers['content-length'], String(bytes.length));
    assert.equal(got.headers['x-tarno-sha256'], sha(bytes));
    assert.equal(got.headers['cache-control'], 'no-store');
    assert.equal((await ok(client, 'agent_files.status', { id: ticket.id })).state, 'completed');
    const second = await exchange(ticket.url, { method: 'GET', token: ticket.data_token });
    assert.equal(second.status, 409);
    assert.deepEqual(json(second), { error: 'request_conflict' });

    const empty = path.join(REMOTE, 'empty-source');
    fs.writeFileSync(empty, '');
    const none = await download(client, empty);
    const zero = await exchange(none.url, { method: 'GET', token: none.data_token });
    assert.equal(zero.status, 200);
    assert.equal(zero.headers['x-tarno-sha256'], EMPTY);
    assert.equal(zero.body.length, 0);

    const huge = path.join(REMOTE, 'huge.bin');
    fs.writeFileSync(huge, '');
    fs.truncateSync(huge, 1024 * MiB + 1);
    const h = await download(client, huge);
    assert.equal((await exchange(h.url, { method: 'GET', token: h.data_token })).status, 404);
    fs.unlinkSync(huge);

    fs.symlinkSync(file, path.join(REMOTE, 'link.bin'));
    fs.mkdirSync(path.join(REMOTE, 'folder'), { recursive: true });
    for (const name of ['link.bin', 'folder', 'missing.bin']) {
      const t = await download(client, path.join(REMOTE, name));
      const r = await exchange(t.url, { method: 'GET', token: t.data_token });
      assert.equal(r.status, name === 'missing.bin' ? 502 : 404, name);
    }
  });

  test('a file that grows, shrinks or is touched during the copy is refused', async () => {
    const file = path.join(REMOTE, 'moving.bin');
    const cases = [
      ['grows', 413, (fd, i) => fs.writeSync(fd, Buffer.alloc(4096, 1), 0, 4096, 24 * MiB + i * 4096)],
      ['shrinks', 409, (fd, i) => fs.ftruncateSync(fd, 24 * MiB - (i + 1) * 65536)],
      ['touched', 409, (fd, i) => fs.futimesSync(fd, 1_000_000 + i, 1_000_000 + i)],
    ];
    for (const [what, status, change] of cases) {
      fs.writeFileSync(file, crypto.randomBytes(24 * MiB));
      const ticket = await download(client, file);
      const fd = fs.openSync(file, 'r+');
      let i = 0;
      let done = false;
      const getting = exchange(ticket.url, { method: 'GET', token: ticket.data_token }).finally(() => (done = true));
      while (!done && i < 2000) {
        change(fd, i++);
        await sleep(2);
      }
      fs.closeSync(fd);
      const r = await getting;
      assert.equal(r.status, status, `${what}: ${r.body.toString()}`);
      assert.deepEqual(json(r), { error: status === 413 ? 'size_limit' : 'source_changed' }, what);
    }
  });

  test('the 17th live ticket of a grant is busy', async () => {
    const { client } = await fresh();
    for (let i = 0; i < 16; i++) await download(client, path.join(REMOTE, 'first.bin'));
    const r = await refused(client, 'agent_files.download', { target_id: HOST, path: path.join(REMOTE, 'first.bin'), request_id: 'seventeenth' });
    assert.equal(codeOf(r), 'busy');
    assert.equal(messageOf(r), 'The Agent has reached its file ticket limit.');
  });

  test('a fifth concurrent stream is busy', async () => {
    const { client } = await fresh();
    const held = [];
    const running = (t) => until(`stream ${t.id} to run`, async () => (await ok(client, 'agent_files.status', { id: t.id })).state === 'running');
    try {
      // Each held stream has taken its permit once its ticket runs.
      for (let i = 0; i < 4; i++) {
        const t = await upload(client, `slow-${i}.bin`, Buffer.alloc(1 * MiB));
        held.push(stalled(t.url, t.data_token, MiB, 1000));
        await running(t);
      }
      const fifth = await upload(client, 'slow-5.bin', Buffer.alloc(16));
      const r = await exchange(fifth.url, { token: fifth.data_token, body: Buffer.alloc(16) });
      assert.equal(r.status, 429);
      assert.deepEqual(json(r), { error: 'busy' });
    } finally {
      // A failure here leaves no held stream's staged file to the next test.
      for (const h of held) h.request.destroy();
      await Promise.all(held.map((h) => h.response));
    }
    // The permits come back: the browse takes one.
    await until('a stream permit back', async () => !(await call(client, 'agent_files.browse', { target_id: HOST, path: REMOTE })).error);
  });

  test('revoking the grant mid-PUT answers 403, cancels the ticket and leaves the host clean', async () => {
    const saved = await admin('grants.save', { grant: { id: '', name: 'revoked', hosts: [HOST], capabilities: ['sftp.write'] } });
    const agent = await connect(saved.result.token);
    const t = await ok(agent, 'agent_files.upload', { target_id: HOST, path: path.join(REMOTE, 'revoked.bin'), request_id: 'rv', size: MiB, sha256: EMPTY });
    const h = stalled(t.url, t.data_token, MiB, 4096);
    await until('the PUT to run', async () => (await ok(agent, 'agent_files.status', { id: t.id })).state === 'running');
    const deleted = await admin('grants.delete', { id: saved.result.grant.id });
    assert.equal(deleted.result, true);
    const r = await Promise.race([h.response, sleep(scaled(5000)).then(() => ({ status: 'timeout' }))]);
    h.request.destroy();
    assert.equal(r.status, 403);
    assert.deepEqual(JSON.parse(r.body.toString()), { error: 'permission_denied' });
    assert.ok(!fs.existsSync(path.join(REMOTE, 'revoked.bin')));
    noStaging();
  });

  test('staging: an SSH configuration previewed in pages of 20, the staged-file limit, artifact_id only while the file exists', async () => {
    const { client } = await fresh();
    const config = Buffer.from(Array.from({ length: 25 }, (_, i) => `Host box${i}\n  HostName 10.0.0.${i}\n  User u${i}\n  Port ${2200 + i}\n`).join(''));
    const t = await stage(client, 'ssh_config', 'config', config);
    const put = await exchange(t.url, { token: t.data_token, body: config });
    assert.equal(put.status, 200, put.body.toString());
    const staged = json(put);
    assert.equal(staged.artifact_id, t.id);
    assert.equal(staged.state, 'completed');
    const dir = path.join(DATA, 'agent-artifacts');
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(dir).filter((n) => /^agent-artifact-[A-Za-z0-9]{6}\.conf$/.test(n)).length, 1);
    const first = await ok(client, 'agent_files.preview_ssh_config', { artifact_id: t.id });
    assert.equal(first.items.length, 20);
    assert.equal(first.next_offset, 20);
    assert.deepEqual(first.items[3], { name: 'box3', address: '10.0.0.3', username: 'u3', port: 2203, issues: [] });
    const rest = await ok(client, 'agent_files.preview_ssh_config', { artifact_id: t.id, offset: 20 });
    assert.equal(rest.items.length, 5);
    assert.equal(rest.next_offset, null);
    assert.equal((await ok(client, 'agent_files.status', { id: t.id })).artifact_id, t.id);

    const apk = Buffer.from('PK fake apk');
    const a = await stage(client, 'apk', 'app.apk', apk);
    assert.equal((await exchange(a.url, { token: a.data_token, body: apk })).status, 200);
    const more = [];
    for (let i = 0; i < 2; i++) {
      const s = await stage(client, 'ssh_config', `more${i}`, config);
      assert.equal((await exchange(s.url, { token: s.data_token, body: config })).status, 200);
      more.push(s);
    }
    const fifth = await stage(client, 'ssh_config', 'fifth', config);
    const busy = await exchange(fifth.url, { token: fifth.data_token, body: config });
    assert.equal(busy.status, 429);
    assert.equal((await ok(client, 'agent_files.status', { id: fifth.id })).state, 'failed');

    // Cancelled, the staged file goes and so does its artifact_id.
    for (const s of [t, a, ...more]) {
      const c = await ok(client, 'agent_files.cancel', { id: s.id });
      assert.deepEqual(c, { id: s.id, state: 'cancelled' });
    }
    const gone = await refused(client, 'agent_files.preview_ssh_config', { artifact_id: t.id });
    assert.equal(codeOf(gone), 'permission_denied');
    await until('the staged files to go', () => fs.readdirSync(dir).length === 0);
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  test('browse pages of 100; targets lists only granted hosts', async () => {
    const listed = path.join(REMOTE, 'listed');
    fs.mkdirSync(listed);
    for (let i = 0; i < 101; i++) fs.writeFileSync(path.join(listed, `f${String(i).padStart(3, '0')}`), 'x'.repeat(i));
    fs.writeFileSync(path.join(listed, '.agent-upload.tarno-' + crypto.randomUUID()), '');
    const first = await ok(client, 'agent_files.browse', { target_id: HOST, path: listed });
    assert.equal(first.items.length, 100);
    assert.equal(first.next_offset, 100);
    assert.deepEqual(first.items[5], { name: 'f005', size: 5, is_directory: false, is_symlink: false });
    const last = await ok(client, 'agent_files.browse', { target_id: HOST, path: listed, offset: 100 });
    assert.deepEqual(last.items.map((e) => e.name), ['f100']);
    assert.equal(last.next_offset, null);
    const notDir = await refused(client, 'agent_files.browse', { target_id: HOST, path: path.join(REMOTE, 'first.bin') });
    assert.equal(codeOf(notDir), 'remote_file_error');

    const targets = await ok(client, 'agent_files.targets', {});
    assert.deepEqual(targets.items, [{ id: HOST, name: 'target', upload: true, download: true, browse: true, overwrite: true }]);
    const reader = await connect(READER);
    const readerTargets = await ok(reader, 'agent_files.targets', {});
    assert.deepEqual(readerTargets.items, [{ id: HOST, name: 'target', upload: false, download: true, browse: true, overwrite: false }]);
  });

  test('agent_files.share from the desktop: shared, shared_download, the 128 MiB limit', async () => {
    const local = path.join(REMOTE, 'shared-source.txt');
    const bytes = crypto.randomBytes(70_000);
    fs.writeFileSync(local, bytes);
    const shared = await admin('agent_files.share', { grant_id: GRANT, path: local });
    assert.ok(shared.result, JSON.stringify(shared));
    assert.equal(shared.result.size, bytes.length);
    const list = await ok(client, 'agent_files.shared', {});
    assert.deepEqual(list.items, [{ id: shared.result.id, name: 'shared-source.txt', size: bytes.length }]);
    const t = await ok(client, 'agent_files.shared_download', { id: shared.result.id });
    assert.equal(t.method, 'GET');
    const got = await exchange(t.url, { method: 'GET', token: t.data_token });
    assert.equal(got.status, 200);
    assert.ok(got.body.equals(bytes));
    assert.equal(got.headers['x-tarno-sha256'], sha(bytes));
    assert.deepEqual((await ok(client, 'agent_files.shared', {})).items, []);
    assert.deepEqual(fs.readdirSync(path.join(DATA, 'agent-artifacts')), []);

    const big = path.join(REMOTE, 'big.bin');
    fs.writeFileSync(big, '');
    fs.truncateSync(big, 128 * MiB);
    const exact = await admin('agent_files.share', { grant_id: GRANT, path: big });
    assert.equal(exact.result?.size, 128 * MiB, JSON.stringify(exact));
    fs.truncateSync(big, 128 * MiB + 1);
    const over = await admin('agent_files.share', { grant_id: GRANT, path: big });
    assert.equal(over.error?.code, 'size_limit', JSON.stringify(over));
    const unknown = await admin('agent_files.share', { grant_id: crypto.randomUUID(), path: local });
    assert.equal(unknown.error?.code, 'permission_denied');
    const link = path.join(REMOTE, 'link.bin');
    const linked = await admin('agent_files.share', { grant_id: GRANT, path: link });
    assert.ok(linked.error, JSON.stringify(linked));
    // An agent cannot share.
    const r = await call(client, 'agent_files.share', {});
    assert.equal(r.error, true);
  });

  test('ticket ids of another grant, unknown ids and unknown actions', async () => {
    const reader = await connect(READER);
    const { client } = await fresh();
    const t = await download(client, path.join(REMOTE, 'first.bin'));
    for (const id of [t.id, 'not-a-uuid', crypto.randomUUID()]) {
      const r = await refused(reader, 'agent_files.status', { id });
      assert.equal(messageOf(r), 'File transfer is unavailable or expired.');
    }
    assert.equal((await ok(client, 'agent_files.cancel', { id: t.id })).state, 'cancelled');
    const r = await exchange(t.url, { method: 'GET', token: t.data_token });
    assert.equal(r.status, 403);
  });

  // Last: the registry stays full until its tickets expire.
  test('the 257th live ticket overall is busy', async () => {
    let refusedAt;
    for (let g = 0; g < 17 && refusedAt === undefined; g++) {
      const { client } = await fresh(['sftp.read']);
      for (let i = 0; i < 16; i++) {
        const r = await call(client, 'agent_files.download', { target_id: HOST, path: path.join(REMOTE, 'first.bin'), request_id: `all-${g}-${i}` });
        if (r.error) {
          assert.equal(codeOf(r.value), 'busy');
          assert.equal(messageOf(r.value), 'The Agent has reached its file ticket limit.');
          refusedAt = i;
          break;
        }
      }
    }
    // Refused on a grant that held fewer than 16 tickets: the overall cap.
    assert.ok(refusedAt !== undefined && refusedAt < 16);
  });
}

if (PHASE === '2') {
  const client = await connect(TOKEN);
  const state = JSON.parse(fs.readFileSync(STATE, 'utf8'));

  test('after a restart the same upload request answers completed without a ticket', async () => {
    assert.deepEqual(await ok(client, 'agent_files.upload', state.request), { id: state.id, state: 'completed' });
    const other = await refused(client, 'agent_files.upload', { ...state.request, size: state.request.size + 1 });
    assert.equal(codeOf(other), 'request_conflict');
  });

  test('agent-artifacts is empty and private after a restart', async () => {
    const dir = path.join(DATA, 'agent-artifacts');
    assert.deepEqual(fs.readdirSync(dir), []);
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  });
}
