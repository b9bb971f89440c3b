// Agent serial consoles through the published MCP SDK: a profile the
// desktop saved on the near end of a socat pty pair whose far end echoes,
// opened with and without request ids, written to, read, waited on and
// closed; the serial profile actions of a managing grant; and the local
// shells no grant reaches. The C++ test that runs this starts tarnod and
// the pty pair and hands them over in the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { env, connect, call, ok, refused, wait, until } from './support.mjs';


const CONSOLE = env('TARNO_CONSOLE_TOKEN');
const MANAGER = env('TARNO_MANAGER_TOKEN');
const PROFILE = env('TARNO_PROFILE');
const OTHER_PROFILE = env('TARNO_OTHER_PROFILE');
const SOCAT_PID = Number(env('TARNO_SOCAT_PID'));

// Everything the console printed, from its start.
const output = async (client, id) => {
  let cursor = 0;
  let text = '';
  for (let i = 0; i < 200; ++i) {
    const page = await ok(client, 'serial.shell.read', { id, cursor, limit: 32768, encoding: 'base64' });
    text += Buffer.from(page.data, 'base64').toString('latin1');
    if (!page.has_more) return text;
    cursor = page.cursor;
  }
  assert.fail('too many pages');
};

test('a serial console: receipts, input, pages, waits and close', async () => {
  const client = await connect(CONSOLE);

  // A repeat of the request id answers the same console; another profile
  // under it conflicts.
  const first = await ok(client, 'serial.shell.open', { id: PROFILE, request_id: 'console-1' });
  assert.deepEqual(Object.keys(first).sort(), ['cols', 'exit_code', 'id', 'rows', 'state', 'target']);
  assert.equal(first.state, 'running');
  assert.equal(first.target, `serial:${PROFILE}`);
  const repeat = await ok(client, 'serial.shell.open', { id: PROFILE, request_id: 'console-1' });
  assert.equal(repeat.id, first.id);
  const conflict = await refused(client, 'serial.shell.open', { id: OTHER_PROFILE, request_id: 'console-1' });
  assert.deepEqual(conflict, { code: 'request_conflict', data: null, message: 'The request ID belongs to another console.' });

  // Text input goes to the far end, which sends it back.
  const idle = await wait(client, { kind: 'serial_session', id: first.id });
  assert.equal(idle.timed_out, false);
  assert.equal(idle.state, 'running');
  const waiting = wait(client, { kind: 'serial_session', id: first.id, cursor: idle.cursor, timeout_ms: 10000 });
  assert.deepEqual(await ok(client, 'serial.shell.input', { id: first.id, text: 'hello\r' }), { id: first.id, accepted: true });
  const woke = await waiting;
  assert.equal(woke.timed_out, false);
  assert.notEqual(woke.cursor, idle.cursor);
  await until('the echo', async () => (await output(client, first.id)).includes('hello\r'));
  const got = await ok(client, 'serial.shell.get', { id: first.id });
  assert.ok(got.output_bytes >= 6, JSON.stringify(got));

  // Pages by cursor, as text and as base64.
  await ok(client, 'serial.shell.input', { id: first.id, data: Buffer.from([0x00, 0xff, 0x41]).toString('base64') });
  await until('the bytes', async () => (await ok(client, 'serial.shell.get', { id: first.id })).output_bytes >= 9);
  const head = await ok(client, 'serial.shell.read', { id: first.id, cursor: 0, limit: 5 });
  assert.equal(head.text, 'hello');
  assert.equal(head.id, first.id);
  assert.equal(head.state, 'running');
  assert.equal(head.cursor, 5);
  const rest = await ok(client, 'serial.shell.read', { id: first.id, cursor: 6, limit: 3, encoding: 'base64' });
  assert.deepEqual([...Buffer.from(rest.data, 'base64')], [0x00, 0xff, 0x41]);
  const tail = await ok(client, 'serial.shell.read', { id: first.id, tail: true, limit: 1, encoding: 'base64' });
  assert.equal(Buffer.from(tail.data, 'base64').toString(), 'A');

  // Input limits: 65,536 bytes pass, one more does not.
  const big = Buffer.alloc(65536, 0x2e);
  const before = (await ok(client, 'serial.shell.get', { id: first.id })).output_bytes;
  assert.equal((await ok(client, 'serial.shell.input', { id: first.id, data: big.toString('base64') })).accepted, true);
  // The whole piece, far more than the ptys hold, comes back and the
  // console lives on.
  await until('the 64 KiB echo', async () => (await ok(client, 'serial.shell.get', { id: first.id })).output_bytes >= before + 65536);
  let echoed = Buffer.alloc(0);
  for (let cursor = before; echoed.length < 65536; ) {
    const page = await ok(client, 'serial.shell.read', { id: first.id, cursor, limit: 32768, encoding: 'base64' });
    echoed = Buffer.concat([echoed, Buffer.from(page.data, 'base64')]);
    cursor = page.cursor;
  }
  assert.ok(echoed.subarray(0, 65536).equals(big));
  assert.equal((await ok(client, 'serial.shell.get', { id: first.id })).state, 'running');
  const refusals = [
    [{ data: Buffer.alloc(65537, 0x2e).toString('base64') }, 'Invalid console input size.'],
    [{ data: 'A'.repeat(87385) }, 'Console input is too large.'],
    [{ data: '' }, 'Invalid console input size.'],
    [{ data: '!!!!' }, 'Invalid base64 console input.'],
    [{ text: 'x', data: 'eA==' }, 'Supply exactly one of text and data.'],
    [{}, 'Supply exactly one of text and data.'],
  ];
  for (const [args, message] of refusals) {
    const answer = await refused(client, 'serial.shell.input', { id: first.id, ...args });
    assert.equal(answer.code, 'invalid_input', message);
    assert.equal(answer.message, message);
  }

  // Records refused before the core.
  const hex = await refused(client, 'serial.shell.read', { id: first.id, encoding: 'hex' });
  assert.equal(hex.message, 'unknown variant `hex`, expected `text` or `base64`');
  const badCursor = await refused(client, 'serial.shell.read', { id: first.id, tail: 'yes', cursor: -1 });
  assert.match(badCursor.message, /-1/);

  // Close, then the console has ended.
  assert.deepEqual(await ok(client, 'serial.shell.close', { id: first.id }), { id: first.id, state: 'closed' });
  const after = await ok(client, 'serial.shell.get', { id: first.id });
  assert.equal(after.state, 'exited');
  const ended = await refused(client, 'serial.shell.input', { id: first.id, text: 'late' });
  assert.deepEqual(ended, { code: 'disconnected', data: null, message: 'The console has ended.' });
  // The receipt outlives the console it named.
  const gone = await ok(client, 'serial.shell.open', { id: PROFILE, request_id: 'console-1' });
  assert.equal(gone.id, first.id);
  assert.equal(gone.state, 'exited');

  // Two opens of one new request id at once open one console.
  const [a, b] = await Promise.all([
    ok(client, 'serial.shell.open', { id: PROFILE, request_id: 'console-2' }),
    ok(client, 'serial.shell.open', { id: PROFILE, request_id: 'console-2' }),
  ]);
  assert.equal(a.id, b.id);
  assert.notEqual(a.id, first.id);
  assert.equal((await ok(client, 'serial.shell.close', { id: a.id })).state, 'closed');

  // Without a request id every open is new.
  const plain = await ok(client, 'serial.shell.open', { id: PROFILE });
  assert.notEqual(plain.id, a.id);
  const listed = await ok(client, 'resource.list', { kind: 'serial_session' });
  assert.ok(listed.items.some((item) => item.id === plain.id), JSON.stringify(listed));

  // The far end goes away.
  process.kill(SOCAT_PID, 'SIGKILL');
  const dropped = await until('the disconnect', async () => {
    const now = await ok(client, 'serial.shell.get', { id: plain.id });
    return now.state === 'disconnected' ? now : null;
  });
  assert.equal(dropped.exit_code, null);
  await client.close();
});

