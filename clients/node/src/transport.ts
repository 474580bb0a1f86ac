// Reading and writing one agent's lines over a pair of streams: typed messages out of its
// output, read in bounded slices that yield to the event loop, and command lines into its
// input, in order, with backpressure and a bounded queue. What the lines mean and when the
// agent's life ends is the connection's business (connection.ts).

import type { Readable, Writable } from "node:stream";

import { AgentNotRunningError, CommandQueueFullError, type ProtocolFailure } from "./errors.js";
import { parseJson } from "./json.js";
import { type FramedLine, LineFramer } from "./lines.js";
import { type AgentMessage, decodeAgentMessage, type UnknownMessage } from "./messages.js";

/** Most lines read in one turn of the event loop; the rest wait for the next turn. */
export const kLinesPerSlice = 1000;
/** Longest a slice of reading runs before it yields, in milliseconds. */
export const kSliceMs = 4;
/**
 * Most command lines not yet written to the agent (queued, or handed to a pipe that has not
 * taken them); a command beyond them is refused with CommandQueueFullError.
 */
export const kMaxQueuedCommands = 4096;

/** One line of the agent's output as read: a message, a kind this client does not know, or why it was dropped. */
export type ReadLine =
  | { kind: "message"; message: AgentMessage; text: string }
  | { kind: "unknown"; message: UnknownMessage; text: string }
  | { kind: "dropped"; code: ProtocolFailure; message: string; line: string; framing?: FramedLine["kind"] };

/** What a transport reports; called in the order of the lines. */
export interface TransportReader {
  line(line: ReadLine): void;
  /** The output ended (or failed) and every line before its end has been handed out. */
  ended(): void;
}

interface PendingWrite {
  data: string;
  resolve: () => void;
  reject: (error: AgentNotRunningError) => void;
}

/**
 * Reads lines from `output` and writes lines to `input`. Reading starts at once; a chunk's
 * lines are handed out at most kLinesPerSlice (or kSliceMs) at a time, and while some wait the
 * output is paused, so a flood holds the agent back instead of the host.
 */
export class LineTransport {
  private readonly framer: LineFramer;
  private reading: "flowing" | "scheduled" | "ending" | "done" = "flowing";
  private outputDone = false;
  private readonly writes: PendingWrite[] = [];
  /** Lines handed to the pipe whose callback has not come yet. */
  private readonly inFlight = new Set<PendingWrite>();
  /** Lines accepted by write() and not yet written (queued, or handed to the pipe without its callback). */
  private unwritten = 0;
  private waitingForDrain = false;
  /** The writer: open, closing once the queue is written, or closed. */
  private inputState: "open" | "closing" | "closed" = "open";
  private inputEnded = false;

  constructor(
    private readonly input: Writable,
    private readonly output: Readable,
    maxLineBytes: number,
    private readonly reader: TransportReader,
  ) {
    this.framer = new LineFramer(maxLineBytes);
    input.on("error", (error: Error) => this.failWrites(`the agent's input is closed: ${error.message}`));
    output.on("data", (chunk: Buffer) => {
      this.framer.feed(chunk);
      this.readSlice();
    });
    output.on("end", () => this.outputEnded());
    // A broken pipe is an end of output like any other.
    output.on("error", () => this.outputEnded());
  }

  /** True while a write() would be refused for a full queue. */
  get full(): boolean {
    return this.unwritten >= kMaxQueuedCommands;
  }

  /**
   * Writes one line (the line feed is added); resolves once the pipe has taken it. Lines leave
   * in order; when the pipe is full the next waits for it to drain. Rejects with
   * CommandQueueFullError beyond kMaxQueuedCommands unwritten lines, and with
   * AgentNotRunningError when the input is closed or closes before the line is written.
   */
  write(line: string): Promise<void> {
    if (this.inputState !== "open") return Promise.reject(new AgentNotRunningError());
    if (this.full) return Promise.reject(new CommandQueueFullError(kMaxQueuedCommands));
    this.unwritten++;
    return new Promise((resolve, reject) => {
      const settle = () => this.unwritten--;
      this.writes.push({
        data: `${line}\n`,
        resolve: () => (settle(), resolve()),
        reject: (error) => (settle(), reject(error)),
      });
      this.pump();
    });
  }

  /** Closes the input after the queued lines; the agent then reads the end of its input. */
  closeInput(): void {
    if (this.inputState !== "open") return;
    this.inputState = "closing";
    if (!this.waitingForDrain && this.writes.length === 0) this.endInput();
  }

