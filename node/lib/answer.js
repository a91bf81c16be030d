'use strict';
// What a call answers: the stamp it was sent with and the answer text, read as the library's
// own table of answers per function says (test/answers.test.js holds the two side by side).

const crypto = require('node:crypto');
const { decode, encodeGbk } = require('./text');

/** Who made an answer and what it says about the request. */
const Kind = Object.freeze({
  GATEWAY: 'gateway',
  UNKNOWN: 'unknown',
  NOT_SENT: 'not sent',
  TRANSFER_FAILED: 'transfer failed',
  TOO_LONG: 'too long',
  PREPAY_FAILED: 'prepay failed',
  BLANK: 'blank',
  NOT_JSON: 'not JSON',
});

/** What an answer means for the function that gave it. */
const Meaning = Object.freeze({
  PAID: 'paid',
  QR_CODE_MADE: 'QR code made',
  DONE: 'done',
  FAILED: 'failed',
  REFUSED: 'refused',
  UNKNOWN: 'outcome unknown',
  NOT_SENT: 'not sent',
  TOO_LONG: 'too long',
});

// The library's own answers, byte for byte as it returns them (in GBK, whatever the code
// page), named as the library names them, by the function that gives each: the library's table
// of answers per function has the same rows, and test/answers.test.js compares the two both
// ways. "请求网络异常" says "not sent" only where nothing may have gone out before it: a
// service's "03" comes from a query after its payment or prepayment may have reached the
// gateway.
const OUTCOME_UNKNOWN = '{"return_code":"03","return_msg":"返回网络异常"}';
const NOT_SENT_03 = '{"return_code":"03","return_msg":"请求网络异常"}';
const NOT_SENT_04 = '{"return_code":"04","return_msg":"请求网络异常"}';
const TRANSFER_FAILED = '{"return_code":"03","return_msg":"网络请求异常"}';
const TOO_LONG = '{"return_code":"04","return_msg":"请求参数超长"}';
const PREPAY_FAILED_NO_RETURN_CODE = '{"return_code":"02","return_msg":"prepay预支付异常:return_code为空"}';
const PREPAY_FAILED_RETURN_CODE_03 = '{"return_code":"02","return_msg":"prepay预支付异常:return_code异常"}';
const OWN_ANSWERS = {
  BarcodePay: [[OUTCOME_UNKNOWN, Kind.UNKNOWN], [NOT_SENT_03, Kind.NOT_SENT]],
  PrePay: [[OUTCOME_UNKNOWN, Kind.UNKNOWN], [NOT_SENT_04, Kind.NOT_SENT]],
  Query: [[OUTCOME_UNKNOWN, Kind.UNKNOWN], [NOT_SENT_03, Kind.NOT_SENT]],
  CancelPay: [[TRANSFER_FAILED, Kind.TRANSFER_FAILED]],
  ClosePay: [[TRANSFER_FAILED, Kind.TRANSFER_FAILED]],
  Refund: [[TRANSFER_FAILED, Kind.TRANSFER_FAILED]],
  PayService: [
    [OUTCOME_UNKNOWN, Kind.UNKNOWN],
    [NOT_SENT_04, Kind.NOT_SENT],
    [NOT_SENT_03, Kind.UNKNOWN],
  ],
  PrepayService: [
    [OUTCOME_UNKNOWN, Kind.UNKNOWN],
    [NOT_SENT_03, Kind.UNKNOWN],
    [PREPAY_FAILED_NO_RETURN_CODE, Kind.PREPAY_FAILED],
    [PREPAY_FAILED_RETURN_CODE_03, Kind.PREPAY_FAILED],
  ],
};
const LIBRARY_ANSWERS = new Map();
for (const [operation, answers] of Object.entries(OWN_ANSWERS)) {
  for (const [text, kind] of [...answers, [TOO_LONG, Kind.TOO_LONG]]) {
    LIBRARY_ANSWERS.set(`${operation}\0${encodeGbk(text).toString('hex')}`, kind);
  }
}
const BLANK_ANSWER = Buffer.alloc(4095, 0x20);
const ORDER_NOT_FOUND = '订单信息不存在！';
const CHANGES = new Set(['Refund', 'CancelPay', 'ClosePay']);
const SERVICES = new Set(['PayService', 'PrepayService']);
const KIND_MEANINGS = {
  [Kind.NOT_SENT]: Meaning.NOT_SENT,
  [Kind.TOO_LONG]: Meaning.TOO_LONG,
  [Kind.PREPAY_FAILED]: Meaning.FAILED,
};

