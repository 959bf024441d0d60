import type { OrvaneBridge, OrvaneChannel } from "@/types/orvane-bridge";
import { toAppError, type AppError } from "@/lib/errors";

/** Text of the failure raised when the page runs outside the shell. */
export const NO_SHELL_MESSAGE = "The Orvane shell is not available: this page was opened outside the application.";

function bridge(): OrvaneBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__ORVANE__;
}

function requireBridge(): OrvaneBridge {
  const b = bridge();
  if (!b) throw new Error(NO_SHELL_MESSAGE);
  return b;
}

/**
 * Set once at load: true when the shell's script bridge is present. Outside the
 * shell the event subscriptions and background calls are skipped by their
 * callers; command calls are still attempted and fail.
 */
export const inShell: boolean = bridge() !== undefined;

/**
 * Arguments of a command: its camelCase parameter names, every key present (an
 * optional value the caller does not give is sent as null, never left out).
 */
export type CommandArgs = Record<string, unknown>;

/**
 * The one wrapper around the shell's command invocation. Resolves with the
 * command's result; rejects only with an AppError-shaped value, whatever the
 * shell rejected with or threw. No timeout and no retry at this level.
 */
export async function invokeCommand<T>(command: string, args: CommandArgs = {}): Promise<T> {
  try {
    return (await requireBridge().invoke(command, args)) as T;
  } catch (failure) {
    throw toAppError(failure);
  }
}

/**
 * Fetches the raw bytes a command answers with as a stream (no JSON, no
 * base64). Aborting `signal` stops the fetch and the back end's read. Fails
 * like `invokeCommand`.
 */
export async function fetchCommandBytes(command: string, args: CommandArgs, signal?: AbortSignal): Promise<Uint8Array> {
  try {
    return await requireBridge().fetchBytes(command, args, signal);
  } catch (failure) {
    throw toAppError(failure);
  }
}

/**
 * Calls a command that streams messages over a channel: a fresh channel of the
 * shell with `handler` as its message handler goes into the arguments under
 * `key`. Fails like `invokeCommand`.
 */
export async function invokeWithChannel<T, M>(
  command: string,
  args: CommandArgs,
  key: string,
  handler: (message: M) => void,
): Promise<T> {
  let channel: OrvaneChannel<M>;
  try {
    channel = new (requireBridge().Channel)<M>();
    channel.onmessage = handler;
  } catch (failure) {
    throw toAppError(failure);
  }
  return invokeCommand<T>(command, { ...args, [key]: channel });
}

export type Unsubscribe = () => void;

/**
 * Subscribes to a back-end event; the handler receives the payload alone.
 * Resolves with the unsubscribe function. After unsubscribing, no further event
 * reaches the handler, even one the shell had already queued. A subscription
 * that cannot be made resolves with a no-op: such failures are not reported.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  let active = true;
  try {
    const drop = await requireBridge().listen<T>(event, (payload) => {
      if (active) handler(payload);
    });
    return () => {
      if (!active) return;
      active = false;
      try {
        drop();
      } catch {
        // The shell may already have dropped the listener; nothing to do.
      }
    };
  } catch {
    active = false;
    return () => {};
  }
}

/**
 * For a component's cleanup: waits for each subscription being set up and
 * drops it as soon as it exists.
 */
export function unsubscribeAll(subscriptions: ReadonlyArray<Promise<Unsubscribe>>): void {
  for (const pending of subscriptions) {
    void pending.then((drop) => drop());
  }
}

export type { AppError };
