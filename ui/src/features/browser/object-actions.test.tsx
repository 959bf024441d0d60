// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { act, render, waitFor } from "@testing-library/react";
import { QueryClient } from "@tanstack/react-query";
import { Toaster } from "sonner";
import type { AppSettings } from "@/lib/api";
import { createQueryClient, queryKeys } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { objectItem, useVisibleItemsStore } from "@/lib/stores/visible-items-store";
import { defaultSettings, fakeShell } from "@/test/fake-shell";
import { resetStores, toasts } from "@/test/app-harness";
import { createObjectActions, objectMenuEntries, type ObjectActions } from "@/features/browser/object-actions";
import { isolatedName as iso } from "@/lib/display-name";

const P = "11111111-1111-4111-8111-111111111111";
const stats = { files: 2, folders: 0, bytes: 2048, skippedLinks: 1, skippedSystemFiles: 0 };

let client: QueryClient;
let actions: ObjectActions;

function withSettings(patch: (s: AppSettings) => void) {
  const settings = defaultSettings();
  patch(settings);
  client.setQueryData(queryKeys.settings, settings);
}

function at(bucket: string | null, prefix = "", profileId: string | null = P) {
  useNavigationStore.setState({ location: { profileId, bucket, prefix } });
}

beforeEach(() => {
  resetStores();
  client = createQueryClient();
  actions = createObjectActions(client);
  render(<Toaster />);
  at("b", "dir/");
  fakeShell.on("enqueue_uploads", () => ({ batchId: "x", stats }));
  fakeShell.on("enqueue_downloads", () => null);
  fakeShell.on("enqueue_copy", () => null);
});

/** Answers the question the page asks with the option labelled `label`. */
async function answer(label: string | null) {
  await waitFor(() => expect(useUiStore.getState().prompt).not.toBeNull());
  const prompt = useUiStore.getState().prompt!;
  const option = prompt.options.find((o) => o.label === label);
  act(() => useUiStore.getState().answer(option ? option.value : null));
  return prompt;
}

describe("uploads settle conflicts first", () => {
  it.each([
    ["overwrite", [], "overwrite", 0],
    ["skip", ["a.txt"], "skip", 0],
    ["ask", [], "overwrite", 1],
  ] as const)("policy %s with conflicts %j sends %s", async (policy, existing, sent, checks) => {
    withSettings((s) => (s.transfers.remoteConflict = policy));
    fakeShell.on("check_remote_conflicts", () => existing);
    await actions.uploadPaths(["/home/u/a.txt", "/home/u/b.txt"], "b", "dir/");
    expect(fakeShell.callsOf("check_remote_conflicts")).toHaveLength(checks);
    expect(fakeShell.callsOf("enqueue_uploads")).toEqual([
      { profileId: P, bucket: "b", prefix: "dir/", paths: ["/home/u/a.txt", "/home/u/b.txt"], conflict: sent },
    ]);
    await waitFor(() => expect(toasts()[0]).toMatchObject({ title: "Uploading 2 files", description: `2 KB to b/${iso("dir/")}. 1 symbolic link skipped.` }));
    expect(useUiStore.getState().transferPanelOpen).toBe(true);
  });

  it("asks while the settings are not loaded, naming three and counting the rest", async () => {
    fakeShell.on("check_remote_conflicts", () => ["/x/one.txt", "/x/two", "C:\\y\\three.bin", "/x/four"]);
    const done = actions.uploadPaths(["/x/one.txt"], "b", "");
    const prompt = await answer("Skip existing");
    await done;
    expect(prompt.title).toBe("Replace 4 existing items?");
    expect(prompt.description).toBe(
      `“${iso("one.txt")}”, “${iso("two")}”, “${iso("three.bin")}” and 1 more already exist in this location. Folders are merged; for files inside them the same choice applies.`,
    );
    expect(fakeShell.callsOf("enqueue_uploads")[0].conflict).toBe("skip");
  });

  it("checks every path of a long selection, so an existing object past the 500th is not replaced unasked", async () => {
    withSettings((s) => (s.transfers.remoteConflict = "ask"));
    const paths = Array.from({ length: 1203 }, (_, i) => `/d/f${i}`);
    // Like the back end, look at no more than the first 500 paths of a call.
    fakeShell.on("check_remote_conflicts", (args) => ((args.paths as string[]).slice(0, 500).includes("/d/f1100") ? ["/d/f1100"] : []));
    const done = actions.uploadPaths(paths, "b", "");
    const prompt = await answer(null);
    await done;
    expect(fakeShell.callsOf("check_remote_conflicts").map((c) => (c.paths as string[]).length)).toEqual([500, 500, 203]);
    expect(prompt.title).toBe("Replace existing item?");
    expect(prompt.description).toContain(`“${iso("f1100")}” already exists`);
    expect(fakeShell.callsOf("enqueue_uploads")).toHaveLength(0);
  });
});

