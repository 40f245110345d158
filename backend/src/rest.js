// Tables and remote procedures of the exposed schema over HTTP, in the REST
// layer's conventions: select trees with embedded relations, column filters,
// order, limit/offset or a Range header, the single-object Accept header,
// "Prefer" for returned rows and conflict handling, and "rpc/<name>".
//
// Every name in a request is checked against the catalog and quoted; every
// value goes to Postgres as a bound parameter.
import { ApiError } from './errors.js';
import { quoteIdent as q } from './db.js';

const SCHEMA = 'public';
const OBJECT_ACCEPT = 'application/vnd.pgrst.object+json';
const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'on_conflict', 'columns']);

// Bounds of one request. The embedded database runs one statement at a time
// on the server's own thread and cannot be interrupted from outside, so a
// statement checks its own bounds as it goes: each row read compares the
// clock with the statement's start, and each row read in an embed (where one
// row can bring many, level upon level) also counts against `embedRows`.
export const LIMITS = {
  embedDepth: 6,
  embeds: 24,
  embedRows: 100000,
  statementMs: 3000,
};

export async function loadCatalog(pg) {
  const tables = new Map();
  const cols = await pg.query(
    `select c.relname as table, a.attname as column, format_type(a.atttypid, a.atttypmod) as type
       from pg_class c join pg_namespace n on n.oid = c.relnamespace
       join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
      where n.nspname = $1 and c.relkind in ('r', 'v', 'p')
      order by c.relname, a.attnum`,
    [SCHEMA],
  );
  for (const r of cols.rows) {
    if (!tables.has(r.table)) tables.set(r.table, { name: r.table, columns: new Map(), pk: [] });
    tables.get(r.table).columns.set(r.column, r.type);
  }
  const cons = await pg.query(
    `select con.conname as name, con.contype as type, src.relname as table, dst.relname as ref,
            array(select a.attname from unnest(con.conkey) with ordinality k(n, i)
                    join pg_attribute a on a.attrelid = con.conrelid and a.attnum = k.n order by k.i) as cols,
            array(select a.attname from unnest(con.confkey) with ordinality k(n, i)
                    join pg_attribute a on a.attrelid = con.confrelid and a.attnum = k.n order by k.i) as refcols
       from pg_constraint con
       join pg_class src on src.oid = con.conrelid
       join pg_namespace n on n.oid = src.relnamespace
       left join pg_class dst on dst.oid = con.confrelid
      where n.nspname = $1 and con.contype in ('p', 'f')`,
    [SCHEMA],
  );
  const fks = [];
  for (const r of cons.rows) {
    if (r.type === 'p' && tables.has(r.table)) tables.get(r.table).pk = r.cols;
    if (r.type === 'f' && tables.has(r.ref)) fks.push({ name: r.name, table: r.table, cols: r.cols, ref: r.ref, refCols: r.refcols });
  }
  const functions = new Map();
  const fns = await pg.query(
    `select p.proname as name, p.proretset as retset, t.typtype as typtype,
            format_type(p.prorettype, null) as rettype, coalesce(p.proargnames, '{}') as argnames,
            array(select format_type(x.t, null) from unnest(p.proargtypes::oid[]) with ordinality x(t, i) order by x.i) as argtypes,
            p.pronargdefaults as ndefaults
       from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_type t on t.oid = p.prorettype
      where n.nspname = $1 and p.prokind = 'f'`,
    [SCHEMA],
  );
  for (const r of fns.rows) {
    const args = r.argtypes.map((type, i) => ({ name: r.argnames[i], type }));
    if (!functions.has(r.name)) functions.set(r.name, []);
    functions.get(r.name).push({
      name: r.name,
      args,
      required: args.slice(0, args.length - r.ndefaults).map((a) => a.name),
      retset: r.retset,
      kind: r.rettype === 'void' ? 'void' : r.typtype === 'c' ? 'composite' : 'scalar',
    });
  }
  return { tables, fks, functions };
}

// ---- parsing ---------------------------------------------------------------

