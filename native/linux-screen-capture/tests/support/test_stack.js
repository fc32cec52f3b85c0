'use strict';
// Node side of the private PipeWire stack and of quorvi-test-producer, for
// node:test files. Everything started here is stopped by stop() / kill(),
// and the stack also by its watchdog when this process exits.
//
//   const { startStack, startProducer } = require('./support/test_stack.js');
//   const stack = startStack();                 // { dir, env, stop() }
//   const producer = await startProducer(stack, ['--format', 'BGRx']);  // { nodeId, child, kill() }
//   ... children get { ...process.env, ...stack.env } ...
//   await producer.kill(); stack.stop();

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.join(__dirname, 'test-stack');

function producerBinary() {
  const buildDir = process.env.QUORVI_BUILD_DIR;
  if (!buildDir) throw new Error('QUORVI_BUILD_DIR is not set');
  return path.join(buildDir, 'native', 'linux-screen-capture', 'quorvi-test-producer');
}

// Children get our environment without the sanitizer preload that a
// sanitized build puts on node itself (instrumented binaries carry their
// own runtime; daemons and shells need none).
function childEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  return env;
}

function startStack() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvi-stack-'));
  const out = execFileSync('/bin/bash', [SCRIPT, 'start', dir, '--owner', String(process.pid)], {
    encoding: 'utf8',
    env: childEnv(),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const env = {};
  for (const line of out.split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  let stopped = false;
  return {
    dir,
    env,
    stop() {
      if (stopped) return;
      stopped = true;
      execFileSync('/bin/bash', [SCRIPT, 'stop', dir], { env: childEnv(), stdio: 'inherit' });
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Resolves once the producer has printed its node id.
function startProducer(stack, args = [], timeoutMs = 10000) {
  const child = spawn(producerBinary(), args, {
    env: childEnv(stack.env),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('quorvi-test-producer did not report its node id'));
    }, timeoutMs);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      const match = /node-id (\d+)\n/.exec(buffered);
      if (!match) return;
      clearTimeout(timer);
      child.stdout.removeAllListeners('data');
      child.stdout.resume();
      resolve({
        nodeId: Number(match[1]),
        child,
        kill() {
          return new Promise((done) => {
            if (child.exitCode !== null || child.signalCode !== null) return done();
            child.once('exit', () => done());
            child.kill('SIGTERM');
          });
        },
      });
    });
  });
}

module.exports = { startStack, startProducer, producerBinary, childEnv };
