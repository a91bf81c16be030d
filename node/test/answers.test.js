'use strict';
// The package's reading of answers against the library's own table of what each answer means
// per function: every library text (under every function), the blank answer, the codes of
// every row and answers no row names. QEVOPAY_ANSWER_MEANINGS names the program that prints
// the table, or QEVOPAY_ANSWER_MEANINGS_FILE a file of what it printed (scripts/node-test.sh
// sets them).

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { test } = require('node:test');
const iconv = require('iconv-lite');
const { Answer, Kind, Meaning, Stamp } = require('..');
const { LIBRARY_ANSWERS, BLANK_ANSWER } = require('../lib/answer');

const FUNCTIONS = ['BarcodePay', 'PrePay', 'Query', 'CancelPay', 'ClosePay', 'Refund', 'PayService', 'PrepayService'];
const ORDER_NOT_FOUND = '订单信息不存在！';
// The terminal_trace the answers are read for: the call's own.
const CALL_TRACE = 'CALLTRACE1';
const gbk = (text) => iconv.encode(text, 'gbk');

function table() {
  // Under Wine the table comes printed already: the program is the Linux build's.
  if (process.env.QEVOPAY_ANSWER_MEANINGS_FILE) {
    return JSON.parse(require('node:fs').readFileSync(process.env.QEVOPAY_ANSWER_MEANINGS_FILE, 'utf8'));
  }
  const program = process.env.QEVOPAY_ANSWER_MEANINGS;
  assert.ok(program, 'QEVOPAY_ANSWER_MEANINGS names no program');
  return JSON.parse(execFileSync(program, { timeout: 60000, stdio: ['ignore', 'pipe', 'ignore'] }).toString('utf8'));
}

/** The row that applies: library texts and the blank answer, then codes, then the rest. */
function readByTable(rows, operation, raw) {
  const own = rows.filter((row) => row.function === operation);
  for (const row of own) {
    if ((row.source === 'library' || row.source === 'blank') && raw.equals(Buffer.from(row.text_gbk, 'hex'))) return row;
  }
  let members = null;
  try {
    members = JSON.parse(iconv.decode(raw, 'gbk'));
  } catch {
    members = null;
  }
  if (members !== null && typeof members === 'object' && !Array.isArray(members) && typeof members.return_code === 'string') {
    for (const row of own) {
      if (row.source !== 'gateway' || members.return_code !== row.return_code) continue;
      if (members.return_code === '01' && row.result_code !== null && members.result_code !== row.result_code) continue;
      if (row.return_msg !== null && members.return_msg !== row.return_msg) continue;
      if (row.echoes_call_trace && members.terminal_trace !== CALL_TRACE) continue;
      return row;
    }
  }
  return own[own.length - 1];
}

function codes(returnCode, resultCode, returnMsg, trace) {
  const members = { return_code: returnCode, return_msg: returnMsg };
  if (resultCode !== null) members.result_code = resultCode;
  if (trace) members.terminal_trace = trace;
  return gbk(JSON.stringify(members));
}

function samples(rows) {
  const found = [
    Buffer.from('H'),
    Buffer.from('{}'),
    Buffer.from('{"return_code":"05"}'),
    Buffer.from('{"return_code":"01"}'),
    Buffer.from('{"return_msg":"x"}'),
    Buffer.from('[1]'),
    gbk(JSON.stringify({ return_code: '02', return_msg: ORDER_NOT_FOUND })),
  ];
  for (const row of rows) {
    if (row.source === 'library' || row.source === 'blank') found.push(Buffer.from(row.text_gbk, 'hex'));
    if (row.source !== 'gateway') continue;
    const message = row.return_msg || 'x';
    // With no terminal_trace, the call's own, and a query's.
    for (const trace of ['', CALL_TRACE, 'QUERYTRACE']) {
      found.push(codes(row.return_code, row.result_code, message, trace));
      if (row.result_code === null) {
        found.push(codes(row.return_code, '77', message, trace));
        found.push(codes(row.return_code, '01', message, trace));
      }
      found.push(codes(row.return_code, row.result_code, ORDER_NOT_FOUND, trace));
    }
  }
  return found;
}

const rows = table();

test('every function has rows, and the meanings are the table\'s', () => {
  assert.deepEqual(new Set(rows.map((row) => row.function)), new Set(FUNCTIONS));
  assert.deepEqual(new Set(Object.values(Meaning)), new Set(rows.map((row) => row.meaning)));
});

test('the package knows the library\'s texts of each function and no others, and its blank answer', () => {
  const table = new Map();
  for (const row of rows) {
    if (row.source === 'library') table.set(`${row.function}\0${row.text_gbk}`, row.kind);
  }
  assert.deepEqual(new Map(LIBRARY_ANSWERS), table);
  const blanks = new Set(rows.filter((row) => row.source === 'blank').map((row) => row.text_gbk));
  assert.deepEqual(blanks, new Set([BLANK_ANSWER.toString('hex')]));
});

test('every answer is read as the table reads it, under every function', () => {
  let checked = 0;
  for (const operation of FUNCTIONS) {
    for (const raw of samples(rows)) {
      const row = readByTable(rows, operation, raw);
      const answer = new Answer(operation, new Stamp(CALL_TRACE, '1'), raw, 'gbk');
      const where = `${operation}: ${iconv.decode(raw, 'gbk').slice(0, 80)} (${row.note})`;
      assert.equal(answer.meaning, row.meaning, where);
      assert.equal(answer.paid, row.meaning === Meaning.PAID, where);
      assert.equal(answer.uncertain, row.meaning === Meaning.UNKNOWN, where);
      assert.equal(answer.ok, [Meaning.PAID, Meaning.DONE, Meaning.QR_CODE_MADE].includes(row.meaning), where);
      if (row.source === 'library' || row.source === 'blank') assert.equal(answer.kind, row.kind, where);
      else if (row.source === 'gateway') assert.equal(answer.kind, Kind.GATEWAY, where);
      else assert.ok([Kind.GATEWAY, Kind.NOT_JSON, Kind.BLANK].includes(answer.kind), where);
      checked += 1;
    }
  }
  assert.ok(checked > 100, `only ${checked} answers checked`);
});

test('the library\'s own answers are read as GBK in any code page, the gateway\'s in the code page', () => {
  const own = rows.find((row) => row.function === 'Query' && row.source === 'library');
  const answer = new Answer('Query', new Stamp(CALL_TRACE, '1'), Buffer.from(own.text_gbk, 'hex'), 'cp1252');
  assert.equal(answer.text, own.text);
  const western = new Answer('Query', new Stamp(CALL_TRACE, '1'), iconv.encode('{"return_code":"02","return_msg":"Café"}', 'cp1252'), 'cp1252');
  assert.equal(western.members.return_msg, 'Café');
});