function splitTop(text, sep = ',') {
  const out = [];
  let depth = 0;
  let quoted = false;
  let cur = '';
  for (const ch of text) {
    if (ch === '"') quoted = !quoted;
    if (!quoted) {
      if (ch === '(') depth++;
      if (ch === ')') depth--;
      if (ch === sep && depth === 0) {
        out.push(cur);
        cur = '';
        continue;
      }
    }
    cur += ch;
  }
  if (depth !== 0 || quoted) throw new ApiError(400, 'PGRST100', `"failed to parse select parameter (${text})"`);
  out.push(cur);
  return out;
}

export function parseSelect(text) {
  return parseSelectLevel((text ?? '*').replace(/\s+/g, ''), 0, { embeds: 0 });
}

function parseSelectLevel(src, depth, count) {
  if (src === '') return [{ type: 'star' }];
  return splitTop(src).map((item) => {
    if (item === '*') return { type: 'star' };
    const m = /^(?:([A-Za-z_][\w]*):)?([A-Za-z_][\w]*)((?:![A-Za-z_][\w]*)*)(?:\((.*)\))?(?:::([A-Za-z_][\w]*))?$/s.exec(item);
    if (!m) throw new ApiError(400, 'PGRST100', `"failed to parse select parameter (${item})"`);
    const [, alias, name, hints, inner, cast] = m;
    if (inner !== undefined) {
      if (depth + 1 > LIMITS.embedDepth) {
        throw new ApiError(400, 'PGRST100', `embedded resources may nest at most ${LIMITS.embedDepth} levels deep`);
      }
      if (++count.embeds > LIMITS.embeds) {
        throw new ApiError(400, 'PGRST100', `a request may embed at most ${LIMITS.embeds} resources`);
      }
      const h = hints ? hints.slice(1).split('!') : [];
      return {
        type: 'embed',
        alias,
        name,
        inner: h.includes('inner'),
        hint: h.find((x) => x !== 'inner' && x !== 'left') ?? null,
        children: parseSelectLevel(inner, depth + 1, count),
      };
    }
    if (hints) throw new ApiError(400, 'PGRST100', `"failed to parse select parameter (${item})"`);
    if (cast && !/^[a-z][a-z0-9_]*$/.test(cast)) throw new ApiError(400, 'PGRST100', `unknown cast ${cast}`);
    return { type: 'column', alias, name, cast };
  });
}

function parseListValues(text) {
  if (!text.startsWith('(') || !text.endsWith(')')) throw new ApiError(400, 'PGRST100', `"failed to parse filter (${text})"`);
  const body = text.slice(1, -1);
  if (body === '') return [];
  return splitTop(body).map((v) => (v.startsWith('"') && v.endsWith('"') ? v.slice(1, -1).replace(/\\(.)/g, '$1') : v));
}

const OPS = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=', like: 'like', ilike: 'ilike' };

export function parseFilter(value) {
  let negate = false;
  let rest = value;
  if (rest.startsWith('not.')) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf('.');
  if (dot < 0) throw new ApiError(400, 'PGRST100', `"failed to parse filter (${value})"`);
  const op = rest.slice(0, dot);
  const arg = rest.slice(dot + 1);
  if (op === 'in') return { op, negate, values: parseListValues(arg) };
  if (op === 'is') {
    const v = arg.toLowerCase();
    if (!['null', 'true', 'false', 'unknown'].includes(v)) throw new ApiError(400, 'PGRST100', `"failed to parse filter (${value})"`);
    return { op, negate, value: v };
  }
  if (!(op in OPS)) throw new ApiError(400, 'PGRST100', `"failed to parse filter (${value})"`);
  return { op, negate, value: arg };
}

function parseOrder(text) {
  if (!text) return [];
  return text.split(',').map((term) => {
    const parts = term.trim().split('.');
    const col = parts[0];
    const o = { col, dir: 'asc', nulls: null };
    for (const p of parts.slice(1)) {
      if (p === 'asc' || p === 'desc') o.dir = p;
      else if (p === 'nullsfirst') o.nulls = 'first';
      else if (p === 'nullslast') o.nulls = 'last';
      else throw new ApiError(400, 'PGRST100', `"failed to parse order (${text})"`);
    }
    return o;
  });
}

function parsePrefer(header) {
  const prefs = {};
  for (const part of String(header ?? '').split(',')) {
    const [k, v] = part.trim().split('=');
    if (k) prefs[k.trim()] = (v ?? '').trim();
  }
  return prefs;
}

// ---- SQL building ----------------------------------------------------------

