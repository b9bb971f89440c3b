// Agents' Android shells through the MCP SDK: a fake phone behind Debian's
// adb server, saved and connected by the desktop, whose interactive shell
// (mksh in a PTY) an agent opens with and without request ids, types into,
// reads by cursor, resizes, waits on and closes. The C++ test that runs
// this starts the peers and tarnod and names the device.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { env, admin, connect, ok, refused, wait, until } from './support.mjs';

const ID = env('TARNO_ANDROID_DEVICE');
const TARGET = `adb:${ID}`;
// A device the grant lists but nobody saved.
const OTHER_ID = '0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b';
const ENDED = { code: 'disconnected', data: null, message: 'The console has ended.' };
const DIMENSIONS = 'Console dimensions must be within 2 to 1000.';

let serial = 0;
async function grant(capabilities, hosts) {
  const saved = await admin('grants.save', { grant: { id: '', name: `android-shell-${++serial}`, hosts, capabilities } });
  assert.ok(saved.result, JSON.stringify(saved));
  return connect(saved.result.token);
}
// The desktop's count of session list changes.
const sessionChanges = async () => (await admin('events.wait', { instance_id: 'other' })).result.resources.sessions;

// Everything the shell printed from `from` on, page by page along the
// cursor, as bytes.
const output = async (client, id, from = 0, limit = 32768) => {
  const pages = [];
  let cursor = from;
  for (let i = 0; i < 10000; ++i) {
    const page = await ok(client, 'android.shell.read', { id, cursor, limit, encoding: 'base64' });
    assert.equal(page.id, id);
    assert.ok(page.cursor >= cursor, JSON.stringify(page));
    pages.push(Buffer.from(page.data, 'base64'));
    if (!page.has_more) return Buffer.concat(pages);
    cursor = page.cursor;
  }
  assert.fail('too many pages');
};
const printed = async (client, id, text) => (await output(client, id)).toString('latin1').includes(text);

