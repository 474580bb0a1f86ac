// The exact JSON reader and writer: 64-bit integers survive both ways, bad texts are refused.

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { parseJson, stringifyJson } from "../dist/esm/json.js";

describe("parseJson", () => {
  it("keeps integers beyond 2^53 exact (a Windows FILETIME)", () => {
    const text = '{"created":133812345678901237,"max":18446744073709551615,"pid":4321}';
    assert.equal(JSON.parse(text).created, 133812345678901230); // what a double makes of it
    const parsed = parseJson(text);
    assert.ok(parsed.ok);
    assert.deepEqual({ ...(parsed.value as object) }, {
      created: 133812345678901237n,
      max: 18446744073709551615n,
      pid: 4321n,
    });
    assert.equal(stringifyJson(parsed.value), text);
  });

  const values: [string, unknown][] = [
    ["null", null],
    [" true ", true],
    ["-0", 0n],
    ["-12", -12n],
    ["1.5", 1.5],
    ["1e3", 1000],
    ['"a\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u00e9\\ud83c\\udfae"', 'a"b\\c/\b\f\n\r\t\u00e9\u{1F3AE}'],
    ["[1,[2,{}],[]]", [1n, [2n, {}], []]],
    ['{"a":1,"a":2}', { a: 2n }],
  ];
  for (const [text, expected] of values) {
    it(`reads ${text}`, () => {
      const parsed = parseJson(text);
      assert.ok(parsed.ok, parsed.ok ? "" : parsed.error);
      assert.deepEqual(JSON.parse(JSON.stringify(parsed.value, (_, v) => (typeof v === "bigint" ? `${v}n` : v))),
        JSON.parse(JSON.stringify(expected, (_, v) => (typeof v === "bigint" ? `${v}n` : v))));
    });
  }

  it("takes __proto__ as a plain key", () => {
    const parsed = parseJson('{"__proto__":{"polluted":1}}');
    assert.ok(parsed.ok);
    assert.equal(({} as Record<string, unknown>)["polluted"], undefined);
    assert.ok(Object.hasOwn(parsed.value as object, "__proto__"));
  });

  const bad = ["", "{", '{"a":1,}', "[1 2]", "01", "1.", "-", '"\\x"', '"\\u12"', '"a\nb"', "{} {}", "tru", "NaN",
    "[".repeat(129) + "]".repeat(129)];
  for (const text of bad) {
    it(`refuses ${JSON.stringify(text.slice(0, 20))}`, () => assert.equal(parseJson(text).ok, false));
  }
  it("accepts 128 levels of nesting", () => assert.ok(parseJson("[".repeat(128) + "]".repeat(128)).ok));
});

describe("stringifyJson", () => {
  it("writes bigint digits and leaves out undefined members", () => {
    assert.equal(stringifyJson({ a: 1n << 63n, b: undefined, c: [true, null, "x\n"] }), '{"a":9223372036854775808,"c":[true,null,"x\\n"]}');
  });
  it("refuses numbers that a double has already rounded", () => {
    assert.throws(() => stringifyJson({ created: 133812345678901237 }), TypeError);
    assert.throws(() => stringifyJson(Number.NaN), TypeError);
  });
});
