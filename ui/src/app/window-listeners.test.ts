// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { installWindowListeners } from "@/app/window-listeners";

installWindowListeners();
document.body.innerHTML = `<div id="row">name</div><input id="field"><p class="selectable"><span id="inner">text</span></p>`;

function cancelled(type: string, id: string): boolean {
  const event = new Event(type, { bubbles: true, cancelable: true });
  document.getElementById(id)!.dispatchEvent(event);
  return event.defaultPrevented;
}

describe("window listeners", () => {
  it.each([
    ["contextmenu", "row", true],
    ["contextmenu", "field", false],
    ["contextmenu", "inner", false],
    ["dragover", "field", true],
    ["drop", "row", true],
  ])("%s on #%s cancelled: %s", (type, id, expected) => expect(cancelled(type, id)).toBe(expected));
});
