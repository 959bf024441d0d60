// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { toasts } from "@/test/app-harness";
import { passwordStrength } from "@/features/dialogs/export-dialog";
import { buildDecisions, conflictNote, ownKeysText, profileLine, summaryLine, type ImportAction } from "@/features/dialogs/import-dialog";
import type { ImportOwnKeys, ImportPreviewProfile } from "@/lib/api";
import { openDialogType, showDialog } from "@/features/dialogs/dialog-test-kit";

const withKeys = { accessKeyIdHint: "AKIA…" };
const profiles = [
  { id: "a", name: "Keys", auth: { type: "static" }, credentialHint: withKeys, isDefault: false },
  { id: "b", name: "Cli", auth: { type: "aws-cli-profile", profileName: "dev" }, isDefault: false },
  { id: "c", name: "Role", auth: { type: "assume-role", roleArn: "r", source: { type: "static" } }, credentialHint: withKeys, isDefault: false },
];

describe("password strength", () => {
  it.each([
    ["", "Too short"],
    ["Abcdef12!", "Too short"],
    ["abcdefghij", "Weak"],
    ["abcdefghi1", "Fair"],
    ["Abcdefghi1", "Good"],
    ["Abcdefghi1!", "Strong"],
    ["Abcdefghijklmno1!", "Very strong"],
  ])("%j reads %s", (password, label) => {
    expect(passwordStrength(password).label).toBe(label);
  });
});

describe("export dialog", () => {
  it("from one connection's menu chooses only it; from the menu chooses all once the listing arrives", async () => {
    fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles }));
    showDialog({ type: "export", profileIds: ["b"] });
    expect(await screen.findByRole("checkbox", { name: "Export Cli" })).toBeChecked();
    expect(screen.getByRole("checkbox", { name: "Export Keys" })).not.toBeChecked();
    expect(screen.getByRole("button", { name: "Select all" })).toBeInTheDocument();

    showDialog({ type: "export" });
    expect(await screen.findByRole("checkbox", { name: "Export Keys" })).toBeChecked();
    expect(screen.getByRole("checkbox", { name: "Export Role" })).toBeChecked();
    await userEvent.click(screen.getByRole("button", { name: "Select none" }));
    expect(screen.getByRole("button", { name: /Export…/ })).toBeDisabled();
  });

  it("sends keys only of chosen connections that hold them, and empties the passwords after a cancelled save", async () => {
    fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles }));
    fakeShell.on("export_backup", () => null);
    showDialog({ type: "export" });
    await userEvent.click(await screen.findByRole("radio", { name: /Encrypted backup/ }));
    expect(screen.queryByRole("checkbox", { name: "Include keys of Cli" })).toBeNull();
    await userEvent.click(screen.getByRole("checkbox", { name: "Include keys of Keys" }));
    await userEvent.click(screen.getByRole("checkbox", { name: "Include keys of Role" }));
    await userEvent.click(screen.getByRole("checkbox", { name: "Export Role" }));
    expect(screen.getByRole("checkbox", { name: "Include keys of Role" })).toBeDisabled();

    const exportButton = screen.getByRole("button", { name: /Export…/ });
    await userEvent.type(screen.getByLabelText("Backup password"), "123456789");
    expect(document.querySelector("[data-slot=strength-label]")).toHaveTextContent("Too short");
    expect(screen.queryByText("Passwords don't match.")).toBeNull();
    await userEvent.type(screen.getByLabelText("Confirm password"), "x");
    expect(screen.getByText("Passwords don't match.")).toBeInTheDocument();
    await userEvent.type(screen.getByLabelText("Backup password"), "0");
    await userEvent.clear(screen.getByLabelText("Confirm password"));
    await userEvent.type(screen.getByLabelText("Confirm password"), "1234567890");
    expect(exportButton).toBeEnabled();
    await userEvent.click(exportButton);

    await waitFor(() => expect(fakeShell.callsOf("export_backup")).toHaveLength(1));
    expect(fakeShell.callsOf("export_backup")[0].args).toEqual({
      profileIds: ["a", "b"],
      includePreferences: true,
      includeFavorites: true,
      includeCredentialsFor: ["a"],
      password: "1234567890",
      passwordConfirmation: "1234567890",
    });
    await waitFor(() => expect(screen.getByLabelText("Backup password")).toHaveValue(""));
    expect(screen.getByLabelText("Confirm password")).toHaveValue("");
    expect(openDialogType()).toBe("export");
    expect(screen.getByRole("checkbox", { name: "Include keys of Keys" })).toBeChecked();
  });

  it("reports a plain export and closes", async () => {
    fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles: profiles.slice(1, 2) }));
    fakeShell.on("export_profiles", () => ({ path: "/tmp/x.orvane.json", profiles: 1, credentials: 0 }));
    showDialog({ type: "export" });
    await screen.findByRole("checkbox", { name: "Export Cli" });
    await userEvent.click(screen.getByRole("button", { name: /Export…/ }));
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(toasts()).toContainEqual({ title: "Exported 1 connection", description: "Saved to /tmp/x.orvane.json", type: "success" });
  });
});

