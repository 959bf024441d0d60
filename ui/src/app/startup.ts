import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { api, type AppSettings, type ProfileListing } from "@/lib/api";
import { inShell } from "@/lib/bridge";
import type { Location } from "@/lib/keys";
import { queryKeys, useProfiles, useSettings, useUpdateSettings } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { showNotice } from "@/lib/toasts";

export const UPDATE_CHECK_DELAY_MS = 4000;
export const UPDATE_NOTICE_MS = 15000;
export const LAYOUT_SAVE_DELAY_MS = 800;
export const VISIT_DELAY_MS = 600;

/** Where the window opens: the last place, else the default connection, else the welcome view. */
export function startupLocation(settings: AppSettings, listing: ProfileListing): Location | null {
  const valid = (id: string | null | undefined) => !!id && listing.profiles.some((p) => p.id === id);
  const last = settings.lastLocation;
  if (settings.startup === "restore-last-location" && last && valid(last.profileId)) {
    return { profileId: last.profileId, bucket: last.bucket === "" ? null : last.bucket, prefix: last.prefix ?? "" };
  }
  if (settings.startup !== "show-welcome" && valid(settings.defaultProfileId)) {
    const profile = listing.profiles.find((p) => p.id === settings.defaultProfileId)!;
    const bucket = profile.defaultBucket || null;
    return { profileId: profile.id, bucket, prefix: bucket ? (profile.defaultPrefix ?? "") : "" };
  }
  return null;
}

/**
 * Runs once, when settings and profiles have both loaded: restores the layout
 * and the place, and schedules the update check. Answers whether it has run,
 * which gates layout saving and visit recording.
 */
export function useStartup(): boolean {
  const settings = useSettings().data;
  const profiles = useProfiles().data;
  const [done, setDone] = useState(false);
  const started = useRef(false);

  useEffect(() => {
    if (started.current || !settings || !profiles) return;
    started.current = true;
    const ui = useUiStore.getState();
    ui.setViewMode(settings.ui.viewMode);
    ui.toggleTransferPanel(settings.ui.transferPanelOpen);
    ui.setSidebarWidth(settings.ui.sidebarWidth);
    const location = startupLocation(settings, profiles);
    if (location) useNavigationStore.getState().navigate(location);
    setDone(true);
  }, [settings, profiles]);

  const autoCheck = settings?.updates.autoCheck;
  useEffect(() => {
    if (!done || !autoCheck || !inShell) return;
    const timer = setTimeout(() => {
      api.checkForUpdate().then(
        (info) => {
          if (!info) return;
          showNotice(`Orvane ${info.version} is available`, undefined, {
            duration: UPDATE_NOTICE_MS,
            action: { label: "View", onClick: () => useUiStore.getState().openDialog({ type: "update", info }) },
          });
        },
        () => {},
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
    // Once per page life: the check runs when start-up has finished.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [done]);

  return done;
}

/** Saves view mode, transfer panel and sidebar width 800 ms after the last change, when they differ. */
export function useLayoutSaving(enabled: boolean): void {
  const client = useQueryClient();
  const { mutate } = useUpdateSettings();
  const viewMode = useUiStore((s) => s.viewMode);
  const transferPanelOpen = useUiStore((s) => s.transferPanelOpen);
  const sidebarWidth = useUiStore((s) => s.sidebarWidth);
  useEffect(() => {
    if (!enabled) return;
    const timer = setTimeout(() => {
      const current = client.getQueryData<AppSettings>(queryKeys.settings);
      if (!current) return;
      const ui = { ...current.ui, viewMode, transferPanelOpen, sidebarWidth };
      if (JSON.stringify(ui) === JSON.stringify(current.ui)) return;
      mutate({ ...current, ui });
    }, LAYOUT_SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [enabled, client, mutate, viewMode, transferPanelOpen, sidebarWidth]);
}

/** Clears search, filter and selection on each move; records the visit once the user stays 600 ms. */
export function useVisitRecording(enabled: boolean): void {
  const client = useQueryClient();
  const { profileId, bucket, prefix } = useNavigationStore((s) => s.location);
  useEffect(() => {
    if (!enabled || !inShell || !profileId) return;
    const ui = useUiStore.getState();
    ui.setSearchMode(false);
    ui.setFilter("");
    useSelectionStore.getState().clear();
    const timer = setTimeout(() => {
      api.recordVisit({ profileId, bucket: bucket ?? "", prefix }).then(
        () => {
          if (bucket) void client.invalidateQueries({ queryKey: queryKeys.locations });
        },
        () => {},
      );
    }, VISIT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [enabled, client, profileId, bucket, prefix]);
}
