// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { resetStores } from "@/test/app-harness";
import { DropOverlay } from "@/app/layout";
import { WelcomeView } from "@/features/welcome/welcome-view";
import { isolatedName } from "@/lib/display-name";

function show(node: React.ReactNode) {
  resetStores();
  return render(<QueryClientProvider client={createQueryClient()}>{node}</QueryClientProvider>);
}

describe("welcome view", () => {
  it("greets while the list loads and when it is empty", async () => {
    let answer: (v: unknown) => void = () => {};
    fakeShell.on("list_profiles", () => new Promise((resolve) => (answer = resolve)));
    show(<WelcomeView />);
    expect(screen.getByRole("heading")).toHaveTextContent("Welcome to Orvane");
    await act(async () => answer(emptyListing()));
    expect(screen.getByRole("heading")).toHaveTextContent("Welcome to Orvane");
  });

  it("asks to pick a connection once one exists, and its buttons open their dialogs", async () => {
    fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles: [{ id: "p", name: "One", auth: { type: "static" }, isDefault: false }] }));
    show(<WelcomeView />);
    expect(await screen.findByText("Choose a connection")).toBeInTheDocument();
    expect(screen.getByText("Pick a connection in the sidebar to browse its buckets.")).toBeInTheDocument();
    const opened = [];
    for (const name of ["Add connection", "Import from AWS CLI", "Import file"]) {
      await userEvent.click(screen.getByRole("button", { name }));
      opened.push(useUiStore.getState().dialog);
    }
    expect(opened).toEqual([{ type: "profile" }, { type: "aws-cli" }, { type: "import" }]);
  });
});

describe("drop overlay", () => {
  it.each([
    ["photos", "2024/", `Drop to upload to photos/${isolatedName("2024/")}`],
    ["photos", null, "Drop to upload to photos/"],
    [null, null, "Open a bucket to upload files"],
  ])("bucket %s, prefix %s", (bucket, prefix, text) => {
    show(<DropOverlay />);
    act(() => {
      useNavigationStore.setState({ location: { profileId: "p", bucket, prefix: "" } });
      useUiStore.getState().setDropTarget({ active: true, prefix });
    });
    expect(screen.getByText(text)).toBeInTheDocument();
    act(() => useUiStore.getState().setDropTarget(null));
    expect(screen.queryByText(text)).toBeNull();
  });
});
