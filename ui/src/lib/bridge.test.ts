import { afterEach, describe, expect, it, vi } from "vitest";
import type { OrvaneBridge } from "@/types/orvane-bridge";
import { NO_SHELL_MESSAGE, fetchCommandBytes, invokeCommand, invokeWithChannel, listen, unsubscribeAll } from "@/lib/bridge";
import { toAppError } from "@/lib/errors";
import { appEvents } from "@/lib/events";

type Listener = (payload: unknown) => void;

// A stand-in for the shell's injected global: records calls, lets a test decide
// how `invoke` answers and fire events by hand.
function fakeShell(invoke: OrvaneBridge["invoke"], fetchBytes: OrvaneBridge["fetchBytes"] = async () => new Uint8Array()) {
  const listeners = new Map<string, Set<Listener>>();
  let nextChannel = 1;
  class Channel<T> {
    readonly id = nextChannel++;
    onmessage: (message: T) => void = () => {};
    toJSON() {
      return { __orvaneChannel: this.id };
    }
  }
  const shell: OrvaneBridge = {
    invoke: vi.fn(invoke),
    fetchBytes: vi.fn(fetchBytes),
    listen: vi.fn(async (event: string, handler: Listener) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    }) as OrvaneBridge["listen"],
    Channel: Channel as OrvaneBridge["Channel"],
    keep: async () => {},
    recall: async () => null,
  };
  vi.stubGlobal("window", { __ORVANE__: shell });
  return {
    shell,
    emit(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
  };
}