describe("downloads", () => {
  const file = objectItem({ key: "dir/a.txt", size: 5, lastModified: null, etag: null, storageClass: null });

  it("without a download folder asks for one, and starts with rename when nothing exists there", async () => {
    fakeShell.on("pick_download_folder", () => "/home/u/Downloads");
    fakeShell.on("check_local_conflicts", () => []);
    await actions.download([file]);
    expect(fakeShell.callsOf("pick_download_folder")).toEqual([{ makeDefault: false }]);
    expect(fakeShell.callsOf("enqueue_downloads")).toEqual([
      { profileId: P, bucket: "b", items: [{ key: "dir/a.txt", size: 5 }], destDir: "/home/u/Downloads", conflict: "rename" },
    ]);
    await waitFor(() => expect(toasts()[0]).toMatchObject({ title: "Downloading 1 item", description: "To /home/u/Downloads" }));
  });

  it.each([
    ["the system folder is offered", null, "/home/u/Downloads"],
    ["a folder was chosen", "/dl", null],
  ])("goes straight to the default folder when %s", async (_, downloadDir, offered) => {
    withSettings((s) => (s.downloadDir = downloadDir));
    client.setQueryData(queryKeys.appInfo, { defaultDownloadDir: offered });
    fakeShell.on("check_local_conflicts", () => []);
    await actions.download([file]);
    expect(fakeShell.callsOf("pick_download_folder")).toHaveLength(0);
    expect(fakeShell.callsOf("enqueue_downloads")[0].destDir).toBe(downloadDir ?? offered);
  });

  // Nothing has loaded the settings or app info yet on a fresh start (only
  // the Settings dialog reads app info): the action loads them itself.
  it.each([
    ["the system folder", null, "/home/u/Downloads"],
    ["a chosen folder", "/dl", "/home/u/Downloads"],
  ])("on a fresh start goes straight to %s", async (_, downloadDir, offered) => {
    fakeShell.on("get_settings", () => ({ ...defaultSettings(), downloadDir }));
    fakeShell.on("app_info", () => ({ defaultDownloadDir: offered }));
    fakeShell.on("check_local_conflicts", () => []);
    await actions.download([file]);
    expect(fakeShell.callsOf("pick_download_folder")).toHaveLength(0);
    expect(fakeShell.callsOf("enqueue_downloads")[0].destDir).toBe(downloadDir ?? offered);
    await actions.download([file]);
    expect(fakeShell.callsOf("get_settings").length + fakeShell.callsOf("app_info").length).toBe(downloadDir ? 1 : 2);
  });

  it.each([
    ["no default folder is offered", null, () => []],
    [
      "the default folder no longer exists",
      "/home/u/Downloads",
      (args: Record<string, unknown>) => {
        if (args.destDir === "/home/u/Downloads") {
          throw { code: "not_found", message: "The local path \"/home/u/Downloads\" does not exist.", retryable: false };
        }
        return [];
      },
    ],
  ])("asks for a folder, as Download to… does, when %s", async (_, offered, check) => {
    withSettings((s) => (s.transfers.localConflict = "overwrite"));
    client.setQueryData(queryKeys.appInfo, { defaultDownloadDir: offered });
    fakeShell.on("check_local_conflicts", check);
    fakeShell.on("pick_download_folder", () => "/srv/chosen");
    await actions.download([file]);
    expect(fakeShell.callsOf("pick_download_folder")).toEqual([{ makeDefault: false }]);
    expect(fakeShell.callsOf("enqueue_downloads")).toEqual([
      { profileId: P, bucket: "b", items: [{ key: "dir/a.txt", size: 5 }], destDir: "/srv/chosen", conflict: "overwrite" },
    ]);
    expect(toasts().filter((t) => t.type === "error")).toEqual([]);
  });

  it("a default folder that cannot be used for another reason is reported, not replaced", async () => {
    withSettings((s) => (s.downloadDir = "/dl"));
    fakeShell.on("check_local_conflicts", () => {
      throw { code: "access_denied", message: "That folder may not be written.", retryable: false };
    });
    await actions.download([file]);
    expect(fakeShell.callsOf("pick_download_folder")).toHaveLength(0);
    expect(fakeShell.callsOf("enqueue_downloads")).toHaveLength(0);
    await waitFor(() => expect(toasts()[0]).toMatchObject({ title: "Could not start the download" }));
  });

  it("a cancelled folder picker or a declined question starts nothing", async () => {
    withSettings((s) => (s.downloadDir = "/dl"));
    fakeShell.on("check_local_conflicts", () => ["dir/a.txt"]);
    const done = actions.download([file]);
    const prompt = await answer(null);
    await done;
    expect(prompt.title).toBe("An item with this name already exists");
    expect(prompt.options.map((o) => o.label)).toEqual(["Skip", "Keep both", "Replace"]);
    fakeShell.on("pick_download_folder", () => null);
    await actions.downloadTo([file]);
    expect(fakeShell.callsOf("enqueue_downloads")).toHaveLength(0);
  });
});

