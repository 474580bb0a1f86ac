// The programs this package carries, prebuilt for each platform it supports, so that a host
// compiles nothing: where each one lies, and the path an Electron app must start it from.

import { existsSync } from "node:fs";
import { join } from "node:path";

import { GameDetectError, InvalidArgumentError } from "./errors.js";
import { packageRoot } from "./package-root.cjs";

/** The platforms whose programs the package carries, as `${platform}-${arch}` of Node.js. */
export const kBundledPlatforms: readonly string[] = ["linux-x64", "win32-x64"];

/** The programs carried for each platform. */
export type BundledProgram = "gamedetect" | "gamedetect-catalog" | "gamedetect-fakegame";

/** No program of this package can run here; pass `command` with the path of an agent built for it. */
export class NoAgentError extends GameDetectError {
  declare readonly code: "ENOAGENT";

  constructor(message: string) {
    super("ENOAGENT", message);
  }
}

/**
 * A path inside Electron's `app.asar` archive, as the same path in `app.asar.unpacked`, where
 * packagers put what `asarUnpack` names: a program inside the archive cannot be started.
 */
export function asarUnpackedPath(path: string): string {
  return path.replace(/([\\/])app\.asar([\\/])/, "$1app.asar.unpacked$2");
}

/**
 * The absolute path of a program this package carries for `platform` and `arch` (by default
 * the running ones); throws NoAgentError for a platform it does not carry, or when the file is
 * not there. Inside Electron, a path in `app.asar` is given as the one in `app.asar.unpacked`.
 */
export function bundledProgramPath(program: BundledProgram, platform: string = process.platform, arch: string = process.arch): string {
  if (typeof platform !== "string" || typeof arch !== "string") throw new InvalidArgumentError("platform and arch must be texts");
  const target = `${platform}-${arch}`;
  if (!kBundledPlatforms.includes(target)) {
    throw new NoAgentError(
      `gamedetect-host carries ${program} for ${kBundledPlatforms.join(" and ")}, not for ${target}: ` +
        `pass \`command\` with the path of a gamedetect agent built for ${target}`,
    );
  }
  const inPackage = join(packageRoot, "programs", target, platform === "win32" ? `${program}.exe` : program);
  const path = "electron" in process.versions ? asarUnpackedPath(inPackage) : inPackage;
  if (!existsSync(path)) {
    throw new NoAgentError(
      `${path} is missing: this copy of gamedetect-host was packed without its programs` +
        (path === inPackage ? "" : " (or they are not unpacked from app.asar: see asarUnpack in the README)") +
        "; pass `command` with the path of a gamedetect agent",
    );
  }
  return path;
}

/**
 * The absolute path of the agent this package carries for `platform` and `arch` (by default
 * the running ones), for a build script that copies it into an installer; what startAgent()
 * starts when it is given no `command`. Throws NoAgentError (ENOAGENT) for a platform the
 * package does not carry.
 */
export function agentPath(platform?: string, arch?: string): string {
  return bundledProgramPath("gamedetect", platform, arch);
}