class Builder {
  // rowBase: the embed row counter's value before this request (needed only
  // when the request embeds).
  constructor(catalog, rowBase = null) {
    this.catalog = catalog;
    this.params = [];
    this.aliasCount = 0;
    this.rowBase = rowBase;
    this.embedGuardSql = null;
  }
  // Conditions that are true for every row read while the request is within
  // its bounds, and raise an error once it is not (see standin.sql).
  guard() {
    return `standin.within_time(${LIMITS.statementMs})`;
  }
  embedGuard() {
    this.embedGuardSql ??= `standin.within_rows(${this.param(this.rowBase)}::bigint, ${LIMITS.embedRows}, ${LIMITS.statementMs})`;
    return this.embedGuardSql;
  }
  param(v) {
    this.params.push(v);
    return `$${this.params.length}`;
  }
  alias() {
    return `t${this.aliasCount++}`;
  }
  table(name) {
    const t = this.catalog.tables.get(name);
    if (!t) throw new ApiError(404, 'PGRST205', `Could not find the table '${SCHEMA}.${name}' in the schema cache`);
    return t;
  }
  column(table, name) {
    if (!table.columns.has(name)) {
      throw new ApiError(400, '42703', `column ${table.name}.${name} does not exist`);
    }
    return q(name);
  }
  relation(parent, embed) {
    const name = embed.name;
    const child = this.table(name);
    let cands = [];
    for (const fk of this.catalog.fks) {
      if (fk.table === parent.name && fk.ref === name) cands.push({ kind: 'm2o', fk, childCols: fk.refCols, parentCols: fk.cols });
      if (fk.table === name && fk.ref === parent.name) cands.push({ kind: 'o2m', fk, childCols: fk.cols, parentCols: fk.refCols });
    }
    if (embed.hint) {
      cands = cands.filter((c) => c.fk.name === embed.hint || (c.fk.cols.length === 1 && c.fk.cols[0] === embed.hint));
    }
    if (cands.length === 0) {
      throw new ApiError(400, 'PGRST200', `Could not find a relationship between '${parent.name}' and '${name}' in the schema cache`);
    }
    if (cands.length > 1) {
      throw new ApiError(300, 'PGRST201', `Could not embed because more than one relationship was found for '${parent.name}' and '${name}'`);
    }
    return { ...cands[0], child };
  }
  condition(table, alias, column, f) {
    const c = `${alias}.${this.column(table, column)}`;
    let sql;
    if (f.op === 'in') {
      sql = f.values.length ? `${c} in (${f.values.map((v) => this.param(v)).join(', ')})` : 'false';
    } else if (f.op === 'is') {
      sql = `${c} is ${f.value}`;
    } else if (f.op === 'like' || f.op === 'ilike') {
      sql = `${c}::text ${OPS[f.op]} ${this.param(f.value.replace(/\*/g, '%'))}`;
    } else {
      sql = `${c} ${OPS[f.op]} ${this.param(f.value)}`;
    }
    return f.negate ? `not (${sql})` : sql;
  }
  // filters: Map of "path" ("" for the top table, "a.b" for embeds) to [[column, filter]]
  conditions(table, alias, filters, path) {
    return (filters.get(path) ?? []).map(([col, f]) => this.condition(table, alias, col, f));
  }
  // The select list of one level and the EXISTS tests its inner embeds add.
  selectList(table, items, alias, filters, path) {
    const cols = [];
    const conds = [];
    for (const item of items) {
      if (item.type === 'star') {
        cols.push(`${alias}.*`);
      } else if (item.type === 'column') {
        const c = `${alias}.${this.column(table, item.name)}${item.cast ? `::${item.cast}` : ''}`;
        cols.push(`${c} as ${q(item.alias ?? item.name)}`);
      } else {
        const rel = this.relation(table, item);
        const a = this.alias();
        const childPath = path ? `${path}.${item.alias ?? item.name}` : item.alias ?? item.name;
        const inner = this.selectList(rel.child, item.children, a, filters, childPath);
        const join = rel.childCols.map((c, i) => `${a}.${q(c)} = ${alias}.${q(rel.parentCols[i])}`);
        const where = [...join, ...this.conditions(rel.child, a, filters, childPath), ...inner.conds, this.embedGuard()].join(' and ');
        const from = `${q(SCHEMA)}.${q(rel.child.name)} ${a}`;
        const sub =
          rel.kind === 'm2o'
            ? `(select row_to_json(_e) from (select ${inner.cols} from ${from} where ${where}) _e)`
            : `(select coalesce(json_agg(_e), '[]'::json) from (select ${inner.cols} from ${from} where ${where}) _e)`;
        cols.push(`${sub} as ${q(item.alias ?? item.name)}`);
        if (item.inner) conds.push(`exists (select 1 from ${from} where ${where})`);
      }
    }
    if (cols.length === 0) cols.push(`${alias}.*`);
    return { cols: cols.join(', '), conds };
  }
}

