'use strict';
// The client: one method per function of the library, each in a sync form that blocks the
// thread and an async form that runs in a worker thread of the package's own.

const native = require('./native');
const { Pool } = require('./pool');
const { Answer, Kind, Meaning, Stamp } = require('./answer');
const text = require('./text');

// How often a prepayment's QR-code buffer is looked at from the event loop, in milliseconds.
const QR_CODE_POLL_MS = 20;
const DIGITS = /^[0-9]+$/;
const pools = new Map();

function poolOf(file) {
  let pool = pools.get(file);
  if (pool === undefined) {
    pool = new Pool(file);
    pools.set(file, pool);
  }
  return pool;
}

/** An amount in fen: a safe integer, a bigint or a string of decimal digits; never a fraction. */
function amount(name, value) {
  let digits;
  if (typeof value === 'string') digits = value;
  else if (typeof value === 'bigint') digits = value.toString();
  else if (typeof value === 'number' && Number.isSafeInteger(value)) digits = String(value);
  else {
    throw new TypeError(`${name} must be a whole number of fen (integer, bigint or digits), not ${String(value)}`);
  }
  if (!DIGITS.test(digits)) throw new RangeError(`${name} must be a whole number of fen, not ${JSON.stringify(digits)}`);
  return Buffer.from(`${digits}\0`, 'ascii');
}

function options(given, method) {
  if (given === null || typeof given !== 'object') {
    throw new TypeError(`${method} takes one object of named texts`);
  }
  return given;
}

/** The prepayment's onQrCode threw (or its promise rejected); `answer` is how it ended, `cause` the error. */
class CallbackFailed extends Error {
  constructor(answer, cause) {
    super(`onQrCode failed: ${cause && cause.message ? cause.message : String(cause)}`, { cause });
    this.name = 'CallbackFailed';
    this.answer = answer;
  }
}

/** A PrepayService call under way (Client.prepayService). */
class PrepayCall {
  constructor(client, stamp, texts, onQrCode) {
    this.stamp = stamp;
    this.qrCode = null;
    this.client = client;
    this.onQrCode = onQrCode;
    this.abandoned = false;
    this.closed = false;
    this.closing = null;
    this.callbackError = null;
    this.callbackRun = null;
    const buffer = new SharedArrayBuffer(native.QR_CODE_BUFFER_SIZE);
    this.view = new Uint8Array(buffer);
    const call = client.pool.run('PrepayService', texts, buffer);
    this.timer = setInterval(() => this.watch(), QR_CODE_POLL_MS);
    this.timer.unref();
    this.settled = call.then(
      (raw) => this.finish(raw),
      (error) => {
        clearInterval(this.timer);
        throw error;
      },
    );
    // A result() never asked for leaves no unhandled rejection behind.
    this.settled.catch(() => {});
  }

  /** The settled answer; rejects with CallbackFailed (carrying it) when onQrCode threw. */
  result() {
    return this.settled;
  }

  /**
   * Closes the order by this call's stamp (ClosePay), so that its polling stops. onQrCode is
   * not called after this. When the prepayment has not reached the gateway yet, the order is
   * closed again as soon as its QR code arrives. A customer who paid first keeps the payment:
   * the close is refused and result() answers paid.
   */
  abandon() {
    this.abandoned = true;
    return this.close();
  }

  async close() {
    const answer = await this.client.closePay({ payTrace: this.stamp.trace, payTime: this.stamp.time });
    if (answer.ok) this.closed = true;
    return answer;
  }

  // The library writes the text first and its first byte last, with release ordering: an
  // atomic read of the first byte that finds it set finds the whole text behind it.
  watch() {
    if (this.qrCode !== null || Atomics.load(this.view, 0) === 0) return;
    const end = this.view.indexOf(0);
    if (end < 0) return;
    this.publish(text.decode(Buffer.from(this.view.slice(0, end)), this.client.codePage));
  }

  publish(qrCode) {
    clearInterval(this.timer);
    this.qrCode = qrCode;
    if (this.abandoned) {
      if (!this.closed) this.closing = this.close().catch(() => null);
      return;
    }
    if (this.onQrCode === undefined || this.onQrCode === null) return;
    try {
      const returned = this.onQrCode(qrCode);
      if (returned && typeof returned.then === 'function') {
        this.callbackRun = Promise.resolve(returned).catch((error) => {
          this.callbackError = { error };
        });
      }
    } catch (error) {
      this.callbackError = { error };
    }
  }

