// A JSON reader and writer that keep integers exact: integers are bigint, never a double.
//
// The agent's numbers are unsigned 64-bit; a Windows process creation time is near 1.3e17,
// far above 2^53, where JSON.parse rounds and JSON.stringify writes the rounded value.

/** A JSON value as this reader gives it: every integer literal is a bigint, other numbers are numbers. */
export type JsonValue = null | boolean | number | bigint | string | JsonValue[] | JsonObject;
/** A JSON object; a key repeated in the text keeps its last value. */
export interface JsonObject {
  [key: string]: JsonValue;
}

/** The outcome of reading a JSON text. */
export type ParseResult = { ok: true; value: JsonValue } | { ok: false; error: string };

/** Deepest nesting accepted; deeper texts are refused instead of growing the stack. */
const kMaxDepth = 128;

/**
 * Reads one JSON text (RFC 8259; whitespace around it allowed, nothing else). Integer literals
 * (no fraction, no exponent) become bigint, exactly; other numbers become numbers. Never throws.
 */
export function parseJson(text: string): ParseResult {
  const reader = new Reader(text);
  try {
    reader.skipSpace();
    const value = reader.value(0);
    reader.skipSpace();
    if (reader.pos !== text.length) reader.fail("unexpected text after the value");
    return { ok: true, value };
  } catch (error) {
    if (error instanceof SyntaxFailure) return { ok: false, error: error.message };
    throw error;
  }
}

/** Thrown inside the reader only; not an Error, so that a flood of bad lines captures no stacks. */
class SyntaxFailure {
  constructor(readonly message: string) {}
}

class Reader {
  pos = 0;

  constructor(private readonly text: string) {}

  fail(what: string): never {
    throw new SyntaxFailure(`${what} at offset ${this.pos}`);
  }

  skipSpace(): void {
    const t = this.text;
    while (this.pos < t.length) {
      const c = t.charCodeAt(this.pos);
      if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) break;
      this.pos++;
    }
  }

  value(depth: number): JsonValue {
    const c = this.text[this.pos];
    switch (c) {
      case "{":
        return this.object(depth + 1);
      case "[":
        return this.array(depth + 1);
      case '"':
        return this.string();
      case "t":
        return this.literal("true", true);
      case "f":
        return this.literal("false", false);
      case "n":
        return this.literal("null", null);
      default:
        if (c === "-" || (c !== undefined && c >= "0" && c <= "9")) return this.number();
        return this.fail(c === undefined ? "unexpected end of text" : "unexpected character");
    }
  }

  literal<T extends JsonValue>(word: string, value: T): T {
    if (!this.text.startsWith(word, this.pos)) this.fail("unexpected character");
    this.pos += word.length;
    return value;
  }

  object(depth: number): JsonObject {
    if (depth > kMaxDepth) this.fail("nesting too deep");
    this.pos++; // {
    // A null prototype: keys such as "__proto__" are plain keys.
    const result: JsonObject = Object.create(null) as JsonObject;
    this.skipSpace();
    if (this.text[this.pos] === "}") {
      this.pos++;
      return result;
    }
    for (;;) {
      this.skipSpace();
      if (this.text[this.pos] !== '"') this.fail("expected a key");
      const key = this.string();
      this.skipSpace();
      if (this.text[this.pos] !== ":") this.fail("expected ':'");
      this.pos++;
      this.skipSpace();
      result[key] = this.value(depth);
      this.skipSpace();
      const c = this.text[this.pos++];
      if (c === "}") return result;
      if (c !== ",") {
        this.pos--;
        this.fail("expected ',' or '}'");
      }
    }
  }

  array(depth: number): JsonValue[] {
    if (depth > kMaxDepth) this.fail("nesting too deep");
    this.pos++; // [
    const result: JsonValue[] = [];
    this.skipSpace();
    if (this.text[this.pos] === "]") {
      this.pos++;
      return result;
    }
    for (;;) {
      this.skipSpace();
      result.push(this.value(depth));
      this.skipSpace();
      const c = this.text[this.pos++];
      if (c === "]") return result;
      if (c !== ",") {
        this.pos--;
        this.fail("expected ',' or ']'");
      }
    }
  }

  number(): number | bigint {
    const match = /^-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(this.text.slice(this.pos, this.pos + 400));
    if (!match) return this.fail("malformed number");
    const literal = match[0];
    if (literal.length === 400) this.fail("number too long");
    this.pos += literal.length;
    if (match[1] === undefined && match[2] === undefined) return BigInt(literal);
    return Number(literal);
  }

  string(): string {
    const t = this.text;
    this.pos++; // opening quote
    let out = "";
    let runStart = this.pos;
    for (;;) {
      if (this.pos >= t.length) this.fail("unterminated string");
      const c = t.charCodeAt(this.pos);
      if (c === 0x22) {
        out += t.slice(runStart, this.pos);
        this.pos++;
        return out;
      }
      if (c < 0x20) this.fail("control character in string");
      if (c !== 0x5c) {
        this.pos++;
        continue;
      }
      out += t.slice(runStart, this.pos);
      const e = t[this.pos + 1];
      this.pos += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case "\\":
          out += "\\";
          break;
        case "/":
          out += "/";
          break;
        case "b":
          out += "\b";
          break;
        case "f":
          out += "\f";
          break;
        case "n":
          out += "\n";
          break;
        case "r":
          out += "\r";
          break;
        case "t":
          out += "\t";
          break;
        case "u": {
          const hex = t.slice(this.pos, this.pos + 4);
          if (!/^[0-9a-fA-F]{4}$/.test(hex)) this.fail("malformed \\u escape");
          out += String.fromCharCode(parseInt(hex, 16));
          this.pos += 4;
          break;
        }
        default:
          this.pos -= 2;
          this.fail("malformed escape");
      }
      runStart = this.pos;
    }
  }
}

/** A value the writer accepts: like JsonValue, plus `undefined` members, which are left out. */
export type JsonWritable =
  | null
  | boolean
  | number
  | bigint
  | string
  | readonly JsonWritable[]
  | { readonly [key: string]: JsonWritable | undefined };

/**
 * Writes compact JSON; a bigint is written as its exact decimal digits. Throws TypeError for a
 * number that is not finite or an integer beyond 2^53 (it would already be rounded).
 */
export function stringifyJson(value: JsonWritable): string {
  switch (typeof value) {
    case "bigint":
      return value.toString();
    case "number":
      if (!Number.isFinite(value)) throw new TypeError(`cannot write ${value} as JSON`);
      if (Number.isInteger(value) && !Number.isSafeInteger(value)) {
        throw new TypeError(`${value} is beyond 2^53 and may already be rounded; pass it as a bigint`);
      }
      return JSON.stringify(value);
    case "string":
    case "boolean":
      return JSON.stringify(value);
    case "object":
      if (value === null) return "null";
      if (Array.isArray(value)) return `[${value.map((item: JsonWritable) => stringifyJson(item)).join(",")}]`;
      return `{${Object.entries(value as { readonly [key: string]: JsonWritable | undefined })
        .filter((entry): entry is [string, JsonWritable] => entry[1] !== undefined)
        .map(([key, item]) => `${JSON.stringify(key)}:${stringifyJson(item)}`)
        .join(",")}}`;
    default:
      throw new TypeError(`cannot write a ${typeof value} as JSON`);
  }
}
