// The one global through which the page reaches the shell. The shell injects
// it at document start, before any page script runs; a page opened in a plain
// browser has no such global (see `inShell`).

/** How a channel appears inside the JSON arguments of a command call. */
export interface OrvaneChannelRef {
  __orvaneChannel: number;
}

/**
 * A stream of messages from one command call to the page. The page creates it,
 * sets `onmessage`, and passes it among the call's arguments; the shell delivers
 * the messages one at a time in the order the back end sent them, and forgets
 * the channel when the back end ends it.
 */
export interface OrvaneChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  /** Written into the arguments as {"__orvaneChannel": id} by JSON.stringify. */
  toJSON(): OrvaneChannelRef;
}

export interface OrvaneChannelConstructor {
  new <T = unknown>(onmessage?: (message: T) => void): OrvaneChannel<T>;
}

export interface OrvaneBridge {
  /**
   * Calls a back-end command with one JSON argument object. Resolves with the
   * command's JSON result (a Uint8Array for the command that answers with raw
   * bytes); rejects with the back end's AppError object, or with the plain text
   * of a call the dispatcher refused (unknown command, argument that does not
   * decode). Raw bytes as `args` are sent as the command's byte body.
   */
  invoke(command: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView): Promise<unknown>;
  /**
   * Fetches the answer of a command that streams raw bytes (preview_object),
   * with one JSON argument object as `invoke` takes it. Resolves with the
   * bytes; rejects as `invoke` does, and with the fetch's own failure when
   * `signal` aborted it, which also stops the back end's read.
   */
  fetchBytes(command: string, args: Record<string, unknown>, signal?: AbortSignal): Promise<Uint8Array>;
  /**
   * Subscribes to a back-end event. The handler receives the event's payload
   * alone. Resolves with the function that drops the subscription.
   */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>;
  Channel: OrvaneChannelConstructor;
  /**
   * Keeps a JSON value in the shell, where it outlives the page's web process:
   * slot "place" (where the page is) or "preview" (the object whose preview
   * it draws, or null). Rejects a value the shell does not keep.
   */
  keep(slot: "place" | "preview", value: unknown): Promise<void>;
  /** What the shell kept, and why the previous page ended if it did. */
  recall(): Promise<unknown>;
}

declare global {
  interface Window {
    __ORVANE__?: OrvaneBridge;
  }
}