test('an Android shell: receipts, text input, pages by cursor, resize, waits and close', async () => {
  const client = await grant(['android.shell'], [TARGET, `adb:${OTHER_ID}`]);

  // Opening publishes the session list; a repeat of the request id answers
  // the same console, another device under it conflicts.
  const before = await sessionChanges();
  const first = await ok(client, 'android.shell.open', { id: ID, request_id: 'shell-1' });
  assert.deepEqual(Object.keys(first).sort(), ['cols', 'exit_code', 'id', 'rows', 'state', 'target']);
  assert.deepEqual([first.state, first.target, first.cols, first.rows, first.exit_code], ['running', TARGET, 80, 24, null]);
  assert.ok((await sessionChanges()) > before);
  const repeat = await ok(client, 'android.shell.open', { id: ID, request_id: 'shell-1' });
  assert.deepEqual(repeat, first);
  assert.deepEqual(await refused(client, 'android.shell.open', { id: OTHER_ID, request_id: 'shell-1' }), {
    code: 'request_conflict', data: null, message: 'The request ID belongs to another console.',
  });
  assert.equal((await refused(client, 'android.shell.open', { id: ID, request_id: 'x'.repeat(129) })).message,
    'Provide a request ID of 1 to 128 bytes.');

  // Text input reaches the shell, and a wait on the console's cursor wakes
  // on the new output.
  await until('the prompt', async () => (await ok(client, 'android.shell.get', { id: first.id })).output_bytes > 0);
  const idle = await until('a quiet console', async () => {
    const now = await wait(client, { kind: 'android_shell', id: first.id });
    const later = await wait(client, { kind: 'android_shell', id: first.id, cursor: now.cursor, timeout_ms: 300 });
    return later.timed_out ? later : null;
  });
  assert.equal(idle.state, 'running');
  assert.match(idle.cursor, /^[0-9a-f]{64}$/);
  const waiting = wait(client, { kind: 'android_shell', id: first.id, cursor: idle.cursor, timeout_ms: 10000 });
  assert.deepEqual(await ok(client, 'android.shell.input', { id: first.id, text: 'echo mark-$((6*7))\r' }), { id: first.id, accepted: true });
  const woke = await waiting;
  assert.equal(woke.timed_out, false);
  assert.notEqual(woke.cursor, idle.cursor);
  assert.ok(woke.output_bytes > idle.output_bytes, JSON.stringify([idle, woke]));
  await until('the echo', () => printed(client, first.id, 'mark-42'));

  // Small pages along the cursor give the same bytes as one large page.
  const whole = await output(client, first.id);
  assert.ok(whole.length > 7);
  assert.ok((await output(client, first.id, 0, 7)).subarray(0, whole.length).equals(whole));
  const head = await ok(client, 'android.shell.read', { id: first.id, cursor: 0, limit: 3, encoding: 'base64' });
  assert.deepEqual([head.cursor, head.has_more, head.state], [3, true, 'running']);
  assert.ok(Buffer.from(head.data, 'base64').equals(whole.subarray(0, 3)));
  const tail = await ok(client, 'android.shell.read', { id: first.id, tail: true, limit: 4, encoding: 'base64' });
  assert.equal(Buffer.from(tail.data, 'base64').length, 4);

  // 2 and 1000 pass and reach the shell's terminal; 1 does not.
  for (const size of [2, 1000]) {
    assert.deepEqual(await ok(client, 'android.shell.resize', { id: first.id, cols: size, rows: size }), { id: first.id, accepted: true });
    await ok(client, 'android.shell.input', { id: first.id, text: 'echo size:$(stty size)\r' });
    await until(`the size ${size}`, () => printed(client, first.id, `size:${size} ${size}`));
    const resized = await ok(client, 'android.shell.get', { id: first.id });
    assert.deepEqual([resized.cols, resized.rows], [size, size]);
  }
  for (const args of [{ cols: 1, rows: 24 }, { cols: 80, rows: 1 }]) {
    assert.deepEqual(await refused(client, 'android.shell.resize', { id: first.id, ...args }), {
      code: 'invalid_input', data: null, message: DIMENSIONS,
    });
  }

  // Another grant does not reach the console.
  const stranger = await grant(['android.shell'], [TARGET]);
  for (const action of ['android.shell.get', 'android.shell.read', 'android.shell.close']) {
    assert.equal((await refused(stranger, action, { id: first.id })).message, 'The session is unavailable for handoff.', action);
  }
  await stranger.close();

  // Close ends the shell and publishes the session list; the console
  // stays readable, takes no more input, and its receipt still names it.
  const open = await sessionChanges();
  assert.deepEqual(await ok(client, 'android.shell.close', { id: first.id }), { id: first.id, state: 'closed' });
  assert.ok((await sessionChanges()) > open);
  const after = await ok(client, 'android.shell.get', { id: first.id });
  assert.ok(['exited', 'disconnected'].includes(after.state), JSON.stringify(after));
  assert.ok(after.output_bytes >= whole.length);
  assert.deepEqual(await refused(client, 'android.shell.input', { id: first.id, text: 'late\r' }), ENDED);
  assert.deepEqual(await refused(client, 'android.shell.resize', { id: first.id, cols: 80, rows: 24 }), ENDED);
  const ended = await wait(client, { kind: 'android_shell', id: first.id });
  assert.equal(ended.state, after.state);
  assert.equal(ended.timed_out, false);
  const gone = await ok(client, 'android.shell.open', { id: ID, request_id: 'shell-1' });
  assert.equal(gone.id, first.id);
  assert.equal(gone.state, after.state);

  // Without a request id every open is new.
  const plain = await ok(client, 'android.shell.open', { id: ID });
  assert.notEqual(plain.id, first.id);
  assert.equal(plain.state, 'running');
  const listed = await ok(client, 'resource.list', { kind: 'android_shell' });
  const item = listed.items.find((entry) => entry.id === plain.id);
  assert.ok(item, JSON.stringify(listed));
  assert.deepEqual([item.target, item.state, item.name], [TARGET, 'ready', 'Pixel Shell · ADB']);
  assert.deepEqual(item.actions, ['android.shell.get', 'android.shell.read', 'android.shell.input', 'android.shell.close', 'android.shell.resize']);
  assert.equal((await ok(client, 'android.shell.close', { id: plain.id })).state, 'closed');
  await client.close();
});

test('shells are authorized on the device target and android.shell', async () => {
  const elsewhere = await grant(['android.shell'], [`adb:${OTHER_ID}`]);
  const { code, message } = await refused(elsewhere, 'android.shell.open', { id: ID, request_id: 'shell-2' });
  assert.deepEqual([code, message], ['permission_denied', 'This access configuration is not authorized for the target host or capability']);
  // A device the grant lists but the desktop never saved or connected.
  assert.equal((await refused(elsewhere, 'android.shell.open', { id: OTHER_ID, request_id: 'shell-2' })).code, 'android_disconnected');
  await elsewhere.close();
  const reader = await grant(['android.connect'], [TARGET]);
  assert.equal((await refused(reader, 'android.shell.open', { id: ID })).message, 'The action requires an additional Tarno grant.');
  await reader.close();
  // The desktop has no agent shells.
  assert.equal((await admin('mcp.android.shell.open', { id: ID })).error.code, 'permission_denied');
});