describe("cut, copy and paste", () => {
  const items = [objectItem({ key: "dir/a.txt", size: 5, lastModified: null, etag: null, storageClass: null })];
  beforeEach(() => {
    useVisibleItemsStore.getState().setVisible(items);
    useSelectionStore.getState().select("dir/a.txt", "single");
  });

  it("a copy stays for further pastes; a cut is emptied by its paste", async () => {
    actions.clipboardCopy("copy");
    at("b", "other/");
    await actions.paste();
    await actions.paste();
    expect(fakeShell.callsOf("enqueue_copy")).toHaveLength(2);
    expect(fakeShell.callsOf("enqueue_copy")[0].args).toEqual({
      profileId: P,
      srcBucket: "b",
      items: [{ key: "dir/a.txt", size: 5 }],
      dstBucket: "b",
      dstPrefix: "other/",
      mode: "copy",
      conflict: "skip",
      confirmCrossBucket: false,
    });
    at("b", "dir/");
    actions.clipboardCopy("cut");
    at("b", "x/");
    await actions.paste();
    expect(fakeShell.callsOf("enqueue_copy")[2].args).toMatchObject({ mode: "move" });
    expect(useUiStore.getState().clipboard).toBeNull();
  });

  it("refuses items of another connection and asks before moving across buckets", async () => {
    actions.clipboardCopy("cut");
    at("b", "", "22222222-2222-4222-8222-222222222222");
    await actions.paste();
    await waitFor(() => expect(toasts().map((t) => t.title)).toContain("Items can only be pasted within the same connection."));
    at("other-bucket", "");
    const done = actions.paste();
    const prompt = await answer("Move");
    await done;
    expect(prompt.description).toBe("1 item will be copied from “b” to “other-bucket” and then deleted from “b” after each copy is verified.");
    expect(fakeShell.callsOf("enqueue_copy")).toHaveLength(1);
    expect(fakeShell.callsOf("enqueue_copy")[0].args).toMatchObject({ dstBucket: "other-bucket", confirmCrossBucket: true });
  });

  it("the menu's Cut acts on the items it was built for, not on another selection", () => {
    const other = objectItem({ key: "dir/b.txt", size: 7, lastModified: null, etag: null, storageClass: null });
    const entries = objectMenuEntries(actions, [other], "b", false);
    const cut = entries.find((e) => e.kind !== "separator" && e.kind !== "submenu" && e.label === "Cut");
    act(() => (cut as { onSelect: () => void }).onSelect());
    expect(useUiStore.getState().clipboard?.items).toEqual([{ key: "dir/b.txt", size: 7 }]);
  });
});

describe("opening", () => {
  it("previews a text file in the properties panel and opens other files with the system", async () => {
    actions.openEntry(objectItem({ key: "dir/notes.txt", size: 1, lastModified: null, etag: null, storageClass: null }));
    expect([...useSelectionStore.getState().selected]).toEqual(["dir/notes.txt"]);
    expect(useUiStore.getState().propertiesOpen).toBe(true);
    expect(fakeShell.callsOf("open_object")).toHaveLength(0);

    fakeShell.on("open_object", () =>
      Promise.reject({ code: "unsupported", message: "For safety, Orvane does not open executable or script files directly. Download it instead.", retryable: false }),
    );
    actions.openEntry(objectItem({ key: "dir/setup.exe", size: 1, lastModified: null, etag: null, storageClass: null }));
    await waitFor(() => expect(toasts().map((t) => t.title)).toEqual(expect.arrayContaining([`Opening “${iso("setup.exe")}”…`, "Could not open the file"])));
    expect(fakeShell.callsOf("open_object")).toEqual([{ profileId: P, bucket: "b", key: "dir/setup.exe" }]);
  });

  it("opens a folder by navigating into it", () => {
    actions.openEntry(objectItem({ key: "dir/sub/", size: 0, lastModified: null, etag: null, storageClass: null }));
    expect(useNavigationStore.getState().location).toEqual({ profileId: P, bucket: "b", prefix: "dir/sub/" });
  });
});
