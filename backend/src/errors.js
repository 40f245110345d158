// Error bodies and HTTP statuses in the REST layer's conventions.

export class ApiError extends Error {
  constructor(status, code, message, details = null, hint = null) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
    this.hint = hint;
  }
  body() {
    return { code: this.code, details: this.details, hint: this.hint, message: this.message };
  }
}

// Status for a Postgres error, following the REST layer's table; a code of
// the form "PTnnn" asks for status nnn directly.
export function statusForSqlState(code, role) {
  if (!code) return 500;
  if (/^PT\d{3}$/.test(code)) return Number(code.slice(2));
  if (code === '42501') return role === 'anon' ? 401 : 403;
  if (code === '23503' || code === '23505') return 409;
  if (code === '42883' || code === '42P01') return 404;
  if (code === 'P0001') return 400;
  if (code === '25006') return 405;
  const cls = code.slice(0, 2);
  if (cls === '08') return 503;
  if (['09', '0L', '0P', '28'].includes(cls)) return 403;
  if (['25', '2D', '38', '39', '3B', '40', '53', '54', '55', '57', '58', 'F0', 'HV', 'P0', 'XX'].includes(cls)) return 500;
  if (code === '42P17') return 500;
  return 400;
}

export function fromPgError(e, role) {
  if (e instanceof ApiError) return e;
  if (e && typeof e.code === 'string' && e.severity) {
    return new ApiError(statusForSqlState(e.code, role), e.code, e.message, e.detail ?? null, e.hint ?? null);
  }
  // Anything else is the stand-in's own failure (a file-system error, say):
  // its text may name local paths, so the caller only learns that it failed.
  return new ApiError(500, 'PGRST000', 'internal error');
}