function collectFilters(query) {
  const filters = new Map();
  for (const [key, value] of query) {
    if (RESERVED.has(key)) continue;
    if (key === 'or' || key === 'and' || key.endsWith('.or') || key.endsWith('.and')) {
      throw new ApiError(400, 'PGRST100', `logical filters are not supported here (${key})`);
    }
    if (key.endsWith('.order') || key.endsWith('.limit') || key.endsWith('.offset')) {
      throw new ApiError(400, 'PGRST100', `embedded ordering and paging are not supported here (${key})`);
    }
    const parts = key.split('.');
    const column = parts.pop();
    const path = parts.join('.');
    if (!filters.has(path)) filters.set(path, []);
    filters.get(path).push([column, parseFilter(value)]);
  }
  return filters;
}

function rangeFromRequest(query, headers) {
  let offset = 0;
  let limit = null;
  const range = headers['range'];
  if (range) {
    const m = /^(?:items=)?(\d+)-(\d*)$/.exec(String(range).trim());
    if (m) {
      offset = Number(m[1]);
      if (m[2] !== '') limit = Number(m[2]) - offset + 1;
    }
  }
  if (query.has('offset')) offset = toCount(query.get('offset'), 'offset');
  if (query.has('limit')) limit = toCount(query.get('limit'), 'limit');
  return { offset, limit };
}

function toCount(v, what) {
  if (!/^\d+$/.test(v)) throw new ApiError(400, 'PGRST100', `"failed to parse ${what} (${v})"`);
  return Number(v);
}

export function decodePathSegment(seg) {
  try {
    return decodeURIComponent(seg);
  } catch {
    throw new ApiError(400, 'PGRST100', 'malformed percent-encoding in the path');
  }
}

function parseJsonBody(buf) {
  const text = buf && buf.length ? buf.toString('utf8') : '';
  if (text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(400, 'PGRST102', 'Empty or invalid json');
  }
}

// ---- request handling ------------------------------------------------------

