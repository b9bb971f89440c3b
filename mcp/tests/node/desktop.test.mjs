// The desktop actions through the published MCP SDK: no grant, not even a
// full-access one, sees the 52 rows of grant scope.all in discovery or
// description, and tarno_call refuses each of them, with arguments its
// record accepts, before anything reaches the core. The C++ test that runs
// this starts tarnod and hands over the tokens and the actions with their
// arguments in the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { connect, env } from './support.mjs';

const FULL = env('TARNO_FULL_TOKEN');
const PLAIN = env('TARNO_PLAIN_TOKEN');
const ACTIONS = JSON.parse(env('TARNO_DESKTOP_ACTIONS'));

const structured = (result) => result.structuredContent ?? JSON.parse(result.content[0].text);

test('the scope of a full-access grant is not the whole scope', async () => {
  const client = await connect(FULL);
  const found = structured(await client.callTool({ name: 'tarno_discover', arguments: {} }));
  // Only desktop actions live in the sync domain.
  assert.ok(!found.domains.includes('sync'), JSON.stringify(found));
  await client.close();
});

test('no grant discovers, describes or calls a desktop action', async () => {
  assert.equal(Object.keys(ACTIONS).length, 52);
  for (const token of [FULL, PLAIN]) {
    const client = await connect(token);
    for (const [action, args] of Object.entries(ACTIONS)) {
      const found = structured(await client.callTool({ name: 'tarno_discover', arguments: { query: action } }));
      assert.ok(!(found.items ?? []).some((item) => item.action === action), `${action}: ${JSON.stringify(found)}`);
      const described = await client.callTool({ name: 'tarno_describe', arguments: { actions: [action] } });
      assert.equal(described.isError, true, `${action} described: ${described.content[0].text}`);
      const called = await client.callTool({ name: 'tarno_call', arguments: { action, arguments: args } });
      assert.equal(called.isError, true, `${action} called: ${called.content[0].text}`);
      assert.deepEqual(structured(called),
        { code: 'permission_denied', data: null, message: 'The action requires an additional Tarno grant.' }, action);
    }
    await client.close();
  }
});