  /** Rejects every line not yet handed to the pipe; later writes are refused. */
  failWrites(reason: string): void {
    this.inputState = "closed";
    for (const item of this.writes.splice(0)) item.reject(new AgentNotRunningError(reason));
  }

  /** Stops reading and writing for good: what is not read yet is dropped, the streams are released. */
  stop(reason: string): void {
    this.reading = "done";
    this.failWrites(reason);
    // A destroyed pipe may never call back: what it had not taken was not written.
    for (const item of this.inFlight) item.reject(new AgentNotRunningError(reason));
    this.inFlight.clear();
    for (const stream of [this.output, this.input]) {
      try {
        if (stream && typeof stream.destroy === "function") stream.destroy();
      } catch {
        // already gone
      }
    }
  }

  // ---- reading

  private readSlice(): void {
    if (this.reading !== "flowing") return;
    const started = performance.now();
    for (let count = 1; ; count++) {
      const item = this.framer.next();
      if (!item) break;
      this.reader.line(readLine(item));
      // The reader may have stopped the transport.
      if ((this.reading as string) === "done") return;
      if (count >= kLinesPerSlice || (count % 64 === 0 && performance.now() - started >= kSliceMs)) {
        // More may wait: hold the output back and read on in the next turn.
        this.reading = "scheduled";
        this.output.pause();
        setImmediate(() => {
          if (this.reading !== "scheduled") return;
          this.reading = "flowing";
          this.readSlice();
        });
        return;
      }
    }
    if (this.outputDone) return this.finishReading();
    this.output.resume();
  }

  private outputEnded(): void {
    if (this.outputDone) return;
    this.outputDone = true;
    if (this.reading === "flowing") this.finishReading();
  }

  /** The output has ended and what it held is read: the rest of the lines, a cut last line, the end. */
  private finishReading(): void {
    if (this.reading === "done" || this.reading === "ending") return;
    this.reading = "ending";
    for (const item of this.framer.end()) {
      this.reader.line(readLine(item));
      if (this.reading !== "ending") return;
    }
    this.reading = "done";
    this.reader.ended();
  }

  // ---- writing

  private endInput(): void {
    if (this.inputEnded) return;
    this.inputEnded = true;
    this.inputState = "closed";
    try {
      this.input.end();
    } catch {
      // the pipe is gone already
    }
  }

  private pump(): void {
    while (!this.waitingForDrain && this.inputState !== "closed" && this.writes.length > 0) {
      const item = this.writes.shift()!;
      this.inFlight.add(item);
      let more: boolean;
      try {
        more = this.input.write(item.data, (error) => {
          if (!this.inFlight.delete(item)) return;
          if (error) item.reject(new AgentNotRunningError(`the agent's input is closed: ${error.message}`));
          else item.resolve();
        });
      } catch (error) {
        this.inFlight.delete(item);
        item.reject(new AgentNotRunningError(`the agent's input is closed: ${(error as Error)?.message}`));
        continue;
      }
      if (!more) {
        this.waitingForDrain = true;
        this.input.once("drain", () => {
          this.waitingForDrain = false;
          this.pump();
        });
      }
    }
    if (this.inputState === "closing" && !this.waitingForDrain && this.writes.length === 0) this.endInput();
  }
}

/** A framed line, parsed and checked against its message table. */
function readLine(item: FramedLine): ReadLine {
  switch (item.kind) {
    case "too-long":
      return { kind: "dropped", code: "ETOOLONG", message: `line of ${item.bytes} bytes dropped (too long)`, line: item.head, framing: item.kind };
    case "invalid-utf8":
      return { kind: "dropped", code: "EMALFORMED", message: `line of ${item.bytes} bytes dropped (not UTF-8)`, line: "", framing: item.kind };
    case "truncated":
      return { kind: "dropped", code: "ETRUNCATED", message: `output ended in the middle of a line of ${item.bytes} bytes`, line: item.head, framing: item.kind };
    case "line":
      break;
  }
  const parsed = parseJson(item.text);
  if (!parsed.ok) return { kind: "dropped", code: "EMALFORMED", message: `line is not JSON (${parsed.error})`, line: item.text };
  const decoded = decodeAgentMessage(parsed.value);
  if (!decoded.ok) return { kind: "dropped", code: decoded.code, message: `line dropped: ${decoded.reason}`, line: item.text };
  return decoded.known
    ? { kind: "message", message: decoded.message, text: item.text }
    : { kind: "unknown", message: decoded.message, text: item.text };
}
