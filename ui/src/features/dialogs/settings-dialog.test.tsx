// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { AppSettings } from "@/lib/api";
import { defaultSettings, emptyListing, fakeShell } from "@/test/fake-shell";
import { toasts } from "@/test/app-harness";
import { minutesOf } from "@/features/dialogs/settings-dialog";
import { settleNumber } from "@/components/ui/number-field";
import { openDialogType, showDialog } from "@/features/dialogs/dialog-test-kit";

const appInfo = {
  name: "Orvane",
  version: "1.2.3",
  shellVersion: "2.48.1",
  os: "linux",
  arch: "x86_64",
  dataDir: "/home/u/.local/share/orvane",
  credentialStore: "Secret Service",
  credentialStoreAvailable: true,
  website: "https://example.com",
  defaultDownloadDir: null as string | null,
};

function backEnd(settings: AppSettings = defaultSettings()) {
  let stored = settings;
  fakeShell.on("get_settings", () => structuredClone(stored));
  fakeShell.on("update_settings", (args) => (stored = args.settings as AppSettings));
  fakeShell.on("app_info", () => appInfo);
  return () => fakeShell.callsOf("update_settings").map((call) => call.settings as AppSettings);
}

async function section(name: string) {
  await userEvent.click(within(screen.getByRole("navigation", { name: "Settings sections" })).getByRole("button", { name }));
}

describe("number settings", () => {
  it.each([
    ["0", 1, 16, 1],
    ["0", 0, 10, 0],
    ["99999", 5, 5120, 5120],
    ["", 5, 5120, 5],
    ["12", 5, 5120, 12],
  ])("%j in %i..%i gives %i", (text, min, max, result) => {
    expect(settleNumber(text, min, max)).toBe(result);
  });

  it.each([
    [5400, 90],
    [90, 2],
    [89, 1],
    [3600, 60],
  ])("%i seconds show as %i minutes", (seconds, minutes) => {
    expect(minutesOf(seconds)).toBe(minutes);
  });

  it("saves a field once it loses focus, only when its value changed, with digits only", async () => {
    const writes = backEnd();
    showDialog({ type: "settings", section: "transfers" });
    const field = await screen.findByLabelText("Simultaneous transfers");
    await userEvent.clear(field);
    await userEvent.type(field, "-4.5x");
    expect(field).toHaveValue("45");
    fireEvent.blur(field);
    expect(field).toHaveValue("16");
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0].transfers.concurrency).toBe(16);

    // Back to the stored value: nothing more is written.
    await userEvent.clear(field);
    await userEvent.type(field, "99");
    fireEvent.blur(field);
    const retries = screen.getByLabelText("Automatic retries");
    await userEvent.clear(retries);
    await userEvent.type(retries, "3");
    fireEvent.blur(retries);
    expect(writes()).toHaveLength(1);
  });

  // The dialog goes away with the field still focused: no blur reaches it.
  it.each([
    ["Escape", "{Escape}", null],
    ["Enter then Escape", "{Enter}{Escape}", null],
    ["Enter", "{Enter}", "settings"],
  ])("a number typed and followed by %s is saved", async (_, keys, after) => {
    const writes = backEnd();
    showDialog({ type: "settings", section: "transfers" });
    const field = await screen.findByLabelText("Part size");
    await userEvent.clear(field);
    await userEvent.type(field, "64");
    await userEvent.keyboard(keys);
    expect(openDialogType()).toBe(after);
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0].transfers.partSizeMib).toBe(64);
    if (after) expect(field).toHaveValue("64");
  });

  it("a number typed and cleared back to the stored one before Escape saves nothing", async () => {
    const writes = backEnd();
    showDialog({ type: "settings", section: "transfers" });
    const field = await screen.findByLabelText("Automatic retries");
    await userEvent.clear(field);
    await userEvent.type(field, "9");
    await userEvent.clear(field);
    await userEvent.type(field, String(defaultSettings().transfers.maxRetries));
    await userEvent.keyboard("{Escape}");
    expect(openDialogType()).toBeNull();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(writes()).toEqual([]);
  });

  it("a refused save shows the stored number again, not the one typed", async () => {
    backEnd();
    fakeShell.on("update_settings", () => {
      throw { code: "invalid_input", message: "The settings could not be saved.", retryable: false };
    });
    showDialog({ type: "settings", section: "transfers" });
    const field = await screen.findByLabelText("Simultaneous transfers");
    await userEvent.clear(field);
    await userEvent.type(field, "7");
    fireEvent.blur(field);
    await waitFor(() => expect(fakeShell.callsOf("update_settings")).toHaveLength(1));
    await waitFor(() => expect(field).toHaveValue("3"));
  });

  it("shows the share expiry in minutes and stores minutes as seconds", async () => {
    const writes = backEnd({ ...defaultSettings(), security: { clipboardClearSecs: 60, presignDefaultSecs: 5400 } });
    showDialog({ type: "settings", section: "security" });
    const field = await screen.findByLabelText("Default share link expiry");
    expect(field).toHaveValue("90");
    await userEvent.clear(field);
    await userEvent.type(field, "20000");
    fireEvent.blur(field);
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0].security.presignDefaultSecs).toBe(10080 * 60);
  });
});

