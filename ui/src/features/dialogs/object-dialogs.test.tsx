// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { queryKeys } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { defaultSettings, fakeShell } from "@/test/fake-shell";
import { toasts } from "@/test/app-harness";
import { confirmationMatches, needsTypedConfirmation, placementProblems, renameSelection } from "@/features/dialogs/object-dialogs";
import { openDialogType, showDialog } from "@/features/dialogs/dialog-test-kit";

function at(bucket: string | null, prefix = "") {
  useNavigationStore.setState({ location: { profileId: "p", bucket, prefix } });
}

describe("object dialog rules", () => {
  it.each<[string, boolean, [number, number]]>([
    ["archive.tar.gz", false, [0, 11]],
    [".env", false, [0, 4]],
    ["README", false, [0, 6]],
    ["v1.2", true, [0, 4]],
  ])("renaming %s selects %j", (name, folder, range) => {
    expect(renameSelection(name, folder)).toEqual(range);
  });

  it.each([
    [0, 100, false],
    [0, 101, true],
    [1, 0, true],
  ])("%i folders and %i objects: typed confirmation %s", (folders, total, needed) => {
    expect(needsTypedConfirmation(folders, total)).toBe(needed);
  });

  it("matches the confirmation in any case with blanks around it", () => {
    expect([" DELETE ", "Delete", "delete it", ""].map(confirmationMatches)).toEqual([true, true, false, false]);
  });

  it.each([
    ["into the folder the items sit in", [{ key: "a/x.txt", size: 1 }], "a", { samePlace: true, insideItself: false }],
    ["a folder into its own subfolder", [{ key: "a/b/", size: 0 }], "a/b/c/", { samePlace: false, insideItself: true }],
    ["a folder into itself", [{ key: "a/b/", size: 0 }], "a/b", { samePlace: false, insideItself: true }],
    ["elsewhere", [{ key: "a/x.txt", size: 1 }, { key: "a/b/", size: 0 }], "z/", { samePlace: false, insideItself: false }],
    ["a root item to the root", [{ key: "x.txt", size: 1 }], "", { samePlace: true, insideItself: false }],
  ])("copying %s", (_name, items, prefix, result) => {
    expect(placementProblems(items, prefix)).toEqual(result);
  });
});

describe("new folder and rename", () => {
  it("refuses a name with a slash, creates the trimmed name and reloads the listing", async () => {
    fakeShell.on("create_folder", () => "docs/Reports/");
    const { client } = showDialog({ type: "new-folder" }, () => at("b", "docs/"));
    const field = screen.getByLabelText("Name");
    expect(field).toHaveValue("New folder");
    await userEvent.clear(field);
    await userEvent.type(field, "a/b");
    expect(screen.getByText('Names cannot contain "/".')).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Create" })).toBeDisabled();
    await userEvent.clear(field);
    expect(screen.queryByText("Enter a name.")).toBeNull();
    await userEvent.type(field, " Reports {Enter}");
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("create_folder")).toEqual([{ profileId: "p", bucket: "b", parent: "docs/", name: "Reports" }]);
    expect(client.getQueryState(queryKeys.objects("p", "b", "docs/"))).toBeUndefined();
  });

  it("a failed creation stays open with the name and reports it", async () => {
    fakeShell.on("create_folder", () => Promise.reject({ code: "already_exists", message: 'A folder named "x" already exists.', retryable: false }));
    showDialog({ type: "new-folder" }, () => at("b"));
    await userEvent.clear(screen.getByLabelText("Name"));
    await userEvent.type(screen.getByLabelText("Name"), "x{Enter}");
    await waitFor(() => expect(toasts()).toContainEqual({ title: "Could not create the folder", description: 'A folder named "x" already exists.', type: "error" }));
    expect(screen.getByLabelText("Name")).toHaveValue("x");
  });

  it("an unchanged name closes without a command; a new one queues the rename and opens the transfers", async () => {
    fakeShell.on("enqueue_rename", () => ({}));
    const prepare = () => {
      at("b", "docs/");
      useUiStore.setState({ transferPanelOpen: false });
    };
    showDialog({ type: "rename", key: "docs/report.final.pdf", size: 5 }, prepare);
    const field = screen.getByLabelText("New name") as HTMLInputElement;
    expect(screen.getByText("Rename file")).toBeInTheDocument();
    const selected = () => [field.selectionStart, field.selectionEnd];
    await waitFor(() => expect(selected()).toEqual([0, 12]));
    // Opened from a menu, the focus trap takes the focus back once the menu
    // has closed, and selects the whole text as it does.
    act(() => {
      field.blur();
      field.focus();
      field.select();
    });
    await waitFor(() => expect(selected()).toEqual([0, 12]));
    await userEvent.click(screen.getByRole("button", { name: "Rename" }));
    expect(openDialogType()).toBeNull();
    expect(fakeShell.callsOf("enqueue_rename")).toEqual([]);

    act(() => {
      prepare();
      useUiStore.getState().openDialog({ type: "rename", key: "docs/old/", size: 0 });
    });
    expect(screen.getByText("Rename folder")).toBeInTheDocument();
    await userEvent.clear(screen.getByLabelText("New name"));
    await userEvent.type(screen.getByLabelText("New name"), " new {Enter}");
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("enqueue_rename")).toEqual([{ profileId: "p", bucket: "b", key: "docs/old/", size: 0, newName: "new" }]);
    expect(useUiStore.getState().transferPanelOpen).toBe(true);
  });
});

