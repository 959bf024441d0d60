// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { toasts } from "@/test/app-harness";
import { openDialogType, showDialog } from "@/features/dialogs/dialog-test-kit";

const cliProfile = (name: string, extra: object = {}) => ({
  name,
  kind: "static-keys",
  region: null,
  endpointUrl: null,
  roleArn: null,
  sourceProfile: null,
  ssoSession: null,
  inConfig: true,
  inCredentials: true,
  ...extra,
});

function discovery(profiles: unknown[], found = true) {
  fakeShell.on("discover_aws_cli_profiles", () => ({
    configPath: "/h/.aws/config",
    credentialsPath: "/h/.aws/credentials",
    configFound: found,
    credentialsFound: found,
    profiles,
  }));
}

describe("AWS CLI import dialog", () => {
  it("names missing files and an empty list", async () => {
    discovery([], false);
    showDialog({ type: "aws-cli" });
    expect(await screen.findByText("No AWS CLI profiles were found.")).toBeInTheDocument();
    expect(document.querySelector("[data-slot=cli-paths]")).toHaveTextContent("/h/.aws/config (not found) · /h/.aws/credentials (not found)");
    expect(screen.getByRole("button", { name: "Add" })).toBeDisabled();
  });

  it("describes each profile, marks those already added, and adds the ticked ones in tick order", async () => {
    discovery([
      cliProfile("dev", { region: "eu-west-1", endpointUrl: "http://localhost:9000" }),
      cliProfile("role", { kind: "assume-role", sourceProfile: "dev" }),
      cliProfile("work", { kind: "sso" }),
    ]);
    fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles: [{ id: "x", name: "AWS · work", auth: { type: "sso", profileName: "work" }, isDefault: false }] }));
    fakeShell.on("import_aws_cli_profiles", (args) => (args.items as unknown[]).map((_, i) => ({ id: String(i) })));
    showDialog({ type: "aws-cli" });
    expect(await screen.findByText("Access keys · eu-west-1 · http://localhost:9000")).toBeInTheDocument();
    expect(screen.getByText("Assume role · via dev")).toBeInTheDocument();
    expect(await screen.findByText("Already added")).toBeInTheDocument();

    await userEvent.click(screen.getByRole("checkbox", { name: "Import work" }));
    await userEvent.click(screen.getByRole("checkbox", { name: "Import dev" }));
    await userEvent.click(screen.getByRole("button", { name: "Add 2" }));
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("import_aws_cli_profiles")).toEqual([{ items: [{ name: "work" }, { name: "dev" }] }]);
    expect(toasts()).toContainEqual({ title: "Added 2 connections", description: "They reference your AWS CLI profiles; no secrets were copied.", type: "success" });
  });

  it("a failed import keeps the dialog and its selection; one added connection is singular", async () => {
    discovery([cliProfile("dev")]);
    fakeShell.on("import_aws_cli_profiles", () => Promise.reject({ code: "invalid_input", message: "Enter a valid AWS CLI profile name.", retryable: false }));
    showDialog({ type: "aws-cli" });
    await userEvent.click(await screen.findByRole("checkbox", { name: "Import dev" }));
    await userEvent.click(screen.getByRole("button", { name: "Add 1" }));
    await waitFor(() => expect(toasts()).toContainEqual({ title: "Import failed", description: "Enter a valid AWS CLI profile name.", type: "error" }));
    expect(openDialogType()).toBe("aws-cli");
    expect(screen.getByRole("checkbox", { name: "Import dev" })).toBeChecked();

    fakeShell.on("import_aws_cli_profiles", () => [{ id: "1" }]);
    await userEvent.click(screen.getByRole("button", { name: "Add 1" }));
    await waitFor(() => expect(toasts().map((t) => t.title)).toContain("Added 1 connection"));
  });
});
