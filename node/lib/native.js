'use strict';
// The library's eight functions, loaded once per thread with koffi. Texts go in as byte
// buffers already in the code page and answers come back as bytes: koffi's own strings are
// UTF-8 both ways, which would garble every Chinese text.

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');

/** Bytes of the QR-code buffer PrepayService writes: at most 64 bytes of text and its NUL. */
const QR_CODE_BUFFER_SIZE = 65;

// How many texts each function takes; PrepayService's QR-code buffer comes after them.
const TEXT_PARAMETERS = {
  BarcodePay: 9,
  PrePay: 12,
  Refund: 10,
  Query: 9,
  CancelPay: 9,
  ClosePay: 9,
  PayService: 9,
  PrepayService: 12,
};

/** The paths tried for the library, in order: QEVOPAY_LIBRARY, then the platform's own. */
function candidates(explicit) {
  const found = [];
  if (explicit) found.push(explicit);
  if (process.env.QEVOPAY_LIBRARY) found.push(process.env.QEVOPAY_LIBRARY);
  if (process.platform === 'win32') {
    // By absolute path, so that no other qevopay.dll on the search path is taken. Inside an
    // Electron app the package lies in app.asar, whose DLLs are unpacked beside it.
    const own = path.join(__dirname, '..', `win32-${process.arch}`, 'qevopay.dll');
    const unpacked = own.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
    if (unpacked !== own) found.push(unpacked);
    found.push(own);
  } else {
    found.push('libqevopay.so.1');
  }
  return found;
}

/** The first of the paths koffi loads; the error names each path tried and why it failed. */
function loadFirst(paths) {
  const tried = [];
  for (const candidate of paths) {
    try {
      return { library: koffi.load(candidate), file: candidate };
    } catch (error) {
      const missing = path.isAbsolute(candidate) && !fs.existsSync(candidate) ? ' (no such file)' : '';
      tried.push(`  ${candidate}${missing}: ${error.message}`);
    }
  }
  throw new Error(`qevopay: the library could not be loaded; tried:\n${tried.join('\n')}`);
}

function loadRuntime() {
  // strlen from the C runtime measures an answer before it is copied out as bytes.
  const runtime = koffi.load(process.platform === 'win32' ? 'msvcrt.dll' : 'libc.so.6');
  return runtime.func('size_t strlen(void *text)');
}

let loaded = null;

/**
 * The library of the given path (or found as candidates() says) with its functions declared,
 * loaded once per thread; a second path in the same thread is refused.
 */
function native(explicit) {
  if (loaded !== null) {
    if (explicit && explicit !== loaded.file) {
      throw new Error(`qevopay: ${loaded.file} is loaded already, not ${explicit}`);
    }
    return loaded;
  }
  const { library, file } = loadFirst(candidates(explicit));
  const functions = {};
  for (const [name, count] of Object.entries(TEXT_PARAMETERS)) {
    const parameters = new Array(count).fill('void *');
    if (name === 'PrepayService') parameters.push('void *');
    // __stdcall is the DLL's convention on 32-bit Windows (and the only one elsewhere): a
    // wrong one there is caught by nothing, so it is declared here for every function.
    functions[name] = library.func('__stdcall', name, 'void *', parameters);
  }
  const strlen = loadRuntime();
  loaded = { file, functions, strlen };
  return loaded;
}

/** Calls one of the eight with its texts (Buffers or null) and returns its answer's bytes. */
function call(file, name, texts, qrCode) {
  const { functions, strlen } = native(file);
  const answer = qrCode === undefined ? functions[name](...texts) : functions[name](...texts, qrCode);
  if (answer === null || answer === 0n) return Buffer.alloc(0);
  const length = Number(strlen(answer));
  return length === 0 ? Buffer.alloc(0) : Buffer.from(koffi.decode(answer, 'uint8_t', length));
}

module.exports = { QR_CODE_BUFFER_SIZE, TEXT_PARAMETERS, candidates, loadFirst, native, call };
