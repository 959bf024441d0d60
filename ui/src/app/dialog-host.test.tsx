// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { useUiStore } from "@/lib/stores/ui-store";
import { Dialog, DialogContent, DialogTitle } from "@/components/ui/dialog";
import { fakeShell } from "@/test/fake-shell";
import { resetStores, toasts } from "@/test/app-harness";
import { Toaster } from "sonner";
import { DialogHost, PromptDialog, QuitDialog, quitDescription, registerDialog } from "@/app/dialog-host";

function host() {
  resetStores();
  return render(
    <>
      <DialogHost />
      <PromptDialog />
      <QuitDialog />
      <Toaster />
    </>,
  );
}

// Stand-ins for dialogs of later screens, with state of their own.
function Typed({ label }: { label: string }) {
  const [text, setText] = useState("");
  return (
    <Dialog open onOpenChange={(open) => !open && useUiStore.getState().closeDialog()}>
      <DialogContent aria-describedby={undefined}>
        <DialogTitle>{label}</DialogTitle>
        <input aria-label={`${label} field`} value={text} onChange={(e) => setText(e.target.value)} />
      </DialogContent>
    </Dialog>
  );
}
registerDialog("delete", () => <Typed label="Delete items" />);
registerDialog("rename", () => <Typed label="Rename item" />);

describe("quit confirmation", () => {
  it.each([
    [1, "1 transfer is still in progress. Quitting cancels it; partial downloads are removed and incomplete multipart uploads are aborted. Transfers don't resume after restarting."],
    [2, "2 transfers are still in progress. Quitting cancels them; partial downloads are removed and incomplete multipart uploads are aborted. Transfers don't resume after restarting."],
  ])("%d active", (n, text) => expect(quitDescription(n)).toBe(text));

  it("keeps the dialog on Escape while quitting, and reports a failed quit", async () => {
    let fail: (e: unknown) => void = () => {};
    fakeShell.on("request_quit", () => new Promise((_, reject) => (fail = reject)));
    host();
    act(() => useUiStore.getState().askQuit(2));
    expect(document.activeElement).toHaveTextContent("Keep transferring");
    await userEvent.click(screen.getByRole("button", { name: "Cancel transfers and quit" }));
    expect(fakeShell.callsOf("request_quit")).toEqual([{ force: true }]);
    expect(screen.getByRole("button", { name: "Keep transferring" })).toBeDisabled();
    await userEvent.keyboard("{Escape}");
    expect(useUiStore.getState().quit).toBe(2);
    act(() => fail({ code: "internal", message: "Could not stop the transfers.", retryable: false }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Keep transferring" })).toBeEnabled(), { timeout: 5000 });
    await waitFor(() => expect(toasts()[0]?.description).toBe("Could not stop the transfers."), { timeout: 5000 });
    await userEvent.keyboard("{Escape}");
    expect(useUiStore.getState().quit).toBeNull();
  });

  it("asks above an open dialog, and keeping on transferring gives it back as it was", async () => {
    host();
    act(() => useUiStore.getState().openDialog({ type: "delete", items: [] }));
    await userEvent.type(screen.getByLabelText("Delete items field"), "typed");
    act(() => useUiStore.getState().askQuit(1));
    expect(document.activeElement).toHaveTextContent("Keep transferring");
    // The confirmation takes the pointer from the dialog below it.
    await waitFor(() => expect(screen.getByRole("alertdialog")).toHaveStyle({ pointerEvents: "auto" }));
    expect(screen.getByRole("dialog", { hidden: true })).toHaveStyle({ pointerEvents: "none" });
    await userEvent.click(screen.getByRole("button", { name: "Keep transferring" }));
    expect(screen.queryByText("Quit while transfers are running?")).toBeNull();
    expect(screen.getByLabelText("Delete items field")).toHaveValue("typed");
    expect(useUiStore.getState().dialog?.type).toBe("delete");
  });
});

describe("dialog host", () => {
  it("replaces the open dialog without asking it", async () => {
    host();
    act(() => useUiStore.getState().openDialog({ type: "delete", items: [] }));
    await userEvent.type(screen.getByLabelText("Delete items field"), "abc");
    act(() => useUiStore.getState().openDialog({ type: "rename", key: "a", size: 1 }));
    expect(screen.queryByText("Delete items")).toBeNull();
    expect(screen.getByLabelText("Rename item field")).toHaveValue("");
    act(() => useUiStore.getState().openDialog({ type: "delete", items: [] }));
    expect(screen.getByLabelText("Delete items field")).toHaveValue("");
  });

  it("frames the update panel, and Later closes it", async () => {
    host();
    act(() => useUiStore.getState().openDialog({ type: "update", info: { version: "1.0.0", currentVersion: "0.2.0", notes: null, date: null } }));
    expect(screen.getByText("Your connections and settings are kept.")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(useUiStore.getState().dialog).toBeNull();
  });
});

describe("questions", () => {
  it("without options shows only Cancel, and Escape answers null", async () => {
    host();
    let answer: Promise<unknown> = Promise.resolve();
    act(() => void (answer = useUiStore.getState().ask({ title: "Sure?", options: [] })));
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Cancel"]);
    await userEvent.keyboard("{Escape}");
    await expect(answer).resolves.toBeNull();
    expect(screen.queryByText("Sure?")).toBeNull();
  });

  it("draws options in order with their looks, answers the chosen value, and keeps Escape over an open dialog", async () => {
    host();
    act(() => useUiStore.getState().openDialog({ type: "delete", items: [] }));
    let answer: Promise<unknown> = Promise.resolve();
    act(
      () =>
        void (answer = useUiStore.getState().ask({
          title: "Replace existing item?",
          options: [
            { value: "skip", label: "Skip existing", variant: "secondary" },
            { value: "overwrite", label: "Replace", variant: "destructive" },
          ],
        })),
    );
    const footer = document.querySelector("[data-prompt] [data-slot=alert-dialog-footer]")!;
    expect([...footer.querySelectorAll("button")].map((b) => [b.textContent, b.getAttribute("data-variant")])).toEqual([
      ["Cancel", "outline"],
      ["Skip existing", "outline"],
      ["Replace", "default"],
    ]);
    expect(screen.getByRole("button", { name: "Replace" }).className).toContain("bg-destructive");
    // Escape answers the question and leaves the dialog below it open.
    await userEvent.keyboard("{Escape}");
    await expect(answer).resolves.toBeNull();
    expect(useUiStore.getState().dialog?.type).toBe("delete");
    act(() => void (answer = useUiStore.getState().ask({ title: "Again?", options: [{ value: 7, label: "Seven" }] })));
    await userEvent.click(screen.getByRole("button", { name: "Seven" }));
    await expect(answer).resolves.toBe(7);
  });
});
