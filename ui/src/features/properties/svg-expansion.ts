// What drawing an SVG costs, counted on its markup before the web view sees it.
// A `use` element draws a copy of what it refers to, so a few kilobytes of
// nested references draw billions of elements (each level multiplying the
// one below); the count follows the references as the renderer would, each
// element's share counted once, and stops as soon as it passes the limit.
// The text is only parsed (DOMParser builds an inert document: nothing runs,
// nothing loads, nothing is put on the page), and only once its entities are
// known to expand little.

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

/** Characters that entity references may add to an SVG's text, at most. */
export const SVG_MAX_ENTITY_CHARS = 1_000_000;
/** Entity declarations an SVG may hold (drawing programs declare a handful of namespace names). */
const MAX_ENTITIES = 64;
const ENTITY = /<!ENTITY\s+(%\s*)?([^\s"'>]+)\s*("[^"]*"|'[^']*'|[^>]*)>/g;

/**
 * Whether the XML parser's expansion of the text's entities stays small. The
 * parser expands them before anything here can count (entities of entities
 * grow by a factor at each level: a few hundred bytes parse into a billion
 * elements and hold the page), so they are judged on the text: only plain
 * entities, whose values refer to no other, and whose uses add at most
 * SVG_MAX_ENTITY_CHARS characters.
 */
function entitiesBounded(text: string): boolean {
  if (!text.includes("<!ENTITY")) return true;
  let added = 0;
  let declared = 0;
  for (const [, parameter, name, value] of text.matchAll(ENTITY)) {
    if (++declared > MAX_ENTITIES || parameter || !/^["']/.test(value)) return false; // parameter or external entities
    const body = value.slice(1, -1);
    if (body.includes("&") || body.includes("%")) return false;
    added += (text.split(`&${name};`).length - 1) * body.length;
    if (added > SVG_MAX_ENTITY_CHARS) return false;
  }
  return true;
}

const href = (element: Element) => element.getAttribute("href") ?? element.getAttributeNS(XLINK_NS, "href");

export function svgExpansion(text: string, limit: number): SvgExpansion {
  if (!entitiesBounded(text)) return "too-many";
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
