import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "@/lib/api";

// Captures what each api method hands to the shell, as the JSON the shell reads.
function recordCalls() {
  const calls: Array<{ command: string; args: unknown }> = [];
  let next = 1;
  class Channel {
    readonly id = next++;
    onmessage: (m: unknown) => void = () => {};
    toJSON() {
      return { __orvaneChannel: this.id };
    }
  }
  vi.stubGlobal("window", {
    __ORVANE__: {
      invoke: async (command: string, args: unknown) => {
        calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
        return null;
      },
      listen: async () => () => {},
      Channel,
    },
  });
  return calls;
}

afterEach(() => vi.unstubAllGlobals());

describe("api", () => {
  it("has one method per command, 70 in all", () => {
    expect(Object.keys(api)).toHaveLength(70);
  });

  it.each([
    {
      name: "listObjects without token or page size",
      call: () => api.listObjects("p1", "bucket", "photos/"),
      command: "list_objects",
      args: { profileId: "p1", bucket: "bucket", prefix: "photos/", token: null, maxKeys: null },
    },
    {
      name: "updateProfile with an id and an input only",
      call: () => api.updateProfile("p1", { name: "n", auth: { type: "default-chain" } }),
      command: "update_profile",
      args: { id: "p1", input: { name: "n", auth: { type: "default-chain" } }, credentials: { action: "keep" } },
    },
    {
      name: "createProfile without credentials",
      call: () => api.createProfile({ name: "n", auth: { type: "default-chain" } }),
      command: "create_profile",
      args: { input: { name: "n", auth: { type: "default-chain" } }, credentials: null },
    },
    {
      name: "listTransfers with the defaults",
      call: () => api.listTransfers(),
      command: "list_transfers",
      args: { statuses: null, offset: 0, limit: 500 },
    },
    {
      name: "presignUrl without a content type",
      call: () => api.presignUrl("p1", "b", "k", "get", 3600),
      command: "presign_url",
      args: { profileId: "p1", bucket: "b", key: "k", method: "get", expiresSecs: 3600, contentType: null },
    },
    {
      name: "previewImport of a plain file",
      call: () => api.previewImport("t"),
      command: "preview_import",
      args: { token: "t", password: null },
    },
    { name: "appInfo", call: () => api.appInfo(), command: "app_info", args: {} },
  ])("sends every key for $name", async ({ call, command, args }) => {
    const calls = recordCalls();
    await call();
    expect(calls).toEqual([{ command, args }]);
  });

  it("passes the search handler as a channel under onBatch", async () => {
    const calls = recordCalls();
    await api.searchObjects("p1", "b", "", "cat", "s-1", () => {});
    expect(calls[0]).toEqual({
      command: "search_objects",
      args: { profileId: "p1", bucket: "b", prefix: "", query: "cat", searchId: "s-1", onBatch: { __orvaneChannel: 1 } },
    });
  });
});
