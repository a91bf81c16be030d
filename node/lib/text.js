'use strict';
// Texts in the library's code page: GBK on Linux, the ANSI code page (GetACP()) on Windows. A
// character the code page cannot hold is refused before anything is sent, never replaced: a
// "?" in a goods detail or an order body is a different text from the one the till meant.

const iconv = require('iconv-lite');

let codePage = null;

/** The code page's name for iconv-lite: "gbk", or "cp<GetACP()>" on Windows. */
function systemCodePage() {
  if (codePage !== null) return codePage;
  if (process.platform === 'win32') {
    const koffi = require('koffi');
    const getAcp = koffi.load('kernel32.dll').func('__stdcall', 'GetACP', 'uint', []);
    const acp = getAcp();
    codePage = acp === 936 ? 'gbk' : `cp${acp}`;
    if (!iconv.encodingExists(codePage)) {
      throw new Error(`qevopay: the ANSI code page ${acp} is not one iconv-lite knows`);
    }
  } else {
    codePage = 'gbk';
  }
  return codePage;
}

/**
 * The text in the code page with its NUL, or null for one not given. Throws TypeError for a
 * value that is no string, RangeError for a NUL or a character the code page cannot hold.
 */
function encode(name, value, page = systemCodePage()) {
  if (value === null || value === undefined) return null;
  if (typeof value !== 'string') {
    throw new TypeError(`${name} must be a string, null or undefined, not ${typeof value}`);
  }
  if (value.includes('\0')) throw new RangeError(`${name} holds a NUL character`);
  const bytes = iconv.encode(value, page);
  if (iconv.decode(bytes, page) !== value) {
    for (const character of value) {
      if (iconv.decode(iconv.encode(character, page), page) !== character) {
        const point = character.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
        throw new RangeError(
          `${name} holds ${JSON.stringify(character)} (U+${point}), which code page ${page} cannot hold`,
        );
      }
    }
    throw new RangeError(`${name} does not survive code page ${page}`);
  }
  return Buffer.concat([bytes, Buffer.alloc(1)]);
}

/** GBK bytes of a text, without a NUL (the library's own answers are in GBK). */
function encodeGbk(text) {
  return iconv.encode(text, 'gbk');
}

/** Bytes in the code page as a string; invalid bytes become U+FFFD. */
function decode(bytes, page = systemCodePage()) {
  return iconv.decode(bytes, page);
}

module.exports = { systemCodePage, encode, encodeGbk, decode };
