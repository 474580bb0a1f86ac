// Cuts a byte stream into lines on the line feed byte (0x0A), across chunk boundaries,
// with bounded memory, and decodes each line as strict UTF-8.

/** One piece of output: a whole line of text, or a reason the bytes were dropped. */
export type FramedLine =
  | { kind: "line"; text: string }
  /** Longer than the limit; every byte up to the next line feed was dropped. */
  | { kind: "too-long"; bytes: number; head: string }
  /** Not valid UTF-8. */
  | { kind: "invalid-utf8"; bytes: number }
  /** The stream ended in the middle of a line (reported by end()). */
  | { kind: "truncated"; bytes: number; head: string };

/** Longest line accepted by default: far above anything the agent writes. */
export const kDefaultMaxLineBytes = 64 * 1024;

const kLineFeed = 0x0a;
const kCarriageReturn = 0x0d;

/**
 * Stateful line cutter: feed chunks in order with push(), then call end() once. A line is
 * handed out without its line feed (and without one carriage return before it). Memory held
 * is at most `maxLineBytes` plus the chunks fed and not yet read, however long a line is.
 */
export class LineFramer {
  private readonly pieces: Buffer[] = [];
  private held = 0;
  /** Bytes of the current line that were dropped because it outgrew the limit. */
  private dropped = 0;
  private dropHead = "";
  private readonly decoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

  constructor(private readonly maxLineBytes = kDefaultMaxLineBytes) {}

  /** Chunks fed but not yet cut into lines, and where the first one is read up to. */
  private readonly fed: Uint8Array[] = [];
  private offset = 0;

  /** Takes the next chunk and returns the lines it completed, in order. */
  push(chunk: Uint8Array): FramedLine[] {
    this.feed(chunk);
    const out: FramedLine[] = [];
    for (let item = this.next(); item; item = this.next()) out.push(item);
    return out;
  }

  /** Takes the next chunk without cutting it yet: next() hands out its lines one at a time. */
  feed(chunk: Uint8Array): void {
    if (chunk.length > 0) this.fed.push(chunk);
  }

  /** The next complete line of what was fed, or undefined when more input is needed. */
  next(): FramedLine | undefined {
    while (this.fed.length > 0) {
      const chunk = this.fed[0]!;
      const lf = chunk.indexOf(kLineFeed, this.offset);
      if (lf < 0) {
        this.keep(chunk.subarray(this.offset));
        this.fed.shift();
        this.offset = 0;
        continue;
      }
      this.keep(chunk.subarray(this.offset, lf));
      this.offset = lf + 1;
      if (this.offset >= chunk.length) {
        this.fed.shift();
        this.offset = 0;
      }
      return this.finishLine();
    }
    return undefined;
  }

  /** Ends the stream: the lines still fed, then a last line that had no line feed, if any. */
  end(): FramedLine[] {
    const out: FramedLine[] = [];
    for (let item = this.next(); item; item = this.next()) out.push(item);
    if (this.held === 0 && this.dropped === 0) return out;
    const bytes = this.held + this.dropped;
    const head = this.dropped ? this.dropHead : this.headOf(Buffer.concat(this.pieces));
    this.reset();
    out.push({ kind: "truncated", bytes, head });
    return out;
  }

  private keep(part: Uint8Array): void {
    if (part.length === 0) return;
    if (this.dropped > 0) {
      this.dropped += part.length;
      return;
    }
    if (this.held + part.length > this.maxLineBytes) {
      // Keep a little of the line's start for the report, then hold nothing more of it.
      const all = Buffer.concat([...this.pieces, part]);
      this.dropHead = this.headOf(all.subarray(0, this.maxLineBytes));
      this.dropped = all.length;
      this.pieces.length = 0;
      this.held = 0;
      return;
    }
    // Copy: the chunk's buffer may be reused by the stream.
    this.pieces.push(Buffer.from(part));
    this.held += part.length;
  }

  private finishLine(): FramedLine {
    if (this.dropped > 0) {
      const result: FramedLine = { kind: "too-long", bytes: this.dropped, head: this.dropHead };
      this.reset();
      return result;
    }
    let line = this.pieces.length === 1 ? this.pieces[0]! : Buffer.concat(this.pieces);
    this.reset();
    if (line.length > 0 && line[line.length - 1] === kCarriageReturn) line = line.subarray(0, line.length - 1);
    try {
      return { kind: "line", text: this.decoder.decode(line) };
    } catch {
      return { kind: "invalid-utf8", bytes: line.length };
    }
  }

  private headOf(bytes: Buffer): string {
    return bytes.subarray(0, 120).toString("utf8");
  }

  private reset(): void {
    this.pieces.length = 0;
    this.held = 0;
    this.dropped = 0;
    this.dropHead = "";
  }
}
