// Types of the qevopay package: the eight functions of libqevopay / qevopay.dll.

/** Who made an answer and what it says about the request. */
export declare const Kind: {
  readonly GATEWAY: 'gateway';
  readonly UNKNOWN: 'unknown';
  readonly NOT_SENT: 'not sent';
  readonly TRANSFER_FAILED: 'transfer failed';
  readonly TOO_LONG: 'too long';
  readonly PREPAY_FAILED: 'prepay failed';
  readonly BLANK: 'blank';
  readonly NOT_JSON: 'not JSON';
};
export type Kind = (typeof Kind)[keyof typeof Kind];

/** What an answer means for the function that gave it. */
export declare const Meaning: {
  readonly PAID: 'paid';
  readonly QR_CODE_MADE: 'QR code made';
  readonly DONE: 'done';
  readonly FAILED: 'failed';
  readonly REFUSED: 'refused';
  readonly UNKNOWN: 'outcome unknown';
  readonly NOT_SENT: 'not sent';
  readonly TOO_LONG: 'too long';
};
export type Meaning = (typeof Meaning)[keyof typeof Meaning];

export type Operation =
  | 'BarcodePay'
  | 'PrePay'
  | 'Query'
  | 'CancelPay'
  | 'ClosePay'
  | 'Refund'
  | 'PayService'
  | 'PrepayService';

/** The terminal_trace and terminal_time a request was sent with. */
export declare class Stamp {
  constructor(trace: string, time: string);
  readonly trace: string;
  readonly time: string;
  /** A fresh trace number (32 upper-case hexadecimal digits) and the local time. */
  static create(): Stamp;
}

/** One answer, read as the library's table of answers per function says. */
export declare class Answer {
  constructor(operation: Operation, stamp: Stamp, raw: Uint8Array, codePage?: string);
  readonly operation: Operation;
  readonly stamp: Stamp;
  /** The library's bytes as they came. */
  readonly raw: Uint8Array;
  readonly text: string;
  readonly kind: Kind;
  readonly meaning: Meaning;
  /** The answer's JSON members; none for the blank answer and one that is not JSON. */
  readonly members: Readonly<Record<string, unknown>>;
  readonly ok: boolean;
  readonly paid: boolean;
  readonly uncertain: boolean;
}

/** onQrCode threw or its promise rejected; the prepayment went on, and `answer` is how it ended. */
export declare class CallbackFailed extends Error {
  readonly answer: Answer;
}

/** An amount in fen: a safe integer, a bigint or a string of decimal digits. */
export type Amount = number | bigint | string;
/** A text not given is null or undefined (NULL for the library). */
export type Text = string | null | undefined;

export interface ClientOptions {
  baseAddress: string;
  merchantNo: string;
  terminalId: string;
  accessToken: string;
  /** The library's path; else QEVOPAY_LIBRARY, then the package's own DLL or libqevopay.so.1. */
  library?: string;
}

export interface Stamped {
  /** A fresh Stamp unless one is given. */
  stamp?: Stamp;
}

export interface PaymentTexts extends Stamped {
  authNo: string;
  totalFee: Amount;
  goodsDetail?: Text;
}

export interface PrepaymentTexts extends Stamped {
  payType: string;
  totalFee: Amount;
  orderBody?: Text;
  notifyUrl?: Text;
  attach?: Text;
}

export interface PrepayServiceTexts extends PrepaymentTexts {
  goodsDetail?: Text;
  /** Runs on the event loop once the QR code arrives, while the call still polls. */
  onQrCode?: ((qrCode: string) => unknown) | null;
}

export interface RefundTexts extends Stamped {
  refundFee: Amount;
  outTradeNo?: Text;
  payTrace?: Text;
  payTime?: Text;
}

export interface OrderTexts extends Stamped {
  outTradeNo?: Text;
  payTrace?: Text;
  payTime?: Text;
}

/** A PrepayService call under way. */
export declare class PrepayCall {
  readonly stamp: Stamp;
  /** The QR-code text once the prepayment has it. */
  readonly qrCode: string | null;
  /** The settled answer; rejects with CallbackFailed when onQrCode threw. */
  result(): Promise<Answer>;
  /** Closes the order by the call's stamp (ClosePay) so that the polling ends. */
  abandon(): Promise<Answer>;
}

export declare class Client {
  constructor(options: ClientOptions);
  /** The library file loaded. */
  readonly file: string;
  /** The code page texts go out in (iconv-lite's name: "gbk", "cp1252" ...). */
  readonly codePage: string;
  barcodePay(texts: PaymentTexts): Promise<Answer>;
  barcodePaySync(texts: PaymentTexts): Answer;
  prePay(texts: PrepaymentTexts): Promise<Answer>;
  prePaySync(texts: PrepaymentTexts): Answer;
  refund(texts: RefundTexts): Promise<Answer>;
  refundSync(texts: RefundTexts): Answer;
  query(texts: OrderTexts): Promise<Answer>;
  querySync(texts: OrderTexts): Answer;
  cancelPay(texts: OrderTexts): Promise<Answer>;
  cancelPaySync(texts: OrderTexts): Answer;
  closePay(texts: OrderTexts): Promise<Answer>;
  closePaySync(texts: OrderTexts): Answer;
  payService(texts: PaymentTexts): Promise<Answer>;
  payServiceSync(texts: PaymentTexts): Answer;
  prepayService(texts: PrepayServiceTexts): PrepayCall;
  prepayServiceSync(texts: Omit<PrepayServiceTexts, 'onQrCode'>): { answer: Answer; qrCode: string | null };
}

/** Bytes of the QR-code buffer PrepayService writes. */
export declare const QR_CODE_BUFFER_SIZE: 65;
/** The paths tried for the library, in order. */
export declare function libraryCandidates(explicit?: string): string[];
