import { useState } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { CircleCheckIcon, InfoIcon, Loader2Icon, OctagonXIcon, TriangleAlertIcon } from "lucide-react";
import { createQueryClient, useSettings } from "@/lib/queries";
import { useThemeStore } from "@/lib/stores/theme-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { TooltipProvider } from "@/components/ui/misc";
import { AppLayout } from "@/app/layout";
import { useThemeClass } from "@/app/theme";

function ThemeScope() {
  useThemeClass(useSettings().data?.theme);
  return <AppLayout />;
}

/** The transfers panel's header, which is all a closed panel shows (2rem). */
const CLOSED_PANEL_HEIGHT = 32;

export function ThemedToaster() {
  const theme = useThemeStore((s) => s.resolved);
  // Toasts stand above the transfers panel, clear of its progress bars and
  // Cancel buttons.
  const panel = useUiStore((s) => (s.transferPanelOpen ? s.transferPanelHeight : CLOSED_PANEL_HEIGHT));
  return (
    <Toaster
      theme={theme}
      position="bottom-right"
      offset={{ bottom: panel + 12, right: 16 }}
      closeButton
      visibleToasts={3}
      duration={4000}
      icons={{
        success: <CircleCheckIcon className="size-4" />,
        info: <InfoIcon className="size-4" />,
        warning: <TriangleAlertIcon className="size-4" />,
        error: <OctagonXIcon className="size-4" />,
        loading: <Loader2Icon className="size-4 animate-spin" />,
      }}
      toastOptions={{
        classNames: { description: "!text-muted-foreground", title: "!font-medium" },
        style: {
          fontSize: "13px",
          background: "var(--popover)",
          color: "var(--popover-foreground)",
          borderColor: "var(--border)",
        },
      }}
    />
  );
}

export function App() {
  const [client] = useState(createQueryClient);
  return (
    <QueryClientProvider client={client}>
      <TooltipProvider delayDuration={500}>
        <ThemeScope />
        <ThemedToaster />
      </TooltipProvider>
    </QueryClientProvider>
  );
}
