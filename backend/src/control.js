// Test control surface under /__control/: injected faults, the log of
// received requests, SQL as the database owner, the recovery outbox and
// quick creation of users and members.
const MAX_LOG = 2000;
const TEXTUAL = /^(application\/(json|x-www-form-urlencoded|vnd\.pgrst)|text\/)/;

export class Control {
  constructor({ pg, auth, state, realtime, reloadCatalog }) {
    this.pg = pg;
    this.auth = auth;
    this.state = state;
    this.realtime = realtime;
    this.reloadCatalog = reloadCatalog;
    this.fault = { mode: 'none' };
    this.requests = [];
    this.seq = 0;
    this.timer = null;
    this.refuser = null;
  }

  setRefuser(r) {
    this.refuser = r;
  }

  stopTimers() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  async resume() {
    this.stopTimers();
    if (this.fault.mode === 'refuse') this.fault = { mode: 'none' };
    await this.refuser?.resume();
  }

  record(req, url, body) {
    const type = String(req.headers['content-type'] ?? '');
    const entry = {
      seq: ++this.seq,
      time: new Date().toISOString(),
      method: req.method,
      path: url.pathname,
      query: url.search.startsWith('?') ? url.search.slice(1) : url.search,
      headers: { ...req.headers },
      rawHeaders: req.rawHeaders,
      bodyLength: body.length,
    };
    if (body.length && (TEXTUAL.test(type) || type === '')) entry.body = body.toString('utf8');
    else if (body.length) entry.bodyBase64 = body.toString('base64');
    this.requests.push(entry);
    if (this.requests.length > MAX_LOG) this.requests.splice(0, this.requests.length - MAX_LOG);
  }

  // The fault that applies to a request path now, if any.
  faultFor(path) {
    const f = this.fault;
    if (f.mode === 'none' || f.mode === 'refuse') return null;
    if (f.paths && !f.paths.some((p) => path.startsWith(p))) return null;
    if (f.times !== undefined) {
      if (f.times <= 0) return null;
      f.times -= 1;
      if (f.times === 0) queueMicrotask(() => (this.fault = { mode: 'none' }));
    }
    return f;
  }

  async setFault(b, socket) {
    const mode = b.mode ?? 'none';
    if (!['none', 'refuse', 'reset', 'slow', 'late', 'error'].includes(mode)) return { status: 400, body: { message: `unknown mode ${mode}` } };
    const paths = b.paths === undefined || b.paths === null ? null : [].concat(b.paths).map(String);
    const f = { mode, paths };
    if (mode === 'slow' || mode === 'late') f.delayMs = clampInt(b.delayMs, 0, 120000, 2000);
    if (mode === 'error') {
      f.status = clampInt(b.status, 100, 599, 503);
      if (b.body !== undefined) f.body = b.body;
    }
    if (b.times !== undefined) f.times = clampInt(b.times, 1, 1e6, 1);
    this.stopTimers();
    if (mode === 'refuse') {
      const durationMs = clampInt(b.durationMs, 10, 600000, 5000);
      f.durationMs = durationMs;
      this.fault = f;
      // The listener closes now; the connection carrying this answer is
      // closed once the answer is out.
      this.refuser.refuse(socket);
      this.timer = setTimeout(() => this.resume(), durationMs);
      return { status: 200, body: { fault: f }, close: true };
    }
    this.fault = f;
    return { status: 200, body: { fault: f } };
  }

