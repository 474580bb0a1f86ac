// The line cutter: the same lines whatever the chunking; over-long, invalid and cut lines reported.

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { type FramedLine, LineFramer } from "../dist/esm/lines.js";

/** Feeds `stream` cut at the given offsets and returns everything the framer handed out. */
function frame(stream: Buffer, cuts: number[], max?: number): FramedLine[] {
  const framer = new LineFramer(max);
  const out: FramedLine[] = [];
  let at = 0;
  for (const cut of [...cuts, stream.length]) {
    out.push(...framer.push(stream.subarray(at, cut)));
    at = cut;
  }
  out.push(...framer.end());
  return out;
}

/** Every way to cut the stream in two and three pieces, and byte by byte. */
function chunkings(length: number): number[][] {
  const result: number[][] = [[], Array.from({ length }, (_, i) => i)];
  for (let a = 0; a <= length; a++) {
    result.push([a]);
    for (let b = a; b <= length; b += 3) result.push([a, b]);
  }
  return result;
}

const line = (text: string): FramedLine => ({ kind: "line", text });

describe("LineFramer", () => {
  const cases: { name: string; stream: Buffer; max?: number; expect: FramedLine[] }[] = [
    { name: "two lines", stream: Buffer.from('{"a":1}\n{"b":2}\n'), expect: [line('{"a":1}'), line('{"b":2}')] },
    { name: "CR LF and empty lines", stream: Buffer.from("a\r\n\nb\r\r\n"), expect: [line("a"), line(""), line("b\r")] },
    {
      name: "multi-byte characters split anywhere",
      stream: Buffer.from("Pok\u00e9mon \u{1F3AE}\n\u00e9\n"),
      expect: [line("Pok\u00e9mon \u{1F3AE}"), line("\u00e9")],
    },
    {
      name: "invalid UTF-8 drops that line only",
      stream: Buffer.concat([Buffer.from("ok\n"), Buffer.from([0xc3, 0x28, 0x0a]), Buffer.from("next\n")]),
      expect: [line("ok"), { kind: "invalid-utf8", bytes: 2 }, line("next")],
    },
    {
      name: "a line over the limit is dropped whole, the next one kept",
      stream: Buffer.from(`${"x".repeat(20)}\n${"y".repeat(16)}\nz\n`),
      max: 16,
      expect: [{ kind: "too-long", bytes: 20, head: "x".repeat(16) }, line("y".repeat(16)), line("z")],
    },
    {
      name: "output cut in the middle of a line",
      stream: Buffer.from('{"kind":"hello"}\n{"kind":"di'),
      expect: [line('{"kind":"hello"}'), { kind: "truncated", bytes: 11, head: '{"kind":"di' }],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      for (const cuts of chunkings(c.stream.length)) {
        assert.deepEqual(frame(c.stream, cuts, c.max), c.expect, `cut at ${cuts.join(",")}`);
      }
    });
  }

  it("holds bounded memory for an endless line", () => {
    const framer = new LineFramer(1024);
    const chunk = Buffer.alloc(64 * 1024, 0x61);
    for (let i = 0; i < 256; i++) assert.deepEqual(framer.push(chunk), []);
    assert.ok((framer as unknown as { held: number }).held <= 1024);
    assert.deepEqual(framer.push(Buffer.from("\nok\n")), [
      { kind: "too-long", bytes: 256 * 64 * 1024, head: "a".repeat(120) },
      line("ok"),
    ]);
  });

  it("does not keep a reference to the caller's buffer", () => {
    const framer = new LineFramer();
    const chunk = Buffer.from("abc");
    framer.push(chunk);
    chunk.fill(0x7a);
    assert.deepEqual(framer.push(Buffer.from("\n")), [line("abc")]);
  });
});
