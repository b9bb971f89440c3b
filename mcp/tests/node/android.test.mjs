// Agents' Android actions through the MCP SDK. The C++ test that runs this
// names its peer in TARNO_ANDROID_PEER: "stand-in", a host-service stand-in
// listing USB interfaces and accepting one pairing code; "adb", Debian's
// adb server with a fake phone the desktop has already saved; or "usb", the
// stand-in libusb's one device leading to a fake phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import Ajv2020 from 'ajv/dist/2020.js';

import { env, admin, connect, ok, refused } from './support.mjs';

const PEER = env('TARNO_ANDROID_PEER');
// The handler's own refusals of a grant that passes the catalog's gate
// but not its checks (pair without android.enroll, device.get with another
// device capability) are shown in process: agent tokens have no other way
// to the core than the catalog.
const OUTSIDE = 'The Android action is outside this integration\'s grant.';
const NOT_AUTHORIZED = 'This access configuration is not authorized for the target host or capability';
const EXPIRED = 'The Android listing changed. Start at the first page.';
const HIDDEN = 'The action requires an additional Tarno grant.';

let serial = 0;
async function grant(capabilities, hosts = []) {
  const saved = await admin('grants.save', { grant: { id: '', name: `android-${++serial}`, hosts, capabilities } });
  assert.ok(saved.result, JSON.stringify(saved));
  return { client: await connect(saved.result.token), token: saved.result.token, id: saved.result.grant.id };
}
const devices = async (client) => (await ok(client, 'resource.list', { kind: 'android_device' })).items;
// The desktop's count of connection changes.
const connectionChanges = async () => (await admin('events.wait', { instance_id: 'other' })).result.resources.connections;

const CAPABILITIES = [
  'connections', 'terminal', 'exec', 'profiles.manage', 'remote_sessions', 'remote_sessions.manage', 'sftp.read',
  'sftp.write', 'tunnels', 'tunnels.manage', 'monitor.read', 'operation_log.read', 'database.read', 'database.write',
  'redis.read', 'redis.write', 'logs.read', 'logs.manage', 'serial.shell', 'serial.manage', 'android.connect',
  'android.enroll', 'android.apps.read', 'android.apps.write', 'android.shell', 'android.logs', 'android.reverse',
];