  async finish(raw) {
    clearInterval(this.timer);
    this.watch();
    await this.callbackRun;
    await this.closing;
    const answer = new Answer('PrepayService', this.stamp, raw, this.client.codePage);
    if (this.callbackError !== null) throw new CallbackFailed(answer, this.callbackError.error);
    return answer;
  }
}

/**
 * Calls the library for one merchant's terminal against one gateway. Texts go to the library
 * in its code page (GBK on Linux, the ANSI code page on Windows); a text it cannot hold is
 * refused before anything is sent. null or undefined means "not given" (NULL), which for the
 * pay fields of refund, query, cancelPay and closePay differs from "".
 */
class Client {
  constructor({ baseAddress, merchantNo, terminalId, accessToken, library } = {}) {
    this.codePage = text.systemCodePage();
    this.baseAddress = text.encode('baseAddress', baseAddress);
    this.merchantNo = text.encode('merchantNo', merchantNo);
    this.terminalId = text.encode('terminalId', terminalId);
    // The token stays out of every representation of the client.
    Object.defineProperty(this, 'accessToken', { value: text.encode('accessToken', accessToken) });
    // A library that cannot be loaded fails here rather than at the first call.
    this.file = native.native(library).file;
    this.pool = poolOf(this.file);
  }

  stamped(stamp) {
    const given = stamp === undefined || stamp === null ? Stamp.create() : stamp;
    if (!(given instanceof Stamp)) throw new TypeError('stamp must be a Stamp');
    return [given, text.encode('stamp.trace', given.trace), text.encode('stamp.time', given.time)];
  }

  encode(name, value) {
    return text.encode(name, value, this.codePage);
  }

  runSync(operation, [stamp, texts]) {
    return new Answer(operation, stamp, native.call(this.file, operation, texts), this.codePage);
  }

  async runAsync(operation, [stamp, texts]) {
    const raw = await this.pool.run(operation, texts);
    return new Answer(operation, stamp, raw, this.codePage);
  }

  paymentTexts(method, given) {
    const { authNo, totalFee, goodsDetail, stamp } = options(given, method);
    const [used, trace, time] = this.stamped(stamp);
    return [used, [this.merchantNo, this.terminalId, trace, time, this.encode('authNo', authNo),
      amount('totalFee', totalFee), this.encode('goodsDetail', goodsDetail), this.accessToken,
      this.baseAddress]];
  }

  prepaymentTexts(method, given, withGoods) {
    const { payType, totalFee, orderBody, notifyUrl, attach, goodsDetail, stamp } = options(given, method);
    const [used, trace, time] = this.stamped(stamp);
    return [used, [this.encode('payType', payType), this.merchantNo, this.terminalId, trace, time,
      amount('totalFee', totalFee), this.encode('orderBody', orderBody),
      this.encode('notifyUrl', notifyUrl), this.encode('attach', attach),
      withGoods ? this.encode('goodsDetail', goodsDetail) : null, this.accessToken, this.baseAddress]];
  }

  refundTexts(given) {
    const { refundFee, outTradeNo, payTrace, payTime, stamp } = options(given, 'refund');
    const [used, trace, time] = this.stamped(stamp);
    return [used, [this.merchantNo, this.terminalId, trace, time, amount('refundFee', refundFee),
      this.encode('outTradeNo', outTradeNo), this.encode('payTrace', payTrace),
      this.encode('payTime', payTime), this.accessToken, this.baseAddress]];
  }

  queryTexts(given) {
    const { outTradeNo, payTrace, payTime, stamp } = options(given, 'query');
    const [used, trace, time] = this.stamped(stamp);
    return [used, [this.merchantNo, this.terminalId, trace, time, this.encode('payTrace', payTrace),
      this.encode('payTime', payTime), this.encode('outTradeNo', outTradeNo), this.accessToken,
      this.baseAddress]];
  }

  orderTexts(method, given) {
    const { outTradeNo, payTrace, payTime, stamp } = options(given, method);
    const [used, trace, time] = this.stamped(stamp);
    return [used, [this.merchantNo, this.terminalId, trace, time, this.encode('outTradeNo', outTradeNo),
      this.encode('payTrace', payTrace), this.encode('payTime', payTime), this.accessToken,
      this.baseAddress]];
  }

