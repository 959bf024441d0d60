import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { api, type AppSettings, type ProfileListing } from "@/lib/api";
import { inShell } from "@/lib/bridge";
import { isolatedName } from "@/lib/display-name";
import { keyName, sameLocation, type Location } from "@/lib/keys";
import { keepPlace, recalled, MAX_KEPT_SELECTION, type KeptPlace, type PageEndReason, type PreviewedObject } from "@/lib/page-recovery";
import { queryKeys, useProfiles, useSettings, useUpdateSettings } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore } from "@/lib/stores/visible-items-store";
import { showError, showNotice } from "@/lib/toasts";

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

/** Why the page was loaded again, in the user's words. */
export function pageEndNotice(reason: PageEndReason, object: PreviewedObject | null): { title: string; description: string } {
  if (!object) {
    const what = {
      memory: "The window took more memory than Orvane allows.",
      unresponsive: "The window stopped answering.",
      crashed: "The window's page ended unexpectedly.",
      ended: "The window's page ended unexpectedly.",
    }[reason];
    return { title: "The window was reloaded", description: `${what} Transfers go on.` };
  }
  const why = {
    memory: "It took more memory than Orvane allows.",
    unresponsive: "It kept the window from answering.",
    crashed: "The window's page ended while showing it.",
    ended: "The window's page ended while showing it.",
  }[reason];
  return {
    title: `The preview of ${isolatedName(keyName(object.key))} was stopped`,
    description: `${why} The window was reloaded and transfers go on. It is not previewed again until Orvane restarts.`,
  };
}

function showPageEndNotice(reason: PageEndReason, object: PreviewedObject | null): void {
  const { title, description } = pageEndNotice(reason, object);
  const open = object
    ? {
        label: "Open with default app",
        onClick: () => {
          api.openObject(object.profileId, object.bucket, object.key).catch((failure) => showError(failure, "Could not open the file"));
        },
      }
    : undefined;
  // It stays until closed: it says why the window changed under the user.
  showNotice(title, description, { duration: Infinity, action: open });
}

/** A kept selection waiting for the listing that holds its keys; null when none. */
let pendingSelection: KeptPlace | null = null;

/**
 * Selects the kept keys once the restored folder lists them. Gives up when
 * the user moves elsewhere first.
 */
function restoreSelection(place: KeptPlace): void {
  if (place.selected.length === 0 || !place.location.bucket) return;
  pendingSelection = place;
  const stop = () => {
    dropVisible();
    dropNavigation();
    if (pendingSelection === place) pendingSelection = null;
  };
  const apply = (visible: ReadonlyArray<{ key: string }>) => {
    const present = new Set(visible.map((item) => item.key));
    const keys = place.selected.filter((key) => present.has(key));
    if (keys.length === 0) return;
    const focused = place.focused !== null && present.has(place.focused) ? place.focused : keys[keys.length - 1];
    useSelectionStore.setState({ selected: new Set(keys), anchor: keys[0], focused });
    stop();
  };
  const dropVisible = useVisibleItemsStore.subscribe((state) => apply(state.visible));
  const dropNavigation = useNavigationStore.subscribe((state) => {
    if (!sameLocation(state.location, place.location)) stop();
  });
}

/** The page's place as the shell keeps it. */
export function currentPlace(): KeptPlace {
  const { location } = useNavigationStore.getState();
  const ui = useUiStore.getState();
  const selection = useSelectionStore.getState();
  const pending = pendingSelection;
  const selected = pending ? pending.selected : selection.selected.size <= MAX_KEPT_SELECTION ? [...selection.selected] : [];
  return {
    location,
    viewMode: ui.viewMode,
    propertiesOpen: ui.propertiesOpen,
    transferPanelOpen: ui.transferPanelOpen,
    selected,
    focused: pending ? pending.focused : selected.length > 0 ? selection.focused : null,
  };
}

/** Keeps the page's place in the shell whenever it changes, once start-up has placed the page. */
export function usePlaceKeeping(enabled: boolean): void {
  useEffect(() => {
    if (!enabled || !inShell) return;
    let last = "";
    const report = () => {
      const place = currentPlace();
      const text = JSON.stringify(place);
      if (text === last) return;
      last = text;
      keepPlace(place);
    };
    report();
    const drops = [useNavigationStore.subscribe(report), useUiStore.subscribe(report), useSelectionStore.subscribe(report)];
    return () => drops.forEach((drop) => drop());
  }, [enabled]);
}

/**
 * Runs once, when settings and profiles have both loaded: restores the layout
 * and the place (the one the shell kept when the previous page's process
 * ended, else the start-up place), and schedules the update check. Answers whether it has run,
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
    const { place, ended } = recalled();
    if (place && place.location.profileId && profiles.profiles.some((p) => p.id === place.location.profileId)) {
      ui.setViewMode(place.viewMode);
      ui.toggleProperties(place.propertiesOpen);
      ui.toggleTransferPanel(place.transferPanelOpen);
      useNavigationStore.getState().navigate(place.location);
      restoreSelection(place);
    } else {
      const location = startupLocation(settings, profiles);
      if (location) useNavigationStore.getState().navigate(location);
    }
    if (ended) showPageEndNotice(ended.reason, ended.object);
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
