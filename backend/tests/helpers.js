// Helpers of the backend's tests: the stand-in launcher, sign-in and raw REST calls.
export { startStandin, STANDIN } from '../launch.mjs';

export const DEMO_PASSWORD = 'velgrove-demo';

// Signs in over raw HTTP and answers the session JSON.
export async function signIn(s, email, password = DEMO_PASSWORD) {
  const res = await fetch(`${s.url}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: s.anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`sign-in failed: ${JSON.stringify(body)}`);
  return body;
}

// A REST call as the native side makes it.
export async function rest(s, method, path, { token, body, prefer, headers = {} } = {}) {
  const h = { apikey: s.anonKey, ...headers };
  if (body !== undefined) h['Content-Type'] = 'application/json';
  if (token !== undefined) h['Authorization'] = `Bearer ${token}`;
  if (prefer) h['Prefer'] = prefer;
  const res = await fetch(`${s.url}/rest/v1/${path}`, {
    method,
    headers: h,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    /* not JSON */
  }
  return { status: res.status, text, json, headers: res.headers };
}

// A realtime socket (1.0.0 serializer) with the anonymous key; next(match)
// waits for the first received frame that matches.
export async function openRealtime(s) {
  const { default: WebSocket } = await import('ws');
  const ws = new WebSocket(`${s.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${s.anonKey}&vsn=1.0.0`);
  const inbox = [];
  ws.on('message', (d) => inbox.push(JSON.parse(d.toString())));
  const next = async (match, ms = 4000) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
      const found = inbox.find(match);
      if (found) return found;
    }
    throw new Error('no matching realtime frame');
  };
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return { ws, inbox, next, send: (msg) => ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg)) };
}
