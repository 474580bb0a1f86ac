// The checks of the protocol's integer ranges, in one place. Unsigned 64-bit values are bigint
// everywhere in this client (a Windows FILETIME is far above 2^53); 32-bit ones are numbers.

export const kU64Max = (1n << 64n) - 1n;
export const kU32Max = 0xffffffff;

/** An unsigned 64-bit integer, as a bigint. */
export function isU64(value: unknown): value is bigint {
  return typeof value === "bigint" && value >= 0n && value <= kU64Max;
}

/** An unsigned 32-bit integer, as a bigint (read from JSON) or a number. */
export function isU32(value: unknown): value is bigint | number {
  if (typeof value === "bigint") return value >= 0n && value <= BigInt(kU32Max);
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= kU32Max;
}

/** A process id the agent accepts in a resume: an unsigned 32-bit integer other than 0. */
export function isPid(value: unknown): value is bigint | number {
  return isU32(value) && Number(value) !== 0;
}
