// Which object's preview is being drawn, as the shell is told it (see
// markDrawing in page-recovery): from the start of the preview's read until
// it is drawn or has failed. The preview marks the read (useDrawingMark);
// whatever draws the bytes says when it is done, inside a DrawingScope,
// through usePreviewDrawn or <Drawn>.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useRef } from "react";
import { markDrawing, type PreviewedObject } from "@/lib/page-recovery";

const PreviewDrawn = createContext<() => void>(() => {});

/** Hands the views under it the end of the mark (useDrawingMark's answer). */
export const DrawingScope = PreviewDrawn.Provider;

/** Ends the mark of the preview being drawn; safe to call more than once, and outside a preview. */
export function usePreviewDrawn(): () => void {
  return useContext(PreviewDrawn);
}

/** Ends the mark once it is on screen, and again whenever `of` (what it shows) changes. */
export function Drawn({ of }: { of: unknown }) {
  const drawn = usePreviewDrawn();
  useEffect(() => drawn(), [drawn, of]);
  return null;
}

/**
 * Marks `object` as being drawn while `reading` and `version` (the bytes
 * asked for) stay the same, from before its bytes are asked for (a layout
 * effect runs before the query's fetch); answers the function that ends the
 * mark, for a DrawingScope.
 */
export function useDrawingMark(object: PreviewedObject, reading: boolean, version: string): () => void {
  const { profileId, bucket, key } = object;
  const end = useRef<() => void>(() => {});
  useLayoutEffect(() => {
    if (!reading) return;
    const done = markDrawing({ profileId, bucket, key });
    end.current = done;
    return () => {
      done();
      end.current = () => {};
    };
  }, [profileId, bucket, key, reading, version]);
  return useCallback(() => end.current(), []);
}
