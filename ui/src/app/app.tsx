import { useState } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { createQueryClient, useSettings } from "@/lib/queries";
import { useThemeStore } from "@/lib/stores/theme-store";
import { TooltipProvider } from "@/components/ui/misc";
import { AppLayout } from "@/app/layout";
import { useThemeClass } from "@/app/theme";

function ThemeScope() {
  useThemeClass(useSettings().data?.theme);
  return <AppLayout />;
}

function ThemedToaster() {
  const theme = useThemeStore((s) => s.resolved);
  return (
    <Toaster
      theme={theme}
      position="bottom-right"
      closeButton
      visibleToasts={3}
      duration={4000}
      toastOptions={{
        style: {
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