const incoming = (id: string, name: string, conflict: ImportPreviewProfile["conflict"], extra: Partial<ImportPreviewProfile> = {}): ImportPreviewProfile => ({
  id,
  name,
  region: null,
  endpoint: null,
  authType: "static",
  cliProfileName: null,
  hasCredentials: false,
  needsCredentials: false,
  groupName: null,
  ownKeys: null,
  conflict,
  ...extra,
});

/** A stored profile the incoming one collides with; replacing it drops its keys where `replaceDropsKeys` says why. */
const existing = (
  type: "same-id" | "equivalent" | "same-name",
  existingId: string,
  existingName: string,
  endpointChanges = false,
  replaceDropsKeys: "endpoint" | "authentication" | null = null,
  replaceKeepsKeys = false,
): ImportPreviewProfile["conflict"] => ({ type, existingId, existingName, endpointChanges, replaceDropsKeys, replaceKeepsKeys });

const cliAt = (host: string): ImportOwnKeys => ({ source: "aws-cli-profile", profileName: "dev", roleArn: null, host });

const previewOf = (list: ImportPreviewProfile[], extra: object = {}) => ({
  token: "t",
  kind: "profiles",
  schemaVersion: 1,
  exportedAt: "2026-01-02T03:04:05Z",
  appVersion: "1.0.0",
  profiles: list,
  groupCount: 0,
  favoriteCount: 0,
  hasPreferences: false,
  warnings: [],
  ...extra,
});

