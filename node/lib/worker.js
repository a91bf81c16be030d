'use strict';
// One thread of the package's pool: it takes one call at a time and answers with its bytes.
const { parentPort, workerData } = require('node:worker_threads');
const native = require('./native');

parentPort.on('message', ({ id, name, texts, qrCode }) => {
  let reply;
  try {
    const buffers = texts.map((text) => (text === null ? null : Buffer.from(text)));
    const buffer = qrCode === undefined ? undefined : new Uint8Array(qrCode);
    reply = { id, raw: native.call(workerData.file, name, buffers, buffer) };
  } catch (error) {
    reply = { id, error: String(error && error.message ? error.message : error) };
  }
  parentPort.postMessage(reply);
});
