// Agent serial consoles ended while bytes flow both ways, from each side
// and many times in a row: the far end hangs up, the agent closes the
// console, and last the daemon stops under a live one. The C++ test that
// runs this starts tarnod and one socat pty pair with an echoing far end
// per round, and checks that the daemon then exits cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { env, connect, call, ok, until } from './support.mjs';

const CONSOLE = env('TARNO_CONSOLE_TOKEN');
const ROUNDS = JSON.parse(env('TARNO_ROUNDS'));
const TARNOD_PID = Number(env('TARNOD_PID'));

const state = async (client, id) => (await ok(client, 'serial.shell.get', { id })).state;

test('consoles ended from each side, many times in a row', async () => {
  const client = await connect(CONSOLE);
  const ends = {};
  for (const round of ROUNDS) {
    const opened = await ok(client, 'serial.shell.open', { id: round.profile });
    assert.equal(opened.state, 'running');
    const chunk = 'e'.repeat(4096);
    await ok(client, 'serial.shell.input', { id: opened.id, text: chunk });
    await until('the echo', async () => (await ok(client, 'serial.shell.get', { id: opened.id })).output_bytes > 0);
    // More in flight both ways as the console ends; once it has ended
    // they are refused, which is fine here.
    const inFlight = [1, 2, 3, 4].map(() => call(client, 'serial.shell.input', { id: opened.id, text: chunk }).catch(() => null));
    if (round.end === 'device_hangs_up') {
      process.kill(round.socat_pid, 'SIGKILL');
      await until('the disconnect', async () => (await state(client, opened.id)) === 'disconnected');
    } else if (round.end === 'closed') {
      assert.equal((await ok(client, 'serial.shell.close', { id: opened.id })).state, 'closed');
      assert.equal(await state(client, opened.id), 'exited');
    } else {
      assert.equal(round.end, 'daemon_stops');
      process.kill(TARNOD_PID, 'SIGTERM');
    }
    await Promise.all(inFlight);
    ends[round.end] = (ends[round.end] ?? 0) + 1;
    if (round.end === 'daemon_stops') break;
  }
  console.log(`ended ${JSON.stringify(ends)}`);
  await client.close().catch(() => {});
});
