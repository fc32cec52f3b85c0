// Benchmarks of the main job's roads through the whole add-on, on the
// embedded stack, with a native sink that only counts (no hashing):
//
//   node road_bench.mjs screen --build-dir DIR [--seconds S] [--rounds N] [--sizes WxH,...] [--dmabuf]
//       BGRx at 60 fps from our producer through screen_capture_addon into
//       the sink, against GStreamer (pipewiresrc ! videoconvert !
//       video/x-raw,format=NV12 ! fakesink, default and n-threads=0) on the
//       same producer, interleaved A B A B: frames delivered, dropped, CPU
//       time per frame. With --dmabuf the producer sends DMA-BUF-typed
//       buffers and only the add-on's road is measured (CPU of the whole
//       consuming process per frame).
//   node road_bench.mjs game --build-dir DIR [--seconds S]
//       game capture at 60 fps: tick deviation from the 1/60 s grid (median,
//       p99), lag counter, stop latency. Needs a private network namespace
//       (unshare -n, or unshare -rn when not root).
//   node road_bench.mjs first-frame --build-dir DIR [--rounds N]
//       listSources to the first frame at the sink, and start to first frame.
//   node road_bench.mjs cycles --build-dir DIR [--rounds N] [--batches B,...]
//       resident memory this host holds after N start/stop cycles (default
//       40; the game 1.5 N), each with a new ScreenCapture and sink and at
//       least 3 frames, a collection every tenth, settled before each
//       figure. Batches, in this order by default: small (320x240 memory
//       road, whose buffers are too small ever to be mapped: the reference),
//       memory and dmabuf (4K on each road), game (1080p host-mapped, XR24
//       and XB24 in turn). Needs a private network namespace.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import { startStack } from '../../tools/main-job/stack.mjs';

const require = createRequire(import.meta.url);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowNs = () => process.hrtime.bigint();
const msSince = (t0) => Number(nowNs() - t0) / 1e6;
const CLOCK_TICKS = 100;  // USER_HZ on Linux

function parse(argv) {
  const o = { mode: argv[0], buildDir: null, seconds: 10, rounds: 2, sizes: ['1920x1080', '3840x2160'], rate: 60, dmabuf: false,
    batches: ['small', 'memory', 'dmabuf', 'game'] };
  for (let i = 1; i < argv.length; i += 1) {
    const a = argv[i];
    const v = argv[i + 1];
    if (a === '--dmabuf') {
      o.dmabuf = true;
      continue;
    }
    if (a === '--build-dir') o.buildDir = path.resolve(v);
    else if (a === '--seconds') o.seconds = Number(v);
    else if (a === '--rounds') o.rounds = Number(v);
    else if (a === '--sizes') o.sizes = v.split(',');
    else if (a === '--rate') o.rate = Number(v);
    else if (a === '--batches') o.batches = v.split(',');
    else throw new Error(`unknown option ${a}`);
    i += 1;
  }
  if (!['screen', 'game', 'first-frame', 'cycles'].includes(o.mode) || !o.buildDir) {
    throw new Error('usage: road_bench.mjs screen|game|first-frame|cycles --build-dir DIR [options]');
  }
  return o;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)] : NaN;
};

function childCpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;  // utime, stime
}
const selfCpuSeconds = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
};

async function screenAddonRound(env, producer, o) {
  const { addon, sinks } = env;
  const s = new addon.ScreenCapture();
  const sink = sinks.createSink({ checksum: false });
  s.setFrameSinkHandle(sink.handle());
  const [source] = await addon.listSources();
  await s.start('screen', source.id, producer.width, producer.height, o.rate);
  await sleep(1000);  // negotiation and warm-up stay out of the window
  const d0 = s.getDiagnostics();
  const c0 = sink.callCount();
  const cpu0 = selfCpuSeconds();
  const t0 = nowNs();
  await sleep(o.seconds * 1000);
  const cpu = selfCpuSeconds() - cpu0;
  const wall = msSince(t0) / 1000;
  const frames = sink.callCount() - c0;
  const d1 = s.getDiagnostics();
  await s.stop();
  const pool = d1.droppedFrameCounter - d0.droppedFrameCounter;
  const queue = d1.convertQueueDroppedFrameCounter - d0.convertQueueDroppedFrameCounter;
  const unsupported = d1.unsupportedFrameCounter - d0.unsupportedFrameCounter;
  return { fps: frames / wall, frames, dropped: pool + queue + unsupported, detail: `pool ${pool} queue ${queue} unsupported ${unsupported}`,
    cpuMsPerFrame: frames ? (1000 * cpu) / frames : NaN };
}