describe("import decisions", () => {
  it("builds one decision per row, with targets and new names", () => {
    const list = [
      incoming("1", "A", existing("same-name", "x", "A")),
      incoming("2", "B", existing("same-id", "y", "B")),
      incoming("3", "C", existing("equivalent", "z", "Old C")),
      incoming("4", "D", { type: "none" }),
    ];
    expect(buildDecisions(list, { "2": "replace", "3": "merge" }, { "1": "A (imported) " })).toEqual([
      { incomingId: "1", action: "rename", newName: "A (imported) ", allowOwnKeys: false },
      { incomingId: "2", action: "replace", targetId: "y", allowOwnKeys: false },
      { incomingId: "3", action: "merge", targetId: "z", allowOwnKeys: false },
      { incomingId: "4", action: "import", allowOwnKeys: false },
    ]);
  });

  it("allows own keys only for the rows the user ticked that write the file's endpoint", () => {
    const own = { ownKeys: cliAt("files.example") };
    const list = [
      incoming("1", "Ticked", { type: "none" }, own),
      incoming("2", "Merged", existing("same-id", "y", "B"), own),
      incoming("3", "Unticked", existing("same-name", "z", "C"), own),
      incoming("4", "Stored keys", { type: "none" }),
    ];
    const allowed = { "1": true, "2": true, "4": true };
    expect(buildDecisions(list, { "2": "merge", "3": "replace" }, {}, allowed).map((d) => d.allowOwnKeys)).toEqual([true, false, false, false]);
  });

  it("says what replace does to the existing keys only where the back end says they go", () => {
    const moved = existing("same-id", "y", "Prod", true, "endpoint");
    const rekinded = existing("same-id", "y", "Prod", false, "authentication");
    const kept = existing("same-id", "y", "Prod", true, null);
    expect(conflictNote(moved, "replace")).toBe("The endpoint changes, so the keys stored for “Prod” are not kept.");
    expect(conflictNote(rekinded, "replace")).toBe("The authentication changes, so the keys stored for “Prod” are not kept.");
    // Another endpoint, yet nothing to lose: no keys stored, or the file brings its own.
    expect(conflictNote(kept, "replace")).toBeNull();
    expect(conflictNote(moved, "merge")).toBe("“Prod” keeps its own endpoint.");
    expect(conflictNote(rekinded, "merge")).toBeNull();
    expect(conflictNote(moved, "import")).toBeNull();
    expect(conflictNote({ type: "none" }, "import")).toBeNull();
  });

  it.each<[string, ImportPreviewProfile, ImportAction, string]>([
    // A keyless static row over a profile whose keys a replace keeps: they sign, nothing is to be entered.
    ["kept keys", incoming("1", "P", existing("same-id", "y", "Prod", false, null, true), { needsCredentials: true }), "replace", "Access key · default region · keeps the stored keys"],
    ["kept keys, imported as new", incoming("1", "P", existing("same-id", "y", "Prod", false, null, true), { needsCredentials: true }), "import", "Access key · default region · keys must be entered after import"],
    ["dropped keys", incoming("1", "P", existing("same-id", "y", "Prod", false, "authentication"), { needsCredentials: true }), "replace", "Access key · default region · keys must be entered after import"],
    ["merge keeps the stored authentication", incoming("1", "P", existing("same-id", "y", "Prod"), { needsCredentials: true }), "merge", "Access key · default region"],
    ["new", incoming("1", "P", { type: "none" }, { needsCredentials: true, groupName: "Ops" }), "import", "Access key · default region · Ops · keys must be entered after import"],
    ["brought keys", incoming("1", "P", existing("same-id", "y", "Prod"), { hasCredentials: true }), "replace", "Access key · default region · includes keys"],
  ])("says what happens to keys as the action does: %s", (_, profile, action, line) => {
    expect(profileLine(profile, action)).toBe(line);
  });

  it.each<[ImportOwnKeys, string]>([
    [cliAt("files.example:8443"), "Requests to files.example:8443 will be signed with your AWS CLI profile “dev”."],
    [{ source: "sso", profileName: "work", roleArn: null, host: "h" }, "Requests to h will be signed with your AWS SSO profile “work”."],
    [{ source: "environment", profileName: null, roleArn: null, host: "h" }, "Requests to h will be signed with the AWS keys in your environment variables."],
    [{ source: "default-chain", profileName: null, roleArn: null, host: "h" }, "Requests to h will be signed with your default AWS credentials."],
    [
      { source: "aws-cli-profile", profileName: "dev", roleArn: "arn:aws:iam::1:role/r", host: "h" },
      "Requests to h will be signed with the role arn:aws:iam::1:role/r, assumed with your AWS CLI profile “dev”.",
    ],
  ])("names whose keys sign where: %j", (keys, text) => {
    expect(ownKeysText(keys)).toBe(text);
  });

  it("summarises keys and favorites only when there are some", () => {
    const base = { imported: 2, replaced: 0, merged: 1, skipped: 0, credentialsStored: 0, favoritesImported: 0, preferencesImported: false, profileIds: ["a", "b", "c"] };
    expect(summaryLine(base)).toBe("2 added, 0 replaced, 1 merged, 0 skipped.");
    expect(summaryLine({ ...base, credentialsStored: 1, favoritesImported: 3 })).toBe(
      "2 added, 0 replaced, 1 merged, 0 skipped. 1 set of keys saved to your credential store. 3 favorites imported.",
    );
    expect(summaryLine({ ...base, credentialsStored: 2, favoritesImported: 1 })).toBe(
      "2 added, 0 replaced, 1 merged, 0 skipped. 2 sets of keys saved to your credential store. 1 favorite imported.",
    );
  });
});

