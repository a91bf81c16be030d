// Compiled with tsc --strict and never run: the declarations as a till's TypeScript uses them.
import { Answer, CallbackFailed, Client, Kind, Meaning, Stamp } from '..';

async function sale(client: Client): Promise<boolean> {
  const stamp = Stamp.create();
  const answer: Answer = await client.payService({ authNo: '280000000000000000', totalFee: 100, stamp });
  if (answer.uncertain) {
    const found = client.querySync({ payTrace: stamp.trace, payTime: stamp.time });
    return found.paid;
  }
  const call = client.prepayService({ payType: '010', totalFee: 1n, orderBody: '早餐', onQrCode: (qr: string) => qr.length });
  try {
    const settled = await call.result();
    const kind: Kind = settled.kind;
    const meaning: Meaning = settled.meaning;
    return kind === Kind.GATEWAY && meaning === Meaning.PAID && settled.members.return_code === '01';
  } catch (error) {
    if (error instanceof CallbackFailed) return error.answer.paid;
    await call.abandon();
    throw error;
  }
}

export { sale };
