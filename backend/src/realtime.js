// Realtime row changes over the phoenix-channel websocket protocol that the
// client library speaks (serializer 1.0.0: JSON objects; 2.0.0: JSON arrays).
// A subscriber gets a change only when a select as that subscriber (its
// token's role and claims) can see the row: the new row of an insert or
// update, the row as it was before a delete. Subscription filters are
// matched only after that test.
import { WebSocketServer } from 'ws';
import { quoteIdent as q } from './db.js';

// Bounds of one socket: its channels, and the change feeds of one join.
export const MAX_CHANNELS = 100;
export const MAX_FEEDS_PER_JOIN = 20;

function parseChangeFilter(text) {
  if (!text) return null;
  const m = /^([A-Za-z_][\w]*)=(eq|neq|lt|lte|gt|gte|in)\.(.*)$/s.exec(text);
  if (!m) throw new Error(`invalid filter: ${text}`);
  const [, column, op, raw] = m;
  const value = op === 'in' ? raw.replace(/^\(|\)$/g, '').split(',').map((s) => s.trim()) : raw;
  return { column, op, value };
}

// A reference of a frame as sent back: texts and numbers only.
function refOf(msg, key = 'ref') {
  const v = msg && typeof msg === 'object' ? msg[key] : null;
  return typeof v === 'string' || typeof v === 'number' ? v : null;
}

function filterMatches(f, row) {
  if (!f) return true;
  if (!row || !(f.column in row)) return false;
  const v = row[f.column];
  const s = v === null ? null : typeof v === 'object' ? JSON.stringify(v) : String(v);
  if (f.op === 'in') return s !== null && f.value.includes(s);
  if (s === null) return false;
  const a = Number(s);
  const b = Number(f.value);
  const numeric = s !== '' && f.value !== '' && !Number.isNaN(a) && !Number.isNaN(b);
  const cmp = numeric ? a - b : s < f.value ? -1 : s > f.value ? 1 : 0;
  return { eq: cmp === 0, neq: cmp !== 0, lt: cmp < 0, lte: cmp <= 0, gt: cmp > 0, gte: cmp >= 0 }[f.op];
}

export class Realtime {
  // deps: { pg, verifyClaims(token) -> claims | throws, apikeyClaims(key) -> claims | throws,
  //         asClaims(claims, fn, prepare?), log }
  constructor(deps) {
    this.deps = deps;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
    this.nextId = 1;
    this.sockets = new Set();
    this.queue = Promise.resolve();
  }

  handleUpgrade(req, socket, head, url) {
    let apiClaims;
    try {
      apiClaims = this.deps.apikeyClaims(url.searchParams.get('apikey') ?? req.headers['apikey']);
    } catch {
      socket.write('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n');
      socket.destroy();
      return;
    }
    const vsn = url.searchParams.get('vsn') === '2.0.0' ? 2 : 1;
    this.wss.handleUpgrade(req, socket, head, (ws) => this.attach(ws, vsn, apiClaims));
  }