function pad(number) {
  return String(number).padStart(2, '0');
}

/** The terminal_trace and terminal_time a request was sent with; a payment is found again by these. */
class Stamp {
  constructor(trace, time) {
    if (typeof trace !== 'string' || typeof time !== 'string') {
      throw new TypeError('a Stamp takes a trace and a time, both strings');
    }
    this.trace = trace;
    this.time = time;
    Object.freeze(this);
  }

  /** A fresh trace number (32 upper-case hexadecimal digits) and the local time. */
  static create() {
    const now = new Date();
    const time =
      `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}` +
      `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
    return new Stamp(crypto.randomUUID().replace(/-/g, '').toUpperCase(), time);
  }
}

function isOwnAnswer(operation, raw) {
  return LIBRARY_ANSWERS.has(`${operation}\0${raw.toString('hex')}`);
}

function kindAndMembers(operation, raw, text) {
  if (raw.equals(BLANK_ANSWER)) return [Kind.BLANK, {}];
  const kind = LIBRARY_ANSWERS.get(`${operation}\0${raw.toString('hex')}`) || Kind.GATEWAY;
  let members;
  try {
    members = JSON.parse(text);
  } catch {
    return [Kind.NOT_JSON, {}];
  }
  if (members === null || typeof members !== 'object' || Array.isArray(members)) {
    return [Kind.NOT_JSON, {}];
  }
  return [kind, members];
}

/**
 * One answer: `members` holds its JSON members (read-only), `kind` says who made it, `meaning`
 * what it means for `operation`, `stamp` what it was sent with, `raw` the library's bytes and
 * `text` them decoded.
 */
class Answer {
  constructor(operation, stamp, raw, codePage) {
    this.operation = operation;
    this.stamp = stamp;
    this.raw = raw;
    // The gateway's answers come in the code page the texts go in; the library's own answers
    // stay GBK bytes on every system. Invalid bytes become U+FFFD.
    this.text = decode(raw, isOwnAnswer(operation, raw) ? 'gbk' : codePage);
    const [kind, members] = kindAndMembers(operation, raw, this.text);
    this.kind = kind;
    this.members = Object.freeze(members);
    this.meaning = meaningOf(operation, stamp, kind, members);
    Object.freeze(this);
  }

  /** The gateway did what was asked: paid, the QR code made, refunded, cancelled, closed. */
  get ok() {
    return [Meaning.PAID, Meaning.QR_CODE_MADE, Meaning.DONE].includes(this.meaning);
  }

  /** The payment (or, for a Query, the order asked about) is paid. */
  get paid() {
    return this.meaning === Meaning.PAID;
  }

  /** Nobody knows yet what became of the request: query it by its stamp. */
  get uncertain() {
    return this.meaning === Meaning.UNKNOWN;
  }

  toString() {
    return `Answer(${this.operation}, ${this.kind}, ${this.text}, ${this.stamp.trace} ${this.stamp.time})`;
  }
}

function meaningOf(operation, stamp, kind, members) {
  if (kind !== Kind.GATEWAY) return KIND_MEANINGS[kind] || Meaning.UNKNOWN;
  const returnCode = members.return_code;
  if (returnCode === '01') {
    const resultCode = members.result_code;
    if (resultCode === '02') return Meaning.FAILED;
    if (resultCode !== '01') return Meaning.UNKNOWN;
    if (operation === 'PrePay') return Meaning.QR_CODE_MADE;
    return CHANGES.has(operation) ? Meaning.DONE : Meaning.PAID;
  }
  if (returnCode !== '02') return Meaning.UNKNOWN;
  // A service hands back its last query's answer too, which names the query's own trace: a
  // refusal is the payment's or the prepayment's only where it names the call's trace.
  // PayService's "订单信息不存在！" is its queries finding no order after a lost answer.
  if (!SERVICES.has(operation)) return Meaning.REFUSED;
  if (operation === 'PayService' && members.return_msg === ORDER_NOT_FOUND) return Meaning.UNKNOWN;
  const namesCall = Boolean(stamp.trace) && members.terminal_trace === stamp.trace;
  return namesCall ? Meaning.REFUSED : Meaning.UNKNOWN;
}

// LIBRARY_ANSWERS and BLANK_ANSWER for the package's tests, which compare them with the
// library's table.
module.exports = { Answer, Kind, Meaning, Stamp, LIBRARY_ANSWERS, BLANK_ANSWER };
