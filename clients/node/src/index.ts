// gamedetect-host: start the gamedetect agent from a Node.js host and follow the game being played.

export { startAgent, GameDetectAgent, type AgentOptions, type AgentState } from "./agent.js";
export { agentPath, NoAgentError } from "./bundled.js";
export type { AgentProcess } from "./connection.js";
export type {
  AgentEvents,
  ChangeEvent,
  CurrentCause,
  CurrentEvent,
  StateEvent,
  ExitEvent,
  RestartEvent,
  SaveEvent,
  Session,
  StartEvent,
  StopEvent,
} from "./events.js";
export {
  AgentNotRunningError,
  AgentStartError,
  CommandQueueFullError,
  CommandTooLongError,
  GameDetectError,
  IdentityLookupError,
  InvalidArgumentError,
  ProtocolError,
  kListenerWarningCode,
  type ProcessEnd,
  type ProtocolFailure,
  type StartFailure,
} from "./errors.js";
export { parseJson, stringifyJson, type JsonObject, type JsonValue, type ParseResult } from "./json.js";
export { LineFramer, type FramedLine } from "./lines.js";
export { kMaxQueuedCommands } from "./transport.js";
export {
  encodeCommand,
  decodeAgentMessage,
  kMaxCommandBytes,
  type ActivityMessage,
  type AgentMessage,
  type DiagMessage,
  type HelloMessage,
  type HostCommand,
  type ProcessIdentity,
  type ResumeHint,
  type SessionActivityMessage,
  type StopActivityMessage,
  type UnknownMessage,
} from "./messages.js";
export { decideRestart, kDefaultRestartPolicy, type RestartDecision, type RestartPolicy } from "./policy.js";
export { parseSession, serializeSession, type SavedSession } from "./session.js";
export { reduceSession, type SessionEvent, type SessionInput, type SessionView } from "./session-view.js";