// tx: a transaction already switched to the caller's role; catalog from
// loadCatalog. Answers { status, headers, body }.
export async function handleRest(tx, catalog, req) {
  const { method, path, query, headers } = req;
  const accept = String(headers['accept'] ?? '');
  const wantObject = accept.includes(OBJECT_ACCEPT);
  const prefer = parsePrefer(headers['prefer']);
  const segs = path.split('/').filter(Boolean).map(decodePathSegment);

  if (segs[0] === 'rpc' && segs.length === 2) {
    return callProcedure(tx, catalog, segs[1], method, query, req.body, wantObject);
  }
  if (segs.length !== 1) throw new ApiError(404, 'PGRST125', `Invalid path specified in request URL`);
  const items = parseSelect(query.get('select'));
  const filters = collectFilters(query);
  for (const key of filters.keys()) {
    if (key !== '' && !hasEmbedPath(items, key.split('.'))) {
      throw new ApiError(400, 'PGRST108', `'${key}' is not an embedded resource in this request`);
    }
  }
  const embeds = items.some((i) => i.type === 'embed');
  const b = new Builder(catalog, embeds ? (await tx.query(`select nextval('standin.request_rows')::text as n`)).rows[0].n : null);
  const table = b.table(segs[0]);
  const t0 = b.alias();

  if (method === 'GET' || method === 'HEAD') {
    const sel = b.selectList(table, items, t0, filters, '');
    const where = [...b.conditions(table, t0, filters, ''), ...sel.conds, b.guard()];
    const whereSql = where.length ? ` where ${where.join(' and ')}` : '';
    const order = parseOrder(query.get('order'))
      .map((o) => `${t0}.${b.column(table, o.col)} ${o.dir}${o.nulls ? ` nulls ${o.nulls}` : ''}`)
      .join(', ');
    const { offset, limit } = rangeFromRequest(query, headers);
    const countParams = [...b.params];
    let sql = `select ${sel.cols} from ${q(SCHEMA)}.${q(table.name)} ${t0}${whereSql}`;
    if (order) sql += ` order by ${order}`;
    if (limit !== null) sql += ` limit ${limit}`;
    if (offset) sql += ` offset ${offset}`;
    const res = await tx.query(`select coalesce(json_agg(_r), '[]'::json)::text as body, count(*)::int as n from (${sql}) _r`, b.params);
    const n = res.rows[0].n;
    let total = '*';
    if (prefer.count === 'exact') {
      const c = await tx.query(`select count(*)::int as n from ${q(SCHEMA)}.${q(table.name)} ${t0}${whereSql}`, countParams);
      total = String(c.rows[0].n);
    }
    const out = {
      status: 200,
      headers: { 'content-range': n ? `${offset}-${offset + n - 1}/${total}` : `*/${total}` },
      body: res.rows[0].body,
    };
    if (wantObject) return singleObject(out, n);
    return out;
  }

  const body = parseJsonBody(req.body);
  const representation = prefer.return === 'representation';
  let stmt;
  if (method === 'POST') {
    const rows = Array.isArray(body) ? body : body && typeof body === 'object' ? [body] : null;
    if (!rows || rows.some((r) => !r || typeof r !== 'object' || Array.isArray(r))) {
      throw new ApiError(400, 'PGRST102', 'Empty or invalid json');
    }
    if (rows.length === 0) return { status: 201, headers: {}, body: representation ? '[]' : '' };
    const colNames = query.has('columns')
      ? query.get('columns').split(',').map((s) => s.trim())
      : [...new Set(rows.flatMap((r) => Object.keys(r)))];
    for (const c of colNames) {
      if (!table.columns.has(c)) {
        throw new ApiError(400, 'PGRST204', `Could not find the '${c}' column of '${table.name}' in the schema cache`);
      }
    }
    const cl = colNames.map(q).join(', ');
    let sql = `insert into ${q(SCHEMA)}.${q(table.name)} as ${t0} (${cl}) select ${cl} from json_populate_recordset(null::${q(SCHEMA)}.${q(table.name)}, ${b.param(JSON.stringify(rows))}::json)`;
    const resolution = prefer.resolution;
    if (resolution === 'ignore-duplicates' || resolution === 'merge-duplicates') {
      const target = query.has('on_conflict') ? query.get('on_conflict').split(',').map((s) => s.trim()) : table.pk;
      if (!target.length) throw new ApiError(400, 'PGRST100', `table ${table.name} has no primary key to resolve conflicts on`);
      const tl = target.map((c) => b.column(table, c)).join(', ');
      if (resolution === 'ignore-duplicates') sql += ` on conflict (${tl}) do nothing`;
      else {
        const sets = colNames.filter((c) => !target.includes(c)).map((c) => `${q(c)} = excluded.${q(c)}`);
        sql += sets.length ? ` on conflict (${tl}) do update set ${sets.join(', ')}` : ` on conflict (${tl}) do nothing`;
      }
    }
    stmt = { sql, status: 201 };
  } else if (method === 'PATCH') {
    if (!body || typeof body !== 'object' || Array.isArray(body)) throw new ApiError(400, 'PGRST102', 'Empty or invalid json');
    const colNames = Object.keys(body);
    for (const c of colNames) {
      if (!table.columns.has(c)) {
        throw new ApiError(400, 'PGRST204', `Could not find the '${c}' column of '${table.name}' in the schema cache`);
      }
    }
    if (colNames.length === 0) return { status: representation ? 200 : 204, headers: {}, body: representation ? '[]' : '' };
    const where = b.conditions(table, t0, filters, '');
    const sets = colNames.map((c) => `${q(c)} = _p.${q(c)}`).join(', ');
    const sql = `update ${q(SCHEMA)}.${q(table.name)} as ${t0} set ${sets} from (select * from json_populate_record(null::${q(SCHEMA)}.${q(table.name)}, ${b.param(JSON.stringify(body))}::json)) _p${where.length ? ` where ${where.join(' and ')}` : ''}`;
    stmt = { sql, status: representation ? 200 : 204 };
  } else if (method === 'DELETE') {
    const where = b.conditions(table, t0, filters, '');
    const sql = `delete from ${q(SCHEMA)}.${q(table.name)} as ${t0}${where.length ? ` where ${where.join(' and ')}` : ''}`;
    stmt = { sql, status: representation ? 200 : 204 };
  } else {
    throw new ApiError(405, 'PGRST117', `Unsupported HTTP method: ${method}`);
  }

  if (!representation) {
    const res = await tx.query(stmt.sql, b.params);
    const n = res.affectedRows ?? 0;
    if (wantObject && n !== 1) return singleObject({ status: stmt.status, headers: {}, body: '' }, n);
    return { status: stmt.status, headers: { 'content-range': `*/*` }, body: '' };
  }
  const sel = b.selectList(table, items, t0, filters, '');
  const where = sel.conds.length ? ` where ${sel.conds.join(' and ')}` : '';
  const sql = `with _m as (${stmt.sql} returning ${t0}.*) select coalesce(json_agg(_r), '[]'::json)::text as body, count(*)::int as n from (select ${sel.cols} from _m ${t0}${where}) _r`;
  const res = await tx.query(sql, b.params);
  const n = res.rows[0].n;
  const out = { status: stmt.status === 204 ? 200 : stmt.status, headers: {}, body: res.rows[0].body };
  if (wantObject) return singleObject(out, n);
  return out;
}

