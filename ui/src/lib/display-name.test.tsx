// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "@/lib/queries";
import { isolatedName, visibleName } from "@/lib/display-name";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { fakeShell } from "@/test/fake-shell";
import { resetStores } from "@/test/app-harness";
import { ObjectBrowser } from "@/features/browser/object-browser";
import { showDialog } from "@/features/dialogs/dialog-test-kit";

const RLO_KEY = "bidi-\u202Egnp.exe";

describe("visibleName and isolatedName", () => {
  it.each([
    ["plain.txt", "plain.txt"],
    [RLO_KEY, "bidi-<U+202E>gnp.exe"],
    ["a\u200Fb\u061Cc\u2066d\u2069", "a<U+200F>b<U+061C>c<U+2066>d<U+2069>"],
    ["\u202A\u202B\u202C\u202D", "<U+202A><U+202B><U+202C><U+202D>"],
    ["שלום.txt", "שלום.txt"],
  ])("%j shows as %j", (name, shown) => {
    expect(visibleName(name)).toBe(shown);
  });

  it("wraps the visible form in one first-strong isolate", () => {
    expect(isolatedName(RLO_KEY)).toBe("\u2068bidi-<U+202E>gnp.exe\u2069");
  });
});

describe("names on screen", () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(520);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    return () => vi.restoreAllMocks();
  });

  it("a listed key with a right-to-left override is isolated and shows the control", async () => {
    fakeShell.on("list_objects", (args) => ({
      prefix: args.prefix,
      folders: [],
      objects: [{ key: RLO_KEY, size: 1, lastModified: null, etag: null, storageClass: null }],
      hasFolderMarker: false,
      nextToken: null,
    }));
    resetStores();
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ObjectBrowser />
      </QueryClientProvider>,
    );
    const name = await screen.findByText("bidi-<U+202E>gnp.exe");
    expect(name).toHaveStyle({ unicodeBidi: "isolate" });
    expect(document.body.textContent).not.toContain("\u202E");
    expect(name.closest("[role=row]")).toHaveAttribute("title", "bidi-<U+202E>gnp.exe");
  });

  it("a dialog title names the key isolated, with the control shown", () => {
    fakeShell.on("bucket_versioning", () => "disabled");
    showDialog({ type: "delete", items: [{ key: RLO_KEY, size: 3 }] }, () => {
      useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
      useSelectionStore.setState({ selected: new Set([RLO_KEY]) });
    });
    const title = screen.getByRole("heading");
    expect(title).toHaveTextContent("Delete “bidi-<U+202E>gnp.exe”?");
    expect(within(title).getByText("bidi-<U+202E>gnp.exe")).toHaveStyle({ unicodeBidi: "isolate" });
  });
});
