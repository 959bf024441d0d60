import { DownloadIcon, PlusIcon, TerminalIcon } from "lucide-react";
import { useProfiles } from "@/lib/queries";
import { useUiStore } from "@/lib/stores/ui-store";
import { Button } from "@/components/ui/button";

function DiscStack() {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.6} className="w-9" aria-hidden>
      <ellipse cx="12" cy="6" rx="7" ry="2.6" />
      <path d="M5 6v6c0 1.4 3.1 2.6 7 2.6s7-1.2 7-2.6V6" />
      <path d="M5 12v6c0 1.4 3.1 2.6 7 2.6s7-1.2 7-2.6v-6" />
    </svg>
  );
}

/** The main view while no connection is open. */
export function WelcomeView() {
  const count = useProfiles().data?.profiles.length ?? 0;
  const openDialog = useUiStore((s) => s.openDialog);
  return (
    <div data-view="welcome" className="flex h-full flex-col items-center justify-center gap-6 p-10 text-center">
      <div className="flex size-16 items-center justify-center rounded-2xl bg-linear-to-br from-primary/80 to-primary text-white shadow-lg">
        <DiscStack />
      </div>
      <h1 className="text-xl font-semibold">{count > 0 ? "Choose a connection" : "Welcome to Orvane"}</h1>
      <p className="max-w-md text-muted-foreground">
        {count > 0
          ? "Pick a connection in the sidebar to browse its buckets."
          : "Connect to Amazon S3 or any S3-compatible service such as MinIO or Cloudflare R2. Credentials stay on this computer, in your system's credential store."}
      </p>
      <div className="flex flex-wrap items-center justify-center gap-2">
        <Button onClick={() => openDialog({ type: "profile" })}>
          <PlusIcon /> Add connection
        </Button>
        <Button variant="outline" onClick={() => openDialog({ type: "aws-cli" })}>
          <TerminalIcon /> Import from AWS CLI
        </Button>
        <Button variant="outline" onClick={() => openDialog({ type: "import" })}>
          <DownloadIcon /> Import file
        </Button>
      </div>
    </div>
  );
}
