// The client's message tables, command encoder and line limit, and the agent lines the tests
// write, against the protocol's JSON Schemas in docs/schema: each is written by hand and this
// test keeps it equal to the schemas.

import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";

import { parseJson, type JsonObject } from "../dist/esm/json.js";
import {
  decodeAgentMessage,
  diagFields,
  encodeCommand,
  type FieldTable,
  type FieldType,
  helloFields,
  diagOptionalFields,
  kMaxCommandBytes,
  sessionActivityFields,
  sessionActivityOptionalFields,
  stopActivityFields,
} from "../dist/esm/messages.js";
import { activityMessage, CS2, diagMessage, gameSession, kHello, messageLine, type WireMessage } from "../test/fixtures/agent-lines.mjs";
import { packageDir } from "./helpers.js";
import { loadSessionRules } from "./session-rules.js";

// CTest runs a copy of the package in the build tree and names the schemas' folder.
const schemaDir = process.env["GAMEDETECT_SCHEMA_DIR"] || join(packageDir, "..", "..", "docs", "schema");

type Schema = Record<string, unknown> & { properties: Record<string, Schema>; required?: string[] };

/** A schema read with the exact reader, so that a maximum of 2^64 - 1 stays exact. */
function load(name: string): Schema {
  const parsed = parseJson(readFileSync(join(schemaDir, `${name}.schema.json`), "utf8"));
  assert.ok(parsed.ok);
  return parsed.value as unknown as Schema;
}

const kU64Max = (1n << 64n) - 1n;
const kU32Max = (1n << 32n) - 1n;

/** The field type a schema property stands for, in the client's terms. */
function fieldTypeOf(property: Schema): FieldType | string {
  const plain = (v: unknown) => (typeof v === "bigint" ? Number(v) : v) as string | number;
  if ("const" in property) return { oneOf: [plain(property["const"])] };
  if ("enum" in property) return { oneOf: (property["enum"] as unknown[]).map(plain) };
  const type = property["type"];
  if (type === "string") return "string";
  if (type === "null") return "null";
  if (Array.isArray(type) && type.length === 2 && type.includes("string") && type.includes("null")) return "string?";
  // A count that starts at 1 (activity's "sequence") is read as any u64: the client checks the
  // range it can hold, and the lower bound is the agent's promise, not a reason to drop a line.
  if (type === "integer" && (property["minimum"] === 0n || property["minimum"] === 1n)) {
    if (property["maximum"] === kU64Max) return "u64";
    if (property["maximum"] === kU32Max) return "u32";
  }
  // The identities a session is made of: {"created", "pid"} objects.
  if (type === "array") {
    const items = property["items"] as Schema;
    const keys = Object.keys(items.properties ?? {}).sort().join(",");
    if (keys === "created,pid" && fieldTypeOf(items.properties["created"]!) === "u64" && fieldTypeOf(items.properties["pid"]!) === "u32") {
      return "identities";
    }
  }
  const anyOf = property["anyOf"] as Schema[] | undefined;
  if (anyOf?.length === 2 && anyOf[1]!["type"] === "null" && fieldTypeOf(anyOf[0]!) === "u64") return "u64?";
  return `unmapped ${Object.keys(property).join(",")}`;
}

function tableFromSchema(schema: Schema): Record<string, FieldType | string> {
  return Object.fromEntries(Object.entries(schema.properties).map(([key, property]) => [key, fieldTypeOf(property)]));
}

const normalize = (table: Record<string, FieldType | string>) => JSON.parse(JSON.stringify(table)) as unknown;

describe("message tables match docs/schema", { skip: !existsSync(schemaDir) && `no ${schemaDir}` }, () => {
  for (const [name, table, optional] of [
    ["hello", helloFields, {}],
    ["diag", diagFields, diagOptionalFields],
  ] as [string, FieldTable, FieldTable][]) {
    it(`${name}: same keys, the same ones required, same types`, () => {
      const schema = load(name);
      assert.equal(schema["additionalProperties"], false);
      assert.deepEqual(normalize(tableFromSchema(schema)), normalize({ ...table, ...optional }));
      assert.deepEqual([...(schema.required ?? [])].sort(), Object.keys(table).sort());
    });
  }

  it("activity: start/change and stop tables are the schema's two cases", () => {
    const schema = load("activity");
    const fromSchema = tableFromSchema(schema) as Record<string, FieldType>;
    // The schema has one "event" enum; the client splits it between its two tables.
    assert.deepEqual(fromSchema["event"], { oneOf: ["start", "change", "stop"] });
    const { event: _e1, ...sessionRest } = { ...sessionActivityFields, ...sessionActivityOptionalFields };
    const { event: _e3, ...schemaRest } = fromSchema;
    assert.deepEqual(normalize(schemaRest), normalize(sessionRest));
    const stopKeys = (schema["then"] as { propertyNames: { enum: string[] } }).propertyNames.enum;
    assert.deepEqual([...stopKeys].sort(), Object.keys(stopActivityFields).sort());
    const required = [...(schema.required ?? []), ...((schema["else"] as { required: string[] }).required ?? [])];
    assert.deepEqual(required.sort(), Object.keys(sessionActivityFields).sort());
  });

  for (const name of ["hello", "diag", "activity"]) {
    it(`${name}: every example in the schema decodes`, () => {
      for (const example of load(name)["examples"] as JsonObject[]) {
        const decoded = decodeAgentMessage(example);
        assert.ok(decoded.ok && decoded.known, decoded.ok ? "unknown kind" : decoded.reason);
      }
    });
  }
});

