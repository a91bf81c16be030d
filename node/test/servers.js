'use strict';
// Loopback servers for the tests: the gateway simulator, and a port that refuses connections.

const { spawn } = require('node:child_process');
const net = require('node:net');
const readline = require('node:readline');

const MERCHANT_NO = '8580000000001';
const TERMINAL_ID = '10000001';
const ACCESS_TOKEN = 'node-test-token';

/** qevopay-gateway (QEVOPAY_GATEWAY, else on PATH) on a free loopback port. */
async function startSimulator(...options) {
  const program = process.env.QEVOPAY_GATEWAY || 'qevopay-gateway';
  const child = spawn(program, ['--port', '0', '--quiet', '--merchant', `${MERCHANT_NO}:${ACCESS_TOKEN}`, ...options], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('the simulator did not start within 10 s')), 10000);
    lines.once('line', (first) => {
      clearTimeout(timer);
      resolve(first.trim());
    });
    child.once('error', reject);
  });
  if (!line.startsWith('listening on http://127.0.0.1:')) {
    child.kill();
    throw new Error(`the simulator did not start: ${line}`);
  }
  return {
    baseAddress: line.slice('listening on '.length),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill();
      }),
  };
}

/** A loopback port bound but not listening: every connection to it is refused. */
async function refusedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

module.exports = { MERCHANT_NO, TERMINAL_ID, ACCESS_TOKEN, startSimulator, refusedPort };