  attach(ws, vsn, apiClaims) {
    const conn = { ws, vsn, apiClaims, channels: new Map() };
    this.sockets.add(conn);
    ws.on('close', () => this.sockets.delete(conn));
    ws.on('error', () => this.sockets.delete(conn));
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      let msg = null;
      try {
        const v = JSON.parse(data.toString('utf8'));
        msg = Array.isArray(v) ? { join_ref: v[0], ref: v[1], topic: v[2], event: v[3], payload: v[4] } : v;
      } catch {
        // answered below as malformed
      }
      if (!msg || typeof msg !== 'object' || typeof msg.topic !== 'string' || typeof msg.event !== 'string') {
        return this.reply(conn, { topic: 'phoenix', ref: refOf(msg) }, 'error', { reason: 'malformed message' });
      }
      try {
        this.onMessage(conn, { ...msg, join_ref: refOf(msg, 'join_ref'), ref: refOf(msg) });
      } catch (e) {
        this.deps.log(`realtime: ${e.stack || e.message}`);
        this.reply(conn, msg, 'error', { reason: 'malformed message' });
      }
    });
  }

  send(conn, msg) {
    if (conn.ws.readyState !== 1) return;
    const out = conn.vsn === 2 ? [msg.join_ref ?? null, msg.ref ?? null, msg.topic, msg.event, msg.payload] : msg;
    conn.ws.send(JSON.stringify(out));
  }

  reply(conn, msg, status, response) {
    this.send(conn, { join_ref: msg.join_ref, ref: msg.ref, topic: msg.topic, event: 'phx_reply', payload: { status, response } });
  }

  claimsFor(conn, token) {
    if (!token) return conn.apiClaims;
    if (typeof token !== 'string') throw new Error('access_token must be a text');
    return this.deps.verifyClaims(token);
  }

  setClaims(ch, claims) {
    ch.claims = claims;
    ch.claimsKey = JSON.stringify(claims);
  }

  onMessage(conn, msg) {
    const { topic, event, payload } = msg;
    if (topic === 'phoenix' && event === 'heartbeat') return this.reply(conn, msg, 'ok', {});
    if (event === 'phx_join') return this.join(conn, msg);
    const ch = conn.channels.get(topic);
    if (event === 'access_token') {
      if (ch) {
        try {
          this.setClaims(ch, this.claimsFor(conn, payload?.access_token));
        } catch (e) {
          this.send(conn, { topic, event: 'system', payload: { channel: topic.replace(/^realtime:/, ''), extension: 'system', message: e.message, status: 'error' } });
        }
      }
      return;
    }
    if (event === 'phx_leave') {
      conn.channels.delete(topic);
      this.reply(conn, msg, 'ok', {});
      this.send(conn, { join_ref: msg.join_ref, ref: msg.ref, topic, event: 'phx_close', payload: {} });
      return;
    }
    if (ch) this.reply(conn, msg, 'ok', {});
  }

  join(conn, msg) {
    const { topic, payload } = msg;
    let claims;
    try {
      claims = this.claimsFor(conn, payload?.access_token);
    } catch (e) {
      return this.reply(conn, msg, 'error', { reason: `Invalid token: ${e.message}` });
    }
    if (!conn.channels.has(topic) && conn.channels.size >= MAX_CHANNELS) {
      return this.reply(conn, msg, 'error', { reason: `at most ${MAX_CHANNELS} channels per connection` });
    }
    const wanted = payload?.config?.postgres_changes ?? [];
    const text = (v) => v === undefined || typeof v === 'string';
    if (
      !Array.isArray(wanted) ||
      wanted.length > MAX_FEEDS_PER_JOIN ||
      !wanted.every((w) => w && typeof w === 'object' && text(w.event) && text(w.schema) && text(w.table) && text(w.filter))
    ) {
      return this.reply(conn, msg, 'error', { reason: `postgres_changes must be a list of at most ${MAX_FEEDS_PER_JOIN} feeds` });
    }
    const subs = [];
    try {
      for (const w of wanted) {
        subs.push({
          id: this.nextId++,
          event: String(w.event ?? '*').toUpperCase(),
          schema: w.schema ?? 'public',
          table: w.table ?? '*',
          filterText: w.filter,
          filter: parseChangeFilter(w.filter),
        });
      }
    } catch (e) {
      return this.reply(conn, msg, 'error', { reason: e.message });
    }
    const ch = { joinRef: msg.join_ref ?? msg.ref, subs };
    this.setClaims(ch, claims);
    conn.channels.set(topic, ch);
    this.reply(conn, msg, 'ok', {
      postgres_changes: subs.map((s, i) => ({
        id: s.id,
        event: wanted[i].event,
        schema: wanted[i].schema,
        table: wanted[i].table,
        ...(wanted[i].filter !== undefined ? { filter: wanted[i].filter } : {}),
      })),
    });
    if (subs.length) {
      this.send(conn, {
        topic,
        event: 'system',
        payload: { channel: topic.replace(/^realtime:/, ''), extension: 'postgres_changes', message: 'Subscribed to PostgreSQL', status: 'ok' },
      });
    }
  }

  // Sends the queued row changes. Calls are chained so changes go out in order.
  flush() {
    this.queue = this.queue.then(() => this.flushNow()).catch((e) => this.deps.log(`realtime: ${e.message}`));
    return this.queue;
  }

  async flushNow() {
    const { pg } = this.deps;
    const { rows } = await pg.query(
      `delete from realtime.changes returning id, schema_name, table_name, type, record, old_record, committed_at`,
    );
    if (!rows.length) return;
    rows.sort((a, b) => Number(a.id) - Number(b.id));
    for (const change of rows) await this.dispatch(change);
  }

  async dispatch(change) {
    const cols = await this.columnsOf(change.schema_name, change.table_name);
    const pk = cols.filter((c) => c.pk).map((c) => c.name);
    const pick = (row) => (row ? Object.fromEntries(pk.map((k) => [k, row[k]])) : {});
    const row = change.type === 'DELETE' ? change.old_record : change.record;
    // One visibility test per distinct subscriber identity, however many
    // channels it holds.
    const seen = new Map();
    for (const conn of this.sockets) {
      for (const [topic, ch] of conn.channels) {
        const feeds = ch.subs.filter(
          (s) =>
            (s.event === '*' || s.event === change.type) &&
            (s.schema === '*' || s.schema === change.schema_name) &&
            (s.table === '*' || s.table === change.table_name),
        );
        if (!feeds.length) continue;
        if (!seen.has(ch.claimsKey)) seen.set(ch.claimsKey, await this.canSee(ch.claims, change, pk));
        if (!seen.get(ch.claimsKey)) continue;
        const ids = feeds.filter((s) => filterMatches(s.filter, row)).map((s) => s.id);
        if (!ids.length) continue;
        this.send(conn, {
          topic,
          event: 'postgres_changes',
          join_ref: null,
          ref: null,
          payload: {
            ids,
            data: {
              schema: change.schema_name,
              table: change.table_name,
              commit_timestamp: new Date(change.committed_at).toISOString(),
              type: change.type,
              record: change.type === 'DELETE' ? undefined : change.record,
              old_record: change.type === 'INSERT' ? undefined : pick(change.old_record),
              columns: cols.map((c) => ({ name: c.name, type: c.type })),
              errors: null,
            },
          },
        });
      }
    }
  }

  // Whether a select as these claims finds the changed row. A deleted row is
  // put back for the test (as the owner, with triggers and foreign keys off)
  // in a transaction that is rolled back.
  async canSee(claims, change, pk) {
    if (typeof claims.exp === 'number' && claims.exp * 1000 <= Date.now()) return false;
    if (!(await this.roleMayRead(claims.role, change.schema_name, change.table_name))) return false;
    const table = `${q(change.schema_name)}.${q(change.table_name)}`;
    const row = change.type === 'DELETE' ? change.old_record : change.record;
    const where = pk.map((k, i) => `${q(k)} = $${i + 1}`).join(' and ');
    const restore =
      change.type === 'DELETE'
        ? async (tx) => {
            await tx.exec(`set local session_replication_role = replica`);
            await tx.query(`insert into ${table} overriding system value select * from json_populate_record(null::${table}, $1::json)`, [
              JSON.stringify(row),
            ]);
          }
        : null;
    try {
      return await this.deps.asClaims(
        claims,
        async (tx) => {
          const r = await tx.query(`select 1 from ${table} where ${where}`, pk.map((k) => row[k]));
          if (restore) await tx.rollback();
          return r.rows.length > 0;
        },
        restore,
      );
    } catch {
      return false;
    }
  }

  // Whether a role has the select privilege on a table at all; a subscriber
  // whose role lacks it never sees a change of that table.
  async roleMayRead(role, schema, table) {
    this.readable ??= new Map();
    const key = `${role}/${schema}.${table}`;
    if (!this.readable.has(key)) {
      const { rows } = await this.deps.pg.query(`select has_table_privilege($1, $2, 'SELECT') as ok`, [
        role,
        `${q(schema)}.${q(table)}`,
      ]);
      this.readable.set(key, rows[0].ok);
    }
    return this.readable.get(key);
  }

  async columnsOf(schema, table) {
    this.colCache ??= new Map();
    const key = `${schema}.${table}`;
    if (!this.colCache.has(key)) {
      const { rows } = await this.deps.pg.query(
        `select a.attname as name, t.typname as type,
                exists (select 1 from pg_index i where i.indrelid = c.oid and i.indisprimary and a.attnum = any(i.indkey)) as pk
           from pg_class c join pg_namespace n on n.oid = c.relnamespace
           join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
           join pg_type t on t.oid = a.atttypid
          where n.nspname = $1 and c.relname = $2 order by a.attnum`,
        [schema, table],
      );
      this.colCache.set(key, rows);
    }
    return this.colCache.get(key);
  }

  dropAll() {
    for (const conn of this.sockets) conn.ws.terminate();
    this.sockets.clear();
  }

  close() {
    for (const conn of this.sockets) conn.ws.terminate();
    this.wss.close();
  }
}
