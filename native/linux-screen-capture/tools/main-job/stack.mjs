// The embedded default stack that the main job, its fault and load suites
// and its benchmarks capture from: a private session bus with PipeWire and
// WirePlumber (the test-stack script), a video producer of our own and the
// portal service of our own on that bus. Every program started here is
// stopped by stop(), and the stack's watchdog stops the daemons if this
// process dies first.
//
// The stack's variables are set in this process's environment, so start the
// stack before the add-on opens any connection.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const componentDir = path.resolve(here, '..', '..');
export const testStackScript = path.join(componentDir, 'tests', 'support', 'test-stack');

export const programs = (buildDir) => ({
  producer: path.join(buildDir, 'native', 'linux-screen-capture', 'quorvi-test-producer'),
  portal: path.join(buildDir, 'bin', 'quorvi-portal-service'),
  hookClient: path.join(buildDir, 'native', 'linux-screen-capture', 'quorvi-vkcapture-test-client'),
  addon: path.join(buildDir, 'addons', 'screen_capture_addon.node'),
  testSink: path.join(buildDir, 'addons', 'screen_capture_test_sink.node'),
});

// The add-on suites' helpers: the child-program helper and the private
// desktop (stack script, producer, portal service). Loaded lazily, once the
// build directory is known.
export async function loadSupport(buildDir) {
  const bins = programs(buildDir);
  process.env.QUORVI_BUILD_DIR ??= buildDir;
  process.env.QUORVI_TEST_STACK ??= testStackScript;
  process.env.QUORVI_TEST_PRODUCER ??= bins.producer;
  process.env.QUORVI_PORTAL_SERVICE ??= bins.portal;
  const support = path.join(componentDir, 'tests', 'support_js');
  const [addon, desktop] = await Promise.all([import(path.join(support, 'addon.mjs')), import(path.join(support, 'desktop.mjs'))]);
  return { startProgram: addon.startProgram, desktop };
}

export async function startStack({ buildDir }) {
  const { startProgram, desktop } = await loadSupport(buildDir);
  const bins = programs(buildDir);
  const base = await desktop.startStack();

  const children = new Set();
  const track = (program) => {
    children.add(program);
    program.exited.then(() => children.delete(program));
    return program;
  };
  // A crash of this process must not leave a producer or a service behind
  // (the daemons have the stack's watchdog).
  const killAll = () => { for (const c of children) c.child.kill('SIGKILL'); };
  process.on('exit', killAll);

  const stack = {
    env: base.env,
    bins,
    startProgram: (command, args, options) => track(startProgram(command, args, options)),

    // producer: { format, width, height, rate, dmabuf, extra } -> { node, program, width, height }
    async startProducer({ format = 'BGRx', width = 1280, height = 720, rate = 30, dmabuf = false, extra = [] } = {}) {
      const args = ['--format', format, '--size', `${width}x${height}`, '--rate', String(rate), ...extra];
      if (dmabuf) args.push('--dmabuf');
      const program = track(await desktop.startProducer(base, args));
      return { node: program.nodeId, program, width, height };
    },

    // The portal service offering `streams` ([{ node, width, height, type }])
    // with extra options (misbehaviour).
    async startPortal(streams, extra = []) {
      const args = [];
      for (const s of streams) args.push('--stream', `${s.node}:type=${s.type ?? 1}:size=${s.width}x${s.height}`);
      return track(await desktop.startPortal(base, [...args, ...extra]));
    },

    // SIGKILLs the PipeWire daemon, as a crash would.
    killDaemon: () => base.killDaemon(),

    // Stops every program started through the stack; the daemons stay.
    stopPrograms: () => Promise.all([...children].map((c) => c.stop())),

    async stop() {
      await stack.stopPrograms();
      process.off('exit', killAll);
      await base.stop();
    },
  };
  return stack;
}