  async handle(method, sub, url, raw, socket) {
    let b = {};
    if (raw.length) {
      try {
        b = JSON.parse(raw.toString('utf8'));
      } catch {
        b = null;
      }
      if (!b || typeof b !== 'object' || Array.isArray(b)) return { status: 400, body: { message: 'body must be a JSON object' } };
    }
    if (sub === 'fault' && method === 'POST') return this.setFault(b, socket);
    if (sub === 'fault' && method === 'GET') return { status: 200, body: { fault: this.fault } };
    if (sub === 'requests' && method === 'GET') {
      const prefix = url.searchParams.get('path');
      return { status: 200, body: { requests: prefix ? this.requests.filter((r) => r.path.startsWith(prefix)) : this.requests } };
    }
    if (sub === 'requests' && method === 'DELETE') {
      this.requests = [];
      return { status: 200, body: { cleared: true } };
    }
    if (sub === 'sql' && method === 'POST') {
      if (typeof b.sql !== 'string') return { status: 400, body: { message: 'sql must be a text' } };
      try {
        const params = Array.isArray(b.params) ? b.params : [];
        let result;
        if (params.length) result = await this.pg.query(b.sql, params);
        else {
          const all = await this.pg.exec(b.sql);
          result = all[all.length - 1] ?? { rows: [] };
        }
        await this.reloadCatalog();
        await this.realtime.flush();
        return { status: 200, body: { rows: result.rows, affectedRows: result.affectedRows ?? 0 } };
      } catch (e) {
        return { status: 400, body: { code: e.code ?? null, message: e.message, details: e.detail ?? null } };
      }
    }
    if (sub === 'outbox' && method === 'GET') {
      const { rows } = await this.pg.query(
        `select email, redirect_to, token, user_found, created_at from auth.recovery_outbox order by id`,
      );
      return { status: 200, body: { messages: rows } };
    }
    if (sub === 'outbox' && method === 'DELETE') {
      await this.pg.query(`delete from auth.recovery_outbox`);
      return { status: 200, body: { cleared: true } };
    }
    if (sub === 'users' && method === 'POST') return this.createUser(b);
    if (sub === 'auth' && method === 'GET') return { status: 200, body: { access_token_seconds: this.auth.accessTokenSeconds } };
    if (sub === 'auth' && method === 'POST') {
      const n = Number(b.access_token_seconds);
      if (!Number.isInteger(n) || n < 1) return { status: 400, body: { message: 'access_token_seconds must be a whole number above 0' } };
      this.auth.accessTokenSeconds = n;
      return { status: 200, body: { access_token_seconds: n } };
    }
    return { status: 404, body: { message: 'unknown control endpoint' } };
  }

  // { email, password?, organization_id? | organization_name? + plan_type?,
  //   link? (default true), member? (extra members columns), project_ids? }
  async createUser(b) {
    if (!b.email) return { status: 400, body: { message: 'email is required' } };
    try {
      let userId = null;
      if (b.password !== undefined) userId = (await this.auth.createUser(b.email, b.password)).id;
      let orgId = b.organization_id ?? null;
      if (!orgId && b.organization_name) {
        const o = await this.pg.query(`insert into public.organizations (name, plan_type) values ($1, $2) returning id`, [
          b.organization_name,
          b.plan_type ?? 'Basic',
        ]);
        orgId = o.rows[0].id;
      }
      let memberId = null;
      if (orgId) {
        const cols = { ...(b.member ?? {}), organization_id: orgId, email: b.email };
        if (b.link !== false && userId) cols.auth_user_id = userId;
        const names = Object.keys(cols).map((n) => `"${n.replace(/"/g, '""')}"`).join(', ');
        const m = await this.pg.query(
          `insert into public.members (${names})
           select ${names} from json_populate_record(null::public.members, $1::json) returning id`,
          [JSON.stringify(cols)],
        );
        memberId = m.rows[0].id;
        for (const p of b.project_ids ?? []) {
          await this.pg.query(`insert into public.project_members (project_id, member_id) values ($1, $2)`, [p, memberId]);
        }
      }
      await this.realtime.flush();
      return { status: 200, body: { user_id: userId, member_id: memberId, organization_id: orgId } };
    } catch (e) {
      return { status: 400, body: { code: e.code ?? null, message: e.message, details: e.detail ?? null } };
    }
  }
}

function clampInt(v, lo, hi, dflt) {
  const n = Number(v);
  if (!Number.isFinite(n)) return dflt;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}
