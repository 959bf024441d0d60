// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import type { AppSettings, Profile, ProfileListing } from "@/lib/api";
import { showError } from "@/lib/toasts";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { defaultSettings, emptyListing, fakeShell, listedProfile } from "@/test/fake-shell";
import { advance, renderApp, toasts } from "@/test/app-harness";
import { startupLocation } from "@/app/startup";

const P1 = "11111111-1111-4111-8111-111111111111";
const P2 = "22222222-2222-4222-8222-222222222222";

function profile(id: string, extra: Partial<Profile> = {}): Profile & { isDefault: boolean } {
  return listedProfile(id, { name: `Conn ${id.slice(0, 1)}`, auth: { type: "static" }, region: "eu-west-1", ...extra });
}
function listing(...profiles: Array<Profile & { isDefault: boolean }>): ProfileListing {
  return { ...emptyListing(), profiles };
}
function settings(patch: Partial<AppSettings>): AppSettings {
  return { ...defaultSettings(), ...patch };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("where the window opens", () => {
  const both = listing(profile(P1, { defaultBucket: "photos", defaultPrefix: "2024/" }), profile(P2));
  const last = { profileId: P2, bucket: "docs", prefix: "a/" };
  it.each([
    ["restore with a valid last place", settings({ lastLocation: last, defaultProfileId: P1 }), { profileId: P2, bucket: "docs", prefix: "a/" }],
    ["restore a bucket list", settings({ lastLocation: { ...last, bucket: "", prefix: "" } }), { profileId: P2, bucket: null, prefix: "" }],
    ["restore a deleted profile's place falls back to the default", settings({ lastLocation: { ...last, profileId: "gone" }, defaultProfileId: P1 }), { profileId: P1, bucket: "photos", prefix: "2024/" }],
    ["restore a deleted profile's place without default", settings({ lastLocation: { ...last, profileId: "gone" } }), null],
    ["open the default profile without a default bucket", settings({ startup: "open-default-profile", lastLocation: last, defaultProfileId: P2 }), { profileId: P2, bucket: null, prefix: "" }],
    ["open a default that no longer exists", settings({ startup: "open-default-profile", defaultProfileId: "gone" }), null],
    ["show the welcome view", settings({ startup: "show-welcome", lastLocation: last, defaultProfileId: P1 }), null],
  ])("%s", (_name, stored, expected) => {
    expect(startupLocation(stored, both)).toEqual(expected);
  });
});

describe("application frame", () => {
  it("shows the welcome view until a connection is opened, and restores the layout and place", async () => {
    fakeShell.on("list_profiles", () => listing(profile(P1)));
    fakeShell.on("get_settings", () =>
      settings({ lastLocation: { profileId: P1, bucket: "", prefix: "" }, ui: { ...defaultSettings().ui, sidebarWidth: 300, transferPanelOpen: false, viewMode: "grid" } }),
    );
    await renderApp();
    await advance(10);
    expect(useNavigationStore.getState().location).toEqual({ profileId: P1, bucket: null, prefix: "" });
    expect(useUiStore.getState()).toMatchObject({ sidebarWidth: 300, transferPanelOpen: false, viewMode: "grid" });
    expect(screen.queryByText("Welcome to Orvane")).toBeNull();
  });

  it("stays on the welcome view while the profiles cannot be loaded", async () => {
    fakeShell.on("list_profiles", () => Promise.reject({ code: "database", message: "Local database error.", retryable: false }));
    fakeShell.on("get_settings", () => settings({ lastLocation: { profileId: P1, bucket: "b", prefix: "" } }));
    await renderApp();
    await advance(3000);
    expect(screen.getByText("Welcome to Orvane")).toBeInTheDocument();
    expect(useNavigationStore.getState().location.profileId).toBeNull();
    // A failed background load is not reported.
    expect(toasts()).toEqual([]);
  });

  it("checks for an update 4 s after start-up and offers to view it", async () => {
    fakeShell.on("check_for_update", () => ({ version: "0.3.0", currentVersion: "0.2.0", notes: "Fixes.", date: null }));
    await renderApp();
    await advance(3900);
    expect(fakeShell.callsOf("check_for_update")).toHaveLength(0);
    await advance(200);
    expect(fakeShell.callsOf("check_for_update")).toHaveLength(1);
    expect(toasts()).toEqual([{ title: "Orvane 0.3.0 is available", description: null, type: null }]);
    fireEvent.click(screen.getByRole("button", { name: "View" }));
    expect(useUiStore.getState().dialog).toEqual({ type: "update", info: expect.objectContaining({ version: "0.3.0" }) });
    expect(screen.getByText("Software update")).toBeInTheDocument();
  });

  it("makes no update check when automatic checks are off", async () => {
    fakeShell.on("get_settings", () => settings({ updates: { autoCheck: false, channel: "stable" } }));
    await renderApp();
    await advance(10_000);
    expect(fakeShell.callsOf("check_for_update")).toHaveLength(0);
  });
});

describe("layout saving", () => {
  it("sends nothing when the transfers panel is toggled twice within 800 ms", async () => {
    await renderApp();
    await advance(10);
    act(() => useUiStore.getState().toggleTransferPanel());
    await advance(400);
    act(() => useUiStore.getState().toggleTransferPanel());
    await advance(2000);
    expect(fakeShell.callsOf("update_settings")).toEqual([]);
  });

  it("saves a sidebar dragged past 480 once, as 480, 800 ms after the last move", async () => {
    await renderApp();
    await advance(10);
    const splitter = screen.getByRole("separator", { name: "Resize sidebar" });
    fireEvent.pointerDown(splitter, { clientX: 248, pointerId: 1 });
    for (const x of [300, 400, 500, 600]) {
      fireEvent.pointerMove(splitter, { clientX: x, pointerId: 1 });
      await advance(100);
    }
    fireEvent.pointerUp(splitter, { clientX: 600, pointerId: 1 });
    expect(useUiStore.getState().sidebarWidth).toBe(480);
    // The width last changed at x = 500, 200 ms ago; the move to 600 changed nothing.
    await advance(500);
    expect(fakeShell.callsOf("update_settings")).toEqual([]);
    await advance(200);
    const saves = fakeShell.callsOf("update_settings");
    expect(saves).toHaveLength(1);
    expect((saves[0].settings as AppSettings).ui.sidebarWidth).toBe(480);
    await advance(2000);
    expect(fakeShell.callsOf("update_settings")).toHaveLength(1);
  });
});

describe("visit recording", () => {
  it("clears filter, search and selection at once and records only the last of quick moves", async () => {
    fakeShell.on("list_profiles", () => listing(profile(P1)));
    await renderApp();
    await advance(10);
    act(() => {
      useUiStore.setState({ filter: "cat", searchMode: true });
      useSelectionStore.getState().select("x", "single");
      useNavigationStore.getState().navigate({ profileId: P1, bucket: "b", prefix: "a/" });
    });
    expect(useUiStore.getState()).toMatchObject({ filter: "", searchMode: false });
    expect(useSelectionStore.getState().selected.size).toBe(0);
    for (const prefix of ["a/b/", "a/b/c/"]) {
      await advance(250);
      act(() => useNavigationStore.getState().navigate({ profileId: P1, bucket: "b", prefix }));
    }
    await advance(599);
    expect(fakeShell.callsOf("record_visit")).toEqual([]);
    await advance(1);
    expect(fakeShell.callsOf("record_visit")).toEqual([{ location: { profileId: P1, bucket: "b", prefix: "a/b/c/" } }]);
  });

  it("records a bucket list with an empty bucket", async () => {
    fakeShell.on("list_profiles", () => listing(profile(P1)));
    await renderApp();
    await advance(10);
    act(() => useNavigationStore.getState().navigate({ profileId: P1, bucket: null, prefix: "" }));
    await advance(600);
    expect(fakeShell.callsOf("record_visit")).toEqual([{ location: { profileId: P1, bucket: "", prefix: "" } }]);
  });
});

describe("error toasts", () => {
  it.each([
    ["plain text", "Command list_buckets missing required key profileId", undefined, { title: "Command list_buckets missing required key profileId", description: null }],
    ["a network failure without title", { code: "network", message: "Could not reach the server.", retryable: true }, undefined, { title: "Could not reach the server.", description: "Check your internet connection and the endpoint URL." }],
    ["a failure with a title", { code: "access_denied", message: "Access denied.", retryable: false }, "Could not create the folder", { title: "Could not create the folder", description: "Access denied." }],
    ["a code without hint", { code: "conflict", message: "Busy.", retryable: false }, undefined, { title: "Busy.", description: null }],
    ["an Error", new Error("boom"), undefined, { title: "boom", description: null }],
    // The credential store's detail names the cause and the fix: it is shown, unlike other details.
    ["a credential store failure with a title", { code: "credential_store", message: "Could not save the credential: access to the credential store was denied.", detail: "Couldn't access platform storage: locked. Unlock the keyring and try again.", retryable: false }, "Could not save the connection", { title: "Could not save the connection", description: "Could not save the credential: access to the credential store was denied. Couldn't access platform storage: locked. Unlock the keyring and try again." }],
    ["a credential store failure without title", { code: "credential_store", message: "Could not read the credential: no credential store is available.", detail: "No default store has been set, so cannot search or create entries: install gnome-keyring.", retryable: false }, undefined, { title: "Could not read the credential: no credential store is available.", description: "No default store has been set, so cannot search or create entries: install gnome-keyring." }],
    ["a credential store failure without detail", { code: "credential_store", message: "Could not read the credential: the credential store returned an error.", retryable: false }, undefined, { title: "Could not read the credential: the credential store returned an error.", description: "Orvane stores keys in your operating system's credential store." }],
    ["another code's detail stays hidden", { code: "network", message: "Could not reach the server.", detail: "curl: (7) refused", retryable: true }, undefined, { title: "Could not reach the server.", description: "Check your internet connection and the endpoint URL." }],
  ])("%s", async (_name, error, title, shown) => {
    await renderApp();
    act(() => showError(error, title));
    await advance(10);
    expect(toasts()).toEqual([{ ...shown, type: "error" }]);
    await advance(8100);
    expect(toasts()).toEqual([]);
  });

  it("shows nothing for a cancelled operation", async () => {
    await renderApp();
    act(() => showError({ code: "cancelled", message: "Cancelled.", retryable: false }, "Export failed"));
    await advance(10);
    expect(toasts()).toEqual([]);
  });
});
