// The main job: what the application does with screen_capture_addon, end to
// end against real peers, printing what it saw.
//
//   node main-job.mjs --build-dir DIR [--size WxH] [--rate FPS] [--format BGRx|BGRA|NV12]
//                     [--dmabuf] [--seconds N] [--no-game] [--session]
//
// By default it starts the embedded stack (private session bus, PipeWire,
// WirePlumber, our producer and our portal service) and a hook client of our
// own for the game capture; run it inside a private network namespace so the
// game socket's abstract name is ours alone (scripts/main-job does that).
// With --session it uses the desktop session it runs in: the real portal on
// the real session bus (its picker asks which screen to share) and the real
// PipeWire daemon.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

import { startStack, programs, loadSupport } from './stack.mjs';

const require = createRequire(import.meta.url);

function usage(why) {
  if (why) console.error(`main-job: ${why}`);
  console.error('usage: main-job.mjs --build-dir DIR [--size WxH] [--rate FPS] [--format BGRx|BGRA|NV12] '
    + '[--dmabuf] [--seconds N] [--no-game] [--session]');
  process.exit(2);
}

function parseArgs(argv) {
  const o = { buildDir: null, width: 1280, height: 720, rate: 60, format: 'BGRx', dmabuf: false, seconds: 3, game: true, session: false };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      i += 1;
      return argv[i];
    };
    if (a === '--build-dir') o.buildDir = path.resolve(next());
    else if (a === '--size') {
      const m = /^(\d+)x(\d+)$/.exec(next());
      if (!m) usage('--size must be WIDTHxHEIGHT');
      [o.width, o.height] = [Number(m[1]), Number(m[2])];
      if (o.width < 2 || o.height < 2 || o.width > 8192 || o.height > 8192) usage('--size must be 2x2 to 8192x8192');
    } else if (a === '--rate') {
      o.rate = Number(next());
      if (!Number.isInteger(o.rate) || o.rate < 1 || o.rate > 240) usage('--rate must be 1 to 240');
    } else if (a === '--format') {
      o.format = next();
      if (!['BGRx', 'BGRA', 'NV12'].includes(o.format)) usage('--format must be BGRx, BGRA or NV12');
    } else if (a === '--seconds') {
      o.seconds = Number(next());
      if (!(o.seconds > 0 && o.seconds <= 600)) usage('--seconds must be above 0 and at most 600');
    } else if (a === '--dmabuf') o.dmabuf = true;
    else if (a === '--no-game') o.game = false;
    else if (a === '--session') o.session = true;
    else if (a === '--help' || a === '-h') usage();
    else usage(`unknown option ${a}`);
  }
  if (!o.buildDir) usage('--build-dir is required');
  return o;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ms = (ns) => Number(ns) / 1e6;
const now = () => process.hrtime.bigint();

function fourccText(code) {
  const chars = [0, 8, 16, 24].map((s) => (code >>> s) & 0xff);
  return chars.every((c) => c >= 0x20 && c < 0x7f) ? String.fromCharCode(...chars) : `0x${code.toString(16)}`;
}

// What the sink saw: frames, kinds, sizes, the rate from the frames' own
// timestamps and the threads that delivered them.
function summariseCalls(calls) {
  const out = { frames: calls.length };
  if (calls.length === 0) return out;
  const count = (key) => {
    const m = new Map();
    for (const c of calls) m.set(key(c), (m.get(key(c)) ?? 0) + 1);
    return Object.fromEntries(m);
  };
  out.kinds = count((c) => (c.kind === 'dmabuf' ? `dmabuf ${fourccText(c.fourcc)} planes=${c.planeCount}` : 'nv12'));
  out.sizes = count((c) => `${c.width}x${c.height}`);
  out.threads = count((c) => c.thread);
  const ts = calls.map((c) => c.timestampUs);
  const span = (ts[ts.length - 1] - ts[0]) / 1e6;
  if (calls.length > 1 && span > 0) out.rateFps = Number(((calls.length - 1) / span).toFixed(2));
  if (calls[0].kind === 'nv12') out.nv12 = { len: calls[0].len, yStride: calls[0].yStride, uvStride: calls[0].uvStride };
  const dmabuf = calls.find((c) => c.kind === 'dmabuf');
  if (dmabuf) out.dmabuf = { strides: dmabuf.strides.slice(0, dmabuf.planeCount), modifier: dmabuf.modifier, fdsClosedBySink: true };
  return out;
}