async function screenGstRound(env, producer, o, threaded) {
  const args = ['-v', 'pipewiresrc', `path=${producer.node}`, '!', 'videoconvert', ...(threaded ? ['n-threads=0'] : []), '!',
    'video/x-raw,format=NV12', '!', 'identity', 'silent=false', '!', 'fakesink', 'sync=false'];
  const gst = env.stack.startProgram('/usr/bin/gst-launch-1.0', args, {});
  let frames = 0;
  gst.child.stdout.on('data', (d) => { frames += (d.toString().match(/chain/g) ?? []).length; });
  await sleep(1000);
  const f0 = frames;
  const cpu0 = childCpuSeconds(gst.child.pid);
  const t0 = nowNs();
  await sleep(o.seconds * 1000);
  const cpu = childCpuSeconds(gst.child.pid) - cpu0;
  const wall = msSince(t0) / 1000;
  const n = frames - f0;
  gst.child.kill('SIGINT');
  await gst.exited;
  return { fps: n / wall, frames: n, dropped: null, cpuMsPerFrame: n ? (1000 * cpu) / n : NaN };
}

function report(name, rounds) {
  const f = (x, d = 2) => (x === null || Number.isNaN(x) ? '-' : x.toFixed(d));
  const fps = rounds.map((r) => r.fps);
  const cpu = rounds.map((r) => r.cpuMsPerFrame);
  const dropped = rounds.map((r) => r.dropped).filter((x) => x !== null);
  console.log(`  ${name.padEnd(34)} fps ${f(median(fps), 1).padStart(6)}   cpu/frame ${f(median(cpu)).padStart(7)} ms`
    + `   dropped ${dropped.length ? dropped.reduce((a, b) => a + b, 0) : '-'}   (rounds: ${rounds.map((r) => f(r.cpuMsPerFrame)).join(', ')})`
    + (rounds[0].detail ? `   [${rounds.map((r) => r.detail).join('; ')}]` : ''));
}

async function benchScreen(env, o) {
  console.log(`screen ${o.dmabuf ? 'DMA-BUF' : 'memory'} road, BGRx at ${o.rate} fps, ${o.seconds} s windows, ${o.rounds} interleaved rounds`);
  for (const size of o.sizes) {
    const [width, height] = size.split('x').map(Number);
    const producer = await env.stack.startProducer({ format: 'BGRx', width, height, rate: o.rate, dmabuf: o.dmabuf, extra: ['--buffers', '8'] });
    const portal = await env.stack.startPortal([producer]);
    const results = { addon: [], gst: [], gstThreaded: [] };
    for (let r = 0; r < o.rounds; r += 1) {
      results.addon.push(await screenAddonRound(env, producer, o));
      // GStreamer's consumer maps what it receives; it has no DMA-BUF road
      // to compare with here.
      if (o.dmabuf) continue;
      results.gst.push(await screenGstRound(env, producer, o, false));
      results.gstThreaded.push(await screenGstRound(env, producer, o, true));
    }
    console.log(`${size}:`);
    report('screen_capture_addon -> native sink', results.addon);
    if (!o.dmabuf) {
      report('GStreamer videoconvert', results.gst);
      report('GStreamer videoconvert n-threads=0', results.gstThreaded);
    }
    await portal.stop();
    await producer.program.stop();
  }
}

async function benchGame(env, o) {
  const { addon, sinks, stack } = env;
  const s = new addon.ScreenCapture();
  const sink = sinks.createSink({ checksum: false });
  s.setFrameSinkHandle(sink.handle());
  await s.start('game', 'bench', 1920, 1080, o.rate);
  const hook = stack.startProgram(stack.bins.hookClient, ['--width', '1920', '--height', '1080', '--fourcc', 'XR24'], { ready: /^connected$/ });
  await hook.ready;
  while (sink.callCount() === 0) await sleep(5);
  const c0 = sink.callCount();
  const d0 = s.getDiagnostics();
  await sleep(o.seconds * 1000);
  const d1 = s.getDiagnostics();
  const calls = sink.calls().slice(c0);
  const t0 = nowNs();
  await s.stop();
  const stopMs = msSince(t0);
  await hook.stop();
  // The frames' timestamps are the server's tick times. Each frame is placed
  // on the nearest whole interval after the first; its deviation is how
  // late it is against the grid anchored at the earliest of them.
  const interval = 1e6 / o.rate;
  const first = calls[0].timestampUs;
  const offsets = calls.map((c) => {
    const t = c.timestampUs - first;
    return t - Math.round(t / interval) * interval;
  });
  const anchor = Math.min(...offsets);
  const deviations = offsets.map((x) => x - anchor);
  const gaps = calls.slice(1).map((c, i) => c.timestampUs - calls[i].timestampUs);
  console.log(`game capture at ${o.rate} fps for ${o.seconds} s, 1920x1080 XR24 zero-copy into the sink`);
  console.log(`  frames ${calls.length} (expected ${o.rate * o.seconds})  frameCounter +${d1.frameCounter - d0.frameCounter}`
    + `  laggedFrameCounter +${d1.laggedFrameCounter - d0.laggedFrameCounter}  droppedFrameCounter +${d1.droppedFrameCounter - d0.droppedFrameCounter}`);
  console.log(`  tick deviation from the grid: median ${median(deviations).toFixed(0)} us, p99 ${percentile(deviations, 0.99).toFixed(0)} us, `
    + `max ${Math.max(...deviations).toFixed(0)} us`);
  console.log(`  interval between frames: median ${median(gaps).toFixed(0)} us, p99 ${percentile(gaps, 0.99).toFixed(0)} us`);
  console.log(`  stop latency ${stopMs.toFixed(2)} ms`);
}

