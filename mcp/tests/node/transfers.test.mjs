// Agents' transfers, batches and ZMODEM through the published MCP SDK: no
// grant sees these rows, calling them is refused at the catalog, their
// waits meet the handlers' refusals, and the control socket takes no agent
// token at all (the core's own desktop-only refusal of these methods is
// tested in process). The C++ test that runs this starts tarnod and an sshd and hands
// them over in the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { connect, control, env } from './support.mjs';

const TOKENS = { limited: env('TARNO_LIMITED_TOKEN'), full: env('TARNO_FULL_TOKEN') };
const HOST = env('TARNO_HOST');
const DIR = env('TARNO_DIR');

const direct = (token, method, params) => control(method, params, token);

const plan = { target: HOST, source: `${DIR}/local/a.txt`, destination: `${DIR}/remote/a.txt`, direction: 'upload' };
// Every action of the three families with arguments its record reads.
const ACTIONS = [
  ['transfer.start', 'mcp.transfer.start', { request_id: 'r1', ...plan }],
  ['transfer.get', 'mcp.transfer.get', { id: 't1' }],
  ['transfer.detail', 'mcp.transfer.detail', { id: 't1' }],
  ['transfer.cancel', 'mcp.transfer.cancel', { id: 't1' }],
  ['transfer.resolve', 'mcp.transfer.resolve', { id: 't1', version: 1, choice: 'skip' }],
  ['transfer.batch.start', 'mcp.transfer.batch.start', { request_id: 'b1', items: [plan] }],
  ['transfer.batch.get', 'mcp.transfer.batch.get', { id: 'b1' }],
  ['transfer.batch.items', 'mcp.transfer.batch.items', { id: 'b1', offset: 0 }],
  ['transfer.batch.cancel', 'mcp.transfer.batch.cancel', { id: 'b1' }],
  ['transfer.batch.retry', 'mcp.transfer.batch.retry', { id: 'b1', index: 0 }],
  ['transfer.batch.release', 'mcp.transfer.batch.release', { id: 'b1' }],
  ['zmodem.list', 'mcp.zmodem.list', { session_id: 's1' }],
  ['zmodem.get', 'mcp.zmodem.get', { id: 'z1' }],
  ['zmodem.upload', 'mcp.zmodem.upload', { id: 'z1', paths: [`${DIR}/local/a.txt`] }],
  ['zmodem.cancel', 'mcp.zmodem.cancel', { id: 'z1' }],
];

for (const [who, token] of Object.entries(TOKENS)) {
  test(`the rows are invisible and refused for the ${who} grant`, async () => {
    const client = await connect(token);
    const discovered = (await client.callTool({ name: 'tarno_discover', arguments: {} })).structuredContent;
    assert.ok(!discovered.domains.includes('transfer'), JSON.stringify(discovered));
    for (const [action] of ACTIONS) {
      const found = (await client.callTool({ name: 'tarno_discover', arguments: { query: action } })).structuredContent;
      assert.ok(!(found.items ?? []).some((item) => item.action === action), `${action}: ${JSON.stringify(found)}`);
      const described = await client.callTool({ name: 'tarno_describe', arguments: { action } });
      assert.equal(described.isError, true, `${action} is described: ${JSON.stringify(described)}`);
      const called = await client.callTool({ name: 'tarno_call', arguments: { action, arguments: ACTIONS.find((a) => a[0] === action)[2] } });
      assert.equal(called.isError, true, `${action} was served: ${called.content[0].text}`);
      assert.equal(called.structuredContent.code, 'permission_denied', called.content[0].text);
    }
    // The waits on their kinds reach the handlers, which refuse or find nothing.
    const batch = (await client.callTool({ name: 'tarno_wait', arguments: { kind: 'transfer_batch', id: 'b1' } }));
    assert.equal(batch.isError, true, JSON.stringify(batch));
    assert.equal(JSON.parse(batch.content[0].text).message, 'Transfer batches require file read and write access.');
    const transfer = await client.callTool({ name: 'tarno_wait', arguments: { kind: 'transfer', id: 't1' } });
    assert.equal(JSON.parse(transfer.content[0].text).code, 'not_found', transfer.content[0].text);
    const zmodem = await client.callTool({ name: 'tarno_wait', arguments: { kind: 'zmodem_transfer', id: 'z1' } });
    assert.equal(JSON.parse(zmodem.content[0].text).message, 'The ZMODEM transfer is unavailable.');
    await client.close();
  });

  test(`the control socket refuses the ${who} grant's token`, async () => {
    for (const [, method, params] of ACTIONS) {
      const answer = await direct(token, method, params);
      assert.equal(answer.error?.code, 'permission_denied', `${method}: ${JSON.stringify(answer)}`);
      assert.equal(answer.error?.message, 'This action requires UI administration privileges', method);
    }
  });
}
