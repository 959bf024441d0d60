import { act, render } from "@testing-library/react";
import { vi } from "vitest";
import { App } from "@/app/app";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useTransferStore } from "@/lib/stores/transfer-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore } from "@/lib/stores/visible-items-store";

/** Every store back to its first state, as on a fresh page load. */
export function resetStores(): void {
  for (const store of [useUiStore, useNavigationStore, useSelectionStore, useTransferStore, useVisibleItemsStore]) {
    (store as { setState: (s: unknown, replace: boolean) => void }).setState(store.getInitialState(), true);
  }
}

/** Lets pending promises and timers up to `ms` from now run (fake timers). */
export async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** A fresh page: fresh stores and a fresh query cache, rendered under fake timers. */
export async function renderApp() {
  resetStores();
  const view = render(<App />);
  await advance(0);
  await advance(0);
  return view;
}

export function toasts(): Array<{ title: string | null; description: string | null; type: string | null }> {
  return [...document.querySelectorAll("[data-sonner-toast]:not([data-removed=true])")].map((toast) => ({
    title: toast.querySelector("[data-title]")?.textContent ?? null,
    description: toast.querySelector("[data-description]")?.textContent ?? null,
    type: toast.getAttribute("data-type"),
  }));
}
