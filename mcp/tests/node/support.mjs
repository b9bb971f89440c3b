// What the node tests of the real tarnod share: the environment the C++
// test hands over, requests on tarnod.sock, MCP SDK clients and their
// tarno_call and tarno_wait calls.
import assert from 'node:assert/strict';
import net from 'node:net';
import os from 'node:os';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const env = (name) => {
  const value = process.env[name];
  assert.ok(value, `${name} is set by the test that runs this file`);
  return value;
};

// One request on tarnod.sock, with the admin token unless another is given.
export function control(method, params, token = env('TARNO_ADMIN_TOKEN')) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(env('TARNO_CONTROL_SOCKET'));
    let buffer = '';
    socket.on('error', reject);
    socket.on('data', (chunk) => {
      buffer += chunk;
      const end = buffer.indexOf('\n');
      if (end < 0) return;
      socket.end();
      resolve(JSON.parse(buffer.slice(0, end)));
    });
    socket.write(JSON.stringify({ id: 1, method, params, token }) + '\n');
  });
}
export const admin = (method, params) => control(method, params);

// An SDK client of the MCP endpoint under a grant's token.
export async function connect(token, name = 'tarnod-test') {
  const client = new Client({ name, version: '1.0.0' });
  const url = new URL(env('TARNO_MCP_URL'));
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
  await client.connect(transport);
  return client;
}

export const call = (client, action, args) => client.callTool({ name: 'tarno_call', arguments: { action, arguments: args ?? {} } });
export const ok = async (client, action, args) => {
  const result = await call(client, action, args);
  assert.equal(result.isError, false, `${action}: ${result.content[0].text}`);
  return result.structuredContent;
};
export const refused = async (client, action, args) => {
  const result = await call(client, action, args);
  assert.equal(result.isError, true, `${action} should fail: ${result.content[0].text}`);
  return result.structuredContent ?? JSON.parse(result.content[0].text);
};
export const wait = async (client, args) => (await client.callTool({ name: 'tarno_wait', arguments: args })).structuredContent;
// How much longer than on an idle machine a wait may take: the factor in
// TARNO_TEST_TIME_SCALE, otherwise one plus the load per core (at most 4).
// Only deadlines scale; what a test waits for stays the same.
export const timeScale = (() => {
  const given = Number(process.env.TARNO_TEST_TIME_SCALE);
  if (given > 0) return Math.max(1, given);
  return Math.min(4, 1 + os.loadavg()[0] / Math.max(1, os.availableParallelism?.() ?? os.cpus().length));
})();
export const scaled = (ms) => Math.round(ms * timeScale);
export const until = async (what, check, limit = 15000) => {
  const end = Date.now() + scaled(limit);
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