function print(title, value) {
  console.log(`${title}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
}

async function runCapture({ addon, sinks, kind, sourceId, o, hook }) {
  const capture = new addon.ScreenCapture();
  const sink = sinks.createSink();
  const events = [];
  capture.setFrameSinkHandle(sink.handle());
  capture.setLifecycleCallback((event) => events.push(event));
  const t0 = now();
  const result = await capture.start(kind, sourceId, o.width, o.height, o.rate);
  print(`  start("${kind}", "${sourceId}", ${o.width}, ${o.height}, ${o.rate})`, result);
  print('  start took', `${ms(now() - t0).toFixed(1)} ms`);
  let client = null;
  if (hook) client = await hook();
  const waitStart = now();
  while (sink.callCount() === 0 && ms(now() - waitStart) < 5000) await sleep(5);
  if (sink.callCount() > 0) print('  first frame after start', `${ms(now() - t0).toFixed(1)} ms`);
  await sleep(o.seconds * 1000);
  const diagnostics = capture.getDiagnostics();
  if (client) await client.stop();
  const t1 = now();
  await capture.stop();
  const stopMs = ms(now() - t1);
  await sleep(50);
  print('  frames at the sink', summariseCalls(sink.calls()));
  print('  sink outcomes', capture.getFrameSinkDiagnostics());
  print('  diagnostics', diagnostics);
  print('  stop took', `${stopMs.toFixed(1)} ms`);
  print('  sink handle', { retains: sink.retains(), releases: sink.releases() });
  print('  events', events);
  return { frames: sink.callCount(), events };
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const bins = programs(o.buildDir);
  for (const [name, file] of Object.entries(bins)) {
    if (!fs.existsSync(file)) usage(`${name} not built: ${file} (build the default preset first)`);
  }
  let stack = null;
  let failed = false;
  const cleanUp = async () => {
    if (stack) await stack.stop();
    stack = null;
  };
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => { cleanUp().finally(() => process.exit(130)); });
  }
  // Output piped into a reader that went away: the job finishes quietly and
  // still stops what it started.
  process.stdout.on('error', () => { console.log = () => {}; });
  try {
    let spawnHook;
    if (o.session) {
      console.log('main job: against this desktop session (real portal, real PipeWire daemon)');
      if (!process.env.DBUS_SESSION_BUS_ADDRESS && !process.env.XDG_RUNTIME_DIR) throw new Error('no desktop session here: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are unset');
    } else {
      console.log('main job: embedded stack (private session bus, PipeWire, WirePlumber, our producer and portal service)');
      stack = await startStack({ buildDir: o.buildDir });
      const producer = await stack.startProducer({ format: o.format, width: o.width, height: o.height, rate: o.rate, dmabuf: o.dmabuf });
      await stack.startPortal([producer]);
      print('producer', `${o.format} ${o.width}x${o.height} at ${o.rate} fps${o.dmabuf ? ' in DMA-BUF-typed buffers' : ' in memory buffers'}, PipeWire node ${producer.node}`);
    }
    const addon = require(bins.addon);
    const sinks = require(bins.testSink);
    if (o.game) {
      spawnHook = async () => {
        const fourcc = o.format === 'BGRA' ? 'AR24' : 'XR24';
        const start = stack ? stack.startProgram : (await loadSupport(o.buildDir)).startProgram;
        const program = start(
          bins.hookClient, ['--name', 'main-job-game', '--fourcc', fourcc, '--width', String(o.width), '--height', String(o.height)],
          { ready: /^connected$/ });
        await program.ready;
        print('  hook client', `connected, pid ${program.child.pid}, ${fourcc} ${o.width}x${o.height}`);
        return program;
      };
    }

    console.log('\ngetAvailability()');
    print('  availability', await addon.getAvailability());
    print('  backend info', addon.getBackendInfo());

    console.log('\nlistSources()');
    const t0 = now();
    const sources = await addon.listSources();
    print('  sources', sources);
    print('  listSources took', `${ms(now() - t0).toFixed(1)} ms`);

    console.log(`\nscreen capture of source ${sources[0].id} for ${o.seconds} s`);
    const screen = await runCapture({ addon, sinks, kind: sources[0].kind, sourceId: sources[0].id, o });
    if (screen.frames === 0) failed = true;

    if (o.game) {
      console.log(`\ngame capture at ${o.rate} fps for ${o.seconds} s`);
      const game = await runCapture({ addon, sinks, kind: 'game', sourceId: 'main-job-game', o, hook: spawnHook });
      if (game.frames === 0) failed = true;
    }
  } catch (error) {
    console.error(`main job failed: ${error.code ? `${error.code}: ` : ''}${error.message}`);
    failed = true;
  } finally {
    await cleanUp();
  }
  console.log(failed ? '\nmain job: FAILED' : '\nmain job: ok');
  // The captures' lifecycle functions keep the event loop alive until the
  // objects are collected; everything this program started is stopped.
  process.exit(failed ? 1 : 0);
}

await main();
