// What drawing an SVG costs, counted on its markup before the web view sees it.
// A `use` element draws a copy of what it refers to, so a few kilobytes of
// nested references draw billions of elements (each level multiplying the
// one below); the count follows the references as the renderer would, each
// element's share counted once, and stops as soon as it passes the limit.
// The text is only parsed (DOMParser builds an inert document: nothing runs,
// nothing loads, nothing is put on the page).

/** SVG previews draw at most this many elements, references followed. */
export const SVG_MAX_ELEMENTS = 100_000;

const SVG_NS = "http://www.w3.org/2000/svg";
const XLINK_NS = "http://www.w3.org/1999/xlink";

export type SvgExpansion =
  /** The elements drawn, references followed. */
  | { elements: number }
  | "too-many"
  /** A reference leads back to one of its own ancestors. */
  | "cycle"
  /** An image inside it, whose size nothing here can check. */
  | "embedded"
  /** Not well-formed SVG. */
  | "unreadable";

const href = (element: Element) => element.getAttribute("href") ?? element.getAttributeNS(XLINK_NS, "href");

export function svgExpansion(text: string, limit: number): SvgExpansion {
  let root: Element | null;
  let document: Document;
  try {
    document = new DOMParser().parseFromString(text, "image/svg+xml");
    root = document.documentElement;
  } catch {
    return "unreadable";
  }
  if (!root || root.namespaceURI !== SVG_NS || root.localName !== "svg" || document.getElementsByTagName("parsererror").length > 0) {
    return "unreadable";
  }

  const byId = new Map<string, Element>();
  for (const element of root.querySelectorAll("[id]")) if (!byId.has(element.id)) byId.set(element.id, element);

  /** What an element draws besides its children: the target of its reference. */
  const referred = (element: Element): Element | "embedded" | null => {
    if (element.namespaceURI !== SVG_NS) return null;
    const name = element.localName;
    if (name !== "use" && name !== "image" && name !== "feImage") return null;
    const target = href(element)?.trim() ?? "";
    if (target.startsWith("#")) return byId.get(target.slice(1)) ?? null;
    // `use` of another document is never loaded for an image; an image may be (a data: URL).
    return name === "use" || target === "" ? null : "embedded";
  };

  // Depth-first, without recursion (nesting can be deep): an element costs
  // itself, its children and its reference's target; `active` holds the path
  // from the root, `cost` each element finished.
  type Frame = { element: Element; next: Element[]; sum: number };
  const cost = new Map<Element, number>();
  const active = new Set<Element>();
  const open = (element: Element): Frame | "embedded" => {
    const target = referred(element);
    if (target === "embedded") return "embedded";
    active.add(element);
    const next = [...element.children];
    if (target) next.push(target);
    return { element, next, sum: 1 };
  };
  const first = open(root);
  if (first === "embedded") return "embedded";
  const stack: Frame[] = [first];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    const child = top.next.pop();
    if (child) {
      const known = cost.get(child);
      if (known !== undefined) top.sum += known;
      else if (active.has(child)) return "cycle";
      else {
        const frame = open(child);
        if (frame === "embedded") return "embedded";
        stack.push(frame);
      }
      if (top.sum > limit) return "too-many";
      continue;
    }
    stack.pop();
    active.delete(top.element);
    cost.set(top.element, top.sum);
    if (stack.length > 0) stack[stack.length - 1].sum += top.sum;
    else return top.sum > limit ? "too-many" : { elements: top.sum };
    if (stack[stack.length - 1].sum > limit) return "too-many";
  }
  return "unreadable";
}
