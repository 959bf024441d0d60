// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { emptyListing, fakeShell, listedProfile } from "@/test/fake-shell";
import { toasts } from "@/test/app-harness";
import { buildInput, emptyForm, formFromProfile, fromLocalInput, toLocalInput, validate, type ConnectionForm } from "@/features/dialogs/connection-form";
import { openDialogType, pageStateText, showDialog } from "@/features/dialogs/dialog-test-kit";
import { isolatedName as iso } from "@/lib/display-name";

const form = (patch: Partial<ConnectionForm>): ConnectionForm => ({ ...emptyForm(), name: "N", accessKeyId: "AKIA", secretAccessKey: "s", ...patch });

describe("connection form rules", () => {
  it.each<[string, Partial<ConnectionForm>, string | undefined]>([
    ["complete static keys", {}, undefined],
    ["blank name", { name: "  " }, "Enter a name."],
    ["no keys", { accessKeyId: "", secretAccessKey: "" }, "Enter the access key ID and secret access key."],
    ["capital scheme", { provider: "custom", endpoint: "HTTPS://s3.example.com" }, "Enter an endpoint URL."],
    ["blank inside endpoint", { provider: "custom", endpoint: "https://s3 example.com" }, "Enter an endpoint URL."],
    ["scheme only", { provider: "custom", endpoint: "https://" }, "Enter an endpoint URL."],
    ["plain http", { provider: "custom", endpoint: "http://127.0.0.1:9000" }, "Plain HTTP endpoints require “Allow insecure HTTP” in Advanced."],
    ["plain http allowed", { provider: "custom", endpoint: "http://127.0.0.1:9000", options: { ...emptyForm().options, allowInsecureHttp: true } }, undefined],
    ["endpoint ignored for aws", { provider: "aws", endpoint: "nonsense" }, undefined],
    ["sso without profile", { authType: "sso" }, "Choose an AWS CLI profile."],
    ["role without arn", { authType: "assume-role" }, "Enter the role ARN."],
    ["role from cli without source", { authType: "assume-role", roleArn: "arn", roleSource: "aws-cli-profile" }, "Choose the source profile."],
    ["role from stored keys needs them", { authType: "assume-role", roleArn: "arn", roleSource: "static", accessKeyId: "" }, "Enter the access key ID and secret access key."],
    ["temporary without token", { authType: "temporary" }, "Temporary credentials need a session token."],
    ["stored keys kept", { accessKeyId: "", secretAccessKey: "", replaceKeys: false }, undefined],
  ])("%s", (_name, patch, first) => {
    expect(validate(form(patch))[0]).toBe(first);
  });

  it("builds the profile input: trimmed texts, nulls for empties, no endpoint or path style for Amazon S3", () => {
    const aws = buildInput(form({ name: " Prod ", region: "", endpoint: "https://x", pathStyle: true, defaultBucket: " b ", defaultPrefix: " p/" }));
    expect(aws).toMatchObject({ name: "Prod", region: null, endpoint: null, pathStyle: false, defaultBucket: "b", defaultPrefix: " p/", groupId: null, color: null });
    const role = buildInput(form({ authType: "assume-role", roleArn: " arn ", externalId: " ", durationSeconds: "", roleSource: "aws-cli-profile", roleSourceProfile: " dev " }));
    expect(role.auth).toEqual({ type: "assume-role", roleArn: "arn", externalId: null, sessionName: null, durationSeconds: null, source: { type: "aws-cli-profile", profileName: "dev" } });
    expect(buildInput(form({ authType: "assume-role", durationSeconds: "900", roleSource: "environment" })).auth).toMatchObject({ durationSeconds: 900, source: { type: "environment" } });
  });

  it("turns the local expiry into UTC with milliseconds and back, refusing impossible dates", () => {
    expect(fromLocalInput("2030-01-31T23:05")).toBe("2030-01-31T23:05:00.000Z");
    expect(fromLocalInput("2030-02-31T10:00")).toBeNull();
    expect(fromLocalInput("")).toBeNull();
    expect(toLocalInput("2030-01-31T23:05:59Z")).toBe("2030-01-31T23:05");
  });

  it("prefills from a stored profile without keys, replacing them only when no hint is stored", () => {
    const stored = formFromProfile(
      listedProfile("p", {
        name: "Role",
        endpoint: "https://s3.example.com",
        region: null,
        auth: { type: "assume-role", roleArn: "arn", durationSeconds: 0, source: { type: "aws-cli-profile", profileName: "base" } },
        credentialHint: { accessKeyIdHint: "AKIA…", hasSessionToken: false },
        options: { ...emptyForm().options, maxAttempts: 5 },
      }),
    );
    expect(stored).toMatchObject({ provider: "custom", region: "", durationSeconds: "", roleSource: "aws-cli-profile", roleSourceProfile: "base", replaceKeys: false, accessKeyId: "" });
    expect(stored.options).toEqual({ ...emptyForm().options, maxAttempts: 5 });
  });
});

