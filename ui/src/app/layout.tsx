import { UploadIcon } from "lucide-react";
import { isolatedName } from "@/lib/display-name";
import { useListingRefreshOnCompletion } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useAppEvents, useKeyboardShortcuts } from "@/app/app-events";
import { DialogHost, PromptDialog, QuitDialog } from "@/app/dialog-host";
import "@/features/dialogs/register";
import { Splitter } from "@/app/splitter";
import { useLayoutSaving, usePlaceKeeping, useStartup, useVisitRecording } from "@/app/startup";
import { BucketList } from "@/features/buckets/bucket-list";
import { ObjectBrowser } from "@/features/browser/object-browser";
import { PropertiesPanel } from "@/features/properties/properties-panel";
import { SearchResults } from "@/features/search/search-results";
import { Sidebar } from "@/features/sidebar/sidebar";
import { Toolbar } from "@/features/toolbar/toolbar";
import { TransfersPanel } from "@/features/transfers/transfers-panel";
import { WelcomeView } from "@/features/welcome/welcome-view";

export function DropOverlay() {
  const target = useUiStore((s) => s.dropTarget);
  const bucket = useNavigationStore((s) => s.location.bucket);
  return (
    <div aria-live="polite" className="pointer-events-none absolute inset-x-0 bottom-6 z-20 flex justify-center">
      {target?.active && (
        <div className="flex items-center gap-2 rounded-full bg-primary px-4 py-2 text-sm font-medium text-primary-foreground shadow-lg">
          <UploadIcon className="size-4" />
          {bucket ? `Drop to upload to ${bucket}/${target.prefix ? isolatedName(target.prefix) : ""}` : "Open a bucket to upload files"}
        </div>
      )}
    </div>
  );
}

function MainView() {
  const { profileId, bucket } = useNavigationStore((s) => s.location);
  const searching = useUiStore((s) => s.searchMode && s.filter.trim() !== "");
  if (!profileId) return <WelcomeView />;
  if (!bucket) return <BucketList />;
  return searching ? <SearchResults /> : <ObjectBrowser />;
}

export function MainArea() {
  const propertiesOpen = useUiStore((s) => s.propertiesOpen);
  const bucket = useNavigationStore((s) => s.location.bucket);
  return (
    <div className="relative flex min-h-0 flex-1">
      <main aria-label="Browser" className="min-w-0 flex-1 overflow-hidden">
        <MainView />
      </main>
      {propertiesOpen && bucket && <PropertiesPanel />}
      <DropOverlay />
    </div>
  );
}

export function AppLayout() {
  const sidebarWidth = useUiStore((s) => s.sidebarWidth);
  const ready = useStartup();
  useLayoutSaving(ready);
  useVisitRecording(ready);
  usePlaceKeeping(ready);
  useListingRefreshOnCompletion();
  useAppEvents();
  useKeyboardShortcuts();
  return (
    <div data-slot="app-layout" className="flex h-full w-full">
      <div style={{ width: sidebarWidth }} className="h-full shrink-0">
        <Sidebar />
      </div>
      <Splitter
        axis="x"
        label="Resize sidebar"
        onResize={(delta) => {
          const ui = useUiStore.getState();
          ui.setSidebarWidth(ui.sidebarWidth + delta);
        }}
      />
      <div className="flex min-w-0 flex-1 flex-col">
        <Toolbar />
        <MainArea />
        <TransfersPanel />
      </div>
      <DialogHost />
      <PromptDialog />
      <QuitDialog />
    </div>
  );
}