if (PEER === 'stand-in') {
  test('a grant of every capability describes 150 actions, every schema compiling under JSON Schema 2020-12', async () => {
    const { client } = await grant(CAPABILITIES);
    const structured = async (tool, args) => (await client.callTool({ name: tool, arguments: args })).structuredContent;
    const names = new Set();
    for (const domain of (await structured('tarno_discover', {})).domains) {
      for (let cursor = 0; cursor !== null;) {
        const page = await structured('tarno_discover', { domain, cursor });
        for (const item of page.items) names.add(item.action);
        cursor = page.next_cursor;
      }
    }
    assert.equal(names.size, 150);
    for (const name of ['android.usb', 'android.app.install', 'android.shell.input', 'agent_files.stage']) assert.ok(names.has(name), name);
    const ajv = new Ajv2020({ strict: false, allErrors: true });
    for (const format of ['uint', 'uint8', 'uint16', 'uint32', 'uint64', 'int32']) ajv.addFormat(format, true);
    const all = [...names];
    let outputs = 0;
    for (let i = 0; i < all.length; i += 3) {
      const described = await structured('tarno_describe', { actions: all.slice(i, i + 3) });
      for (const item of described.items) {
        assert.equal(item.input_schema.$schema, 'https://json-schema.org/draft/2020-12/schema', item.action);
        ajv.compile(item.input_schema);
        if (item.output_schema) {
          ajv.compile(item.output_schema);
          ++outputs;
        }
      }
    }
    assert.ok(outputs > 0);
    await client.close();
  });

  test('the USB list comes in pages of at most 20 entries and 8,192 bytes', async () => {
    const { client } = await grant(['android.enroll']);
    const first = await ok(client, 'android.usb', {});
    assert.equal(first.total, 29);
    assert.equal(first.items.length, 20);
    assert.equal(first.next_offset, 20);
    assert.match(first.revision, /^[0-9a-f]{64}$/);
    assert.deepEqual(Object.keys(first.items[0]).sort(), ['id', 'name', 'transport']);
    assert.equal(first.items[0].name, 'USB00');
    assert.equal(first.items[0].transport, 'usb');

    const one = await ok(client, 'android.usb', { limit: 0 });
    assert.deepEqual(one.items, first.items.slice(0, 1));
    assert.equal(one.next_offset, 1);
    assert.equal((await ok(client, 'android.usb', { limit: 50 })).items.length, 20);

    // The rest under the first page's revision: five small entries, then
    // 3,000-byte ones two to a page.
    const rest = await ok(client, 'android.usb', { offset: 20, revision: first.revision, limit: 20 });
    assert.equal(rest.items.length, 7);
    assert.equal(rest.next_offset, 27);
    const big = await ok(client, 'android.usb', { offset: 25, revision: first.revision });
    assert.equal(big.items.length, 2);
    assert.equal(JSON.stringify(big.items[0]).length, 3000);
    assert.equal(big.next_offset, 27);
    const last = await ok(client, 'android.usb', { offset: big.next_offset, revision: first.revision });
    assert.equal(last.items.length, 2);
    assert.equal(last.next_offset, null);
    const past = await ok(client, 'android.usb', { offset: 100, revision: first.revision });
    assert.deepEqual(past, { items: [], total: 29, next_offset: null, revision: first.revision });

    for (const args of [{ offset: 10 }, { offset: 0, revision: 'f'.repeat(64) }]) {
      assert.deepEqual(await refused(client, 'android.usb', args), { code: 'cursor_expired', data: null, message: EXPIRED });
    }
    assert.equal((await refused(client, 'android.usb', { limit: -1 })).message, 'invalid value: integer `-1`, expected usize');
    await client.close();
  });

  test('enrollment needs android.enroll, and the paired device joins the grant', async () => {
    const without = await grant(['android.connect', 'android.apps.read']);
    for (const [action, args] of [['android.pair', { address: '10.0.0.5:37000', code: '123456' }], ['android.connect_usb', { usb_id: 'x' }], ['android.usb', {}]]) {
      assert.deepEqual(await refused(without.client, action, args), { code: 'permission_denied', data: null, message: HIDDEN }, action);
    }

    const enroller = await grant(['android.enroll', 'android.connect']);
    assert.deepEqual(await devices(enroller.client), []);
    // The service's refusals pass through unchanged.
    assert.deepEqual(await refused(enroller.client, 'android.pair', { address: '10.0.0.5:37000', code: '12345' }), {
      code: 'invalid_input', data: null, message: 'Enter the six-digit Android pairing code.',
    });
    assert.equal((await refused(enroller.client, 'android.connect_usb', { usb_id: 'nothing attached' })).code, 'android_disconnected');

    const device = await ok(enroller.client, 'android.pair', { address: ' 10.0.0.5:37000 ', code: '123456' });
    assert.equal(device.name, '10.0.0.5');
    assert.equal(device.paired, true);
    assert.equal(device.connected, false);
    // The grant listed no host; now it lists "adb:<id>".
    const got = await ok(enroller.client, 'android.device.get', { id: device.id });
    assert.deepEqual(got, device);
    const items = await devices(enroller.client);
    assert.equal(items.length, 1);
    assert.equal(items[0].id, device.id);
    assert.equal(items[0].target, `adb:${device.id}`);
    assert.equal(items[0].state, 'paired');
    assert.deepEqual(items[0].actions, ['android.device.get', 'android.connect', 'android.forget']);
    // Another grant does not see it.
    assert.deepEqual(await devices(without.client), []);
    assert.equal((await refused(without.client, 'android.device.get', { id: device.id })).message, OUTSIDE);

    assert.deepEqual(await ok(enroller.client, 'android.forget', { id: device.id }), { value: true });
    assert.deepEqual(await devices(enroller.client), []);
    await without.client.close();
    await enroller.client.close();
  });
}

