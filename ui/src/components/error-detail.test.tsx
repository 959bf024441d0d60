// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { errorDetail } from "@/lib/errors";
import { createQueryClient } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { objectItem, useVisibleItemsStore } from "@/lib/stores/visible-items-store";
import { showError } from "@/lib/toasts";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { resetStores, toasts } from "@/test/app-harness";
import { TooltipProvider } from "@/components/ui/misc";
import { BucketList } from "@/features/buckets/bucket-list";
import { ObjectBrowser } from "@/features/browser/object-browser";
import { PropertiesPanel } from "@/features/properties/properties-panel";
import { UpdatePanel } from "@/features/updates/update-panel";
import { showDialog } from "@/features/dialogs/dialog-test-kit";

// A locked keyring whose unlock prompt was dismissed: the message names the
// failure, the detail says what to do about it.
const LOCKED = {
  code: "credential_store",
  message: "Could not read the stored keys: access to the credential store was denied.",
  detail: "Couldn't access platform storage: the keyring is locked. Unlock the keyring in your desktop's password manager, then try again.",
  retryable: false,
};
const FIX = "Unlock the keyring in your desktop's password manager";

const P = "11111111-1111-4111-8111-111111111111";

function page(ui: React.ReactNode) {
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TooltipProvider>
        {ui}
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

function at(bucket: string | null) {
  resetStores();
  fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles: [{ id: P, name: "Conn", auth: { type: "static" }, isDefault: false }] }));
  useNavigationStore.setState({ location: { profileId: P, bucket, prefix: "" } });
}

/** Every surface that reports a failure, each made to fail with LOCKED. */
const SURFACES: Array<[string, () => void | Promise<void>]> = [
  [
    "an error toast with a title",
    () => {
      page(null);
      act(() => showError(LOCKED, "Could not connect"));
    },
  ],
  [
    "an error toast without a title",
    () => {
      page(null);
      act(() => showError(LOCKED));
    },
  ],
  [
    "the listing's error panel",
    () => {
      vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(520);
      fakeShell.on("list_objects", () => Promise.reject(LOCKED));
      at("b");
      page(<ObjectBrowser />);
    },
  ],
  [
    "the bucket list's error panel",
    () => {
      fakeShell.on("list_buckets", () => Promise.reject(LOCKED));
      at(null);
      page(<BucketList />);
    },
  ],
  [
    "the properties panel's details",
    () => {
      fakeShell.on("head_object", () => Promise.reject(LOCKED));
      at("b");
      useUiStore.setState({ propertiesOpen: true });
      useVisibleItemsStore.getState().setVisible([objectItem({ key: "a.txt", size: 1, lastModified: null, storageClass: null, etag: "e" })]);
      useSelectionStore.setState({ selected: new Set(["a.txt"]) });
      page(<PropertiesPanel />);
    },
  ],
  [
    "the bucket details dialog",
    () => {
      fakeShell.on("bucket_info", () => Promise.reject(LOCKED));
      showDialog({ type: "bucket-info", bucket: "b" }, () => useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix: "" } }));
    },
  ],
  [
    "the AWS CLI import dialog",
    () => {
      fakeShell.on("discover_aws_cli_profiles", () => Promise.reject(LOCKED));
      showDialog({ type: "aws-cli" });
    },
  ],
  [
    "the update panel",
    async () => {
      fakeShell.on("install_update", () => Promise.reject(LOCKED));
      fakeShell.on("check_for_update", () => null);
      page(<UpdatePanel info={{ version: "0.3.0", currentVersion: "0.2.0", notes: null, date: null }} />);
      act(() => screen.getByRole("button", { name: /Download and install/ }).click());
    },
  ],
];

describe("a failure's detail", () => {
  it.each(SURFACES)("is shown by %s", async (_surface, show) => {
    await show();
    await waitFor(() => expect(document.body.textContent).toContain(LOCKED.message), { timeout: 2000 });
    expect(document.body.textContent).toContain(FIX);
    vi.restoreAllMocks();
  });

  it("takes the place of the hint in an untitled toast", async () => {
    page(null);
    act(() => showError(LOCKED));
    await waitFor(() => expect(toasts()).toHaveLength(1));
    expect(toasts()[0].description).toBe(LOCKED.detail);
  });

  it.each([
    [{ ...LOCKED, detail: undefined }, null],
    [{ ...LOCKED, detail: "   " }, null],
    [{ ...LOCKED, detail: LOCKED.message }, null],
    [{ ...LOCKED, detail: ` ${LOCKED.detail} ` }, LOCKED.detail],
    [{ ...LOCKED, code: "access_denied", detail: "HTTP 403, AccessDenied" }, null],
    ["plain text rejection", null],
  ])("of %j is %j", (failure, shown) => {
    expect(errorDetail(failure)).toBe(shown);
  });
});
