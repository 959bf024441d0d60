// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, render } from "@testing-library/react";
import { toast } from "sonner";
import { useUiStore } from "@/lib/stores/ui-store";
import { resetStores } from "@/test/app-harness";
import { ThemedToaster } from "@/app/app";

describe("toasts", () => {
  it("stand above the transfers panel, open or closed, clear of its rows", async () => {
    resetStores();
    useUiStore.setState({ transferPanelOpen: true, transferPanelHeight: 300 });
    render(<ThemedToaster />);
    act(() => void toast("Copied"));
    const list = await new Promise<HTMLElement>((resolve) => setTimeout(() => resolve(document.querySelector<HTMLElement>("[data-sonner-toaster]")!), 0));
    expect(list.style.getPropertyValue("--offset-bottom")).toBe("312px");
    act(() => useUiStore.setState({ transferPanelOpen: false }));
    expect(list.style.getPropertyValue("--offset-bottom")).toBe("44px");
  });
});