describe("settings dialog", () => {
  it("shows rows only once the settings have loaded", async () => {
    fakeShell.on("get_settings", () => new Promise(() => {}));
    showDialog({ type: "settings" });
    expect(screen.getByRole("heading", { name: "General" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "General" })).toHaveAttribute("aria-current", "page");
    expect(document.querySelector("[data-slot=setting-row]")).toBeNull();
  });

  it("tells the user which languages there are, not where developers add one", async () => {
    showDialog({ type: "settings" });
    const row = (await screen.findByRole("combobox", { name: "Language" })).closest("[data-slot=setting-row]")!;
    expect(row).toHaveTextContent("Only English is available for now.");
    expect(screen.getByRole("dialog").textContent).not.toMatch(/README|\.md\b/);
  });

  it("reads Not set without a download folder; a chosen folder reloads the settings", async () => {
    backEnd();
    fakeShell.on("pick_download_folder", () => null);
    showDialog({ type: "settings" });
    expect(await screen.findByText("Not set")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Choose…" }));
    expect(fakeShell.callsOf("pick_download_folder")).toEqual([{ makeDefault: true }]);
    expect(toasts()).toEqual([]);

    const reads = fakeShell.callsOf("get_settings").length;
    fakeShell.on("pick_download_folder", () => "/data/dl");
    fakeShell.on("get_settings", () => ({ ...defaultSettings(), downloadDir: "/data/dl" }));
    await userEvent.click(screen.getByRole("button", { name: "Choose…" }));
    expect(await screen.findByText("/data/dl", { selector: "[data-slot=download-folder]" })).toBeInTheDocument();
    expect(fakeShell.callsOf("get_settings").length).toBeGreaterThan(reads);
    expect(toasts().map((t) => t.title)).toContain("Download folder updated");
  });

  it("choosing None as default connection sends null", async () => {
    backEnd();
    let defaultId: string | null = "p1";
    fakeShell.on("list_profiles", () => ({
      ...emptyListing(),
      profiles: [{ id: "p1", name: "Prod", auth: { type: "static" }, isDefault: defaultId === "p1" }],
    }));
    fakeShell.on("set_default_profile", (args) => void (defaultId = args.id as string | null));
    showDialog({ type: "settings", section: "connections" });
    const choice = await screen.findByRole("combobox", { name: "Default connection" });
    await waitFor(() => expect(choice).toHaveTextContent("Prod"));
    fireEvent.pointerDown(choice, { button: 0, ctrlKey: false, pointerType: "mouse" });
    fireEvent.keyDown(await screen.findByRole("option", { name: "None" }), { key: "Enter" });
    await waitFor(() => expect(fakeShell.callsOf("set_default_profile")).toEqual([{ id: null }]));
    await waitFor(() => expect(choice).toHaveTextContent("None"));
  });

  it("opening Import… replaces the settings dialog", async () => {
    backEnd();
    showDialog({ type: "settings", section: "connections" });
    await userEvent.click(await screen.findByRole("button", { name: /Import…/ }));
    expect(openDialogType()).toBe("import");
  });

  it("tests connections side by side and keeps each result under its row", async () => {
    backEnd();
    fakeShell.on("list_profiles", () => ({
      ...emptyListing(),
      profiles: [
        { id: "a", name: "A", auth: { type: "static" }, isDefault: false },
        { id: "b", name: "B", auth: { type: "static" }, isDefault: false },
      ],
    }));
    const answers: Record<string, (v: unknown) => void> = {};
    fakeShell.on("test_connection", (args) => new Promise((resolve) => (answers[(args.args as { profileId: string }).profileId] = resolve)));
    showDialog({ type: "settings", section: "connections" });
    const row = async (id: string) =>
      within(
        await waitFor(() => {
          const found = document.querySelector<HTMLElement>(`[data-profile=${id}]`);
          if (!found) throw new Error(`no row ${id}`);
          return found;
        }),
      );
    await userEvent.click((await row("a")).getByRole("button", { name: "Test" }));
    await userEvent.click((await row("b")).getByRole("button", { name: "Test" }));
    expect((await row("a")).getByRole("button", { name: "Testing…" })).toBeDisabled();
    answers.b({ ok: false, summary: "Access denied.", steps: [] });
    await waitFor(async () => expect((await row("b")).getByRole("status")).toHaveTextContent("Access denied."));
    expect((await row("a")).getByRole("button", { name: "Testing…" })).toBeDisabled();
    expect(fakeShell.callsOf("test_connection")).toEqual([{ args: { profileId: "a" } }, { args: { profileId: "b" } }]);
  });

  it("writes the auto check but never the release channel", async () => {
    const writes = backEnd({ ...defaultSettings(), updates: { autoCheck: true, channel: "beta" } });
    showDialog({ type: "settings", section: "updates" });
    expect(await screen.findByText("Stable")).toBeInTheDocument();
    expect(await screen.findByText("Orvane 1.2.3")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("switch", { name: "Check automatically" }));
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0].updates).toEqual({ autoCheck: false, channel: "beta" });
  });

  it("reports an up-to-date check and clears recent activity without asking", async () => {
    backEnd();
    fakeShell.on("clear_recent_activity", () => null);
    showDialog({ type: "settings", section: "updates" });
    await userEvent.click(await screen.findByRole("button", { name: /Check for updates/ }));
    expect(await screen.findByText("You're running the latest version.")).toBeInTheDocument();
    await section("Security");
    await userEvent.click(screen.getByRole("button", { name: "Clear recent activity" }));
    await waitFor(() => expect(toasts().map((t) => t.title)).toEqual(expect.arrayContaining(["Orvane is up to date", "Recent activity cleared"])));
    expect(fakeShell.callsOf("clear_recent_activity")).toHaveLength(1);
  });
});
