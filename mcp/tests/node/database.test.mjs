// Agents' SQL client through the published MCP SDK: profiles saved into the
// grant, sessions, queries waited on and paged, catalog and editor aids,
// saved queries, row writes and the refusals. The C++ test that runs this
// starts tarnod, PostgreSQL, MariaDB and an sshd and hands them over in the
// environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { env, admin, connect, call, ok, refused, wait } from './support.mjs';


const READER = env('TARNO_READER_TOKEN');
const WRITER = env('TARNO_WRITER_TOKEN');
const STRANGER = env('TARNO_STRANGER_TOKEN');
const BASTION = env('TARNO_BASTION');
const PG_PORT = Number(env('TARNO_PG_PORT'));
const MY_PORT = Number(env('TARNO_MY_PORT'));
const PASSWORD = env('TARNO_DB_PASSWORD');
const SQLITE = env('TARNO_SQLITE');
const OUTSIDE = env('TARNO_OUTSIDE_ROUTE');


const isTrue = (answer) => assert.equal(answer?.value ?? answer, true, JSON.stringify(answer));

const pgProfile = (extra) => ({ name: 'billing', engine: 'postgresql', address: '127.0.0.1', port: PG_PORT, username: 'postgres', database: 'postgres', tls: true, ...extra });
const myProfile = (extra) => ({ name: 'orders', engine: 'mysql', address: '127.0.0.1', port: MY_PORT, username: 'tarno', database: 'app', tls: true, ...extra });

// A query started and waited on until it ends.
async function runQuery(client, id, sql) {
  const started = await ok(client, 'database.query.start', { id, sql });
  const queryId = started.id ?? started.query_id;
  assert.ok(queryId, JSON.stringify(started));
  let done;
  for (let pass = 0; pass < 50; pass++) {
    done = await wait(client, { kind: 'database_query', id: queryId, session_id: id, timeout_ms: 5000 });
    if (done.state !== 'running') break;
  }
  assert.equal(done.state, 'done', JSON.stringify(done));
  return queryId;
}

async function profileLifecycle(client, profile, label) {
  const saved = await ok(client, 'database.profile.save', { profile, password: PASSWORD });
  assert.ok(saved.id, JSON.stringify(saved));
  assert.equal(saved.has_credentials, true, label);
  assert.equal(saved.credential_id, undefined, label);
  const got = await ok(client, 'database.profile.get', { id: saved.id });
  assert.equal(got.has_credentials, true);
  assert.equal(got.credential_id, undefined);
  assert.equal(got.revision, saved.revision);
  // The stored profile names a keychain account and holds no password.
  const stored = (await admin('database.profile.list', {})).result.find((p) => p.id === saved.id);
  assert.match(stored.credential_id, /^.+$/);
  assert.ok(!JSON.stringify(stored).includes(PASSWORD));
  // Enrolled: the grant now lists the profile's target.
  const listed = await ok(client, 'resource.list', { kind: 'database_profile', query: profile.name });
  assert.ok(listed.items.some((item) => item.id === saved.id || JSON.stringify(item).includes(saved.id)), `${label}: ${JSON.stringify(listed)}`);
  isTrue(await ok(client, 'database.profile.test', { profile_id: saved.id }));
  // An edit needs the revision read; a stale one conflicts.
  const stale = await refused(client, 'database.profile.save', { profile: { ...profile, id: saved.id, name: `${profile.name} 2` }, expected_revision: 'f'.repeat(64) });
  assert.equal(stale.code, 'revision_conflict', JSON.stringify(stale));
  const renamed = await ok(client, 'database.profile.save', { profile: { ...profile, id: saved.id, name: `${profile.name} 2` }, expected_revision: got.revision });
  assert.equal(renamed.name, `${profile.name} 2`);
  assert.equal(renamed.has_credentials, true);
  return renamed;
}