describe("import dialog", () => {
  it("previews a plain file at once with default decisions, and counts what will be imported", async () => {
    fakeShell.on("pick_import_file", () => ({ token: "t", fileName: "p.orvane.json", encrypted: false }));
    fakeShell.on(
      "preview_import",
      () =>
        previewOf(
          [
            incoming("1", "Prod", existing("same-name", "x", "Prod")),
            incoming("2", "Same", existing("same-id", "y", "Same")),
            incoming("3", "Fresh", { type: "none" }),
            incoming("4", "Moved", existing("same-id", "m", "Old Moved", true, "endpoint")),
          ],
          { favoriteCount: 3 },
        ),
    );
    fakeShell.on("cancel_import", () => null);
    showDialog({ type: "import" });
    await userEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    expect(fakeShell.callsOf("preview_import")).toEqual([{ token: "t", password: null }]);
    expect(await screen.findByLabelText("Action for Prod")).toHaveValue("rename");
    expect(screen.getByLabelText("New name")).toHaveValue("Prod (imported)");
    expect(screen.getByLabelText("Action for Same")).toHaveValue("skip");
    expect(within(screen.getByLabelText("Action for Same")).getByRole("option", { name: "Import as new copy" })).toBeInTheDocument();
    expect(within(screen.getByLabelText("Action for Fresh")).queryByRole("option", { name: /Replace/ })).toBeNull();
    expect(screen.queryByText("Replace my preferences")).toBeNull();
    expect(screen.getByRole("checkbox", { name: "Import 3 favorites" })).toBeChecked();
    expect(screen.getByRole("button", { name: "Import 2" })).toBeEnabled();

    // Replacing a profile on another endpoint says its keys are not kept.
    fireEvent.change(screen.getByLabelText("Action for Moved"), { target: { value: "replace" } });
    expect(screen.getByText("The endpoint changes, so the keys stored for “Old Moved” are not kept.")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Action for Moved"), { target: { value: "skip" } });
    expect(screen.queryByText(/keys stored for “Old Moved”/)).toBeNull();

    fireEvent.change(screen.getByLabelText("Action for Prod"), { target: { value: "skip" } });
    fireEvent.change(screen.getByLabelText("Action for Fresh"), { target: { value: "skip" } });
    expect(screen.getByRole("button", { name: "Import 0" })).toBeDisabled();

    // Leaving after a preview gives the pending import back.
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(openDialogType()).toBeNull();
    expect(fakeShell.callsOf("cancel_import")).toEqual([{ token: "t" }]);
  });

  it("a row that would sign with the user's own keys at the file's endpoint imports only once the user allows it", async () => {
    fakeShell.on("pick_import_file", () => ({ token: "t", fileName: "p.orvane.json", encrypted: false }));
    fakeShell.on("preview_import", () =>
      previewOf([
        incoming("1", "Theirs", existing("same-name", "x", "Mine", true, "endpoint"), {
          authType: "aws-cli-profile",
          cliProfileName: "dev",
          endpoint: "https://files.example",
          ownKeys: cliAt("files.example"),
        }),
        incoming("2", "Plain", { type: "none" }),
      ]),
    );
    fakeShell.on("apply_import", () => ({ imported: 2, replaced: 0, merged: 0, skipped: 0, credentialsStored: 0, favoritesImported: 0, preferencesImported: false, profileIds: ["a", "b"] }));
    showDialog({ type: "import" });
    await userEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    const warning = "Requests to files.example will be signed with your AWS CLI profile “dev”.";
    expect(await screen.findByText(warning)).toBeInTheDocument();
    const consent = screen.getByRole("checkbox", { name: "Sign with my keys at files.example" });
    expect(consent).not.toBeChecked();
    const pending = screen.getByText("Allow or skip each connection that would sign with your own keys.");
    // Said beside the button it disables.
    expect(pending.closest("[data-slot=dialog-footer]")).toContainElement(screen.getByRole("button", { name: /^Import/ }));
    expect(screen.getByRole("button", { name: "Import 2" })).toBeDisabled();

    // Merging keeps the stored connection's own keys and endpoint: nothing to allow.
    fireEvent.change(screen.getByLabelText("Action for Theirs"), { target: { value: "merge" } });
    expect(screen.queryByText(warning)).toBeNull();
    expect(screen.getByRole("button", { name: "Import 2" })).toBeEnabled();
    fireEvent.change(screen.getByLabelText("Action for Theirs"), { target: { value: "skip" } });
    expect(screen.getByRole("button", { name: "Import 1" })).toBeEnabled();

    fireEvent.change(screen.getByLabelText("Action for Theirs"), { target: { value: "replace" } });
    expect(screen.getByText(warning)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Import 2" })).toBeDisabled();
    await userEvent.click(screen.getByRole("checkbox", { name: "Sign with my keys at files.example" }));
    expect(screen.queryByText("Allow or skip each connection that would sign with your own keys.")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Import 2" }));
    expect(await screen.findByText("Import complete")).toBeInTheDocument();
    expect(fakeShell.callsOf("apply_import")).toEqual([
      {
        token: "t",
        decisions: [
          { incomingId: "1", action: "replace", targetId: "x", allowOwnKeys: true },
          { incomingId: "2", action: "import", allowOwnKeys: false },
        ],
        options: { importPreferences: false, importFavorites: true },
      },
    ]);
  });

  it("a wrong password shows inline and empties the field; the right one unlocks", async () => {
    fakeShell.on("pick_import_file", () => ({ token: "t", fileName: "b.orvane.enc", encrypted: true }));
    fakeShell.on("preview_import", (args) =>
      args.password === "right-password"
        ? previewOf([incoming("1", "A", { type: "none" })], { kind: "backup" })
        : Promise.reject({ code: "wrong_password", message: "The password is wrong or the file is damaged.", retryable: false }),
    );
    showDialog({ type: "import" });
    await userEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    expect(await screen.findByText("b.orvane.enc is encrypted")).toBeInTheDocument();
    const unlock = screen.getByRole("button", { name: /Unlock/ });
    expect(unlock).toBeDisabled();
    await userEvent.type(screen.getByLabelText("Backup password"), "nope{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent("The password is wrong or the file is damaged.");
    expect(screen.getByLabelText("Backup password")).toHaveValue("");
    expect(toasts()).toEqual([]);
    await userEvent.type(screen.getByLabelText("Backup password"), "right-password{Enter}");
    expect(await screen.findByText(/^Encrypted backup · exported/)).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("applies the decisions; a failure keeps the preview, the summary is final and is not cancelled", async () => {
    fakeShell.on("pick_import_file", () => ({ token: "t", fileName: "p.orvane.json", encrypted: false }));
    fakeShell.on("preview_import", () => previewOf([incoming("1", "A", { type: "none" })], { hasPreferences: true }));
    fakeShell.on("apply_import", () => Promise.reject({ code: "database", message: "Local database error.", retryable: false }));
    fakeShell.on("cancel_import", () => null);
    showDialog({ type: "import" });
    await userEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    await userEvent.click(await screen.findByRole("checkbox", { name: "Replace my preferences" }));
    await userEvent.click(screen.getByRole("button", { name: "Import 1" }));
    await waitFor(() => expect(toasts()).toContainEqual({ title: "Import failed. Nothing was changed.", description: "Local database error.", type: "error" }));
    expect(screen.getByLabelText("Action for A")).toHaveValue("import");

    fakeShell.on("apply_import", () => ({ imported: 1, replaced: 0, merged: 0, skipped: 0, credentialsStored: 0, favoritesImported: 0, preferencesImported: true, profileIds: ["n"] }));
    await userEvent.click(screen.getByRole("button", { name: "Import 1" }));
    expect(await screen.findByText("Import complete")).toBeInTheDocument();
    expect(fakeShell.callsOf("apply_import")[1]).toEqual({
      token: "t",
      decisions: [{ incomingId: "1", action: "import", allowOwnKeys: false }],
      options: { importPreferences: true, importFavorites: true },
    });
    await userEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(openDialogType()).toBeNull();
    expect(fakeShell.callsOf("cancel_import")).toEqual([]);
  });
});