describe("commands match docs/schema", { skip: !existsSync(schemaDir) && `no ${schemaDir}` }, () => {
  /** Every key the client writes is one the schema names, with the schema's required keys present. */
  function conforms(value: unknown, schema: Schema, path: string): void {
    if (schema["type"] === "array") {
      assert.ok(Array.isArray(value), path);
      for (const item of value) conforms(item, schema["items"] as Schema, `${path}[]`);
      return;
    }
    if (schema["type"] === "object") {
      assert.ok(value && typeof value === "object", path);
      for (const key of schema.required ?? []) assert.ok(key in (value as object), `${path}.${key} required`);
      for (const [key, item] of Object.entries(value as object)) {
        assert.ok(key in schema.properties, `${path}.${key} not in the schema`);
        conforms(item, schema.properties[key]!, `${path}.${key}`);
      }
      return;
    }
    if (schema["type"] === "integer") assert.equal(typeof value, "bigint", path);
    else if (schema["type"] === "boolean") assert.equal(typeof value, "boolean", path);
    else if (schema["type"] === "string") assert.equal(typeof value, "string", path);
    else if ("const" in schema) assert.equal(value, schema["const"], path);
  }

  const commands = [
    { kind: "config", detect: true },
    { kind: "config", detect: false, identities: true },
    {
      kind: "config",
      detect: false,
      identities: true,
      resume: {
        gameId: "cs2",
        localSessionId: "cs2-1797310810852",
        firstDetectedAt: 1797310810852n,
        identities: [{ pid: 4321, created: 134112345678901237n }],
      },
    },
    { kind: "sleep", asleep: true },
    { kind: "shutdown" },
  ] as const;
  for (const command of commands) {
    it(`${command.kind}${"resume" in command ? " with resume" : ""}`, () => {
      const parsed = parseJson(encodeCommand(command));
      assert.ok(parsed.ok);
      const value = parsed.value as Record<string, unknown>;
      // pid is an integer on the wire; the exact reader gives bigint like for created.
      conforms(value, { ...load(command.kind), type: "object" } as Schema, command.kind);
    });
  }
});

describe("the line limit matches docs/schema", { skip: !existsSync(schemaDir) && `no ${schemaDir}` }, () => {
  it("kMaxCommandBytes is the limit every command schema states", () => {
    const stated = readdirSync(schemaDir)
      .filter((file) => file.endsWith(".schema.json"))
      .flatMap((file) => [...readFileSync(join(schemaDir, file), "utf8").matchAll(/One line of at most ([0-9,]+) bytes/g)])
      .map((found) => Number(found[1]!.replaceAll(",", "")));
    assert.ok(stated.length > 0, "no schema states the line limit");
    assert.deepEqual(new Set(stated), new Set([kMaxCommandBytes]));
  });
});

describe("the tests' agent lines match docs/schema", { skip: !existsSync(schemaDir) && `no ${schemaDir}` }, () => {
  const session = gameSession(CS2, "cs2-1000", 1000n);
  const identities = [{ pid: 4321, created: 133812345678901237n }];
  // Read when a case runs, so that a missing schema folder only skips.
  const diag = () => load("diag");
  const activity = () => load("activity");
  const byteOrder = (keys: readonly string[]) => [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const properties = (schema: Schema) => Object.keys(schema.properties);
  const required = (schema: Schema) => schema.required ?? [];
  const cases: [string, () => WireMessage | string, () => readonly string[]][] = [
    ["hello", () => kHello, () => required(load("hello"))],
    ["diag idle", () => diagMessage({ sequence: 0, scanAt: 0 }), () => required(diag())],
    ["diag playing", () => diagMessage({ session, sequence: 1, scanAt: 1000 }), () => required(diag())],
    ["diag with identities", () => diagMessage({ session, sequence: 1, scanAt: 1000, identities }), () => properties(diag())],
    [
      "activity start",
      () => activityMessage("start", 1, session),
      () => [...required(activity()), ...(activity()["else"] as { required: string[] }).required],
    ],
    ["activity change with identities", () => activityMessage("change", 2, session, identities), () => properties(activity())],
    ["activity stop", () => activityMessage("stop", 3), () => (activity()["then"] as { propertyNames: { enum: string[] } }).propertyNames.enum],
  ];
  for (const [name, build, keys] of cases) {
    it(`${name}: the schema's keys, in byte order, and the client reads it`, () => {
      const built = build();
      const parsed = parseJson(typeof built === "string" ? built : messageLine(built));
      assert.ok(parsed.ok);
      assert.deepEqual(Object.keys(parsed.value as JsonObject), byteOrder(keys()));
      const decoded = decodeAgentMessage(parsed.value);
      assert.ok(decoded.ok && decoded.known, decoded.ok ? "unknown kind" : decoded.reason);
    });
  }

  it("the shared session-rule table's agent lines are written as the agent writes them, with the schema's keys", () => {
    const { lines } = loadSessionRules();
    // The junk lines and the two variants of a line are meant to differ.
    const agentLines = Object.entries(lines).filter(([name]) => !name.startsWith("junk:") && !name.includes(","));
    assert.ok(agentLines.length > 10);
    for (const [name, text] of agentLines) {
      const parsed = parseJson(text);
      assert.ok(parsed.ok, name);
      const message = parsed.value as JsonObject;
      assert.equal(messageLine(message as unknown as WireMessage), text, `${name}: not in the agent's compact form`);
      const expected =
        message["kind"] === "hello"
          ? required(load("hello"))
          : message["kind"] === "diag"
            ? properties(diag())
            : message["event"] === "stop"
              ? (activity()["then"] as { propertyNames: { enum: string[] } }).propertyNames.enum
              : properties(activity());
      assert.deepEqual(Object.keys(message), byteOrder(expected), name);
    }
  });

  it("the tests' hello is the hello schema's example, byte for byte", () => {
    assert.equal(kHello, messageLine((load("hello")["examples"] as JsonObject[])[0]!));
  });
});
