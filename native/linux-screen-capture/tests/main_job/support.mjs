// What the main job's fault and load suites share: the embedded stack with
// the add-on and the counting sink loaded over it, and the process counts
// they compare before and after.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import { startStack, componentDir } from '../../tools/main-job/stack.mjs';
import { buildDir, waitFor, sleep, openFdCount, gc } from '../support_js/addon.mjs';

export { waitFor, sleep, openFdCount };

// Installs a lifecycle callback that records into the returned array. The
// callback must not close over the capture: the lifecycle function holds
// it strongly and keeps the event loop alive, so a callback that reaches
// its own object keeps both alive for good.
export function recordEvents(capture) {
  const events = [];
  capture.setLifecycleCallback((event) => events.push(event));
  return events;
}

const require = createRequire(import.meta.url);

export const threadCount = () => fs.readdirSync('/proc/self/task').length;
export const rssBytes = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
export const elapsedMs = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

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