async function benchFirstFrame(env, o) {
  const { addon, sinks, stack } = env;
  const producer = await stack.startProducer({ format: 'BGRx', width: 1920, height: 1080, rate: 60 });
  const portal = await stack.startPortal([producer]);
  const fromList = [];
  const fromStart = [];
  const listing = [];
  for (let r = 0; r < o.rounds; r += 1) {
    const s = new addon.ScreenCapture();
    const sink = sinks.createSink({ checksum: false });
    s.setFrameSinkHandle(sink.handle());
    const t0 = nowNs();
    const [source] = await addon.listSources();
    listing.push(msSince(t0));
    const t1 = nowNs();
    await s.start('screen', source.id, 1920, 1080, 60);
    while (sink.callCount() === 0) await sleep(1);
    fromList.push(msSince(t0));
    fromStart.push(msSince(t1));
    await s.stop();
  }
  console.log(`listSources to first frame, 1080p60 BGRx, ${o.rounds} rounds (1 ms polling)`);
  console.log(`  listSources ${median(listing).toFixed(1)} ms; listSources to first frame median ${median(fromList).toFixed(1)} ms, `
    + `max ${Math.max(...fromList).toFixed(1)} ms; start to first frame median ${median(fromStart).toFixed(1)} ms`);
  await portal.stop();
  await producer.program.stop();
}

async function benchCycles(env, o) {
  // The main job suites' batches, loaded once the build directory is known.
  process.env.QUORVI_BUILD_DIR ??= o.buildDir;
  const { snapshot, screenBatch, hostMappedGameBatch, rssBytes, MIB } = await import('../../tests/main_job/support.mjs');
  const screen = (width, height, dmabuf) => (cycles) => screenBatch(env, { width, height, rate: 30, dmabuf, cycles });
  const game = (width, height) => (cycles) => hostMappedGameBatch(env, { width, height, rate: 60, fourccs: ['XR24', 'XB24'], cycles });
  const batches = {
    small: { name: '320x240 screen capture, memory road', run: screen(320, 240, false), cycles: o.rounds },
    memory: { name: '4K screen capture, memory road', run: screen(3840, 2160, false), cycles: o.rounds },
    dmabuf: { name: '4K screen capture, DMA-BUF road', run: screen(3840, 2160, true), cycles: o.rounds },
    game: { name: '1080p host-mapped game capture', run: game(1920, 1080), cycles: Math.round(1.5 * o.rounds) },
  };
  // What a first capture leaves for the life of the process stays out of
  // the figures.
  await screen(160, 120, false)(1);
  await game(64, 64)(1);
  console.log(`resident memory added by start/stop cycles in one host (VmRSS ${(rssBytes() / MIB).toFixed(0)} MiB at the start)`);
  const signed = (n) => `${n >= 0 ? '+' : ''}${n}`;
  for (const key of o.batches) {
    const batch = batches[key];
    if (!batch) throw new Error(`unknown batch ${key}`);
    const start = await batch.run(batch.cycles);
    const end = await snapshot();
    console.log(`  ${`${batch.cycles} cycles, ${batch.name}`.padEnd(50)} ${((end.rss - start.rss) / MIB).toFixed(1).padStart(7)} MiB`
      + `   descriptors ${signed(end.fds - start.fds)}, threads ${signed(end.threads - start.threads)}`);
  }
}

const o = parse(process.argv.slice(2));
if (o.mode === 'first-frame' && o.rounds === 2) o.rounds = 20;
if (o.mode === 'cycles' && o.rounds === 2) o.rounds = 40;
const stack = await startStack({ buildDir: o.buildDir });
const env = { stack, addon: require(stack.bins.addon), sinks: require(stack.bins.testSink) };
let code = 0;
try {
  if (o.mode === 'screen') await benchScreen(env, o);
  else if (o.mode === 'game') await benchGame(env, o);
  else if (o.mode === 'cycles') await benchCycles(env, o);
  else await benchFirstFrame(env, o);
} catch (error) {
  console.error(`road_bench: ${error.message}`);
  code = 1;
} finally {
  await stack.stop();
}
process.exit(code);