const stored = {
  id: "p1",
  name: "Prod",
  region: "us-east-1",
  endpoint: null,
  auth: { type: "static" },
  credentialHint: { accessKeyIdHint: "AKIA…MPLE", hasSessionToken: false },
  isDefault: false,
  pathStyle: false,
};

function listing(profiles: unknown[] = [stored]) {
  fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles }));
  fakeShell.on("discover_aws_cli_profiles", () => ({ configPath: "c", credentialsPath: "k", configFound: false, credentialsFound: false, profiles: [{ name: "dev" }] }));
}

const save = () => screen.getByRole("button", { name: /^(Save|Add connection)$/ });

describe("connection editor", () => {
  it("keeps stored keys unless replaced; after Replace both keys are required", async () => {
    listing();
    fakeShell.on("update_profile", () => stored);
    showDialog({ type: "profile", profileId: "p1" });
    expect(await screen.findByRole("heading", { name: "Edit “Prod”" })).toBeInTheDocument();
    expect(await screen.findByText("AKIA…MPLE")).toBeInTheDocument();
    expect(screen.queryByLabelText("Access key ID")).toBeNull();

    await userEvent.click(screen.getByRole("button", { name: "Replace" }));
    expect(screen.getByText("Enter the access key ID and secret access key.")).toBeInTheDocument();
    expect(save()).toBeDisabled();
    expect(screen.getByRole("button", { name: /Test connection/ })).toBeDisabled();

    // Closing drops the replacement; the next editor keeps the stored keys again.
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    act(() => useUiStore.getState().openDialog({ type: "profile", profileId: "p1" }));
    await screen.findByText("AKIA…MPLE");
    await userEvent.click(save());
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("update_profile")[0]).toMatchObject({ id: "p1", credentials: { action: "keep" } });
    expect(toasts().map((t) => t.title)).toContain("Connection saved");
  });

  it("switching an edited key profile to an AWS CLI profile sends no keys", async () => {
    listing();
    fakeShell.on("update_profile", () => stored);
    showDialog({ type: "profile", profileId: "p1" });
    await screen.findByText("AKIA…MPLE");
    fireEvent.change(screen.getByLabelText("Authentication"), { target: { value: "aws-cli-profile" } });
    await userEvent.type(screen.getByLabelText("AWS CLI profile"), "dev");
    await userEvent.click(save());
    await waitFor(() => expect(fakeShell.callsOf("update_profile")).toHaveLength(1));
    expect(fakeShell.callsOf("update_profile")[0]).toMatchObject({ input: { auth: { type: "aws-cli-profile", profileName: "dev" } }, credentials: { action: "keep" } });
  });

  it("adds a connection with its keys as typed and opens its default bucket", async () => {
    listing([]);
    fakeShell.on("create_profile", (args) => ({ id: "new", ...(args.input as object) }));
    showDialog({ type: "profile" });
    await userEvent.type(screen.getByLabelText("Name"), "Mine");
    await userEvent.type(screen.getByLabelText("Access key ID"), " AKIAX ");
    await userEvent.type(screen.getByLabelText("Secret access key"), "secret");
    await userEvent.type(screen.getByLabelText("Default bucket"), "photos");
    await userEvent.type(screen.getByLabelText("Default prefix"), "2024/");
    await userEvent.click(save());
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("create_profile")[0].credentials).toEqual({ accessKeyId: " AKIAX ", secretAccessKey: "secret", sessionToken: null });
    expect(useNavigationStore.getState().location).toEqual({ profileId: "new", bucket: "photos", prefix: "2024/" });
    expect(toasts()).toContainEqual({ title: "Connection added", description: "Credentials are stored in your system credential store.", type: "success" });
  });

  it("sends a temporary connection's token and its expiry in UTC, whatever the local time zone", async () => {
    const zone = process.env.TZ;
    process.env.TZ = "Asia/Kolkata"; // UTC+05:30, no daylight saving
    try {
      listing([]);
      fakeShell.on("create_profile", (args) => ({ id: "new", ...(args.input as object) }));
      showDialog({ type: "profile" });
      await userEvent.type(screen.getByLabelText("Name"), "Temp");
      fireEvent.change(screen.getByLabelText("Authentication"), { target: { value: "temporary" } });
      await userEvent.type(screen.getByLabelText("Access key ID"), "ASIAX");
      await userEvent.type(screen.getByLabelText("Secret access key"), "secret");
      await userEvent.type(screen.getByLabelText("Session token"), "token");
      fireEvent.change(screen.getByLabelText("Expires"), { target: { value: "2030-01-31T23:05" } });
      await userEvent.click(save());
      await waitFor(() => expect(fakeShell.callsOf("create_profile")).toHaveLength(1));
      expect(fakeShell.callsOf("create_profile")[0]).toMatchObject({
        input: { auth: { type: "temporary", expiresAt: "2030-01-31T17:35:00.000Z" } },
        credentials: { accessKeyId: "ASIAX", secretAccessKey: "secret", sessionToken: "token" },
      });
    } finally {
      process.env.TZ = zone;
    }
  });

  it("an SSO connection sends its profile name and no keys", async () => {
    listing([]);
    fakeShell.on("create_profile", (args) => ({ id: "new", ...(args.input as object) }));
    showDialog({ type: "profile" });
    await userEvent.type(screen.getByLabelText("Name"), "Sso");
    await userEvent.type(screen.getByLabelText("Access key ID"), "AKIAX");
    await userEvent.type(screen.getByLabelText("Secret access key"), "secret");
    fireEvent.change(screen.getByLabelText("Authentication"), { target: { value: "sso" } });
    await userEvent.type(screen.getByLabelText("AWS CLI profile"), " corp ");
    await userEvent.click(save());
    await waitFor(() => expect(fakeShell.callsOf("create_profile")).toHaveLength(1));
    expect(fakeShell.callsOf("create_profile")[0]).toEqual({
      input: expect.objectContaining({ name: "Sso", auth: { type: "sso", profileName: "corp" } }),
      credentials: null,
    });
  });

  it("a session token typed for temporary keys is not sent once the kind is Access key", async () => {
    listing([]);
    fakeShell.on("create_profile", (args) => ({ id: "new", ...(args.input as object) }));
    showDialog({ type: "profile" });
    await userEvent.type(screen.getByLabelText("Name"), "Keys");
    fireEvent.change(screen.getByLabelText("Authentication"), { target: { value: "temporary" } });
    await userEvent.type(screen.getByLabelText("Session token"), "leftover");
    fireEvent.change(screen.getByLabelText("Authentication"), { target: { value: "static" } });
    expect(screen.queryByLabelText("Session token")).toBeNull();
    await userEvent.type(screen.getByLabelText("Access key ID"), "AKIAX");
    await userEvent.type(screen.getByLabelText("Secret access key"), "secret");
    await userEvent.click(save());
    await waitFor(() => expect(fakeShell.callsOf("create_profile")).toHaveLength(1));
    expect(fakeShell.callsOf("create_profile")[0].credentials).toEqual({ accessKeyId: "AKIAX", secretAccessKey: "secret", sessionToken: null });
  });

  it("a failed save stays open with everything typed, and the secret stays out of the cache, the stores and the toast", async () => {
    listing([]);
    fakeShell.on("create_profile", () => Promise.reject({ code: "credential_store", message: "The credential store is locked.", retryable: false }));
    const { client } = showDialog({ type: "profile" });
    await userEvent.type(screen.getByLabelText("Name"), "Mine");
    await userEvent.type(screen.getByLabelText("Access key ID"), "AKIAQQQQ");
    await userEvent.type(screen.getByLabelText("Secret access key"), "TOPSECRET-VALUE");
    await userEvent.click(save());
    await waitFor(() => expect(toasts()).toContainEqual({ title: "Could not save the connection", description: "The credential store is locked.", type: "error" }));
    expect(openDialogType()).toBe("profile");
    expect(screen.getByLabelText("Secret access key")).toHaveValue("TOPSECRET-VALUE");
    expect(save()).toBeEnabled();
    const state = pageStateText(client, [useUiStore, useNavigationStore]);
    expect(state).not.toContain("TOPSECRET");
    expect(document.querySelector("[data-sonner-toaster]")?.textContent ?? "").not.toContain("TOPSECRET");
  });

  it("cannot be closed while saving", async () => {
    listing([]);
    let finish: (v: unknown) => void = () => {};
    fakeShell.on("create_profile", () => new Promise((resolve) => (finish = resolve)));
    showDialog({ type: "profile" });
    fireEvent.change(screen.getByLabelText("Authentication"), { target: { value: "environment" } });
    await userEvent.type(screen.getByLabelText("Name"), "Env");
    await userEvent.click(save());
    expect(screen.getByRole("button", { name: "Cancel" })).toBeDisabled();
    await userEvent.keyboard("{Escape}");
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(openDialogType()).toBe("profile");
    finish({ id: "e", name: "Env", auth: { type: "environment" } });
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(useNavigationStore.getState().location).toEqual({ profileId: "e", bucket: null, prefix: "" });
  });

  it("a preset fills an empty form, but keeps a typed name", async () => {
    listing([]);
    showDialog({ type: "profile" });
    const service = screen.getByLabelText("Service");
    fireEvent.change(service, { target: { value: "r2" } });
    expect(screen.getByLabelText("Name")).toHaveValue("Cloudflare R2");
    expect(screen.getByLabelText("Region")).toHaveValue("auto");
    expect(screen.getByText("Create an R2 API token with S3 access; the region is “auto”.")).toBeInTheDocument();
    await userEvent.clear(screen.getByLabelText("Name"));
    await userEvent.type(screen.getByLabelText("Name"), "Mine");
    fireEvent.change(service, { target: { value: "wasabi" } });
    expect(screen.getByLabelText("Name")).toHaveValue("Mine");
    await userEvent.click(screen.getByRole("button", { name: /Advanced/ }));
    expect(screen.getByRole("switch", { name: /Path-style addressing/ })).not.toBeChecked();
    fireEvent.change(service, { target: { value: "r2" } });
    expect(screen.getByRole("switch", { name: /Path-style addressing/ })).toBeChecked();
  });

  it("tests the form as entered and notes a bucket in another region; an edit clears the result", async () => {
    listing([]);
    fakeShell.on("test_connection", () => ({
      ok: true,
      summary: "Connection works.",
      region: "us-east-1",
      bucketRegion: "eu-west-1",
      steps: [{ id: "list", label: "List buckets", status: "ok", message: "2 buckets" }, { id: "sts", label: "Identity", status: "skipped", message: "Custom endpoint" }],
    }));
    showDialog({ type: "profile" });
    await userEvent.type(screen.getByLabelText("Name"), "T");
    await userEvent.type(screen.getByLabelText("Access key ID"), "A");
    await userEvent.type(screen.getByLabelText("Secret access key"), "S");
    await userEvent.type(screen.getByLabelText("Default bucket"), "fallback");
    const scrolled = vi.spyOn(Element.prototype, "scrollIntoView");
    await userEvent.click(screen.getByRole("button", { name: /Test connection/ }));
    const status = await screen.findByRole("status");
    // The result lies below the dialog's visible part: it is scrolled into view when it arrives.
    expect(scrolled.mock.contexts).toContain(status);
    scrolled.mockRestore();
    expect(within(status).getByText("The bucket is in eu-west-1; Orvane switches regions automatically.")).toBeInTheDocument();
    expect(within(status).getByRole("img", { name: "Skipped" })).toBeInTheDocument();
    expect(fakeShell.callsOf("test_connection")[0].args).toMatchObject({ profileId: null, bucket: "fallback", credentials: { accessKeyId: "A", secretAccessKey: "S" } });
    await userEvent.type(screen.getByLabelText("Name"), "x");
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("reveal fills the keys; a declined confirmation changes nothing and shows nothing", async () => {
    listing();
    fakeShell.on("reveal_credentials", () => Promise.reject({ code: "cancelled", message: "Cancelled.", retryable: false }));
    showDialog({ type: "profile", profileId: "p1" });
    await userEvent.click(await screen.findByRole("button", { name: "Reveal…" }));
    await waitFor(() => expect(fakeShell.callsOf("reveal_credentials")).toHaveLength(1));
    expect(screen.queryByLabelText("Access key ID")).toBeNull();
    expect(toasts()).toEqual([]);

    fakeShell.on("reveal_credentials", () => ({ accessKeyId: "AKIAREAL", secretAccessKey: "shh", sessionToken: null }));
    await userEvent.click(screen.getByRole("button", { name: "Reveal…" }));
    expect(await screen.findByLabelText("Access key ID")).toHaveValue("AKIAREAL");
    expect(screen.getByLabelText("Secret access key")).toHaveAttribute("type", "password");
    await userEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(screen.getByLabelText("Secret access key")).toHaveValue("shh");
    expect(screen.getByLabelText("Secret access key")).toHaveAttribute("type", "text");
  });

  it("reveal never ends silently: a locked keyring shows its error with the fix, no stored keys say so", async () => {
    listing();
    fakeShell.on("reveal_credentials", () =>
      Promise.reject({
        code: "credential_store",
        message: "Could not read the credential: access to the credential store was denied.",
        detail: "Couldn't access platform storage: the keyring is locked. Unlock the keyring and try again.",
        retryable: false,
      }),
    );
    showDialog({ type: "profile", profileId: "p1" });
    await userEvent.click(await screen.findByRole("button", { name: "Reveal…" }));
    await waitFor(() => expect(toasts().map((t) => t.title)).toContain("Could not read the credential: access to the credential store was denied."));
    expect(toasts().find((t) => t.type === "error")?.description).toContain("Unlock the keyring");
    expect(screen.queryByLabelText("Access key ID")).toBeNull();

    fakeShell.on("reveal_credentials", () => null);
    await userEvent.click(screen.getByRole("button", { name: "Reveal…" }));
    await waitFor(() => expect(toasts().map((t) => t.title)).toContain("No access keys are stored for this connection."));
    expect(screen.queryByLabelText("Access key ID")).toBeNull();
  });

  it("drops letters typed into the duration and bounds the advanced numbers", async () => {
    listing([]);
    showDialog({ type: "profile" });
    fireEvent.change(screen.getByLabelText("Authentication"), { target: { value: "assume-role" } });
    await userEvent.type(screen.getByLabelText("Duration (s)"), "9a0b0");
    expect(screen.getByLabelText("Duration (s)")).toHaveValue("900");
    await userEvent.click(screen.getByRole("button", { name: /Advanced/ }));
    const timeout = screen.getByLabelText("Connect timeout (s)");
    await userEvent.clear(timeout);
    expect(timeout).toHaveValue("");
    await userEvent.type(timeout, "30");
    expect(timeout).toHaveValue("30");
    await userEvent.clear(timeout);
    await userEvent.tab();
    expect(timeout).toHaveValue("1");
    const attempts = screen.getByLabelText("Request attempts");
    await userEvent.type(attempts, "{Backspace}25");
    expect(attempts).toHaveValue("25");
    await userEvent.tab();
    expect(attempts).toHaveValue("10");
  });

  it("select-all and typing replaces a number, and Enter in the field saves what it shows", async () => {
    listing([]);
    fakeShell.on("create_profile", (args) => ({ id: "new", ...(args.input as object) }));
    showDialog({ type: "profile" });
    await userEvent.type(screen.getByLabelText("Name"), "N");
    fireEvent.change(screen.getByLabelText("Authentication"), { target: { value: "environment" } });
    await userEvent.click(screen.getByRole("button", { name: /Advanced/ }));
    const timeout = screen.getByLabelText("Connect timeout (s)");
    await userEvent.tripleClick(timeout);
    await userEvent.keyboard("{Backspace}30");
    expect(timeout).toHaveValue("30");
    await userEvent.type(screen.getByLabelText("Request attempts"), "{Backspace}7{Enter}");
    await waitFor(() => expect(fakeShell.callsOf("create_profile")).toHaveLength(1));
    expect(fakeShell.callsOf("create_profile")[0].input).toMatchObject({ options: { connectTimeoutSecs: 30, maxAttempts: 7 } });
  });
});

