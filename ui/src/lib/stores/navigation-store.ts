import { useState } from "react";
import { create } from "zustand";
import { parentPrefix, sameLocation, type Location } from "@/lib/keys";

export const WELCOME_LOCATION: Location = { profileId: null, bucket: null, prefix: "" };
export const MAX_HISTORY = 100;

export type NavigationState = {
  location: Location;
  back: Location[];
  forward: Location[];
  navigate: (location: Location) => void;
  goBack: () => void;
  goForward: () => void;
  goUp: () => void;
  forgetProfile: (profileId: string) => void;
};

export const useNavigationStore = create<NavigationState>()((set, get) => ({
  location: WELCOME_LOCATION,
  back: [],
  forward: [],
  navigate: (location) =>
    set((state) => {
      if (sameLocation(state.location, location)) return state;
      const back = state.location.profileId !== null ? [...state.back, state.location].slice(-MAX_HISTORY) : state.back;
      return { location, back, forward: [] };
    }),
  goBack: () =>
    set((state) => {
      if (state.back.length === 0) return state;
      const location = state.back[state.back.length - 1];
      return { location, back: state.back.slice(0, -1), forward: [state.location, ...state.forward] };
    }),
  goForward: () =>
    set((state) => {
      if (state.forward.length === 0) return state;
      const [location, ...forward] = state.forward;
      return { location, back: [...state.back, state.location].slice(-MAX_HISTORY), forward };
    }),
  goUp: () => {
    const { location, navigate } = get();
    if (location.bucket === null) return;
    if (location.prefix === "") navigate({ profileId: location.profileId, bucket: null, prefix: "" });
    else navigate({ ...location, prefix: parentPrefix(location.prefix) });
  },
  forgetProfile: (profileId) =>
    set((state) => ({
      back: state.back.filter((entry) => entry.profileId !== profileId),
      forward: state.forward.filter((entry) => entry.profileId !== profileId),
      location: state.location.profileId === profileId ? WELCOME_LOCATION : state.location,
    })),
}));

/**
 * The place (connection, bucket, folder) that was open when the calling
 * dialog opened. A dialog acts there and nowhere else, even if the window has
 * moved on behind it.
 */
export function usePlaceAtOpening(): Location {
  return useState(() => useNavigationStore.getState().location)[0];
}