describe("delete dialog", () => {
  it("counts folders with a + when truncated, needs the typed word, and cancels the scan on close", async () => {
    at("b");
    fakeShell.on("bucket_versioning", () => "enabled");
    fakeShell.on("summarize_prefixes", () => [
      { prefix: "logs/", objects: 100000, bytes: 2048, truncated: true },
      { prefix: "tmp/", objects: 5, bytes: 0, truncated: false },
    ]);
    fakeShell.on("cancel_scan", () => null);
    fakeShell.on("enqueue_delete", () => ({}));
    showDialog({ type: "delete", items: [{ key: "logs/", size: 0 }, { key: "tmp/", size: 0 }, { key: "a.txt", size: 3 }] }, () => {
      at("b");
      useSelectionStore.setState({ selected: new Set(["logs/", "tmp/", "a.txt"]) });
    });
    expect(screen.getByText("Delete 3 items?")).toBeInTheDocument();
    expect(await screen.findByText("100,005+ objects (2 KB+)")).toBeInTheDocument();
    expect(screen.getByText(/Versioning is enabled on this bucket/)).toBeInTheDocument();
    const submit = screen.getByRole("button", { name: "Delete" });
    expect(submit).toBeDisabled();
    await userEvent.type(screen.getByLabelText("Type delete to confirm"), " DELETE ");
    expect(submit).toBeEnabled();
    const scanId = fakeShell.callsOf("summarize_prefixes")[0].scanId;
    await userEvent.click(submit);
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("enqueue_delete")).toEqual([{ profileId: "p", bucket: "b", keys: ["a.txt"], prefixes: ["logs/", "tmp/"], confirmedBucket: "b" }]);
    expect(fakeShell.callsOf("cancel_scan")).toEqual([{ scanId }]);
    expect(useSelectionStore.getState().selected.size).toBe(0);
  });

  it.each<[string, { objects: number; bytes: number; truncated: boolean }, string]>([
    ["one object", { objects: 1, bytes: 10, truncated: false }, "1 object (10 B)"],
    ["none", { objects: 0, bytes: 0, truncated: false }, "0 objects (0 B)"],
    ["two", { objects: 2, bytes: 10, truncated: false }, "2 objects (10 B)"],
  ])("words a folder holding %s in the count's number", async (_, summary, text) => {
    at("b");
    fakeShell.on("bucket_versioning", () => "enabled");
    fakeShell.on("summarize_prefixes", () => [{ prefix: "one/", ...summary }]);
    fakeShell.on("cancel_scan", () => null);
    showDialog({ type: "delete", items: [{ key: "one/", size: 0 }] }, () => at("b"));
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it("100 objects need no typing; a failed versioning check reads unknown", async () => {
    at("b");
    fakeShell.on("bucket_versioning", () => Promise.reject({ code: "access_denied", message: "Denied.", retryable: false }));
    const items = Array.from({ length: 100 }, (_, i) => ({ key: `k${i}`, size: 1 }));
    showDialog({ type: "delete", items }, () => at("b"));
    expect(await screen.findByText(/The versioning status couldn't be checked/)).toBeInTheDocument();
    expect(screen.queryByLabelText("Type delete to confirm")).toBeNull();
    expect(screen.getByRole("button", { name: "Delete" })).toBeEnabled();
    expect(fakeShell.callsOf("summarize_prefixes")).toEqual([]);
  });
});

describe("copy or move dialog", () => {
  const buckets = (listDenied = false) =>
    fakeShell.on("list_buckets", () => ({
      buckets: listDenied ? [] : ["src", "one", "two"].map((name) => ({ name, creationDate: null, region: null })),
      listDenied,
      message: null,
    }));

  it("refuses the folder the items sit in, and a cross-bucket move waits for a confirmation that a new bucket clears", async () => {
    at("src", "a/");
    buckets();
    fakeShell.on("list_objects", () => ({ prefix: "", folders: ["x/"], objects: [], hasFolderMarker: false, nextToken: null }));
    fakeShell.on("enqueue_copy", () => ({}));
    showDialog({ type: "copy-move", mode: "move", items: [{ key: "a/f.txt", size: 1 }], srcBucket: "src" }, () => at("src", "a/"));
    expect(screen.getByText("Choose a different folder: items are already there.")).toBeInTheDocument();
    const submit = screen.getByRole("button", { name: "Move" });
    expect(submit).toBeDisabled();

    await userEvent.click(await screen.findByRole("button", { name: "one" }));
    expect(screen.getByLabelText("Destination prefix")).toHaveValue("");
    expect(submit).toBeDisabled();
    await userEvent.click(screen.getByRole("checkbox"));
    expect(submit).toBeEnabled();
    await userEvent.click(screen.getByRole("button", { name: "two" }));
    expect(screen.getByRole("checkbox")).not.toBeChecked();
    await userEvent.click(screen.getByRole("checkbox"));
    await userEvent.click(await screen.findByRole("button", { name: /^x$/ }));
    expect(screen.getByLabelText("Destination prefix")).toHaveValue("x/");
    await userEvent.click(submit);
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("enqueue_copy")[0].args).toEqual({
      profileId: "p",
      srcBucket: "src",
      items: [{ key: "a/f.txt", size: 1 }],
      dstBucket: "two",
      dstPrefix: "x/",
      mode: "move",
      conflict: "skip",
      confirmCrossBucket: true,
    });
    expect(fakeShell.callsOf("list_objects").at(-1)).toEqual({ profileId: "p", bucket: "two", prefix: "x/", token: null, maxKeys: 1000 });
  });

  it("without bucket listing offers a name field; a missing bucket shows the listing error", async () => {
    at("src", "");
    buckets(true);
    fakeShell.on("list_objects", (args) =>
      args.bucket === "nope" ? Promise.reject({ code: "no_such_bucket", message: "The bucket does not exist.", retryable: false }) : { prefix: "", folders: [], objects: [], hasFolderMarker: false, nextToken: null },
    );
    showDialog({ type: "copy-move", mode: "copy", items: [{ key: "d/", size: 0 }], srcBucket: "src" }, () => at("src", ""));
    const field = await screen.findByLabelText("Destination bucket");
    expect(screen.getByText("Bucket listing isn't permitted. Enter a name:")).toBeInTheDocument();
    await userEvent.clear(field);
    await userEvent.type(field, "nope");
    expect(await screen.findByText("The bucket does not exist.")).toBeInTheDocument();
  });
});

describe("upload confirmation and share", () => {
  it("lists the first 50 names and how many more", () => {
    const paths = Array.from({ length: 53 }, (_, i) => `/home/u/f${i}.txt`);
    showDialog({ type: "upload-confirm", paths, profileId: "p", bucket: "b", prefix: "in/" });
    expect(screen.getByText("Upload 53 items?")).toBeInTheDocument();
    expect(document.querySelectorAll("[data-slot=upload-names] li")).toHaveLength(51);
    expect(screen.getByText("and 3 more")).toBeInTheDocument();
  });

  it("sends an unlisted default expiry, shows the warning, and copies without a clearing note when clearing is off", async () => {
    at("b");
    fakeShell.on("presign_url", () => ({ url: "https://s3/b/k?sig", method: "get", expiresAt: "2030-01-01T00:00:00Z", warning: "This connection uses temporary credentials." }));
    fakeShell.on("copy_sensitive", () => null);
    const { client } = showDialog({ type: "share", key: "dir/k.txt" }, () => at("b"));
    // The dialog reads the cached settings only; put them in before it opens again.
    act(() => client.setQueryData(queryKeys.settings, { ...defaultSettings(), security: { clipboardClearSecs: 0, presignDefaultSecs: 7200 } }));
    act(() => useUiStore.getState().openDialog({ type: "share", key: "dir/k.txt" }));
    expect(screen.getByRole("heading", { name: "Share “k.txt”" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: /Create link/ }));
    expect(await screen.findByText("This connection uses temporary credentials.")).toBeInTheDocument();
    expect(fakeShell.callsOf("presign_url")).toEqual([{ profileId: "p", bucket: "b", key: "dir/k.txt", method: "get", expiresSecs: 7200, contentType: null }]);
    await userEvent.click(screen.getByRole("button", { name: /Copy link/ }));
    await waitFor(() => expect(toasts()).toContainEqual({ title: "Link copied", description: null, type: "success" }));
    expect(fakeShell.callsOf("copy_sensitive")).toEqual([{ text: "https://s3/b/k?sig", clearAfterSecs: 0 }]);

    // Another duration drops the link.
    fireEvent.change(screen.getByLabelText("Expires after"), { target: { value: "900" } });
    expect(screen.queryByLabelText("Link")).toBeNull();
  });

  it("drops a download link that arrives after the access was switched to upload", async () => {
    at("b");
    let answer: (link: unknown) => void = () => {};
    fakeShell.on("presign_url", () => new Promise((resolve) => (answer = resolve)));
    showDialog({ type: "share", key: "dir/k.txt" }, () => at("b"));
    await userEvent.click(screen.getByRole("button", { name: /Create link/ }));
    await userEvent.click(screen.getByRole("radio", { name: /Upload \/ replace/ }));
    // Under the new choice nothing is pending: Create link is offered at once.
    expect(screen.getByRole("button", { name: /Create link/ })).toBeEnabled();
    await act(async () => answer({ url: "https://s3/b/k?get", method: "get", expiresAt: "2030-01-01T00:00:00Z", warning: null }));
    expect(screen.queryByLabelText("Link")).toBeNull();
    expect(screen.getByText(/upload to this key/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Create link/ })).toBeEnabled();
  });
});

describe("the place a dialog acts in", () => {
  // Each dialog opens in "work"; the window then moves to another connection
  // and bucket behind it. The dialog still acts where it was opened.
  const submit = (label: RegExp) => async () => {
    await waitFor(() => expect(screen.getByRole("button", { name: label })).toBeEnabled());
    await userEvent.click(screen.getByRole("button", { name: label }));
  };
  it.each<[string, Parameters<typeof showDialog>[0], () => Promise<void>, string, object]>([
    ["delete", { type: "delete", items: [{ key: "a/report.txt", size: 3 }] }, submit(/^Delete$/), "enqueue_delete", { keys: ["a/report.txt"], confirmedBucket: "work" }],
    ["rename", { type: "rename", key: "a/report.txt", size: 3 }, async () => {
      await userEvent.type(screen.getByLabelText("New name"), "x");
      await submit(/^Rename$/)();
    }, "enqueue_rename", { key: "a/report.txt" }],
    ["share", { type: "share", key: "a/report.txt" }, submit(/Create link/), "presign_url", { key: "a/report.txt" }],
    ["new folder", { type: "new-folder" }, submit(/^Create$/), "create_folder", { parent: "a/" }],
    ["copy", { type: "copy-move", mode: "copy", items: [{ key: "a/report.txt", size: 3 }], srcBucket: "work" }, async () => {
      await userEvent.click(screen.getByRole("button", { name: "Up one level" }));
      await submit(/^Copy$/)();
    }, "enqueue_copy", { args: expect.objectContaining({ srcBucket: "work", dstBucket: "work", dstPrefix: "" }) }],
  ])("%s", async (_, descriptor, act_, command, args) => {
    for (const name of ["enqueue_delete", "enqueue_rename", "create_folder", "enqueue_copy"]) fakeShell.on(name, () => ({}));
    fakeShell.on("bucket_versioning", () => "disabled");
    fakeShell.on("list_buckets", () => ({ buckets: [{ name: "work", creationDate: null, region: null }], listDenied: false }));
    fakeShell.on("list_objects", () => ({ objects: [], folders: [], nextToken: null }));
    fakeShell.on("presign_url", () => ({ url: "https://s3/work/k", method: "get", expiresAt: "2030-01-01T00:00:00Z", warning: null }));
    showDialog(descriptor, () => useNavigationStore.setState({ location: { profileId: "p", bucket: "work", prefix: "a/" } }));
    act(() => useNavigationStore.setState({ location: { profileId: "q", bucket: "second", prefix: "" } }));
    await act_();
    await waitFor(() => expect(fakeShell.callsOf(command)).toHaveLength(1));
    const call = fakeShell.callsOf(command)[0] as Record<string, unknown>;
    expect(call.args ?? call).toMatchObject(command === "enqueue_copy" ? { profileId: "p" } : { profileId: "p", bucket: "work" });
    expect(call).toMatchObject(args);
  });
});
