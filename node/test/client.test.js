'use strict';
// The package against the gateway simulator on loopback. QEVOPAY_LIBRARY names the library,
// QEVOPAY_GATEWAY the simulator, QEVOPAY_LOG_ROOT the library's log root (scripts/node-test.sh
// sets all three for the build tree). Every wait is bounded.

const assert = require('node:assert/strict');
const { promisify } = require('node:util');
const zlib = require('node:zlib');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const iconv = require('iconv-lite');
const qevopay = require('..');
const { Client, Kind, Meaning, Stamp, CallbackFailed } = qevopay;
const { MERCHANT_NO, TERMINAL_ID, ACCESS_TOKEN, startSimulator, refusedPort } = require('./servers');

const PAID_AT_ONCE = '280000000000000000';
// The texts of the calls, in the code page's own script: Chinese in GBK (Linux, Windows' 936),
// Western ones elsewhere (Windows' 1252), where a Chinese text would be refused.
const CODE_PAGE = require('../lib/text').systemCodePage();
const CHINESE = CODE_PAGE === 'gbk';
const T = CHINESE
  ? { coffee: '拿铁咖啡', soy: '豆浆', lunch: '午餐', takeaway: '外卖', dinner: '晚餐', breakfast: '早餐', order: '第单', unheld: '咖啡\u2615', refused: '☕' }
  : { coffee: 'Café crème', soy: 'Thé', lunch: 'Déjeuner', takeaway: 'à emporter', dinner: 'Dîner', breakfast: 'Petit-déjeuner', order: 'Commande n°', unheld: 'Café 咖啡', refused: '咖' };
// Paying at first; the service's first query finds it paid (about one polling interval).
const PAID_AT_FIRST_QUERY = '290000000000000000';

function client(baseAddress) {
  return new Client({ baseAddress, merchantNo: MERCHANT_NO, terminalId: TERMINAL_ID, accessToken: ACCESS_TOKEN });
}

function requestLog(name) {
  return path.join(os.tmpdir(), `qevopay-node-requests-${process.pid}-${name}.jsonl`);
}

