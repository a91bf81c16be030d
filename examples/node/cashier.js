#!/usr/bin/env node
'use strict';
// A barcode payment through the qevopay package, followed until its outcome is known.
//
//   node cashier.js [--library PATH] [--payment-code CODE] [--total-fee FEN] [--terminal-id ID]
//                   [--queries N] [--pause SECONDS] BASE_ADDRESS MERCHANT_NO [TOKEN]
//
// The token may also come from QEVOPAY_ACCESS_TOKEN, which keeps it out of the process list.
// PayService settles what it can by querying; when its answer still leaves the outcome open,
// the payment is queried by its stamp up to --queries times (default 6) --pause seconds apart
// (default 5), and a payment still open after the last query is cancelled (reversed). Exit
// status: 0 only when the payment is paid, 1 otherwise, 2 on a usage error.

const { Client } = require('qevopay');

function usage(message) {
  console.error(`cashier.js: ${message}`);
  console.error('usage: cashier.js [--library PATH] [--payment-code CODE] [--total-fee FEN] [--terminal-id ID]');
  console.error('                  [--queries N] [--pause SECONDS] BASE_ADDRESS MERCHANT_NO [TOKEN]');
  process.exit(2);
}

function parse(argv) {
  const options = { paymentCode: '280000000000000000', totalFee: '1', terminalId: '10000001', queries: 6, pause: 5 };
  const names = { '--library': 'library', '--payment-code': 'paymentCode', '--total-fee': 'totalFee', '--terminal-id': 'terminalId', '--queries': 'queries', '--pause': 'pause' };
  const positional = [];
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] in names) {
      if (i + 1 >= argv.length) usage(`${argv[i]} needs a value`);
      options[names[argv[i]]] = argv[(i += 1)];
    } else if (argv[i].startsWith('--')) {
      usage(`unknown option ${argv[i]}`);
    } else {
      positional.push(argv[i]);
    }
  }
  const [baseAddress, merchantNo, token = process.env.QEVOPAY_ACCESS_TOKEN] = positional;
  if (!baseAddress || !merchantNo || !token || positional.length > 3) usage('BASE_ADDRESS, MERCHANT_NO and a token are needed');
  options.queries = Number(options.queries);
  options.pause = Number(options.pause);
  if (!Number.isInteger(options.queries) || options.queries < 0 || options.queries > 100) usage('--queries takes 0 to 100');
  if (!(options.pause >= 0 && options.pause <= 60)) usage('--pause takes 0 to 60 seconds');
  return { ...options, baseAddress, merchantNo, token };
}

function report(answer) {
  console.log(`${answer.operation}: ${answer.meaning} (${answer.kind}) ${answer.text.trim() || '(blank)'}`);
}

async function main() {
  const options = parse(process.argv.slice(2));
  const client = new Client({
    baseAddress: options.baseAddress,
    merchantNo: options.merchantNo,
    terminalId: options.terminalId,
    accessToken: options.token,
    library: options.library,
  });
  let answer = await client.payService({ authNo: options.paymentCode, totalFee: options.totalFee });
  report(answer);
  const { stamp } = answer;
  for (let query = 0; answer.uncertain && query < options.queries; query += 1) {
    await new Promise((resolve) => setTimeout(resolve, options.pause * 1000));
    answer = await client.query({ payTrace: stamp.trace, payTime: stamp.time });
    report(answer);
  }
  if (answer.uncertain) {
    report(await client.cancelPay({ payTrace: stamp.trace, payTime: stamp.time }));
    console.log(`not paid: cancelled; stamp ${stamp.trace} ${stamp.time}`);
    return 1;
  }
  console.log(answer.paid ? `paid; stamp ${stamp.trace} ${stamp.time}` : 'not paid');
  return answer.paid ? 0 : 1;
}

main().then(
  (status) => process.exit(status),
  (error) => {
    console.error(`cashier.js: ${error.message}`);
    process.exit(1);
  },
);
