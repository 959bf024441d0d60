// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { UpdateInfo } from "@/lib/api";
import { EMPTY_SUMMARY, useTransferStore } from "@/lib/stores/transfer-store";
import { fakeShell } from "@/test/fake-shell";
import { nextUpdateState, releaseDate, UpdatePanel } from "@/features/updates/update-panel";

const info: UpdateInfo = { version: "0.3.0", currentVersion: "0.2.0", notes: "Line one\n  indented <b>not bold</b>", date: "2026-03-01 12:00:00 +00:00:00" };

/** install_update that waits: the test drives its channel and decides how it ends. */
function installing() {
  let finish: (error?: unknown) => void = () => {};
  fakeShell.on("install_update", () => new Promise((resolve, reject) => (finish = (error) => (error ? reject(error) : resolve(null)))));
  const channel = () => (fakeShell.callsOf("install_update").at(-1)!.onEvent as { __orvaneChannel: number }).__orvaneChannel;
  return { finish: (error?: unknown) => act(() => finish(error)), send: (message: unknown) => act(() => fakeShell.send(channel(), message)) };
}

const bar = () => (document.querySelector("[data-slot=progress-indicator]") as HTMLElement | null)?.style.transform;

beforeEach(() => useTransferStore.setState({ summary: EMPTY_SUMMARY }));

describe("progress messages", () => {
  it.each([
    [{ step: "idle" }, { event: "progress", downloaded: 10 }, { step: "downloading", done: 10, total: null }],
    [{ step: "downloading", done: 0, total: 100 }, { event: "progress", downloaded: 40 }, { step: "downloading", done: 40, total: 100 }],
    [{ step: "downloading", done: 5, total: 100 }, { event: "started", contentLength: null }, { step: "downloading", done: 0, total: null }],
    [{ step: "downloading", done: 5, total: 100 }, { event: "installing" }, { step: "installing" }],
  ] as const)("%j + %j", (state, message, next) => expect(nextUpdateState(state, message)).toEqual(next));

  it("reads the release date with its odd offset", () => {
    expect(releaseDate("2026-03-01 12:00:00 +00:00:00")).toBe(new Date("2026-03-01T12:00:00Z").toLocaleDateString());
    expect(releaseDate("garbage")).toBeNull();
  });
});

describe("UpdatePanel", () => {
  it("shows the notes as plain text and offers Later only when it can close", () => {
    const { rerender } = render(<UpdatePanel info={info} onCancel={() => {}} />);
    expect(screen.getByText(/Orvane 0\.3\.0 is available/)).toHaveTextContent("Orvane 0.3.0 is available (you have 0.2.0)");
    expect(screen.getByText(/Line one/).textContent).toBe(info.notes);
    expect(document.querySelector("b")).toBeNull();
    expect(screen.getByText(/^Released /)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Later" })).toBeInTheDocument();
    rerender(<UpdatePanel info={{ ...info, notes: null, date: null }} />);
    expect(screen.queryByRole("button", { name: "Later" })).toBeNull();
    expect(screen.queryByText(/^Released /)).toBeNull();
    expect(screen.queryByText(/Line one/)).toBeNull();
  });

  it("downloads with an unknown size at 5 %, then installs and offers the restart", async () => {
    const shell = installing();
    render(<UpdatePanel info={info} />);
    await userEvent.click(screen.getByRole("button", { name: /Download and install/ }));
    expect(fakeShell.callsOf("install_update")[0]).toMatchObject({ cancelActiveTransfers: false });
    shell.send({ event: "progress", downloaded: 3355443 });
    expect(bar()).toBe("translateX(-95%)");
    expect(screen.getByText(/^Downloading/).textContent).toBe("Downloading 3.2 MB… The signature is verified before anything is installed.");
    shell.send({ event: "started", contentLength: 1000 });
    shell.send({ event: "progress", downloaded: 250 });
    expect(bar()).toBe("translateX(-75%)");
    expect(screen.getByText(/^Downloading/).textContent).toContain("Downloading 250 B of 1000 B…");
    expect(screen.queryByRole("button")).toBeNull();
    shell.send({ event: "installing" });
    expect(screen.getByText(/Signature verified. Installing…/)).toBeInTheDocument();
    shell.finish();
    await screen.findByText("The update is installed. Restart Orvane to finish.");
    fakeShell.on("restart_app", () => null);
    await userEvent.click(screen.getByRole("button", { name: /Restart now/ }));
    expect(fakeShell.callsOf("restart_app")).toHaveLength(1);
  });

  it("after a failure shows the error above the buttons, checks again quietly and can start again", async () => {
    const check = vi.fn(() => Promise.reject({ code: "update", message: "offline", retryable: false }));
    fakeShell.on("check_for_update", check);
    const shell = installing();
    render(<UpdatePanel info={info} onCancel={() => {}} />);
    await userEvent.click(screen.getByRole("button", { name: /Download and install/ }));
    shell.finish({ code: "update", message: "The update could not be downloaded or installed. Your current version is unchanged.", retryable: false });
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent("Your current version is unchanged.");
    expect(check).toHaveBeenCalledTimes(1);
    expect(screen.getByText(/Orvane 0\.3\.0 is available/)).toBeInTheDocument();
    const again = screen.getByRole("button", { name: /Download and install/ });
    expect(alert.compareDocumentPosition(again) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    await userEvent.click(again);
    await waitFor(() => expect(fakeShell.callsOf("install_update")).toHaveLength(2));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    [{ planning: 1 }, "1 transfer is still active. Installing would interrupt it; interrupted transfers must be started again."],
    [{ queued: 1, running: 1 }, "2 transfers are still active. Installing would interrupt them; interrupted transfers must be started again."],
  ])("with active transfers %j offers to cancel them", async (counts, text) => {
    useTransferStore.setState({ summary: { ...EMPTY_SUMMARY, ...counts } });
    installing();
    render(<UpdatePanel info={info} />);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Download and install/ })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Cancel transfers and install" }));
    expect(fakeShell.callsOf("install_update")[0]).toMatchObject({ cancelActiveTransfers: true });
  });
});
