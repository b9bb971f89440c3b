// An agent's Android reverse through the MCP SDK client: saving one needs
// "android.reverse" on the device as well as "tunnels.manage"; then start,
// bytes from the device's port to an echo server here, and stop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { env, connect, ok, refused } from './support.mjs';

const DEVICE = env('TARNO_DEVICE_TARGET');

test('an agent reverse needs android.reverse, then carries bytes', async () => {
  const echo = net.createServer((socket) => socket.pipe(socket));
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  const rule = { name: 'agent reverse', host_id: DEVICE, kind: 'adb_reverse', listen_address: '127.0.0.1', listen_port: 0, target_address: '127.0.0.1', target_port: echo.address().port };

  const plain = await connect(env('TARNO_PLAIN_TOKEN'));
  const denied = await refused(plain, 'tunnels.save', { rule });
  assert.equal(denied.code, 'permission_denied', JSON.stringify(denied));
  await plain.close();

  const client = await connect(env('TARNO_REVERSE_TOKEN'));
  const saved = await ok(client, 'tunnels.save', { rule });
  assert.ok(saved.rule.id && saved.revision, JSON.stringify(saved));
  const started = await ok(client, 'tunnels.start', { id: saved.rule.id });
  assert.equal(started.state, 'running');
  assert.ok(started.listen_port >= 49152 && started.listen_port <= 65535, JSON.stringify(started));
  const got = await ok(client, 'tunnels.get', { id: saved.rule.id });
  assert.equal(got.listen_port, started.listen_port);
  const reply = await new Promise((resolve, reject) => {
    const socket = net.createConnection(started.listen_port, '127.0.0.1', () => socket.write('from the device'));
    socket.on('data', (chunk) => { socket.end(); resolve(chunk.toString()); });
    socket.on('error', reject);
  });
  assert.equal(reply, 'from the device');
  assert.equal((await ok(client, 'tunnels.stop', { id: saved.rule.id })).state, 'stopped');
  const current = await ok(client, 'tunnels.get', { id: saved.rule.id });
  assert.equal(current.listen_port, undefined);
  assert.equal((await ok(client, 'tunnels.delete', { id: saved.rule.id, expected_revision: current.revision })).value, true);
  echo.close();
  await client.close();
});