describe("delete connection and group dialogs", () => {
  it("deletes, forgets the connection's places and reports it", async () => {
    listing();
    fakeShell.on("delete_profile", () => null);
    showDialog({ type: "delete-profile", profileId: "p1" });
    expect(await screen.findByRole("heading", { name: "Delete “Prod”?" })).toBeInTheDocument();
    expect(screen.getByText(/its access keys \(stored in your system credential store\)/)).toBeInTheDocument();
    useNavigationStore.setState({ location: { profileId: "p1", bucket: "b", prefix: "" } });
    await userEvent.click(screen.getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(useNavigationStore.getState().location.profileId).toBeNull();
    expect(toasts().map((t) => t.title)).toContain(`Deleted “${iso("Prod")}”`);
  });

  it("a blank group name cannot be saved; a trailing blank is sent as typed", async () => {
    listing([]);
    fakeShell.on("save_group", () => null);
    showDialog({ type: "group" });
    const create = screen.getByRole("button", { name: "Create" });
    await userEvent.type(screen.getByLabelText("Name"), "   ");
    expect(create).toBeDisabled();
    await userEvent.type(screen.getByLabelText("Name"), "{Enter}");
    expect(fakeShell.callsOf("save_group")).toEqual([]);
    await userEvent.clear(screen.getByLabelText("Name"));
    await userEvent.type(screen.getByLabelText("Name"), "Work {Enter}");
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("save_group")[0]).toEqual({ group: { id: null, name: "Work ", collapsed: false } });
  });
});
