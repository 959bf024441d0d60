// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import type { Profile } from "@/lib/api";
import { createQueryClient } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { resetStores } from "@/test/app-harness";
import { BucketList } from "@/features/buckets/bucket-list";

const P = "11111111-1111-4111-8111-111111111111";
const buckets = [
  { name: "alpha", creationDate: "2024-01-01T00:00:00Z", region: "eu-west-1" },
  { name: "beta", creationDate: "2024-02-01T00:00:00Z", region: null },
];

function show(profile: Partial<Profile> = {}, filter = "") {
  resetStores();
  fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles: [{ id: P, name: "Conn", auth: { type: "static" }, isDefault: false, ...profile }] }));
  useNavigationStore.setState({ location: { profileId: P, bucket: null, prefix: "" } });
  useUiStore.setState({ filter });
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <BucketList />
    </QueryClientProvider>,
  );
}

describe("bucket list", () => {
  it("opens a bucket with a double click or Enter", async () => {
    fakeShell.on("list_buckets", () => ({ buckets, listDenied: false, message: null }));
    show();
    fireEvent.mouseDown(await screen.findByText("alpha"));
    screen.getByRole("grid", { name: "Buckets" }).focus();
    await userEvent.keyboard("{Enter}");
    expect(useNavigationStore.getState().location).toEqual({ profileId: P, bucket: "alpha", prefix: "" });
    fireEvent.doubleClick(await screen.findByText("beta"));
    expect(useNavigationStore.getState().location).toEqual({ profileId: P, bucket: "beta", prefix: "" });
  });

  it.each<[string, string, string]>([
    ["the first key that moves lands on the first row", "{ArrowUp}", "alpha"],
    ["Down walks to the next row and stops at the last", "{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}", "gamma"],
    ["Up walks back", "{ArrowDown}{ArrowDown}{ArrowDown}{ArrowUp}", "beta"],
    ["End and Home go to either end", "{End}{ArrowUp}{Home}{ArrowDown}", "beta"],
    ["PageDown stops at the last row", "{ArrowDown}{PageDown}", "gamma"],
  ])("arrow keys: %s", async (_, keys, focused) => {
    fakeShell.on("list_buckets", () => ({ buckets: [...buckets, { name: "gamma", creationDate: null, region: null }], listDenied: false, message: null }));
    show();
    await screen.findByText("gamma");
    screen.getByRole("grid", { name: "Buckets" }).focus();
    await userEvent.keyboard(keys);
    expect(screen.getAllByRole("row", { selected: true }).map((row) => row.getAttribute("data-bucket"))).toEqual([focused]);
    await userEvent.keyboard("{Enter}");
    expect(useNavigationStore.getState().location).toEqual({ profileId: P, bucket: focused, prefix: "" });
  });

  it("filters by name and keeps the full count", async () => {
    fakeShell.on("list_buckets", () => ({ buckets, listDenied: false, message: null }));
    show({}, "  GAMMA ");
    expect(await screen.findByText("No matching buckets")).toBeInTheDocument();
    expect(screen.getByText("No bucket name contains “gamma”.")).toBeInTheDocument();
    expect(screen.getByText("2")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: /Create bucket/ })).toHaveLength(1);
  });

  it("offers opening by name when listing is denied, even with no buckets", async () => {
    fakeShell.on("list_buckets", () => ({ buckets: [], listDenied: true, message: "These credentials cannot list all buckets. Open a bucket by name instead." }));
    show({ defaultBucket: "mine", defaultPrefix: "in/" });
    expect(await screen.findByText("Bucket listing isn't permitted")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Open mine" }));
    expect(useNavigationStore.getState().location).toEqual({ profileId: P, bucket: "mine", prefix: "in/" });
  });

  it("titles a credential failure as a sign-in problem and tells SSO users how to log in", async () => {
    fakeShell.on("list_buckets", () => Promise.reject({ code: "expired_credentials", message: "The session expired.", retryable: false }));
    show({ auth: { type: "sso", profileName: "dev-sso" } });
    expect(await screen.findByText("Can't sign in")).toBeInTheDocument();
    expect(screen.getByText("aws sso login --profile dev-sso")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Edit connection" }));
    expect(useUiStore.getState().dialog).toEqual({ type: "profile", profileId: P });
  });

  it("shows nothing while the connection is not in the list", async () => {
    fakeShell.on("list_buckets", () => ({ buckets, listDenied: false, message: null }));
    const view = show();
    useNavigationStore.setState({ location: { profileId: "33333333-3333-4333-8333-333333333333", bucket: null, prefix: "" } });
    await act(async () => {});
    expect(view.container).toBeEmptyDOMElement();
  });

  it("“Upload here…” opens the bucket and uploads the chosen files into it", async () => {
    fakeShell.on("list_buckets", () => ({ buckets, listDenied: false, message: null }));
    fakeShell.on("pick_upload_files", () => ["/home/u/a.txt"]);
    fakeShell.on("check_remote_conflicts", () => []);
    fakeShell.on("enqueue_uploads", () => ({ batchId: "x", stats: { files: 1, folders: 0, bytes: 3, skippedLinks: 0, skippedSystemFiles: 0 } }));
    show();
    fireEvent.contextMenu(await screen.findByText("alpha"));
    await userEvent.click(within(await screen.findByRole("menu")).getByRole("menuitem", { name: /Upload here…/ }));
    await waitFor(() =>
      expect(fakeShell.callsOf("enqueue_uploads")).toEqual([{ profileId: P, bucket: "alpha", prefix: "", paths: ["/home/u/a.txt"], conflict: "overwrite" }]),
    );
    expect(useNavigationStore.getState().location.bucket).toBe("alpha");
  });
});
