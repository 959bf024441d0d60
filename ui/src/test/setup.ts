// Runs before each test file. In the jsdom environment the stand-in bridge is
// installed before any module of the page loads, so the page sees a shell.
import { afterEach } from "vitest";

if (typeof window !== "undefined" && typeof document !== "undefined") {
  await import("@testing-library/jest-dom/vitest");
  const { fakeShell } = await import("@/test/fake-shell");
  const { cleanup, configure } = await import("@testing-library/react");
  // waitFor and findBy wait on signals; the limit only bounds a real failure.
  configure({ asyncUtilTimeout: 10000 });
  const { toast } = await import("sonner");
  Object.defineProperty(window, "__ORVANE__", { value: fakeShell.bridge, configurable: true });
  // jsdom lays nothing out: popovers measure through ResizeObserver, which it lacks.
  if (!("ResizeObserver" in window)) {
    (window as unknown as { ResizeObserver: unknown }).ResizeObserver = class {
      observe() {}
      unobserve() {}
      disconnect() {}
    };
  }
  // jsdom has no media queries; a test may replace this one.
  if (!window.matchMedia) {
    window.matchMedia = ((query: string) => ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener: () => {},
      removeEventListener: () => {},
      addListener: () => {},
      removeListener: () => {},
      dispatchEvent: () => false,
    })) as typeof window.matchMedia;
  }
  afterEach(() => {
    toast.dismiss();
    cleanup();
    fakeShell.reset();
  });
}
