// A private desktop-less stack for the screen capture suites: session bus,
// PipeWire and WirePlumber from the shared test-stack script, our own
// portal service on that bus, and our own PipeWire producer.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { startProgram } from './addon.mjs';

const run = promisify(execFile);

export const tools = {
  stack: process.env.QUORVI_TEST_STACK,
  producer: process.env.QUORVI_TEST_PRODUCER,
  portal: process.env.QUORVI_PORTAL_SERVICE,
};

// Starts the stack and points this process (and so the add-on) at it.
export async function startStack() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvi-addon-'));
  const dir = path.join(root, 'stack');
  // The daemons are not sanitized programs: a sanitizer runtime preloaded
  // for Node must not reach them.
  const plainEnv = { ...process.env };
  delete plainEnv.LD_PRELOAD;
  const { stdout } = await run(tools.stack, ['start', dir, '--owner', String(process.pid)], { env: plainEnv });
  const env = {};
  for (const line of stdout.split('\n')) {
    const i = line.indexOf('=');
    if (i > 0) env[line.slice(0, i)] = line.slice(i + 1);
  }
  // The stack's variables also blank out the caller's session (an empty
  // value: none), so nothing of ours reaches the desktop we were started in.
  const saved = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]));
  Object.assign(process.env, env);
  const emptyRuntime = path.join(root, 'no-daemon');
  fs.mkdirSync(emptyRuntime, { mode: 0o700 });
  return {
    env,
    root,
    // Points PipeWire clients of this process at a runtime folder where no
    // daemon listens (the bus stays the same), or back at the stack's.
    daemonVisible(visible) {
      const runtime = visible ? env.XDG_RUNTIME_DIR : emptyRuntime;
      process.env.XDG_RUNTIME_DIR = runtime;
      process.env.PIPEWIRE_RUNTIME_DIR = runtime;
    },
    // Ends the PipeWire daemon abruptly, as a crash would.
    killDaemon() {
      process.kill(Number(fs.readFileSync(path.join(dir, 'pipewire.pid'), 'utf8').trim()), 'SIGKILL');
    },
    async stop() {
      await run(tools.stack, ['stop', dir], { env: plainEnv });
      for (const [k, v] of Object.entries(saved)) {
        if (v === undefined) delete process.env[k];
        else process.env[k] = v;
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function startProducer(stack, args = []) {
  const producer = startProgram(tools.producer, ['--format', 'BGRx', '--size', '320x240', '--rate', '30', ...args],
    { env: stack.env, ready: /^node-id \d+$/ });
  const line = await producer.ready;
  producer.nodeId = Number(line.split(' ')[1]);
  return producer;
}

// The portal service with `args`; `records()` reads the calls it received.
export async function startPortal(stack, args = []) {
  const record = path.join(stack.root, `portal-${process.hrtime.bigint()}.jsonl`);
  const portal = startProgram(tools.portal, ['--address', stack.env.DBUS_SESSION_BUS_ADDRESS, '--record', record, ...args],
    { env: stack.env, ready: /^ready$/, ownSession: true });
  await portal.ready;
  portal.records = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '')
    .split('\n').filter(Boolean).map((line) => JSON.parse(line));
  portal.closes = () => portal.records().filter((r) => r.member === 'Close');
  return portal;
}
