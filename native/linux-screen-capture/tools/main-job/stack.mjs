// The embedded default stack that the main job, its fault and load suites
// and its benchmarks capture from: a private session bus with PipeWire and
// WirePlumber (the test-stack script), a video producer of our own and the
// portal service of our own on that bus. Every program started here is
// stopped by stop(), and the stack's watchdog stops the daemons if this
// process dies first.
//
// The stack's variables are set in this process's environment, so start the
// stack before the add-on opens any connection.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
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

// The line-oriented child helper of the add-on's suites; loaded lazily so
// that the build directory is known first.
export async function loadSupport(buildDir) {
  process.env.QUORVI_BUILD_DIR ??= buildDir;
  return import(path.join(componentDir, 'tests', 'support_js', 'addon.mjs'));
}

const STACK_KEYS = ['XDG_RUNTIME_DIR', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'PIPEWIRE_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS'];

export async function startStack({ buildDir }) {
  const { startProgram } = await loadSupport(buildDir);
  const bins = programs(buildDir);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvi-stack-'));
  const stackDir = path.join(dir, 'stack');
  const started = spawnSync(testStackScript, ['start', stackDir, '--owner', String(process.pid)], { encoding: 'utf8' });
  if (started.status !== 0) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`private stack did not start: ${started.stderr.trim()}`);
  }
  const env = {};
  for (const line of started.stdout.split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0 && STACK_KEYS.includes(line.slice(0, eq))) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  const saved = Object.fromEntries(STACK_KEYS.map((k) => [k, process.env[k]]));
  Object.assign(process.env, env);
  for (const k of ['PIPEWIRE_REMOTE', 'DISPLAY', 'WAYLAND_DISPLAY']) delete process.env[k];

  const children = new Set();
  const track = (program) => {
    children.add(program);
    program.exited.then(() => children.delete(program));
    return program;
  };

  const stack = {
    env,
    dir,
    bins,
    startProgram: (command, args, options) => track(startProgram(command, args, options)),

    // producer: { format, width, height, rate, dmabuf, extra } → { node, program }
    async startProducer({ format = 'BGRx', width = 1280, height = 720, rate = 30, dmabuf = false, extra = [] } = {}) {
      const args = ['--format', format, '--size', `${width}x${height}`, '--rate', String(rate), ...extra];
      if (dmabuf) args.push('--dmabuf');
      const program = stack.startProgram(bins.producer, args, { ready: /^node-id \d+$/ });
      const line = await program.ready;
      return { node: Number(line.split(' ')[1]), program, width, height };
    },

    // The portal service offering `streams` ([{ node, width, height, type }])
    // with extra options (misbehaviour, a record file).
    async startPortal(streams, extra = []) {
      const args = [];
      for (const s of streams) args.push('--stream', `${s.node}:type=${s.type ?? 1}:size=${s.width}x${s.height}`);
      const program = stack.startProgram(bins.portal, [...args, ...extra], { ready: /^ready$/ });
      await program.ready;
      return program;
    },

    pipewirePid() {
      return Number(fs.readFileSync(path.join(stackDir, 'pipewire.pid'), 'utf8').trim());
    },

    // SIGKILLs the PipeWire daemon, as a crash would.
    killDaemon() {
      process.kill(stack.pipewirePid(), 'SIGKILL');
    },

    // Stops every program started through the stack, the daemons stay.
    stopPrograms: () => Promise.all([...children].map((c) => c.stop())),

    async stop() {
      await stack.stopPrograms();
      spawnSync(testStackScript, ['stop', stackDir], { encoding: 'utf8' });
      fs.rmSync(dir, { recursive: true, force: true });
      for (const [k, v] of Object.entries(saved)) {
        if (v === undefined) delete process.env[k];
        else process.env[k] = v;
      }
    },
  };
  return stack;
}