test('serial profiles through a managing grant', async () => {
  const client = await connect(MANAGER);
  const ports = await ok(client, 'serial.ports', {});
  assert.ok(Array.isArray(ports.items));
  assert.equal(typeof ports.total, 'number');
  for (const port of ports.items) assert.deepEqual(Object.keys(port).sort(), ['kind', 'manufacturer', 'port', 'product']);
  const profile = await ok(client, 'serial.get', { id: PROFILE });
  assert.equal(profile.id, PROFILE);
  // The port is unchanged, so no attached port is needed to save it.
  const saved = await ok(client, 'serial.save', { profile: { ...profile, name: 'renamed by agent' } });
  assert.equal(saved.name, 'renamed by agent');
  assert.equal((await ok(client, 'serial.get', { id: PROFILE })).name, 'renamed by agent');
  const unknownMember = await refused(client, 'serial.save', { profile: { ...profile, colour: 'red' } });
  assert.equal(unknownMember.code, 'invalid_input');
  assert.deepEqual(await ok(client, 'serial.delete', { id: OTHER_PROFILE }), { id: OTHER_PROFILE, deleted: true });
  const missing = await refused(client, 'serial.get', { id: OTHER_PROFILE });
  assert.deepEqual(missing, { code: 'not_found', data: null, message: 'Serial profile not found.' });
  await client.close();
});

test('local shells are out of every grant', async () => {
  for (const token of [CONSOLE, MANAGER]) {
    const client = await connect(token);
    const found = (await client.callTool({ name: 'tarno_discover', arguments: { query: 'local.shell.open' } })).structuredContent;
    assert.ok(!(found.items ?? []).some((item) => item.action.startsWith('local.shell.')), JSON.stringify(found));
    const calls = [
      ['local.shell.open', {}],
      ['local.shell.get', { id: 'x' }],
      ['local.shell.read', { id: 'x' }],
      ['local.shell.input', { id: 'x', text: 'ls\n' }],
      ['local.shell.resize', { id: 'x', cols: 80, rows: 24 }],
      ['local.shell.close', { id: 'x' }],
    ];
    for (const [action, args] of calls) {
      const answer = await refused(client, action, args);
      assert.deepEqual(answer, { code: 'permission_denied', data: null, message: 'The action requires an additional Tarno grant.' }, action);
    }
    await client.close();
  }
});