if (PEER === 'adb') {
  const ID = env('TARNO_ANDROID_DEVICE');
  const TARGET = `adb:${ID}`;

  test('a connected device: its record, inventory item, disconnect and connect', async () => {
    const agent = await grant(['android.connect', 'android.shell', 'android.apps.read', 'android.logs'], [TARGET]);
    const record = await ok(agent.client, 'android.device.get', { id: ID });
    assert.equal(record.id, ID);
    assert.equal(record.name, 'Pixel Agent');
    assert.equal(record.version, '14');
    assert.equal(record.connected, true);
    assert.equal(record.address, env('TARNO_ANDROID_SERIAL'));
    for (const hidden of ['serial', 'guid', 'transport_serial']) assert.equal(record[hidden], undefined, hidden);

    let [item] = await devices(agent.client);
    assert.equal(item.state, 'connected');
    assert.equal(item.address, env('TARNO_ANDROID_SERIAL'));
    assert.deepEqual(item.actions, ['android.device.get', 'android.disconnect', 'android.shell.open', 'android.apps', 'android.log.save']);

    const source = await ok(agent.client, 'android.log.save', { id: ID, package: 'com.example.app' });
    assert.equal(source.target, TARGET);
    assert.equal(source.path, '/logcat/com.example.app');

    const before = await connectionChanges();
    assert.deepEqual(await ok(agent.client, 'android.disconnect', { id: ID }), { value: true });
    assert.ok((await connectionChanges()) > before);
    assert.equal((await ok(agent.client, 'android.device.get', { id: ID })).connected, false);
    [item] = await devices(agent.client);
    assert.equal(item.state, 'paired');
    assert.deepEqual(item.actions, ['android.device.get', 'android.connect']);

    const connected = await ok(agent.client, 'android.connect', { id: ID });
    assert.equal(connected.connected, true, JSON.stringify(connected));
    assert.equal(connected.id, ID);
    assert.equal((await devices(agent.client))[0].state, 'connected');
    await agent.client.close();
  });

  test('device actions are authorized on the device target', async () => {
    const elsewhere = await grant(['android.connect', 'android.enroll'], ['adb:0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b']);
    for (const action of ['android.connect', 'android.disconnect', 'android.forget']) {
      const { code, message } = await refused(elsewhere.client, action, { id: ID });
      assert.deepEqual([code, message], ['permission_denied', NOT_AUTHORIZED], action);
    }
    assert.equal((await refused(elsewhere.client, 'android.device.get', { id: ID })).message, OUTSIDE);
    assert.deepEqual(await devices(elsewhere.client), []);
    // The desktop has no agent actions.
    assert.equal((await admin('mcp.android.device.get', { id: ID })).error.code, 'permission_denied');
    await elsewhere.client.close();
  });

  test('a grant with only android.enroll sees android.forget alone, and forgets the device', async () => {
    const enroller = await grant(['android.enroll'], [TARGET]);
    const [item] = await devices(enroller.client);
    assert.equal(item.id, ID);
    assert.deepEqual(item.actions, ['android.forget']);
    assert.equal((await refused(enroller.client, 'android.device.get', { id: ID })).message, HIDDEN);
    assert.deepEqual(await ok(enroller.client, 'android.forget', { id: ID }), { value: true });
    assert.deepEqual(await devices(enroller.client), []);
    const reader = await grant(['android.connect'], [TARGET]);
    assert.deepEqual(await refused(reader.client, 'android.device.get', { id: ID }), { code: 'not_found', data: null, message: 'Android device not found.' });
    await reader.client.close();
    await enroller.client.close();
  });
}

if (PEER === 'usb') {
  test('a USB attach by an enrolling grant joins the device to the grant', async () => {
    const enroller = await grant(['android.enroll', 'android.connect']);
    const usb = await ok(enroller.client, 'android.usb', {});
    assert.deepEqual(usb.items, [{ id: '18d1:4ee7:20:5', name: 'Tarno Stand-in ADB', transport: 'usb' }]);
    assert.equal(usb.next_offset, null);
    const before = await connectionChanges();
    const device = await ok(enroller.client, 'android.connect_usb', { usb_id: '18d1:4ee7:20:5' });
    assert.equal(device.connected, true, JSON.stringify(device));
    assert.equal(device.name, 'Pixel USB');
    assert.equal(device.transport, 'usb');
    assert.ok((await connectionChanges()) > before);
    assert.deepEqual(await ok(enroller.client, 'android.device.get', { id: device.id }), device);
    const [item] = await devices(enroller.client);
    assert.equal(item.state, 'connected');
    assert.deepEqual(item.actions, ['android.device.get', 'android.disconnect', 'android.forget']);
    // Another enrolling grant does not see it.
    const other = await grant(['android.enroll', 'android.connect']);
    assert.deepEqual(await devices(other.client), []);
    assert.deepEqual(await ok(enroller.client, 'android.disconnect', { id: device.id }), { value: true });
    assert.equal((await ok(enroller.client, 'android.device.get', { id: device.id })).connected, false);
    await other.client.close();
    await enroller.client.close();
  });
}
