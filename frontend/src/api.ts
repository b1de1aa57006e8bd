// The page's only way to the backend: named commands with JSON answers, and emitted events.
import type { CommandArgs, CommandName } from "./generated/commands";

export type { CommandArgs, CommandName };

interface VessaBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (message: { event: string; payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __VESSA__?: VessaBridge;
  }
}

function bridge(): VessaBridge {
  const found = window.__VESSA__;
  if (!found) throw new Error("the desktop bridge is not available");
  return found;
}

// Rejections carry the backend's finished text (a JSON string); keep it as the error's message.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// A command with its arguments, as the program declares them: the arguments may be left out only
// when none is required.
export type Invocation = {
  [C in CommandName]: {} extends CommandArgs[C] ? [cmd: C, args?: CommandArgs[C]] : [cmd: C, args: CommandArgs[C]];
}[CommandName];

export async function call<T>(...[cmd, args = {}]: Invocation): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args)) as T;
  } catch (error) {
    throw new Error(errorText(error));
  }
}

export function listen<T>(event: string, callback: (payload: T) => void): Promise<() => void> {
  return bridge().listen(event, (message) => callback(message.payload as T));
}