function records(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

function byTrace(file, trace) {
  return records(file).filter((record) => record.members.terminal_trace === trace);
}

/** Every day file of the library's log (QEVOPAY_LOG_ROOT), as bytes. */
function libraryLog() {
  const root = process.env.QEVOPAY_LOG_ROOT;
  if (!root || !fs.existsSync(root)) return Buffer.alloc(0);
  return Buffer.concat(
    fs.readdirSync(root).flatMap((month) =>
      fs.readdirSync(path.join(root, month)).filter((day) => day.endsWith('.log')).map((day) => fs.readFileSync(path.join(root, month, day))),
    ),
  );
}

/** Resolves to what the promise settles with, or rejects after ms. */
function within(ms, promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took more than ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

describe('each function once with Chinese texts, the wire checked in the request log', () => {
  const log = requestLog('wire');
  let simulator;
  let cashier;
  before(async () => {
    fs.rmSync(log, { force: true });
    simulator = await startSimulator('--prepay-paid-after', '0', '--request-log', log);
    cashier = client(simulator.baseAddress);
  });
  after(async () => {
    await simulator.stop();
    fs.rmSync(log, { force: true });
  });

  test('BarcodePay, Query (both forms), Refund, CancelPay', async () => {
    const payment = await cashier.barcodePay({ authNo: PAID_AT_ONCE, totalFee: 100, goodsDetail: `[{"goods_name":"${T.coffee}"}]` });
    assert.equal(payment.kind, Kind.GATEWAY);
    assert.ok(payment.paid && payment.ok && !payment.uncertain, String(payment));
    assert.match(payment.stamp.trace, /^[0-9A-F]{32}$/);
    assert.match(payment.stamp.time, /^20[0-9]{12}$/);
    assert.equal(payment.members.terminal_trace, payment.stamp.trace);
    // The gateway's texts come in the code page: 1252 has no Chinese.
    if (CHINESE) assert.equal(payment.members.return_msg, '支付成功');
    const order = payment.members.out_trade_no;

    const byStamp = cashier.querySync({ payTrace: payment.stamp.trace, payTime: payment.stamp.time });
    const byOrder = await cashier.query({ outTradeNo: order });
    for (const found of [byStamp, byOrder]) {
      assert.ok(found.paid, String(found));
      assert.equal(found.members.out_trade_no, order);
    }
    const refunded = await cashier.refund({ refundFee: 30n, outTradeNo: order });
    const refundedSync = cashier.refundSync({ refundFee: '20', payTrace: payment.stamp.trace, payTime: payment.stamp.time });
    assert.deepEqual([refunded.members.refund_fee, refundedSync.members.refund_fee], ['30', '20']);
    assert.ok(refunded.ok && refundedSync.ok && refunded.meaning === Meaning.DONE);

    const second = cashier.barcodePaySync({ authNo: PAID_AT_ONCE, totalFee: 7 });
    const cancelled = await cashier.cancelPay({ payTrace: second.stamp.trace, payTime: second.stamp.time });
    assert.ok(cancelled.ok, String(cancelled));
    const revoked = cashier.querySync({ outTradeNo: second.members.out_trade_no });
    assert.equal(revoked.members.trade_state, 'REVOKED');
    assert.equal(revoked.paid, false);
    assert.equal(cashier.cancelPaySync({ outTradeNo: second.members.out_trade_no }).ok, false);

    const [sent] = byTrace(log, payment.stamp.trace);
    assert.equal(sent.path, '/qevo/pay/110/barcodepay');
    assert.equal(sent.members.total_fee, '100');
  });

  test('PrePay and ClosePay: the order body and attach go out as GBK', { skip: !process.env.QEVOPAY_LOG_ROOT }, async () => {
    const prepayment = cashier.prePaySync({ payType: '010', totalFee: 100, orderBody: '早餐豆浆', attach: '桌号：七' });
    assert.equal(prepayment.meaning, Meaning.QR_CODE_MADE, String(prepayment));
    assert.ok(prepayment.members.qr_code.endsWith(prepayment.members.out_trade_no));
    // PrePay's order body and attach go out unconverted, as GBK bytes: the library's log
    // holds the request's bytes as they went.
    const [sent] = byTrace(log, prepayment.stamp.trace);
    assert.equal(sent.path, '/qevo/pay/100/prepay');
    assert.ok(libraryLog().includes(iconv.encode('"order_body":"早餐豆浆"', 'gbk')), 'order_body is not in the log as GBK');
    assert.ok(libraryLog().includes(iconv.encode('"attach":"桌号：七"', 'gbk')), 'attach is not in the log as GBK');
    const closed = await cashier.closePay({ payTrace: prepayment.stamp.trace, payTime: prepayment.stamp.time });
    assert.ok(closed.ok, String(closed));
    const closedSync = cashier.closePaySync({ outTradeNo: prepayment.members.out_trade_no });
    assert.equal(closedSync.ok, false);
    const found = await cashier.query({ outTradeNo: prepayment.members.out_trade_no });
    assert.deepEqual([found.members.result_code, found.members.trade_state], ['02', 'CLOSED']);
  });

  test('PayService and PrepayService, in both forms', async () => {
    const stamp = new Stamp(`NODE${Stamp.create().trace.slice(0, 20)}`, Stamp.create().time);
    const paid = await cashier.payService({ authNo: PAID_AT_ONCE, totalFee: 1, goodsDetail: `[{"goods_name":"${T.soy}"}]`, stamp });
    assert.equal(paid.stamp, stamp);
    assert.ok(paid.paid, String(paid));
    assert.equal(paid.members.terminal_trace, stamp.trace);
    assert.ok(cashier.payServiceSync({ authNo: PAID_AT_ONCE, totalFee: 1 }).paid);

    const call = cashier.prepayService({ payType: '010', totalFee: 5, orderBody: T.lunch, attach: T.takeaway });
    const settled = await within(30000, call.result(), 'PrepayService');
    assert.ok(settled.paid, String(settled));
    assert.match(call.qrCode, /^https?:\/\//);
    const [sent] = byTrace(log, call.stamp.trace);
    assert.deepEqual([sent.path, sent.members.order_body, sent.members.attach], ['/qevo/pay/100/prepay', T.lunch, T.takeaway]);

    const { answer, qrCode } = cashier.prepayServiceSync({ payType: '010', totalFee: 5, orderBody: T.dinner });
    assert.ok(answer.paid, String(answer));
    assert.ok(qrCode.endsWith(answer.members.out_trade_no), qrCode);
  });

  test('the goods detail reaches the log of the library in GBK', { skip: !process.env.QEVOPAY_LOG_ROOT }, async () => {
    const stamp = Stamp.create();
    const detail = `{"goods_name":"咖啡","trace":"${stamp.trace}"}`;
    const payment = await cashier.barcodePay({ authNo: PAID_AT_ONCE, totalFee: 1, goodsDetail: detail, stamp });
    assert.ok(payment.paid, String(payment));
    assert.ok(libraryLog().includes(iconv.encode(detail, 'gbk')), 'the goods detail is not in the log as GBK');
  });

  test('texts the code page cannot hold, NULs and bad amounts are refused before anything is sent', async () => {
    const stamp = Stamp.create();
    const cases = [
      [() => cashier.barcodePaySync({ authNo: PAID_AT_ONCE, totalFee: 1, goodsDetail: T.unheld, stamp }), new RegExp(`goodsDetail holds "${T.refused}" \\(U\\+${T.refused.codePointAt(0).toString(16).toUpperCase()}\\), which code page ${CODE_PAGE} cannot hold`)],
      [() => cashier.prePaySync({ payType: '010', totalFee: 1, orderBody: 'a\0b', stamp }), /orderBody holds a NUL/],
      [() => cashier.barcodePaySync({ authNo: PAID_AT_ONCE, totalFee: 1.5, stamp }), /totalFee must be a whole number/],
      [() => cashier.barcodePaySync({ authNo: PAID_AT_ONCE, totalFee: '-1', stamp }), /totalFee must be a whole number/],
      [() => cashier.refundSync({ refundFee: true, outTradeNo: 'x', stamp }), /refundFee must be a whole number/],
      [() => cashier.querySync({ outTradeNo: 12, stamp }), /outTradeNo must be a string/],
      [() => cashier.prepayService({ payType: '010', totalFee: 1, attach: '\u{1F600}', stamp }), /attach holds/],
    ];
    for (const [call, message] of cases) assert.throws(call, message);
    await assert.rejects(cashier.payService({ authNo: PAID_AT_ONCE, totalFee: 1, goodsDetail: '\u00e9\u2603', stamp }), /goodsDetail holds "☃"/);
    assert.deepEqual(byTrace(log, stamp.trace), []);
  });
});

describe('the library\'s own answers', () => {
  test('a refused port: not sent, transfer failed, outcome unknown for the services', async () => {
    const cashier = client(await refusedPort());
    const expected = [
      ['barcodePay', { authNo: PAID_AT_ONCE, totalFee: 1 }, Kind.NOT_SENT, Meaning.NOT_SENT],
      ['prePay', { payType: '010', totalFee: 1 }, Kind.NOT_SENT, Meaning.NOT_SENT],
      ['query', { outTradeNo: '1' }, Kind.NOT_SENT, Meaning.NOT_SENT],
      ['refund', { refundFee: 1, outTradeNo: '1' }, Kind.TRANSFER_FAILED, Meaning.UNKNOWN],
      ['cancelPay', { outTradeNo: '1' }, Kind.TRANSFER_FAILED, Meaning.UNKNOWN],
      ['closePay', { outTradeNo: '1' }, Kind.TRANSFER_FAILED, Meaning.UNKNOWN],
      ['payService', { authNo: PAID_AT_ONCE, totalFee: 1 }, Kind.NOT_SENT, Meaning.NOT_SENT],
    ];
    for (const [method, texts, kind, meaning] of expected) {
      const answer = await within(30000, cashier[method](texts), method);
      assert.deepEqual([method, answer.kind, answer.meaning], [method, kind, meaning], String(answer));
      assert.equal(answer.members.return_msg.endsWith('异常'), true, String(answer));
    }
    const prepayment = await within(30000, cashier.prepayService({ payType: '010', totalFee: 1 }).result(), 'PrepayService');
    assert.equal(prepayment.meaning, Meaning.UNKNOWN, String(prepayment));
  });

  test('a text too long for the library is refused by it', () => {
    const cashier = client('http://127.0.0.1:9');
    const answer = cashier.querySync({ outTradeNo: '9'.repeat(5000) });
    assert.deepEqual([answer.kind, answer.meaning, answer.members.return_msg], [Kind.TOO_LONG, Meaning.TOO_LONG, '请求参数超长']);
  });
});

describe('PrepayService under way', () => {
  let simulator;
  let unpaid;
  before(async () => {
    // Paid at the second query, about one polling interval after the QR code.
    simulator = await startSimulator('--prepay-paid-after', '1');
    unpaid = await startSimulator('--prepay-paid-after', '99');
  });
  after(async () => {
    await simulator.stop();
    await unpaid.stop();
  });

  test('the QR code is handed over once, on the event loop, while the service still polls', async () => {
    const seen = [];
    let settled = false;
    const call = client(simulator.baseAddress).prepayService({
      payType: '010',
      totalFee: 5,
      orderBody: T.breakfast,
      onQrCode: (qrCode) => seen.push([qrCode, settled]),
    });
    call.result().then(() => {
      settled = true;
    });
    const answer = await within(60000, call.result(), 'PrepayService');
    assert.ok(answer.paid, String(answer));
    assert.equal(seen.length, 1);
    assert.deepEqual(seen[0], [call.qrCode, false]);
    assert.ok(call.qrCode.endsWith(answer.members.out_trade_no), call.qrCode);
  });

  test('a throwing callback: the prepayment goes on, and result() rejects with its answer', async () => {
    const call = client(simulator.baseAddress).prepayService({
      payType: '010',
      totalFee: 5,
      onQrCode: () => {
        throw new Error('the screen is gone');
      },
    });
    const failed = await within(60000, call.result().then(() => null, (error) => error), 'PrepayService');
    assert.ok(failed instanceof CallbackFailed, String(failed));
    assert.equal(failed.cause.message, 'the screen is gone');
    assert.ok(failed.answer.paid, String(failed.answer));
  });

  test('a callback\'s rejected promise is the same failure', async () => {
    const call = client(simulator.baseAddress).prepayService({
      payType: '010',
      totalFee: 5,
      onQrCode: async () => {
        throw new Error('later');
      },
    });
    await assert.rejects(within(60000, call.result(), 'PrepayService'), (error) => error instanceof CallbackFailed && error.answer.paid);
  });

  test('abandon() closes the order and ends the polling', async () => {
    const started = Date.now();
    const call = client(unpaid.baseAddress).prepayService({ payType: '010', totalFee: 5, onQrCode: () => call.abandon() });
    const answer = await within(60000, call.result(), 'an abandoned PrepayService');
    assert.equal(answer.paid, false, String(answer));
    assert.ok(call.qrCode !== null);
    // Closed, the order ends the polling at its next query (one interval, about 5 s), where
    // the unpaid order's budget would take some 72 s.
    assert.ok(Date.now() - started < 50000);
  });
});

describe('the long calls never starve the process', () => {
  // Each prepayment is paid at its third query, two polling intervals (about 9.6 s) after its
  // QR code: that long every service holds its thread, waiting on the gateway.
  let simulator;
  before(async () => {
    simulator = await startSimulator('--prepay-paid-after', '2');
  });
  after(() => simulator.stop());

  test('8 services at once all poll together, while fs and zlib answer within 100 ms', async () => {
    const cashier = client(simulator.baseAddress);
    // fs, zlib, crypto and dns.lookup all run on libuv's pool. dns is not the one asked here:
    // a bare Debian 12 has no /etc/hosts, so even "localhost" would go out to a name server.
    const gzip = promisify(zlib.gzip);
    const source = fs.readFileSync(__filename);
    // The first read and compression of a process load what they need: no waiting behind a
    // busy pool.
    await fs.promises.readFile(__filename);
    await gzip(source);

    const started = Date.now();
    const qrCodes = [];
    let settled = 0;
    const services = [];
    let allPolling;
    const polling = new Promise((resolve) => {
      allPolling = resolve;
    });
    for (let i = 0; i < 8; i += 1) {
      const call = cashier.prepayService({
        payType: '010',
        totalFee: 1,
        orderBody: `${T.order}${i}`,
        onQrCode: (qrCode) => {
          qrCodes.push([qrCode, settled]);
          if (qrCodes.length === 8) allPolling();
        },
      });
      services.push(call.result().finally(() => {
        settled += 1;
      }));
    }
    const all = Promise.all(services);
    // Every QR code comes while every service still polls: with 4 threads for 8 calls (libuv's
    // pool), the last 4 prepayments would start only when the first 4 services have ended,
    // about 10 s later; here they all start at once. What this waits for (the 8 QR codes, a
    // second or two on a busy machine under Wine) is far inside the services' 9.6 s polling.
    await within(60000, polling, 'the 8 QR codes');
    const qrCodesAfter = Date.now() - started;
    assert.deepEqual(qrCodes.map(([, done]) => done), new Array(8).fill(0), 'a service ended before every QR code came');

    // Now all 8 threads are inside their calls, waiting on the gateway: fs and zlib go through
    // libuv's pool, which none of them holds, so each answers in a few ms. Measured only while
    // no service has ended yet: a pool the services held would answer once one of them ended,
    // seconds later, and leave no round measured.
    const took = { fs: [], zlib: [] };
    while (settled === 0 && took.fs.length < 40) {
      // Collected while the calls' texts are in flight: nothing of theirs may go with it.
      if (global.gc) global.gc();
      let at = Date.now();
      await fs.promises.readFile(__filename);
      const fsTook = Date.now() - at;
      at = Date.now();
      await gzip(source);
      const zlibTook = Date.now() - at;
      if (settled > 0) break;
      took.fs.push(fsTook);
      took.zlib.push(zlibTook);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const answers = await within(180000, all, '8 services');
    const together = Date.now() - started;
    assert.ok(answers.every((answer) => answer.paid), answers.map(String).join('\n'));
    const rounds = took.fs.length;
    assert.ok(rounds >= 10, `only ${rounds} rounds of fs and zlib while the services polled`);
    // The median within 100 ms (a few ms here, under Wine too); the slowest within a second,
    // where a CPU burner on every core made it some 70 ms: scheduling, not a pool's queue.
    const median = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)];
    const figures = `fs ${median(took.fs)} ms, zlib ${median(took.zlib)} ms at the median; slowest fs ${Math.max(...took.fs)} ms, zlib ${Math.max(...took.zlib)} ms`;
    assert.ok(median(took.fs) < 100 && median(took.zlib) < 100, figures);
    assert.ok(Math.max(...took.fs, ...took.zlib) < 1000, figures);
    console.log(`# 8 services at once: all 8 QR codes after ${qrCodesAfter} ms, all paid after ${together} ms; ${figures} over ${rounds} rounds while all 8 polled`);
  });
});

describe('where the library is found', () => {
  test('an explicit path first, then QEVOPAY_LIBRARY, then the platform\'s own', () => {
    const given = path.join(os.tmpdir(), 'qevopay-node-given.so');
    const candidates = qevopay.libraryCandidates(given);
    const own = process.platform === 'win32' ? path.resolve(__dirname, '..', `win32-${process.arch}`, 'qevopay.dll') : 'libqevopay.so.1';
    const expected = [given, ...(process.env.QEVOPAY_LIBRARY ? [process.env.QEVOPAY_LIBRARY] : []), own];
    assert.deepEqual(candidates, expected);
  });

  test('a load error names every path tried and why each failed', () => {
    const { loadFirst } = require('../lib/native');
    const missing = path.join(os.tmpdir(), 'qevopay-node-no-such-library.so');
    assert.throws(
      () => loadFirst([missing, __filename]),
      (error) =>
        /the library could not be loaded; tried:/.test(error.message) &&
        error.message.includes(`${missing} (no such file)`) &&
        error.message.includes(`${__filename}: `),
    );
  });
});

describe('examples/node/cashier.js', () => {
  let simulator;
  let modules;
  before(async () => {
    simulator = await startSimulator();
    // The example requires 'qevopay' as a till's program does: this package, by NODE_PATH.
    modules = fs.mkdtempSync(path.join(os.tmpdir(), 'qevopay-node-modules-'));
    fs.mkdirSync(path.join(modules, 'qevopay'));
    fs.writeFileSync(path.join(modules, 'qevopay', 'index.js'), `module.exports = require(${JSON.stringify(path.resolve(__dirname, '..'))});\n`);
  });
  after(async () => {
    await simulator.stop();
    fs.rmSync(modules, { recursive: true, force: true });
  });

  test('exits 0 only when paid', () => {
    const { spawnSync } = require('node:child_process');
    const example = path.resolve(__dirname, '..', '..', 'examples', 'node', 'cashier.js');
    for (const [code, status] of [[PAID_AT_ONCE, 0], ['280000000000009999', 1], ['290100000000000000', 0], ['10', 1]]) {
      const run = spawnSync(process.execPath, [example, '--payment-code', code, '--pause', '0.1', '--queries', '3', simulator.baseAddress, MERCHANT_NO], {
        env: { ...process.env, NODE_PATH: modules, QEVOPAY_ACCESS_TOKEN: ACCESS_TOKEN },
        timeout: 120000,
        encoding: 'utf8',
      });
      assert.equal(run.status, status, `${code}: ${run.stdout}`);
    }
  });
});
