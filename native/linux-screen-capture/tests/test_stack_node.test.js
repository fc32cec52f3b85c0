'use strict';
// The test-stack helpers as node tests use them: a private stack starts,
// our producer reports its node, and stopping leaves nothing running.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startStack, startProducer, childEnv } = require('./support/test_stack.js');

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('stack and producer start and stop cleanly', async () => {
  const stack = startStack();
  const pids = ['dbus', 'pipewire', 'wireplumber'].map((n) =>
    Number(fs.readFileSync(path.join(stack.dir, `${n}.pid`), 'utf8')));
  try {
    assert.ok(fs.statSync(path.join(stack.env.XDG_RUNTIME_DIR, 'pipewire-0')).isSocket());
    assert.strictEqual(fs.statSync(stack.env.XDG_RUNTIME_DIR).mode & 0o777, 0o700);
    assert.match(stack.env.DBUS_SESSION_BUS_ADDRESS, /^unix:path=/);
    const producer = await startProducer(stack, ['--format', 'NV12', '--size', '64x48']);
    assert.ok(producer.nodeId > 0);
    const nodes = execFileSync('pw-cli', ['ls', 'Node'], { env: childEnv(stack.env), encoding: 'utf8' });
    assert.match(nodes, new RegExp(`id ${producer.nodeId},`));
    await producer.kill();
  } finally {
    stack.stop();
  }
  for (const pid of pids) assert.ok(!alive(pid), `process ${pid} still running`);
  assert.ok(!fs.existsSync(stack.dir));
});
