// Renders the dialog host with a fresh query cache and the toaster, for the
// dialog tests of this folder.
import { act, render } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { createQueryClient } from "@/lib/queries";
import { useUiStore, type DialogDescriptor } from "@/lib/stores/ui-store";
import { resetStores } from "@/test/app-harness";
import { DialogHost, PromptDialog } from "@/app/dialog-host";
import { TooltipProvider } from "@/components/ui/misc";
import "@/features/dialogs/register";

// jsdom lacks what the kit's switches and select lists measure and scroll with.
if (!("ResizeObserver" in globalThis)) {
  (globalThis as Record<string, unknown>).ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => {};
Element.prototype.scrollIntoView ??= () => {};

/** Opens `descriptor` on a fresh page; `prepare` runs first, on the fresh stores. */
export function showDialog(descriptor: DialogDescriptor, prepare?: () => void): { client: QueryClient } {
  resetStores();
  prepare?.();
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <DialogHost />
        <PromptDialog />
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>,
  );
  act(() => useUiStore.getState().openDialog(descriptor));
  return { client };
}

export const openDialogType = () => useUiStore.getState().dialog?.type ?? null;

/** Everything the page keeps outside an open dialog, as text: the query cache and the stores. */
export function pageStateText(client: QueryClient, stores: Array<{ getState: () => unknown }>): string {
  const cached = client.getQueryCache().getAll().map((query) => query.state.data);
  const mutations = client.getMutationCache().getAll().map((m) => m.state.variables);
  return JSON.stringify([cached, mutations, stores.map((s) => s.getState())], (_key, value) => (value instanceof Set ? [...value] : value));
}
