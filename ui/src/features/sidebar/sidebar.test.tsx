// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { createQueryClient, useSettings, useSettingsPatch } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { resetStores, toasts } from "@/test/app-harness";
import { TooltipProvider } from "@/components/ui/misc";
import { Sidebar } from "@/features/sidebar/sidebar";
import { recentEntries, reorderedIds } from "@/features/sidebar/sidebar-model";
import { isolatedName as iso } from "@/lib/display-name";

const G1 = "00000000-0000-4000-8000-0000000000a1";
const GONE = "00000000-0000-4000-8000-0000000000ff";

function profile(id: string, name: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    name,
    region: "eu-west-1",
    endpoint: null,
    auth: { type: "static" },
    pathStyle: false,
    options: { connectTimeoutSecs: 10 },
    defaultBucket: null,
    defaultPrefix: null,
    groupId: null,
    color: null,
    isDefault: false,
    ...extra,
  };
}

const listing = () => ({
  ...emptyListing(),
  profiles: [
    profile("a", "Alpha", { groupId: G1 }),
    profile("b", "Bravo", { isDefault: true }),
    profile("c", "Charlie", { groupId: GONE }),
    profile("d", "Delta", { groupId: G1, defaultBucket: "logs", defaultPrefix: "2024/" }),
  ],
  groups: [{ id: G1, name: "Work", sortOrder: 0, collapsed: false }],
  activeIds: ["b"],
});

let client = createQueryClient();