  /** Charges the customer's payment code (BarcodePay). */
  barcodePay(given) {
    return this.later(() => this.runAsync('BarcodePay', this.paymentTexts('barcodePay', given)));
  }

  barcodePaySync(given) {
    return this.runSync('BarcodePay', this.paymentTexts('barcodePaySync', given));
  }

  /** Asks for a QR code for the customer to scan (PrePay). */
  prePay(given) {
    return this.later(() => this.runAsync('PrePay', this.prepaymentTexts('prePay', given, false)));
  }

  prePaySync(given) {
    return this.runSync('PrePay', this.prepaymentTexts('prePaySync', given, false));
  }

  /** Refunds a payment, by outTradeNo or by its payTrace and payTime (Refund). */
  refund(given) {
    return this.later(() => this.runAsync('Refund', this.refundTexts(given)));
  }

  refundSync(given) {
    return this.runSync('Refund', this.refundTexts(given));
  }

  /** Asks about a payment, by outTradeNo or by its payTrace and payTime (Query). */
  query(given) {
    return this.later(() => this.runAsync('Query', this.queryTexts(given)));
  }

  querySync(given) {
    return this.runSync('Query', this.queryTexts(given));
  }

  /** Cancels (reverses) a payment (CancelPay). */
  cancelPay(given) {
    return this.later(() => this.runAsync('CancelPay', this.orderTexts('cancelPay', given)));
  }

  cancelPaySync(given) {
    return this.runSync('CancelPay', this.orderTexts('cancelPaySync', given));
  }

  /** Closes an unpaid order (ClosePay). */
  closePay(given) {
    return this.later(() => this.runAsync('ClosePay', this.orderTexts('closePay', given)));
  }

  closePaySync(given) {
    return this.runSync('ClosePay', this.orderTexts('closePaySync', given));
  }

  /** A barcode payment whose uncertain outcome the library settles by querying (PayService). */
  payService(given) {
    return this.later(() => this.runAsync('PayService', this.paymentTexts('payService', given)));
  }

  payServiceSync(given) {
    return this.runSync('PayService', this.paymentTexts('payServiceSync', given));
  }

  /**
   * Starts a prepayment followed by querying until it is settled (PrepayService) and returns
   * at once: onQrCode(text) runs on the event loop as soon as the QR code arrives, while the
   * call still polls. Texts the code page cannot hold throw here, before anything is sent.
   */
  prepayService(given) {
    const texts = this.prepaymentTexts('prepayService', given, true);
    const { onQrCode } = given;
    if (onQrCode !== undefined && onQrCode !== null && typeof onQrCode !== 'function') {
      throw new TypeError('onQrCode must be a function');
    }
    return new PrepayCall(this, texts[0], texts[1], onQrCode);
  }

  /**
   * PrepayService blocking the thread: the answer and the QR code it wrote (null when none).
   * Nothing can show the QR code while it blocks: the till's own screen needs prepayService.
   */
  prepayServiceSync(given) {
    const [stamp, texts] = this.prepaymentTexts('prepayServiceSync', given, true);
    const buffer = new Uint8Array(new SharedArrayBuffer(native.QR_CODE_BUFFER_SIZE));
    const raw = native.call(this.file, 'PrepayService', texts, buffer);
    const end = buffer.indexOf(0);
    const qrCode = buffer[0] === 0 || end < 0 ? null : text.decode(Buffer.from(buffer.slice(0, end)), this.codePage);
    return { answer: new Answer('PrepayService', stamp, raw, this.codePage), qrCode };
  }

  // The texts are encoded at once, so a refused one rejects before anything is sent.
  later(run) {
    try {
      return run();
    } catch (error) {
      return Promise.reject(error);
    }
  }

  toJSON() {
    return { file: this.file, codePage: this.codePage };
  }
}

module.exports = {
  Answer,
  CallbackFailed,
  Client,
  Kind,
  Meaning,
  PrepayCall,
  Stamp,
  QR_CODE_BUFFER_SIZE: native.QR_CODE_BUFFER_SIZE,
  libraryCandidates: native.candidates,
};
