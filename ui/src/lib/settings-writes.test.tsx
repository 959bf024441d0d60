// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { AppSettings } from "@/lib/api";
import { createQueryClient, queryKeys, useSettings, useSettingsPatch } from "@/lib/queries";
import { defaultSettings, fakeShell } from "@/test/fake-shell";

type Pending = { settings: AppSettings; finish: (ok: boolean) => void };

/** A back end whose update_settings answers only when the test says so. */
function slowBackEnd() {
  let stored = defaultSettings();
  const pending: Pending[] = [];
  fakeShell.on("get_settings", () => structuredClone(stored));
  fakeShell.on("update_settings", (args) => {
    const settings = args.settings as AppSettings;
    return new Promise((resolve, reject) => {
      pending.push({
        settings,
        finish: (ok) => {
          if (!ok) return reject({ code: "database", message: "Local database error.", retryable: false });
          stored = settings;
          resolve(structuredClone(stored));
        },
      });
    });
  });
  return { pending, stored: () => stored };
}

function setup() {
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const hook = renderHook(() => ({ settings: useSettings().data, patch: useSettingsPatch() }), { wrapper });
  return { client, hook };
}

describe("settings writes", () => {
  it("does nothing before the settings have loaded", () => {
    fakeShell.on("get_settings", () => new Promise(() => {}));
    const { hook } = setup();
    act(() => hook.result.current.patch((s) => void (s.theme = "dark")));
    expect(fakeShell.callsOf("update_settings")).toEqual([]);
  });

  it("sends quick changes one after another, each document holding the earlier change", async () => {
    const backEnd = slowBackEnd();
    const { hook } = setup();
    await waitFor(() => expect(hook.result.current.settings).toBeDefined());
    act(() => {
      hook.result.current.patch((s) => void (s.theme = "dark"));
      hook.result.current.patch((s) => void (s.ui.sidebarWidth = 300));
    });
    // Both show before anything was stored.
    await waitFor(() => expect(hook.result.current.settings).toMatchObject({ theme: "dark", ui: { sidebarWidth: 300 } }));
    expect(backEnd.stored().theme).toBe("system");
    await waitFor(() => expect(backEnd.pending).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(backEnd.pending).toHaveLength(1); // the second waits for the first
    act(() => backEnd.pending[0].finish(true));
    await waitFor(() => expect(backEnd.pending).toHaveLength(2));
    expect(backEnd.pending[1].settings).toMatchObject({ theme: "dark", ui: { sidebarWidth: 300 } });
    act(() => backEnd.pending[1].finish(true));
    await waitFor(() => expect(backEnd.stored()).toMatchObject({ theme: "dark", ui: { sidebarWidth: 300 } }));
    expect(hook.result.current.settings).toMatchObject({ theme: "dark", ui: { sidebarWidth: 300 } });
  });

  it("an earlier answer does not hide a newer change still on its way", async () => {
    const backEnd = slowBackEnd();
    const { hook } = setup();
    await waitFor(() => expect(hook.result.current.settings).toBeDefined());
    act(() => {
      hook.result.current.patch((s) => void (s.theme = "dark"));
      hook.result.current.patch((s) => void (s.theme = "light"));
    });
    await waitFor(() => expect(backEnd.pending).toHaveLength(1));
    act(() => backEnd.pending[0].finish(true));
    await waitFor(() => expect(backEnd.pending).toHaveLength(2));
    expect(hook.result.current.settings?.theme).toBe("light");
    act(() => backEnd.pending[1].finish(true));
    await waitFor(() => expect(backEnd.stored().theme).toBe("light"));
  });

  it("after a failed write shows what is stored, not a snapshot that undoes a newer change", async () => {
    const backEnd = slowBackEnd();
    const { hook } = setup();
    await waitFor(() => expect(hook.result.current.settings).toBeDefined());
    act(() => {
      hook.result.current.patch((s) => void (s.theme = "dark"));
      hook.result.current.patch((s) => void (s.ui.viewMode = "grid"));
    });
    await waitFor(() => expect(backEnd.pending).toHaveLength(1));
    act(() => backEnd.pending[0].finish(false));
    await waitFor(() => expect(backEnd.pending).toHaveLength(2));
    act(() => backEnd.pending[1].finish(true));
    // The later write carried both changes and was stored; the cache shows the stored document.
    await waitFor(() => expect(fakeShell.callsOf("get_settings").length).toBeGreaterThanOrEqual(2));
    await waitFor(() => expect(hook.result.current.settings).toEqual(backEnd.stored()));
    expect(hook.result.current.settings).toMatchObject({ theme: "dark", ui: { viewMode: "grid" } });
  });

  it("a failed single write reloads the stored settings", async () => {
    const backEnd = slowBackEnd();
    const { hook, client } = setup();
    await waitFor(() => expect(hook.result.current.settings).toBeDefined());
    act(() => hook.result.current.patch((s) => void (s.theme = "dark")));
    expect(client.getQueryData<AppSettings>(queryKeys.settings)?.theme).toBe("dark");
    await waitFor(() => expect(backEnd.pending).toHaveLength(1));
    act(() => backEnd.pending[0].finish(false));
    await waitFor(() => expect(hook.result.current.settings?.theme).toBe("system"));
  });
});
