import type { ComponentProps } from "react";
import { visibleName } from "@/lib/display-name";

/**
 * A user-supplied name in an element of its own: isolated from the text
 * around it (as a `bdi` would be), its bidi controls shown as marks.
 */
export function DisplayName({ name, style, ...rest }: { name: string } & Omit<ComponentProps<"span">, "children">) {
  return (
    <span {...rest} style={{ ...style, unicodeBidi: "isolate" }}>
      {visibleName(name)}
    </span>
  );
}
