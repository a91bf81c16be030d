'use strict';
// Worker threads of the package's own for the async calls and the services: a call that waits
// for the gateway holds one of them, never libuv's pool, so fs, dns and zlib go on answering
// however many services poll at once. A thread is made when every other one is busy; a few
// idle ones are kept, unreferenced, so that they never hold the process open.

const path = require('node:path');
const { Worker } = require('node:worker_threads');

/** Idle threads kept for the next calls; more than this many end once their call has answered. */
const IDLE_THREADS_KEPT = 8;

class Pool {
  constructor(file) {
    this.file = file;
    this.idle = [];
    this.nextId = 1;
  }

  /** Runs native.call(name, texts, qrCode) in a thread of the pool; resolves to the answer's bytes. */
  run(name, texts, qrCode) {
    const worker = this.idle.pop() || this.spawn();
    worker.ref();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      worker.pending = { id, resolve, reject };
      worker.postMessage({ id, name, texts, qrCode });
    });
  }

  spawn() {
    const worker = new Worker(path.join(__dirname, 'worker.js'), { workerData: { file: this.file } });
    worker.pending = null;
    worker.on('message', (reply) => {
      const pending = worker.pending;
      worker.pending = null;
      this.release(worker);
      if (!pending || pending.id !== reply.id) return;
      if (reply.error !== undefined) pending.reject(new Error(reply.error));
      else pending.resolve(Buffer.from(reply.raw));
    });
    worker.on('error', (error) => {
      const pending = worker.pending;
      worker.pending = null;
      this.forget(worker);
      if (pending) pending.reject(error);
    });
    worker.on('exit', (code) => {
      const pending = worker.pending;
      worker.pending = null;
      this.forget(worker);
      if (pending) pending.reject(new Error(`qevopay: the call's worker thread ended (exit code ${code})`));
    });
    return worker;
  }

  release(worker) {
    if (this.idle.length >= IDLE_THREADS_KEPT) {
      worker.terminate();
      return;
    }
    worker.unref();
    this.idle.push(worker);
  }

  forget(worker) {
    const at = this.idle.indexOf(worker);
    if (at >= 0) this.idle.splice(at, 1);
  }
}

module.exports = { Pool, IDLE_THREADS_KEPT };
