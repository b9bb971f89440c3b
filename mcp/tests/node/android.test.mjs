// Agents' Android actions through the MCP SDK. The C++ test that runs this
// names its peer in TARNO_ANDROID_PEER: "stand-in", a host-service stand-in
// listing USB interfaces and accepting one pairing code; "adb", Debian's
// adb server with a fake phone the desktop has already saved; or "usb", the
// stand-in libusb's one device leading to a fake phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import Ajv2020 from 'ajv/dist/2020.js';

import { env, admin, connect, ok, refused, wait, until } from './support.mjs';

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

  // The phone's package manager reads its listings and holds from files
  // in this directory (tests/support's fake package manager).
  const PM = env('TARNO_FAKE_PM_DIR');
  const pmLog = () => fs.readFileSync(path.join(PM, 'log'), 'utf8').split('\n').filter(Boolean);
  const APPS_READ = ['android.connect', 'android.apps.read'];
  const APPS_WRITE = ['android.connect', 'android.apps.read', 'android.apps.write'];

  test('apps: revision-checked pages, a lower-cased query, the system list and the app actions', async () => {
    const agent = await grant(APPS_WRITE, [TARGET]);
    const first = await ok(agent.client, 'android.apps', { id: ID });
    assert.equal(first.total, 26);
    assert.equal(first.items.length, 10);
    assert.deepEqual(first.items[0], { package: 'com.example.a00', version_code: 1 });
    assert.equal(first.next_offset, 10);
    assert.match(first.revision, /^[0-9a-f]{64}$/);
    assert.deepEqual(await refused(agent.client, 'android.apps', { id: ID, offset: 10 }), { code: 'cursor_expired', data: null, message: EXPIRED });
    const second = await ok(agent.client, 'android.apps', { id: ID, offset: 10, revision: first.revision, limit: 20 });
    assert.equal(second.items.length, 16);
    assert.equal(second.items[15].package, 'org.sample.Viewer');
    assert.equal(second.next_offset, null);

    // The query is compared lower-cased, on both sides.
    const viewer = await ok(agent.client, 'android.apps', { id: ID, query: 'SAMPLE.VIEW' });
    assert.deepEqual(viewer.items, [{ package: 'org.sample.Viewer', version_code: 7 }]);
    const tens = await ok(agent.client, 'android.apps', { id: ID, query: 'Example.A1', limit: 20 });
    assert.deepEqual(tens.items.map((a) => a.package), Array.from({ length: 10 }, (_, i) => `com.example.a1${i}`));
    // Another query is another listing: its revision differs.
    assert.notEqual(tens.revision, first.revision);
    assert.equal((await refused(agent.client, 'android.apps', { id: ID, offset: 10, revision: tens.revision })).code, 'cursor_expired');
    assert.deepEqual(await refused(agent.client, 'android.apps', { id: ID, query: 'a'.repeat(256) }), {
      code: 'invalid_input', data: null, message: 'Package search is too long.',
    });
    assert.equal((await ok(agent.client, 'android.apps', { id: ID, query: 'a'.repeat(255) })).total, 0);
    const system = await ok(agent.client, 'android.apps', { id: ID, system: true });
    assert.deepEqual(system.items, [{ package: 'android', version_code: 34 }]);

    assert.deepEqual(await ok(agent.client, 'android.app.info', { id: ID, package: 'com.example.a00' }), { version_code: 1, version_name: '1.0' });
    assert.deepEqual(await ok(agent.client, 'android.app.launch', { id: ID, package: 'com.example.a00' }), { value: true });
    assert.ok(pmLog().includes('am start --user current -W -n com.example.a00/.Main'), pmLog().join('\n'));
    assert.deepEqual(await ok(agent.client, 'android.app.stop', { id: ID, package: 'com.example.a00' }), { value: true });
    assert.ok(pmLog().includes('am force-stop --user current com.example.a00'));
    assert.equal((await refused(agent.client, 'android.app.uninstall', { id: ID, package: 'android' })).message, 'Only installed user applications can be uninstalled.');
    assert.deepEqual(await ok(agent.client, 'android.app.uninstall', { id: ID, package: 'com.example.a24' }), { value: true });
    assert.ok(pmLog().includes('pm uninstall com.example.a24'));
    assert.equal((await refused(agent.client, 'android.app.info', { id: ID, package: 'a..b' })).message, 'Invalid Android package name.');

    // Reading apps is not writing them; another device is not this one.
    const reader = await grant(APPS_READ, [TARGET]);
    assert.equal((await ok(reader.client, 'android.apps', { id: ID, limit: 1 })).items.length, 1);
    assert.equal((await refused(reader.client, 'android.app.stop', { id: ID, package: 'com.example.a00' })).message, HIDDEN);
    const elsewhere = await grant(APPS_WRITE, ['adb:0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b']);
    const { code, message } = await refused(elsewhere.client, 'android.apps', { id: ID });
    assert.deepEqual([code, message], ['permission_denied', NOT_AUTHORIZED]);
    for (const c of [agent, reader, elsewhere]) await c.client.close();
  });

  const apkBytes = (name) => fs.readFileSync(path.join(env('TARNO_APK_DIR'), name));
  function put(url, token, body) {
    const target = new URL(url);
    return new Promise((resolve, reject) => {
      const request = http.request({ host: '127.0.0.1', port: target.port, path: target.pathname, method: 'PUT', headers: { authorization: `Bearer ${token}`, 'content-length': String(body.length) } }, (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
      });
      request.on('error', reject);
      request.end(body);
    });
  }
  // An APK staged and uploaded: its artifact id.
  let staged = 0;
  async function stageApk(client, name) {
    const bytes = apkBytes(name);
    const ticket = await ok(client, 'agent_files.stage', {
      target_id: 'apk', name, request_id: `stage-${++staged}`, size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
    });
    assert.equal(await put(ticket.url, ticket.data_token, bytes), 200);
    return ticket.id;
  }
  const installs = async (client) => (await ok(client, 'resource.list', { kind: 'android_install' })).items;
  const commits = () => pmLog().filter((line) => line.startsWith('install-commit')).length;
  const settled = (client, id) => until(`install ${id} to end`, async () => {
    const seen = await wait(client, { kind: 'android_install', id, timeout_ms: 2000 });
    return !['running', 'cancel_requested'].includes(seen.state) && seen;
  }, 60000);

  test('installs: a staged APK, one job per request id, conflicts, cancel and the inventory', async () => {
    const agent = await grant(APPS_WRITE, [TARGET]);
    const before = await ok(agent.client, 'android.apps', { id: ID });
    const artifact = await stageApk(agent.client, 'agent.apk');
    assert.deepEqual(await ok(agent.client, 'android.app.inspect', { id: ID, artifact_id: artifact }), { package: 'com.example.agent' });
    // Only staged files: a path never gets through.
    assert.equal((await refused(agent.client, 'android.app.inspect', { id: ID, artifact_id: artifact, path: '/etc/passwd' })).code, 'invalid_input');
    assert.deepEqual(await refused(agent.client, 'android.app.inspect', { id: ID, artifact_id: '0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b' }), {
      code: 'not_found', data: null, message: 'File transfer is unavailable or expired.',
    });

    const request = { id: ID, artifact_id: artifact, package: 'com.example.agent', request_id: 'install-agent' };
    const commitsBefore = commits();
    const job = await ok(agent.client, 'android.app.install', request);
    assert.match(job.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(job.target, TARGET);
    assert.equal(job.package, 'com.example.agent');
    const waited = await settled(agent.client, job.id);
    assert.equal(waited.state, 'completed', JSON.stringify(waited));
    const done = await ok(agent.client, 'android.install.get', { id: job.id });
    assert.equal(done.state, 'completed');
    assert.equal(done.error_code, null);
    assert.equal(done.bytes, apkBytes('agent.apk').length);
    assert.equal(commits(), commitsBefore + 1);

    // The same request: the same job, nothing installed again, also from a
    // new MCP session of the grant.
    assert.deepEqual(await ok(agent.client, 'android.app.install', request), done);
    const again = await connect(agent.token);
    assert.deepEqual(await ok(again, 'android.app.install', request), done);
    assert.deepEqual(await ok(again, 'android.install.get', { id: job.id }), done);
    await again.close();
    assert.equal(commits(), commitsBefore + 1);
    for (const [change, message] of [
      [{ package: 'com.example.other' }, 'The request ID belongs to a different APK installation.'],
      [{ artifact_id: await stageApk(agent.client, 'agent.apk') }, 'The request ID belongs to a different APK installation.'],
    ]) {
      assert.deepEqual(await refused(agent.client, 'android.app.install', { ...request, ...change }), { code: 'request_conflict', data: null, message });
    }
    for (const request_id of ['x'.repeat(129), '']) {
      assert.deepEqual(await refused(agent.client, 'android.app.install', { ...request, request_id }), {
        code: 'invalid_input', data: null, message: 'Provide an installation request ID of 1 to 128 bytes.',
      });
    }

    // The phone now lists the new package: the old listing's revision is gone.
    fs.appendFileSync(path.join(PM, 'packages-3'), 'package:com.example.agent versionCode:1\n');
    assert.equal((await refused(agent.client, 'android.apps', { id: ID, offset: 10, revision: before.revision })).code, 'cursor_expired');
    assert.equal((await ok(agent.client, 'android.apps', { id: ID })).total, before.total + 1);

    // An APK naming another package: refused, and no receipt kept, so the
    // same request id then installs the right one.
    const other = await stageApk(agent.client, 'other.apk');
    const mismatch = { id: ID, artifact_id: other, package: 'com.example.agent', request_id: 'install-other' };
    assert.deepEqual(await refused(agent.client, 'android.app.install', mismatch), {
      code: 'invalid_input', data: null, message: 'The APK package changed. Inspect the file again.',
    });
    // Held before its bytes are read, the install stays running until cancelled.
    fs.writeFileSync(path.join(PM, 'hold-write'), '');
    const running = await ok(agent.client, 'android.app.install', { ...mismatch, package: 'com.example.other' });
    assert.equal(running.state, 'running');
    let listed = await installs(agent.client);
    assert.deepEqual(listed.map((i) => [i.id, i.name, i.state, i.target, i.actions]).sort(), [
      [job.id, 'com.example.agent', 'completed', TARGET, ['android.install.get']],
      [running.id, 'com.example.other', 'running', TARGET, ['android.install.get', 'android.install.cancel']],
    ].sort());

    // Another grant sees none of it.
    const stranger = await grant(APPS_WRITE, [TARGET]);
    for (const action of ['android.install.get', 'android.install.cancel']) {
      assert.deepEqual(await refused(stranger.client, action, { id: job.id }), {
        code: 'result_expired', data: null, message: 'The APK installation result is unavailable.',
      });
    }
    assert.deepEqual(await installs(stranger.client), []);

    const cancelling = await ok(agent.client, 'android.install.cancel', { id: running.id });
    assert.equal(cancelling.id, running.id);
    assert.equal(cancelling.state, 'cancel_requested');
    fs.rmSync(path.join(PM, 'hold-write'), { force: true });
    const ended = await settled(agent.client, running.id);
    assert.notEqual(ended.state, 'completed', JSON.stringify(ended));
    listed = await installs(agent.client);
    assert.deepEqual(listed.find((i) => i.id === running.id).actions, ['android.install.get']);

    // Two requests at once with one request id: one job, one install.
    const commitsThen = commits();
    const twice = { ...mismatch, package: 'com.example.other', request_id: 'install-twice' };
    const [one, two] = await Promise.all([ok(agent.client, 'android.app.install', twice), ok(agent.client, 'android.app.install', twice)]);
    assert.equal(one.id, two.id);
    assert.equal((await settled(agent.client, one.id)).state, 'completed');
    assert.equal(commits(), commitsThen + 1);
    await stranger.client.close();
    await agent.client.close();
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
