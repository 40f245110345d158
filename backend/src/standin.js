// Entry point of the stand-in: parses the options, starts the server and
// prints one JSON line with its address and keys on standard output.
import { parseArgs } from 'node:util';
import { startStandin } from './server.js';

const log = (msg) => process.stderr.write(`[standin] ${msg}\n`);

function usage(msg) {
  process.stderr.write(
    `${msg}\nusage: standin --port N --data-dir DIR [--seed demo] [--page-origin ORIGIN]... [--access-token-seconds N] [--sample-seconds N]\n`,
  );
  process.exit(2);
}

// Every request and frame is answered inside its own handler; should one
// still escape, it is logged and the stand-in goes on serving the others.
process.on('uncaughtException', (e) => log(`uncaught: ${e?.stack || e}`));
process.on('unhandledRejection', (e) => log(`unhandled rejection: ${e?.stack || e}`));

let opts;
try {
  opts = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      'data-dir': { type: 'string' },
      seed: { type: 'string' },
      'page-origin': { type: 'string', multiple: true },
      'access-token-seconds': { type: 'string', default: '3600' },
      'sample-seconds': { type: 'string', default: '60' },
    },
  }).values;
} catch (e) {
  usage(e.message);
}
const port = Number(opts.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) usage('--port must be a port number');
if (!opts['data-dir']) usage('--data-dir is required');
const accessTokenSeconds = Number(opts['access-token-seconds']);
if (!Number.isInteger(accessTokenSeconds) || accessTokenSeconds < 1) usage('--access-token-seconds must be a whole number of seconds');
const sampleSeconds = Number(opts['sample-seconds']);
if (!Number.isInteger(sampleSeconds) || sampleSeconds < 1 || sampleSeconds > 3600) usage('--sample-seconds must be a whole number from 1 to 3600');

try {
  const s = await startStandin({
    port,
    dataDir: opts['data-dir'],
    seed: opts.seed ?? null,
    pageOrigins: opts['page-origin'] ?? ['velgrove://localhost'],
    accessTokenSeconds,
    sampleSeconds,
    log,
  });
  process.stdout.write(JSON.stringify({ url: s.url, anonKey: s.anonKey, serviceKey: s.serviceKey, port: s.port }) + '\n');
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await s.close().catch(() => {});
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.on('SIGUSR1', () => s.resume());
} catch (e) {
  log(`failed to start: ${e.stack || e.message}`);
  process.exit(1);
}