function hasEmbedPath(items, path) {
  if (path.length === 0) return true;
  const e = items.find((i) => i.type === 'embed' && (i.alias ?? i.name) === path[0]);
  return !!e && hasEmbedPath(e.children, path.slice(1));
}

function singleObject(out, n) {
  if (n !== 1) {
    throw new ApiError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${n} rows`);
  }
  const arr = JSON.parse(out.body);
  return { ...out, headers: { ...out.headers, 'content-type': OBJECT_ACCEPT + '; charset=utf-8' }, body: JSON.stringify(arr[0]) };
}

async function callProcedure(tx, catalog, name, method, query, rawBody, wantObject) {
  let args;
  if (method === 'POST') {
    const body = parseJsonBody(rawBody);
    args = body === undefined ? {} : body;
    if (!args || typeof args !== 'object' || Array.isArray(args)) throw new ApiError(400, 'PGRST102', 'Empty or invalid json');
  } else if (method === 'GET') {
    args = Object.fromEntries(query);
  } else {
    throw new ApiError(405, 'PGRST101', 'Only GET or POST requests are allowed for rpc');
  }
  const keys = Object.keys(args);
  const fn = (catalog.functions.get(name) ?? []).find(
    (f) => keys.every((k) => f.args.some((a) => a.name === k)) && f.required.every((r) => keys.includes(r)),
  );
  if (!fn) {
    throw new ApiError(
      404,
      'PGRST202',
      `Could not find the function ${SCHEMA}.${name}(${keys.sort().join(', ')}) in the schema cache`,
    );
  }
  const params = [];
  const callArgs = keys.map((k) => {
    const a = fn.args.find((x) => x.name === k);
    const v = args[k];
    if (v === null || v === undefined) return `${q(k)} => null::${a.type}`;
    params.push(typeof v === 'object' ? JSON.stringify(v) : String(v));
    return `${q(k)} => $${params.length}::${a.type}`;
  });
  const call = `${q(SCHEMA)}.${q(name)}(${callArgs.join(', ')})`;
  if (fn.kind === 'void') {
    await tx.query(`select ${call}`, params);
    return { status: 204, headers: {}, body: '' };
  }
  let sql;
  if (fn.retset) sql = `select coalesce(json_agg(_r), '[]'::json)::text as body from ${call} _r`;
  else if (fn.kind === 'composite') sql = `select to_json(_r)::text as body from ${call} _r`;
  else sql = `select to_json(${call})::text as body`;
  const res = await tx.query(sql, params);
  const body = res.rows[0]?.body ?? 'null';
  if (wantObject && fn.retset) return singleObject({ status: 200, headers: {}, body }, JSON.parse(body).length);
  return { status: 200, headers: {}, body };
}
