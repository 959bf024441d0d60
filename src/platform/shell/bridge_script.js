// The page's side of the command bridge, injected at document start into the
// top frame of the app's page. Defines window.__ORVANE__ (invoke, fetchBytes,
// listen, Channel, keep, recall) and window.__ORVANE_IPC__ (the shell's delivery entry points for
// events and channel messages, which the shell calls with JSON text passed as
// arguments).
(() => {
  "use strict";
  if (window.__ORVANE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.orvane;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const nativeFetch = window.fetch.bind(window);
  const TOKEN = "__BRIDGE_TOKEN__";
  const STREAMS = "orvane://localhost/stream/";

  const toBase64 = (bytes) => {
    if (typeof bytes.toBase64 === "function") return bytes.toBase64();
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const fromBase64 = (text) => {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  };

  function invoke(command, args) {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = { token: TOKEN, cmd: String(command), bytes: toBase64(view) };
      } else {
        const text = JSON.stringify(args === undefined ? {} : args);
        message = { token: TOKEN, cmd: String(command), args: text === undefined ? "{}" : text };
      }
    } catch (error) {
      return Promise.reject(error);
    }
    return post(message).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return "bytes" in envelope ? fromBase64(envelope.bytes) : envelope.value;
      throw envelope.error;
    });
  }

  // A command's answer fetched as a stream of raw bytes from the app's scheme
  // (only the commands that answer so): no JSON envelope and no base64. The
  // token goes in a header, which the shell checks as it checks invoke's.
  // Rejects as invoke does with the command's failure; `signal` aborts the
  // fetch, and with it the command's read in the back end.
  async function fetchBytes(command, args, signal) {
    const text = JSON.stringify(args === undefined ? {} : args);
    const url = STREAMS + encodeURIComponent(String(command)) + "?args=" + encodeURIComponent(text === undefined ? "{}" : text);
    const response = await nativeFetch(url, { headers: { "X-Orvane-Token": TOKEN }, signal, cache: "no-store" });
    if (!response.ok) throw await response.json();
    try {
      return new Uint8Array(await response.arrayBuffer());
    } catch (error) {
      if (signal && signal.aborted) throw error;
      // The back end's read broke off after its first bytes.
      throw { code: "network", message: "The download was interrupted.", retryable: true };
    }
  }

  const listeners = new Map();
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject(new TypeError("handler must be a function"));
    const name = String(event);
    const entry = { handler };
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(entry);
    return Promise.resolve(() => {
      const current = listeners.get(name);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) listeners.delete(name);
    });
  }

  // id -> { channel, next, pending: Map(seq -> message), last }
  const channels = new Map();
  let nextChannelId = 1;
  class Channel {
    #id;
    onmessage = () => {};
    constructor(onmessage) {
      this.#id = nextChannelId++;
      if (typeof onmessage === "function") this.onmessage = onmessage;
      channels.set(this.#id, { channel: this, next: 0, pending: new Map(), last: -1 });
    }
    get id() { return this.#id; }
    toJSON() { return { __orvaneChannel: this.#id }; }
  }

  const report = (error) => setTimeout(() => { throw error; });

  const ipc = Object.freeze({
    event(name, payloadText) {
      const set = listeners.get(name);
      if (!set) return;
      const payload = JSON.parse(payloadText);
      for (const entry of [...set]) {
        // A handler dropped by an earlier one in this round gets nothing.
        if (!set.has(entry)) continue;
        try { entry.handler(payload); } catch (error) { report(error); }
      }
    },
    channel(id, seq, messageText, last) {
      const state = channels.get(id);
      if (!state) return;
      if (last) state.last = seq;
      else state.pending.set(seq, messageText);
      // Hand over in sequence order, whatever order the messages came in.
      while (state.pending.has(state.next)) {
        const text = state.pending.get(state.next);
        state.pending.delete(state.next);
        state.next++;
        try { state.channel.onmessage(JSON.parse(text)); } catch (error) { report(error); }
      }
      if (state.last >= 0 && state.next >= state.last) channels.delete(id);
    },
  });

  // Window drag regions: a primary press directly on an element that carries
  // the drag-region attribute (not on a child of it, and not on an
  // interactive element) moves the window; a double press toggles maximize.
  const INTERACTIVE = "a[href],button,input,select,textarea,label,summary,option,[contenteditable],[role=button],[role=link],[role=menuitem],[role=checkbox],[role=switch],[role=tab]";
  document.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (!event.isTrusted || event.button !== 0 || !(target instanceof Element)) return;
    if (!target.hasAttribute("data-orvane-drag-region") || target.matches(INTERACTIVE)) return;
    event.preventDefault();
    post({ token: TOKEN, window: event.detail === 2 ? "toggle-maximize" : "start-dragging" }).catch(() => {});
  });

  // The page's place and the object it previews, kept in the shell so that
  // they outlive the web process; recall answers what the shell kept.
  const settled = (reply) => {
    const envelope = JSON.parse(reply);
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  };
  function keep(slot, value) {
    let text;
    try {
      text = JSON.stringify(value === undefined ? null : value);
    } catch (error) {
      return Promise.reject(error);
    }
    return post({ token: TOKEN, keep: String(slot), value: text }).then(settled).then(() => undefined);
  }
  const recall = () => post({ token: TOKEN, recall: "page" }).then(settled);

  const bridge = Object.freeze({ invoke, fetchBytes, listen, Channel, keep, recall });
  Object.defineProperty(window, "__ORVANE__", { value: bridge, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__ORVANE_IPC__", { value: ipc, enumerable: false, configurable: false, writable: false });
})();