function show(list: unknown = listing(), locations: unknown = { favorites: [], recents: [] }, beside: React.ReactNode = null) {
  fakeShell.on("list_profiles", () => list);
  fakeShell.on("list_locations", () => locations);
  resetStores();
  client = createQueryClient();
  return render(
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <Sidebar />
        {beside}
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

const section = (name: string) => screen.getByRole("region", { name });
const entryNames = (name: string) =>
  within(section(name))
    .getAllByRole("button")
    .filter((button) => !button.closest("[data-slot=section-header]"))
    .map((button) => button.querySelector(".truncate")?.textContent);

async function menu(target: HTMLElement, item: string) {
  fireEvent.contextMenu(target);
  await userEvent.click(await screen.findByRole("menuitem", { name: item }));
}

describe("sidebar connections", () => {
  it("lists ungrouped connections first, a connection of a deleted group among them, then each group", async () => {
    show();
    await screen.findByText("Alpha");
    expect(entryNames("Connections")).toEqual(["Bravo", "Charlie", "Work", "Alpha", "Delta"]);
    const bravo = screen.getByRole("button", { name: /Bravo/ });
    expect(within(bravo).getByRole("img", { name: "Default connection" })).toBeInTheDocument();
    expect(within(bravo).getByRole("img", { name: "Connected" })).toBeInTheDocument();
    expect(within(screen.getByRole("button", { name: /Alpha/ })).queryByRole("img", { name: "Connected" })).toBeNull();
  });

  it("shows loading, then the empty text", async () => {
    let answer: (value: unknown) => void = () => {};
    show(new Promise((resolve) => (answer = resolve)));
    expect(screen.getByText("Loading…")).toBeInTheDocument();
    await act(async () => answer(emptyListing()));
    expect(await screen.findByText("No connections yet.")).toBeInTheDocument();
  });

  it("stores the opposite collapsed state of a group and reloads, also when saving fails", async () => {
    show();
    await screen.findByText("Alpha");
    fakeShell.on("save_group", () => {
      throw { code: "database", message: "Disk full.", retryable: false };
    });
    const before = fakeShell.callsOf("list_profiles").length;
    await userEvent.click(screen.getByRole("button", { name: /Work/ }));
    expect(fakeShell.callsOf("save_group")).toEqual([{ group: { id: G1, name: "Work", collapsed: true } }]);
    await waitFor(() => expect(fakeShell.callsOf("list_profiles").length).toBe(before + 1));
    expect(toasts()[0]?.title).toBe("Disk full.");
  });

  it("hides the connections of a collapsed group", async () => {
    const list = listing();
    list.groups[0].collapsed = true;
    show(list);
    await screen.findByText("Bravo");
    expect(entryNames("Connections")).toEqual(["Bravo", "Charlie", "Work"]);
  });

  it("connects to the default bucket and prefix, else to the bucket list", async () => {
    show();
    await userEvent.click(await screen.findByRole("button", { name: /Delta/ }));
    expect(useNavigationStore.getState().location).toEqual({ profileId: "d", bucket: "logs", prefix: "2024/" });
    await userEvent.click(screen.getByRole("button", { name: /Bravo/ }));
    expect(useNavigationStore.getState().location).toEqual({ profileId: "b", bucket: null, prefix: "" });
    expect(screen.getByRole("button", { name: /Bravo/ })).toHaveAttribute("aria-current", "page");
  });

  it.each([
    ["Move up", "a", null],
    ["Move down", "d", null],
    ["Move down", "a", ["b", "a", "c", "d"]],
    ["Move up", "d", ["a", "b", "d", "c"]],
  ])("%s on %s sends %j", async (item, id, expected) => {
    show();
    await screen.findByText("Alpha");
    fakeShell.on("reorder_profiles", () => null);
    const name = { a: /Alpha/, b: /Bravo/, d: /Delta/ }[id as "a" | "b" | "d"];
    await menu(screen.getByRole("button", { name }), item);
    if (expected === null) {
      expect(fakeShell.callsOf("reorder_profiles")).toEqual([]);
    } else {
      await waitFor(() => expect(fakeShell.callsOf("reorder_profiles")).toEqual([{ ids: expected }]));
    }
  });

  it("moves a connection to no group with its stored fields and the keys kept", async () => {
    show();
    await screen.findByText("Alpha");
    fakeShell.on("update_profile", () => null);
    fireEvent.contextMenu(screen.getByRole("button", { name: /Alpha/ }));
    await userEvent.click(await screen.findByRole("menuitem", { name: "Move to group" }));
    expect(await screen.findByRole("menuitem", { name: "Work" })).toHaveAttribute("data-disabled");
    await userEvent.click(screen.getByRole("menuitem", { name: "No group" }));
    await waitFor(() => expect(fakeShell.callsOf("update_profile")).toHaveLength(1));
    const [call] = fakeShell.callsOf("update_profile");
    expect(call).toMatchObject({ id: "a", credentials: { action: "keep" } });
    expect(call.input).toEqual({
      name: "Alpha",
      groupId: null,
      color: null,
      endpoint: null,
      region: "eu-west-1",
      auth: { type: "static" },
      pathStyle: false,
      defaultBucket: null,
      defaultPrefix: null,
      options: { connectTimeoutSecs: 10 },
    });
  });

  it("names a failed duplication, and removes the default with null", async () => {
    show();
    await screen.findByText("Alpha");
    fakeShell.on("duplicate_profile", () => {
      throw { code: "not_found", message: "That connection profile no longer exists.", retryable: false };
    });
    fakeShell.on("set_default_profile", () => null);
    await menu(screen.getByRole("button", { name: /Alpha/ }), "Duplicate");
    await waitFor(() => expect(toasts()[0]).toMatchObject({ title: "Could not duplicate the connection" }));
    await menu(screen.getByRole("button", { name: /Bravo/ }), "Remove as default");
    await waitFor(() => expect(fakeShell.callsOf("set_default_profile")).toEqual([{ id: null }]));
  });

  it("deletes a group without asking and reports that its connections were kept", async () => {
    show();
    await screen.findByText("Alpha");
    fakeShell.on("delete_group", () => null);
    await menu(screen.getByRole("button", { name: /Work/ }), "Delete group");
    await waitFor(() => expect(toasts()[0]).toMatchObject({ title: `Deleted group “${iso("Work")}”`, description: "Its connections were kept and are now ungrouped." }));
    expect(fakeShell.callsOf("delete_group")).toEqual([{ id: G1 }]);
  });

  it("opens the dialogs of the add menu and of a connection", async () => {
    show();
    await screen.findByText("Alpha");
    await userEvent.click(screen.getByRole("button", { name: "Add connection" }));
    await userEvent.click(await screen.findByRole("menuitem", { name: "Import profiles or backup…" }));
    expect(useUiStore.getState().dialog).toEqual({ type: "import" });
    await menu(screen.getByRole("button", { name: /Bravo/ }), "Export…");
    expect(useUiStore.getState().dialog).toEqual({ type: "export", profileIds: ["b"] });
    await menu(screen.getByRole("button", { name: /Work/ }), "New connection in group…");
    expect(useUiStore.getState().dialog).toEqual({ type: "profile", groupId: G1 });
  });
});

describe("connection status dot", () => {
  const dot = (name: string) => within(screen.getByRole("button", { name: new RegExp(name) })).queryByRole("img", { name: /Connect/ });
  const answer = (key: readonly unknown[], result: () => unknown) =>
    act(() => client.fetchQuery({ queryKey: key, queryFn: async () => result(), retry: false }).catch(() => {}));

  it("follows the latest listing of the connection: a connection failure turns it, a success restores it", async () => {
    show();
    await screen.findByText("Bravo");
    expect(dot("Bravo")).toHaveAccessibleName("Connected");

    await answer(["objects", "b", "bk", ""], () => Promise.reject({ code: "network", message: "The service could not be reached.", retryable: true }));
    expect(dot("Bravo")).toHaveAccessibleName("Connection failed");
    expect(dot("Bravo")).toHaveAttribute("title", "The service could not be reached.");
    // Another connection's failure is its own; a connection not yet used gets the mark too.
    expect(dot("Alpha")).toBeNull();
    await answer(["buckets", "a"], () => Promise.reject({ code: "invalid_credentials", message: "The keys were refused.", retryable: false }));
    expect(dot("Alpha")).toHaveAccessibleName("Connection failed");

    await answer(["buckets", "b"], () => ({ buckets: [], listDenied: false }));
    expect(dot("Bravo")).toHaveAccessibleName("Connected");
    // A missing bucket says nothing against the connection.
    await answer(["objects", "b", "gone", ""], () => Promise.reject({ code: "no_such_bucket", message: "The bucket does not exist.", retryable: false }));
    expect(dot("Bravo")).toHaveAccessibleName("Connected");
  });
});

describe("connected mark of a connection first used after start", () => {
  it.each([
    ["its bucket list", ["buckets", "a"]],
    ["a folder", ["objects", "a", "bk", ""]],
  ])("appears once %s has loaded", async (_, key) => {
    let active: string[] = ["b"];
    show();
    fakeShell.on("list_profiles", () => ({ ...listing(), activeIds: active }));
    await screen.findByText("Alpha");
    const dot = () => within(screen.getByRole("button", { name: /Alpha/ })).queryByRole("img", { name: "Connected" });
    expect(dot()).toBeNull();
    // The back end counts the connection once it has made its client, as the listing loads.
    active = ["b", "a"];
    await act(() => client.fetchQuery({ queryKey: key, queryFn: async () => ({ buckets: [], listDenied: false }), retry: false }));
    await waitFor(() => expect(dot()).not.toBeNull());
    const asked = fakeShell.callsOf("list_profiles").length;
    // A connection already counted reloads nothing.
    await act(() => client.fetchQuery({ queryKey: ["buckets", "b"], queryFn: async () => ({ buckets: [], listDenied: false }), retry: false }));
    await act(async () => {});
    expect(fakeShell.callsOf("list_profiles")).toHaveLength(asked);
  });
});

describe("sidebar locations", () => {
  const favorites = [
    { id: "f1", profileId: "b", bucket: "photos", prefix: "2024/summer/", label: null, createdAt: "" },
    { id: "f2", profileId: "b", bucket: "photos", prefix: "", label: "Pictures", createdAt: "" },
    { id: "f3", profileId: "b", bucket: "docs", prefix: "", label: null, createdAt: "" },
    { id: "f4", profileId: "deleted", bucket: "old", prefix: "", label: null, createdAt: "" },
  ];

  it("lists favorites of existing connections with their labels, and navigates to one", async () => {
    show(listing(), { favorites, recents: [] });
    await screen.findByText("Pictures");
    expect(entryNames("Favorites")).toEqual(["summer", "Pictures", "docs"]);
    expect(screen.getByText(`${iso("Bravo")} · photos/${iso("2024/summer/")}`)).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: /summer/ }));
    expect(useNavigationStore.getState().location).toEqual({ profileId: "b", bucket: "photos", prefix: "2024/summer/" });
    expect(screen.getByRole("button", { name: /summer/ })).toHaveAttribute("aria-current", "page");
  });

  it("keeps the section while the only favorite belongs to a deleted connection", async () => {
    show(listing(), { favorites: [favorites[3]], recents: [] });
    await screen.findByText("Alpha");
    expect(section("Favorites")).toBeInTheDocument();
    expect(entryNames("Favorites")).toEqual([]);
  });

  it("removes a favorite and reloads the locations even when that fails", async () => {
    show(listing(), { favorites, recents: [] });
    await screen.findByText("Pictures");
    fakeShell.on("remove_favorite", () => {
      throw { code: "database", message: "Disk full.", retryable: false };
    });
    const before = fakeShell.callsOf("list_locations").length;
    await menu(screen.getByRole("button", { name: /Pictures/ }), "Remove from favorites");
    await waitFor(() => expect(fakeShell.callsOf("list_locations").length).toBe(before + 1));
    expect(fakeShell.callsOf("remove_favorite")).toEqual([{ id: "f2" }]);
    expect(toasts()[0]?.title).toBe("Disk full.");
  });

  it("shows recent buckets once each, skipping bucket-list visits, and opens a bucket's root", async () => {
    const recents = [
      { profileId: "b", bucket: "", prefix: "", visitedAt: "9" },
      { profileId: "b", bucket: "photos", prefix: "2024/", visitedAt: "8" },
      { profileId: "b", bucket: "photos", prefix: "", visitedAt: "7" },
      { profileId: "a", bucket: "photos", prefix: "", visitedAt: "6" },
      { profileId: "deleted", bucket: "old", prefix: "", visitedAt: "5" },
    ];
    show(listing(), { favorites: [], recents });
    await screen.findByRole("region", { name: "Recent" });
    const entries = within(section("Recent")).getAllByRole("button").slice(1);
    expect(entries.map((entry) => entry.textContent)).toEqual([`photos${iso("Bravo")}`, `photos${iso("Alpha")}`]);
    await userEvent.click(entries[0]);
    expect(useNavigationStore.getState().location).toEqual({ profileId: "b", bucket: "photos", prefix: "" });
    expect(entries[0]).not.toHaveAttribute("aria-current");
  });

  it("shows a lowered limit of recent places at once", async () => {
    const recents = ["one", "two", "three"].map((bucket, n) => ({ profileId: "b", bucket, prefix: "", visitedAt: `${9 - n}` }));
    // The back end answers at most the stored limit.
    const limit = () => (fakeShell.callsOf("update_settings").at(-1)?.settings as { recentLimit?: number } | undefined)?.recentLimit ?? 20;
    function LowerLimit() {
      const loaded = !!useSettings().data;
      const patch = useSettingsPatch();
      return (
        <button type="button" disabled={!loaded} onClick={() => patch((draft) => void (draft.recentLimit = 1))}>
          lower the limit
        </button>
      );
    }
    show(listing(), { favorites: [], recents }, <LowerLimit />);
    fakeShell.on("list_locations", () => ({ favorites: [], recents: recents.slice(0, limit()) }));
    await waitFor(() => expect(entryNames("Recent")).toEqual(["one", "two", "three"]));
    await waitFor(() => expect(screen.getByRole("button", { name: "lower the limit" })).toBeEnabled());
    await userEvent.click(screen.getByRole("button", { name: "lower the limit" }));
    await waitFor(() => expect(entryNames("Recent")).toEqual(["one"]));
  });

  it("offers Quick Access for the open connection only", async () => {
    show();
    await screen.findByText("Alpha");
    expect(screen.queryByRole("region", { name: "Quick Access" })).toBeNull();
    act(() => useNavigationStore.getState().navigate({ profileId: "d", bucket: "logs", prefix: "2024/" }));
    expect(within(section("Quick Access")).getByRole("button", { name: /logs/ })).toHaveAttribute("aria-current", "page");
    await userEvent.click(within(section("Quick Access")).getByRole("button", { name: "All buckets" }));
    expect(useNavigationStore.getState().location).toEqual({ profileId: "d", bucket: null, prefix: "" });
    expect(within(section("Quick Access")).getByRole("button", { name: "All buckets" })).toHaveAttribute("aria-current", "page");
  });
});

describe("sidebar model", () => {
  it("keeps at most 8 recent buckets after merging", () => {
    const rows = Array.from({ length: 20 }, (_, i) => ({ profileId: "p", bucket: `b${i % 10}`, prefix: `${i}/`, visitedAt: "2026-01-01T00:00:00Z" }));
    expect(recentEntries(rows, () => true).map((r) => r.bucket)).toEqual(["b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7"]);
  });

  it("leaves unknown ids alone", () => {
    expect(reorderedIds(["a", "b"], "x", "up")).toBeNull();
  });
});
