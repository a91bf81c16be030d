'use strict';
// Query calls per second against a running simulator, one at a time and 8 at once:
//   node bench/query-rate.js BASE_ADDRESS MERCHANT_NO TOKEN [SECONDS]
// Each run is bounded by SECONDS (default 3). The library comes from QEVOPAY_LIBRARY as usual.
const { Client } = require('..');

async function main() {
  const [baseAddress, merchantNo, accessToken, seconds = '3'] = process.argv.slice(2);
  if (!accessToken) {
    console.error('usage: node bench/query-rate.js BASE_ADDRESS MERCHANT_NO TOKEN [SECONDS]');
    process.exit(2);
  }
  const client = new Client({ baseAddress, merchantNo, terminalId: '10000001', accessToken });
  const order = client.barcodePaySync({ authNo: '280000000000000000', totalFee: 1 }).members.out_trade_no;
  const bound = Number(seconds) * 1000;

  let started = Date.now();
  let calls = 0;
  while (Date.now() - started < bound) {
    client.querySync({ outTradeNo: order });
    calls += 1;
  }
  console.log(`sync, 1 at a time: ${Math.round((calls * 1000) / (Date.now() - started))} Query calls/s`);

  for (const width of [1, 8]) {
    started = Date.now();
    calls = 0;
    await Promise.all(
      Array.from({ length: width }, async () => {
        while (Date.now() - started < bound) {
          await client.query({ outTradeNo: order });
          calls += 1;
        }
      }),
    );
    console.log(`async, ${width} at once: ${Math.round((calls * 1000) / (Date.now() - started))} Query calls/s`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
