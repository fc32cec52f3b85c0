// What the main job's fault and load suites share: the embedded stack with
// the add-on and the counting sink loaded over it, and the process counts
// they compare before and after.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import assert from 'node:assert/strict';

import { startStack, componentDir } from '../../tools/main-job/stack.mjs';
import {
  buildDir, waitFor, sleep, openFdCount, openFdTable, describeFdChange, untilStill, recordEvents, gc,
} from '../support_js/addon.mjs';

export { waitFor, sleep, openFdCount, recordEvents, gc };

const require = createRequire(import.meta.url);

export const threadCount = () => fs.readdirSync('/proc/self/task').length;
export const rssBytes = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
export const elapsedMs = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
export const MIB = 1024 * 1024;

// Resident memory says something only in the plain native build: ASan's
// quarantine keeps freed memory, and under qemu-user (QEMU_LD_PREFIX set by
// the emulated run) it also counts the emulator's translation cache.
export const CHECK_RSS = !process.env.QUORVI_SANITIZE && !process.env.QEMU_LD_PREFIX;

// Descriptors, threads and resident memory, read once descriptors and
// threads have stopped moving (the warm-up's portal connection closes on
// GLib's worker thread a moment after its last user lets go, long enough
// under TSan to be counted) and garbage JavaScript left behind is collected,
// so that only native memory is compared.
export async function snapshot() {
  await gc();
  await untilStill(() => `${openFdCount()}/${threadCount()}`);
  const table = openFdTable();
  return { fds: table.length, table, threads: threadCount(), rss: rssBytes() };
}

// Asserts that threads and descriptors are back to `start` (a snapshot) and,
// in the plain build, that resident memory grew by less than `rssLimit`
// bytes; answers the growth.
export async function expectBack(t, start, what, rssLimit) {
  await waitFor(() => threadCount() === start.threads, { what: `${what}: threads back to ${start.threads}`, timeoutMs: 3000 });
  // A portal connection's socket closes on GLib's D-Bus worker thread
  // shortly after its last user lets go.
  await waitFor(() => openFdCount() === start.fds, { what: `${what}: open descriptors back to ${start.fds}`, timeoutMs: 3000 })
    .catch(() => assert.equal(openFdCount(), start.fds, `${what}: open descriptors; ${describeFdChange(start.table)}`));
  await gc();
  const grown = rssBytes() - start.rss;
  t.diagnostic(`${what}: descriptors ${openFdCount()} (${start.fds} before), threads ${threadCount()}, resident memory ${(grown / MIB).toFixed(1)} MiB above the start`);
  assert.ok(!CHECK_RSS || grown < rssLimit, `${what}: resident memory grew by ${(grown / MIB).toFixed(1)} MiB`);
  return grown;
}

export async function setUp() {
  const stack = await startStack({ buildDir });
  const addon = require(stack.bins.addon);
  const sinks = require(stack.bins.testSink);
  let warmed = false;
  return {
    stack,
    addon,
    sinks,
    hookClient: stack.bins.hookClient,
    replayTool: path.join(buildDir, 'native', 'linux-screen-capture', 'quorvi-vkcapture-replay'),
    fuzzSeeds: path.join(componentDir, 'tests', 'fuzz', 'seeds'),
    // One screen capture and one game capture first, so that what stays
    // for the life of the process once used (the task runtime, GLib's
    // D-Bus worker thread) is there before anything is counted.
    async warmUp() {
      if (warmed) return;
      warmed = true;
      const producer = await stack.startProducer({ width: 160, height: 120, rate: 30 });
      const portal = await stack.startPortal([producer]);
      const s = new addon.ScreenCapture();
      const [source] = await addon.listSources();
      await s.start('screen', source.id, 0, 0, 0);
      await s.stop();
      await s.start('game', 'warm-up', 64, 64, 30);
      await s.stop();
      await portal.stop();
      await producer.program.stop();
    },
    // Collects the captures the tests dropped (their finalisers let go of
    // the lifecycle functions), then stops the stack.
    async tearDown() {
      await gc();
      await stack.stop();
    },
  };
}

// Start/stop cycles the way an application repeats a capture: a new
// ScreenCapture and a new sink each time, at least `frames` frames at the
// sink before the stop, a collection every tenth cycle. `start(capture, i)`
// starts the capture and answers the peer program it started, if any, which
// is awaited after the stop; `check(capture, sink, i)` runs before the stop.
async function captureCycles(env, { cycles, start, frames = 3, check = () => {} }) {
  for (let i = 0; i < cycles; i += 1) {
    const s = new env.addon.ScreenCapture();
    const sink = env.sinks.createSink({ checksum: false });
    s.setFrameSinkHandle(sink.handle());
    const peer = await start(s, i);
    await waitFor(() => sink.callCount() >= frames, { what: `${frames} frames in cycle ${i}`, timeoutMs: 60000 });
    check(s, sink, i);
    await s.stop();
    if (peer) await peer.exited;
    if (i % 10 === 9) await gc();
  }
}

// A batch of `cycles` screen captures of a producer of its own of the given
// size on the memory road or the DMA-BUF road; answers the snapshot taken
// before the producer and the portal service start (both are stopped at
// the end).
export async function screenBatch(env, { width, height, rate, dmabuf, cycles, check }) {
  const start = await snapshot();
  const producer = await env.stack.startProducer({ width, height, rate, dmabuf });
  const portal = await env.stack.startPortal([producer]);
  await captureCycles(env, {
    cycles,
    check,
    async start(s) {
      const [source] = await env.addon.listSources();
      await s.start('screen', source.id, width, height, rate);
    },
  });
  await portal.stop();
  await producer.program.stop();
  return start;
}

// A batch of `cycles` host-mapped game captures, our hook client connecting
// in each, cycle i sending a texture of fourccs[i % fourccs.length]; answers
// the snapshot taken before the first cycle. The import mode is set in this
// process's environment for good.
export async function hostMappedGameBatch(env, { width, height, rate, fourccs, cycles, check }) {
  process.env.QUORVI_LINUX_GAME_CAPTURE_IMPORT_MODE = 'linear-host-mapped-dmabuf';
  const start = await snapshot();
  await captureCycles(env, {
    cycles,
    check,
    async start(s, i) {
      await s.start('game', `cycle-${i}`, width, height, rate);
      const hook = env.stack.startProgram(env.stack.bins.hookClient,
        ['--width', String(width), '--height', String(height), '--fourcc', fourccs[i % fourccs.length]], { ready: /^connected$/ });
      await hook.ready;
      return hook;
    },
  });
  return start;
}