test('profiles, sessions, queries and pages on PostgreSQL and MariaDB, directly and through sshd', async () => {
  const client = await connect(READER);
  for (const [label, profile] of [
    ['postgresql', pgProfile()],
    ['mysql', myProfile()],
    ['postgresql over ssh', pgProfile({ name: 'billing ssh', ssh_host_id: BASTION })],
    ['mysql over ssh', myProfile({ name: 'orders ssh', ssh_host_id: BASTION })],
  ]) {
    const saved = await profileLifecycle(client, profile, label);
    const session = await ok(client, 'database.open', { profile_id: saved.id });
    const id = session.id;
    assert.ok(id, JSON.stringify(session));
    const queryId = await runQuery(client, id, profile.engine === 'postgresql'
      ? 'SELECT g AS n, g * 2 AS c1, 3 AS c2, 4 AS c3, 5 AS c4, 6 AS c5, 7 AS c6, 8 AS c7, 9 AS c8, 10 AS c9, 11 AS c10, 12 AS c11 FROM generate_series(1, 30) AS g'
      : 'WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 30) SELECT g AS n, g * 2 AS c1, 3 AS c2, 4 AS c3, 5 AS c4, 6 AS c5, 7 AS c6, 8 AS c7, 9 AS c8, 10 AS c9, 11 AS c10, 12 AS c11 FROM s');
    const status = await ok(client, 'database.query.status', { id, query_id: queryId });
    assert.equal(status.read_action, 'database.query.rows');
    assert.equal(status.rows_available, 30, label);
    assert.equal(status.columns, 12);
    const one = await ok(client, 'database.query.rows', { id, query_id: queryId, limit: 0 });
    assert.equal(one.rows.length, 1);
    assert.equal(one.columns.length, 10, 'the first ten columns by default');
    assert.deepEqual(one.column_indices, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    assert.equal(one.total_columns, 12);
    assert.equal(one.rows[0][0], '1');
    const many = await ok(client, 'database.query.rows', { id, query_id: queryId, limit: 500, offset: 5, columns: [11, 0] });
    assert.equal(many.rows.length, 20);
    assert.deepEqual(many.columns, ['c11', 'n']);
    assert.deepEqual(many.rows[0], ['12', '6']);
    assert.equal(many.next_offset, 25);
    const wide = await refused(client, 'database.query.rows', { id, query_id: queryId, columns: Array.from({ length: 21 }, (_, i) => i % 12) });
    assert.equal(wide.message, 'Select one to twenty result columns.');
    const outside = await refused(client, 'database.query.rows', { id, query_id: queryId, columns: [12] });
    assert.equal(outside.message, 'Column index is outside the result.');
    const unknown = await refused(client, 'database.query.status', { id, query_id: 'nothing' });
    assert.equal(unknown.message, 'The query result is unavailable.');
    isTrue(await ok(client, 'database.query.release', { id, query_id: queryId }));

    const schemas = await ok(client, 'database.browse', { id });
    assert.ok(JSON.stringify(schemas).length > 2, label);
    const formatted = await ok(client, 'database.format', { profile_id: saved.id, sql: 'select 1 as a,2 as b' });
    assert.match(JSON.stringify(formatted), /SELECT/i);
    const noSql = await refused(client, 'database.format', { profile_id: saved.id });
    assert.equal(noSql.code, 'invalid_input');
    const completed = await ok(client, 'database.complete', { id, sql: 'SEL', cursor: 3 });
    assert.ok(completed, label);
    isTrue(await ok(client, 'database.close', { id }));
    const gone = await refused(client, 'database.query.start', { id, sql: 'SELECT 1' });
    assert.equal(gone.message, 'The session is unavailable for handoff.');
  }
  await client.close();
});

test('writes, saved queries and describe; database.read alone may not write', async () => {
  const writer = await connect(WRITER);
  const saved = await ok(writer, 'database.profile.save', { profile: pgProfile({ name: 'writer pg' }), password: PASSWORD });
  // The catalog refuses window_id before the core sees it.
  assert.match((await refused(writer, 'database.open', { profile_id: saved.id, window_id: 'w' })).message, /^unknown field `window_id`/);
  const opened = await ok(writer, 'database.open', { profile_id: saved.id });
  const id = opened.id;
  assert.ok(id, JSON.stringify(opened));
  const visible = await ok(writer, 'resource.list', { kind: 'database_session', limit: 20 });
  assert.ok(JSON.stringify(visible).includes(id), JSON.stringify(visible));
  const inserted = await ok(writer, 'database.rows.import', { id, schema: 'public', table: 'agent_rows', columns: ['k', 'v'], rows: [['1', 'a'], ['2', 'b'], ['3', null]] });
  assert.equal(inserted.value ?? inserted, 3, JSON.stringify(inserted));
  const mutated = await ok(writer, 'database.rows.mutate', { id, schema: 'public', table: 'agent_rows', changes: [{ kind: 'delete', key: { k: '3' } }], extra_member: true });
  assert.equal(mutated.value ?? mutated, 1, JSON.stringify(mutated));
  const counted = await runQuery(writer, id, 'SELECT count(*) FROM agent_rows');
  assert.deepEqual((await ok(writer, 'database.query.rows', { id, query_id: counted })).rows, [['2']]);
  const described = await ok(writer, 'database.describe', { id, schema: 'public', name: 'agent_rows' });
  assert.match(JSON.stringify(described), /"k"/);

  const query = await ok(writer, 'database.saved.save', { profile_id: saved.id, name: '  counts  ', sql: 'SELECT count(*) FROM agent_rows' });
  assert.equal(query.name, 'counts');
  assert.equal(query.sql_bytes, 31);
  assert.equal(query.sql, undefined);
  const listed = await ok(writer, 'database.saved.list', { profile_id: saved.id });
  assert.deepEqual(listed.items.map((q) => q.id), [query.id]);
  assert.equal(listed.next_offset, null);
  const got = await ok(writer, 'database.saved.get', { profile_id: saved.id, id: query.id });
  assert.equal(got.sql, 'SELECT count(*) FROM agent_rows');
  const longName = await refused(writer, 'database.saved.save', { profile_id: saved.id, name: 'n'.repeat(201), sql: 'SELECT 1' });
  assert.equal(longName.message, 'Enter a query name of up to 200 bytes.');
  isTrue(await ok(writer, 'database.saved.delete', { profile_id: saved.id, id: query.id }));
  assert.deepEqual((await ok(writer, 'database.saved.list', { profile_id: saved.id })).items, []);

  const describedActions = (await writer.callTool({ name: 'tarno_describe', arguments: { actions: ['database.saved.get', 'database.saved.list'] } })).structuredContent;
  const byName = Object.fromEntries(describedActions.items.map((item) => [item.action, item]));
  assert.equal(byName['database.saved.get'].output_schema.title, 'SavedDatabaseQuery', JSON.stringify(byName['database.saved.get']));
  assert.ok(byName['database.saved.list'].output_schema.$defs.SavedQuerySummary, JSON.stringify(byName['database.saved.list']));

  // A reader's session: query.start runs, the row writers are refused after
  // the session checks.
  const reader = await connect(READER);
  const readable = await ok(reader, 'database.profile.save', { profile: pgProfile({ name: 'reader pg' }), password: PASSWORD });
  const readSession = (await ok(reader, 'database.open', { profile_id: readable.id })).id;
  await runQuery(reader, readSession, 'SELECT 1');
  for (const action of ['database.rows.mutate', 'database.rows.import']) {
    const hidden = await refused(reader, action, { id: readSession, schema: 'public', table: 'agent_rows', changes: [], columns: [], rows: [] });
    assert.equal(hidden.code, 'permission_denied', JSON.stringify(hidden));
    // The writer on the reader's session: the session checks refuse first.
    const foreign = await refused(writer, action, { id: readSession, schema: 'public', table: 'agent_rows', changes: [], columns: [], rows: [] });
    assert.equal(foreign.message, 'The session is unavailable for handoff.', JSON.stringify(foreign));
  }
  const missingQuery = await refused(reader, 'database.query.rows', { id: readSession, query_id: 'none' });
  assert.equal(missingQuery.message, 'The query result is unavailable.');
  // Another grant's session.
  const stranger = await connect(STRANGER);
  const taken = await refused(stranger, 'database.query.start', { id: readSession, sql: 'SELECT 1' });
  assert.equal(taken.message, 'The session is unavailable for handoff.');
  // Export is refused for every grant.
  for (const client of [reader, writer, stranger]) {
    const exported = await refused(client, 'database.query.export', { id: readSession, sql: 'SELECT 1', path: '/tmp/x.csv' });
    assert.equal(exported.code, 'permission_denied');
  }

  // SQLite stays in the desktop workspace; a route outside the grant is refused.
  for (const action of ['database.profile.test', 'database.open']) {
    const local = await refused(reader, action, { profile_id: SQLITE });
    assert.equal(local.message, 'Local SQLite is available in the desktop workspace.', action);
    const routed = await refused(reader, action, { profile_id: OUTSIDE });
    assert.equal(routed.message, "The connection's SSH route is outside this grant.", action);
  }
  const sessions = (await admin('session.list', {})).result;
  assert.ok(!JSON.stringify(sessions).includes(SQLITE));
  const formatLocal = await refused(reader, 'database.format', { profile_id: SQLITE, sql: 'select 1' });
  assert.equal(formatLocal.message, 'Local SQLite is available in the desktop workspace.');

  // Delete with the revision, after the sessions are closed.
  isTrue(await ok(reader, 'database.close', { id: readSession }));
  const current = await ok(reader, 'database.profile.get', { id: readable.id });
  isTrue(await ok(reader, 'database.profile.delete', { id: readable.id, expected_revision: current.revision }));
  const missing = await refused(reader, 'database.profile.get', { id: readable.id });
  assert.equal(missing.message, 'The database connection profile was not found.');
  isTrue(await ok(writer, 'database.close', { id }));
  for (const client of [reader, writer, stranger]) await client.close();
});

test('bounded pages, saved-query writes that need reading, profiles refused before any write, changes per variant', async () => {
  const reader = await connect(READER);
  const saved = await ok(reader, 'database.profile.save', { profile: pgProfile({ name: 'wide pg' }), password: PASSWORD });
  const id = (await ok(reader, 'database.open', { profile_id: saved.id })).id;
  // 20 rows of one 32,000-byte column, asked for as 20 copies of it.
  const queryId = await runQuery(reader, id, "SELECT repeat('x', 32000) AS wide, g FROM generate_series(1, 20) AS g");
  const page = await ok(reader, 'database.query.rows', { id, query_id: queryId, limit: 20, columns: Array(20).fill(0) });
  assert.equal(page.rows.length, 3, JSON.stringify(page).slice(0, 200));
  assert.ok(page.rows.every((row) => row.every((cell) => cell === 'x'.repeat(128))));
  assert.ok(JSON.stringify(page.rows).length <= 8192 + 2);
  assert.equal(page.truncated, true);
  assert.equal(page.next_offset, 3);
  const tail = await ok(reader, 'database.query.rows', { id, query_id: queryId, offset: 18, columns: [1] });
  assert.deepEqual(tail.rows, [['19'], ['20']]);
  assert.equal(tail.next_offset, null);
  assert.equal(tail.truncated, true, 'a column is left out');
  const status = await ok(reader, 'database.query.status', { id, query_id: queryId });
  assert.equal(status.state, 'done');
  assert.equal(status.rows_available, 20);
  assert.equal(status.read_action, 'database.query.rows');
  isTrue(await ok(reader, 'database.close', { id }));

  // Connect refusals are told by the server's SQLSTATE.
  for (const [extra, password, code] of [
    [{ name: 'wrong password' }, 'not the password', 'database_auth'],
    [{ name: 'no such database', database: 'nowhere' }, PASSWORD, 'database_missing'],
    [{ name: 'no such role', username: 'database_nobody' }, PASSWORD, 'database_auth'],
  ]) {
    const wrong = await ok(reader, 'database.profile.save', { profile: pgProfile(extra), password });
    const tested = await refused(reader, 'database.profile.test', { profile_id: wrong.id });
    assert.equal(tested.code, code, `${extra.name}: ${JSON.stringify(tested)}`);
  }

  // database.write alone does not reach the saved queries.
  const scribe = (await admin('grants.save', { grant: { id: '', name: 'scribe', hosts: [`database:${saved.id}`], capabilities: ['database.write'] } })).result;
  assert.ok(scribe?.token, JSON.stringify(scribe));
  const scribeClient = await connect(scribe.token);
  const written = await refused(scribeClient, 'database.saved.save', { profile_id: saved.id, name: 'blind', sql: 'SELECT 1' });
  assert.equal(written.code, 'permission_denied', JSON.stringify(written));
  const writer = await connect(WRITER);
  const listedQueries = (await admin('database.saved.list', { profile_id: saved.id })).result;
  assert.deepEqual(listedQueries, []);

  // Without profiles.manage nothing is saved.
  const stranger = await connect(STRANGER);
  const before = (await admin('database.profile.list', {})).result.length;
  const created = await refused(stranger, 'database.profile.save', { profile: pgProfile({ name: 'not allowed' }), password: PASSWORD });
  assert.equal(created.code, 'permission_denied', JSON.stringify(created));
  assert.equal((await admin('database.profile.list', {})).result.length, before);

  // The edit request names one form per change.
  const described = (await writer.callTool({ name: 'tarno_describe', arguments: { actions: ['database.rows.mutate'] } })).structuredContent;
  const schema = described.items[0].input_schema;
  assert.deepEqual(schema.properties.changes.items, { $ref: '#/$defs/DatabaseRecordChange' });
  assert.deepEqual(schema.$defs.DatabaseRecordChange.oneOf.map((v) => v.properties.kind.const), ['insert', 'update', 'delete']);
  assert.deepEqual(schema.$defs.DatabaseRecordChange.oneOf[1].required, ['kind', 'key', 'previous', 'values']);
  const badChange = await refused(writer, 'database.rows.mutate', { id: 'x', schema: 'public', table: 'agent_rows', changes: [5] });
  assert.equal(badChange.message, 'invalid type: integer `5`, expected internally tagged enum DatabaseRecordChange');
  for (const client of [reader, scribeClient, writer, stranger]) await client.close();
});