async function rejectionOf(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (failure) {
    return failure;
  }
  throw new Error("expected the promise to reject");
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("invokeCommand", () => {
  it("resolves with the command's result and sends the arguments as given", async () => {
    const { shell } = fakeShell(async () => ({ name: "Orvane" }));
    await expect(invokeCommand("app_info")).resolves.toEqual({ name: "Orvane" });
    await invokeCommand("list_objects", { profileId: "p", token: null, maxKeys: null });
    expect(shell.invoke).toHaveBeenNthCalledWith(1, "app_info", {});
    expect(shell.invoke).toHaveBeenNthCalledWith(2, "list_objects", { profileId: "p", token: null, maxKeys: null });
  });

  it("passes the back end's AppError through unchanged, detail included", async () => {
    const appError = { code: "no_such_bucket", message: "The bucket does not exist.", detail: "NoSuchBucket", retryable: false };
    fakeShell(async () => Promise.reject(appError));
    const failure = await rejectionOf(invokeCommand("head_object", { profileId: "p", bucket: "b", key: "k" }));
    expect(failure).toBe(appError);
    expect(failure).toEqual({ code: "no_such_bucket", message: "The bucket does not exist.", detail: "NoSuchBucket", retryable: false });
  });

  it("keeps an AppError without detail free of a detail key", async () => {
    fakeShell(async () => Promise.reject({ code: "cancelled", message: "Cancelled.", retryable: false }));
    const failure = await rejectionOf(invokeCommand("pick_import_file"));
    expect(failure).not.toHaveProperty("detail");
  });

  it.each([
    ["the dispatcher's text for an unknown command", "Command no_such_command not found", "Command no_such_command not found"],
    [
      "the shell's text for an argument that does not decode",
      "invalid args `profileId` for command `list_buckets`: missing field",
      "invalid args `profileId` for command `list_buckets`: missing field",
    ],
    ["a runtime error object", new TypeError("Converting circular structure to JSON"), "Converting circular structure to JSON"],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["an object without a message", { code: "io" }, "[object Object]"],
  ])("turns a rejection with %s into an internal AppError", async (_name, rejection, message) => {
    fakeShell(async () => Promise.reject(rejection));
    const failure = await rejectionOf(invokeCommand("no_such_command"));
    expect(failure).toEqual({ code: "internal", message, retryable: false });
  });

  it("normalises a synchronous throw of the shell's invoke", async () => {
    fakeShell(() => {
      throw new Error("bridge broke");
    });
    await expect(invokeCommand("app_info")).rejects.toEqual({ code: "internal", message: "bridge broke", retryable: false });
  });

  it("fails with an internal AppError when the page runs outside the shell", async () => {
    vi.stubGlobal("window", {});
    await expect(invokeCommand("app_info")).rejects.toEqual({ code: "internal", message: NO_SHELL_MESSAGE, retryable: false });
  });

  it("lets calls complete in any order", async () => {
    const gates: Array<(value: unknown) => void> = [];
    fakeShell(() => new Promise((resolve) => gates.push(resolve)));
    const order: string[] = [];
    const first = invokeCommand("a").then(() => order.push("a"));
    const second = invokeCommand("b").then(() => order.push("b"));
    gates[1]!("b");
    gates[0]!("a");
    await Promise.all([first, second]);
    expect(order).toEqual(["b", "a"]);
  });
});

describe("fetchCommandBytes", () => {
  it("hands the shell the arguments and the signal, and answers the bytes", async () => {
    const { shell } = fakeShell(async () => null, async () => new Uint8Array([1, 2, 3]));
    const controller = new AbortController();
    await expect(fetchCommandBytes("preview_object", { key: "k", maxBytes: 3 }, controller.signal)).resolves.toEqual(new Uint8Array([1, 2, 3]));
    expect(shell.fetchBytes).toHaveBeenCalledWith("preview_object", { key: "k", maxBytes: 3 }, controller.signal);
  });

  it("fails with the back end's AppError as it came, and with an internal one for anything else", async () => {
    const missing = { code: "no_such_key", message: "The object does not exist.", retryable: false };
    fakeShell(async () => null, async () => Promise.reject(missing));
    await expect(rejectionOf(fetchCommandBytes("preview_object", {}))).resolves.toEqual(missing);
    fakeShell(async () => null, async () => Promise.reject(new TypeError("Load failed")));
    await expect(rejectionOf(fetchCommandBytes("preview_object", {}))).resolves.toEqual({ code: "internal", message: "Load failed", retryable: false });
  });
});

describe("toAppError", () => {
  it("passes any object with code and message unchanged", () => {
    const custom = { code: "invalid_input", message: "Nothing to paste.", retryable: false };
    expect(toAppError(custom)).toBe(custom);
  });
});

describe("channels", () => {
  it("passes a fresh channel under its key, written as a channel reference in JSON", async () => {
    const { shell } = fakeShell(async () => null);
    const handler = vi.fn();
    await invokeWithChannel("search_objects", { profileId: "p", searchId: "s" }, "onBatch", handler);
    const args = vi.mocked(shell.invoke).mock.calls[0]![1] as Record<string, unknown>;
    const channel = args.onBatch as { id: number; onmessage: (m: unknown) => void };
    expect(JSON.parse(JSON.stringify(args))).toEqual({ profileId: "p", searchId: "s", onBatch: { __orvaneChannel: channel.id } });
    channel.onmessage({ done: true });
    expect(handler).toHaveBeenCalledWith({ done: true });
  });

  it("gives every call its own channel", async () => {
    const { shell } = fakeShell(async () => null);
    await invokeWithChannel("install_update", { cancelActiveTransfers: false }, "onEvent", () => {});
    await invokeWithChannel("install_update", { cancelActiveTransfers: false }, "onEvent", () => {});
    const ids = vi.mocked(shell.invoke).mock.calls.map((call) => JSON.parse(JSON.stringify(call[1])).onEvent.__orvaneChannel);
    expect(new Set(ids).size).toBe(2);
  });

  it("rejects with an AppError outside the shell", async () => {
    vi.stubGlobal("window", {});
    await expect(invokeWithChannel("search_objects", {}, "onBatch", () => {})).rejects.toMatchObject({ code: "internal" });
  });
});

describe("events", () => {
  it("hands the payload alone to the handler of the matching event", async () => {
    const { emit } = fakeShell(async () => null);
    const menu = vi.fn();
    const quit = vi.fn();
    await appEvents.onMenu(menu);
    await appEvents.onQuitRequested(quit);
    emit("orvane://menu", "find");
    emit("orvane://quit-requested", 3);
    expect(menu).toHaveBeenCalledExactlyOnceWith("find");
    expect(quit).toHaveBeenCalledExactlyOnceWith(3);
  });

  it("delivers nothing after unsubscribing, even when the shell still calls the listener", async () => {
    const { shell, emit } = fakeShell(async () => null);
    let shellListener: Listener = () => {};
    shell.listen = vi.fn(async (_event: string, handler: Listener) => {
      shellListener = handler;
      return () => {}; // a shell whose removal takes effect late
    }) as OrvaneBridge["listen"];
    const handler = vi.fn();
    const drop = await listen("orvane://transfers", handler);
    shellListener({ changed: [] });
    drop();
    shellListener({ changed: [] });
    emit("orvane://transfers", {});
    expect(handler).toHaveBeenCalledOnce();
  });

  it("drops a subscription that was still being set up when the component went away", async () => {
    const { emit } = fakeShell(async () => null);
    const handler = vi.fn();
    const pending = appEvents.onDrag(handler);
    unsubscribeAll([pending]);
    await pending;
    await Promise.resolve();
    emit("orvane://drag", { type: "drop", paths: [], x: 0, y: 0 });
    expect(handler).not.toHaveBeenCalled();
  });

  it("resolves with a no-op when the subscription cannot be made", async () => {
    vi.stubGlobal("window", {});
    const drop = await appEvents.onTransfers(() => {});
    expect(() => drop()).not.toThrow();
  });
});
