// What drawing an SVG costs, judged on its markup before the web view sees it.
//
// The contract: an SVG is drawn only when it is made of plain drawing
// (shapes, paths, gradients, clipping paths, short text, groups, symbols and
// `use` of them) and what that drawing costs is counted here and within
// bounds. Everything else a renderer can be asked to do (filters, masks,
// markers, patterns, animation, embedded images or web content, style sheets
// that load anything) is refused by name, not measured: counting one trick
// of a feature never bounds the next. Elements and properties are checked
// against lists of what is allowed, so a feature this file does not know is
// refused too.
//
// The text is only parsed (DOMParser builds an inert document: nothing runs,
// nothing loads, nothing is put on the page), and only once its document type
// is known to declare nothing but a few short plain entities.

/** SVG previews draw at most this many elements, references followed. */
export const SVG_MAX_ELEMENTS = 100_000;
/** Characters of text an SVG preview draws at most, references followed. */
export const SVG_MAX_TEXT_CHARS = 20_000;
/** How deep elements may nest, references followed; also bounds the walks here. */
export const SVG_MAX_DEPTH = 256;
/** Dashes drawn at most: elements drawn times dashes along the drawing's larger side. */
export const SVG_MAX_DASHES = 1_000_000;
/** Characters that entity references may add to an SVG's text, at most. */
export const SVG_MAX_ENTITY_CHARS = 16_384;
/** Entity declarations an SVG may hold (drawing programs declare a handful of namespace names). */
const MAX_ENTITIES = 64;

const SVG_NS = "http://www.w3.org/2000/svg";
const XLINK_NS = "http://www.w3.org/1999/xlink";
const XHTML_NS = "http://www.w3.org/1999/xhtml";
const MATHML_NS = "http://www.w3.org/1998/Math/MathML";

export type SvgExpansion =
  /** The elements drawn, references followed. */
  | { elements: number }
  | "too-many"
  /** More text than a preview draws. */
  | "text"
  /** Nested deeper than SVG_MAX_DEPTH. */
  | "deep"
  /** A reference leads back to one of its own ancestors. */
  | "cycle"
  /** An image inside it, whose size nothing here can check. */
  | "embedded"
  /** Dashes so fine for the drawing's size that drawing them costs more than the drawing. */
  | "dashes"
  /** Something the preview does not draw, named for the user: "filters", "the textPath element". */
  | { feature: string }
  /** Not well-formed SVG. */
  | "unreadable";

// ---- The document type -------------------------------------------------------

const DOCTYPE = /<!DOCTYPE\s+[^\s[>]+(\s+(PUBLIC\s*("[^"]*"|'[^']*')\s*("[^"]*"|'[^']*')|SYSTEM\s*("[^"]*"|'[^']*')))?\s*(\[([^\]]*)\])?\s*>/;
const PLAIN_ENTITY = /^<!ENTITY\s+([A-Za-z_][\w.-]*)\s+("[^"&%<]*"|'[^'&%<]*')\s*>/;

/**
 * Whether the document type is harmless: none, or a public or system name
 * (never loaded), with an internal subset of nothing but plain entities:
 * literal values that refer to no other entity and hold no markup, whose
 * uses add at most SVG_MAX_ENTITY_CHARS characters. The XML parser expands
 * entities before anything here can count, so they are judged on the text.
 */
function doctypeBounded(text: string): boolean {
  const declarations = text.match(/<!(DOCTYPE|ENTITY|ELEMENT|ATTLIST|NOTATION)\b/g) ?? [];
  if (declarations.length === 0) return true;
  const doctype = DOCTYPE.exec(text);
  if (!doctype || declarations[0] !== "<!DOCTYPE" || declarations.filter((d) => d === "<!DOCTYPE").length > 1) return false;
  let subset = (doctype[7] ?? "").trim();
  let entities = 0;
  let added = 0;
  while (subset.length > 0) {
    const comment = /^<!--[\s\S]*?-->/.exec(subset);
    const entity = comment ? null : PLAIN_ENTITY.exec(subset);
    const taken = comment ?? entity;
    if (!taken) return false;
    if (entity) {
      if (++entities > MAX_ENTITIES) return false;
      added += (text.split(`&${entity[1]};`).length - 1) * (entity[2].length - 2);
      if (added > SVG_MAX_ENTITY_CHARS) return false;
    }
    subset = subset.slice(taken[0].length).trimStart();
  }
  // Every declaration in the text is one of those read above (none hides in a comment or later).
  return declarations.length === 1 + entities;
}

// ---- Elements, attributes and properties ------------------------------------

/** SVG elements a preview draws or that only structure the drawing. */
const ELEMENTS = new Set([
  "svg", "g", "defs", "symbol", "use", "a", "switch", "view",
  "path", "rect", "circle", "ellipse", "line", "polyline", "polygon",
  "text", "tspan",
  "linearGradient", "radialGradient", "stop", "clipPath",
  "style",
]);
/** SVG elements whose content is never drawn: their subtrees are not looked into. */
const INERT = new Set(["title", "desc", "metadata", "script"]);
/** What the user is told for features the preview does not draw. */
const FEATURE_WORDS: Record<string, string> = {
  filter: "filters",
  mask: "masks",
  marker: "markers",
  pattern: "patterns",
  animate: "animation",
  animateMotion: "animation",
  animateTransform: "animation",
  animateColor: "animation",
  set: "animation",
  foreignObject: "embedded web content",
};
const featureOf = (name: string, kind: "element" | "property") => {
  if (name.startsWith("marker")) return "markers";
  if (name.startsWith("fe")) return "filters";
  if (name.startsWith("animation") || name.startsWith("transition")) return "animation";
  return FEATURE_WORDS[name] ?? `the ${name} ${kind}`;
};

/** Attributes that set a style property; checked as the property is. Any other attribute without a namespace sets geometry or nothing. */
const PRESENTATION = new Set([
  "alignment-baseline", "baseline-shift", "buffered-rendering", "clip", "clip-path", "clip-rule", "color", "color-interpolation",
  "color-interpolation-filters", "color-profile", "color-rendering", "cursor", "direction", "display", "dominant-baseline",
  "enable-background", "fill", "fill-opacity", "fill-rule", "filter", "flood-color", "flood-opacity", "font", "font-family", "font-size",
  "font-size-adjust", "font-stretch", "font-style", "font-variant", "font-weight", "glyph-orientation-horizontal",
  "glyph-orientation-vertical", "image-rendering", "kerning", "letter-spacing", "lighting-color", "marker", "marker-end", "marker-mid",
  "marker-start", "mask", "mask-type", "opacity", "overflow", "paint-order", "pointer-events", "shape-rendering", "stop-color",
  "stop-opacity", "stroke", "stroke-dasharray", "stroke-dashoffset", "stroke-linecap", "stroke-linejoin", "stroke-miterlimit",
  "stroke-opacity", "stroke-width", "text-anchor", "text-decoration", "text-rendering", "transform-origin", "unicode-bidi",
  "vector-effect", "visibility", "word-spacing", "writing-mode", "isolation", "mix-blend-mode",
]);

/** Properties whose value may be anything without a function in it. */
const PLAIN_PROPERTIES = new Set([
  "alignment-baseline", "baseline-shift", "buffered-rendering", "clip-rule", "color-interpolation", "color-interpolation-filters",
  "color-rendering", "direction", "display", "dominant-baseline", "enable-background", "fill-opacity", "fill-rule", "flood-opacity",
  "font", "font-family", "font-size", "font-size-adjust", "font-stretch", "font-style", "font-variant", "font-variant-ligatures",
  "font-variant-caps", "font-variant-numeric", "font-variant-east-asian", "font-variant-position", "font-variant-alternates",
  "font-weight", "font-kerning", "font-feature-settings", "font-variation-settings", "glyph-orientation-horizontal",
  "glyph-orientation-vertical", "image-rendering", "kerning", "letter-spacing", "line-height", "opacity", "overflow", "paint-order",
  "pointer-events", "shape-rendering", "stop-opacity", "stroke-dashoffset", "stroke-linecap", "stroke-linejoin", "stroke-miterlimit",
  "stroke-opacity", "stroke-width", "text-align", "text-anchor", "text-decoration", "text-decoration-line", "text-decoration-style",
  "text-indent", "text-orientation", "text-rendering", "text-transform", "transform-origin", "unicode-bidi", "vector-effect",
  "visibility", "white-space", "word-spacing", "writing-mode", "mask-type", "clip", "cursor", "color-profile",
  // Written by drawing programs for themselves; the web view has no such properties.
  "solid-opacity", "inline-size", "shape-inside", "shape-padding", "shape-margin", "filter-blend-mode", "filter-gaussianblur-deviation",
]);
/** Properties that take a colour, which may be written as a function. */
const COLOR_PROPERTIES = new Set(["color", "stop-color", "flood-color", "lighting-color", "solid-color", "text-decoration-color"]);
const COLOR_FUNCTIONS = new Set(["rgb", "rgba", "hsl", "hsla"]);
const TRANSFORM_FUNCTIONS = new Set(["matrix", "translate", "translatex", "translatey", "scale", "scalex", "scaley", "rotate", "skewx", "skewy"]);
/** Properties allowed only when they turn their feature off. */
const OFF_VALUES: Record<string, string> = {
  filter: "none", mask: "none", marker: "none", "marker-start": "none", "marker-mid": "none", "marker-end": "none",
  "mix-blend-mode": "normal", isolation: "auto", "animation-name": "none", "transition-property": "none",
};

/** A url(#id) reference, the whole value or its first word. */
const LOCAL_URL = /^url\(\s*(["']?)#([^"')\s]+)\1\s*\)/i;

type Reference = { property: string; id: string };
type PropertyCheck = { ok: true; reference?: Reference; dashPeriod?: number } | { ok: false; feature: string };

const functionsIn = (value: string) => [...value.matchAll(/([A-Za-z-]*)\s*\(/g)].map((m) => m[1].toLowerCase());

/** Whether one style property, from an attribute or a declaration, draws only plain drawing. */
function checkProperty(rawName: string, rawValue: string): PropertyCheck {
  const name = rawName.trim().toLowerCase();
  const value = rawValue.replace(/!\s*important\s*$/i, "").trim();
  const refuse = (): PropertyCheck => ({ ok: false, feature: featureOf(name, "property") });
  if (name.startsWith("-inkscape-")) return /[()]/.test(value) ? refuse() : { ok: true };
  if (name in OFF_VALUES) return value.toLowerCase() === OFF_VALUES[name] ? { ok: true } : refuse();
  if (PLAIN_PROPERTIES.has(name)) return value.includes("(") ? refuse() : { ok: true };
  if (COLOR_PROPERTIES.has(name)) return functionsIn(value).every((f) => COLOR_FUNCTIONS.has(f)) ? { ok: true } : refuse();
  if (name === "fill" || name === "stroke") {
    const url = LOCAL_URL.exec(value);
    const rest = url ? value.slice(url[0].length) : value;
    if (!functionsIn(rest).every((f) => COLOR_FUNCTIONS.has(f))) return refuse();
    return url ? { ok: true, reference: { property: name, id: url[2] } } : { ok: true };
  }
  if (name === "clip-path") {
    if (value.toLowerCase() === "none") return { ok: true };
    const url = LOCAL_URL.exec(value);
    return url && url[0].length === value.length ? { ok: true, reference: { property: name, id: url[2] } } : refuse();
  }
  if (name === "transform") return functionsIn(value).every((f) => TRANSFORM_FUNCTIONS.has(f)) ? { ok: true } : refuse();
  if (name === "stroke-dasharray") {
    if (value.toLowerCase() === "none") return { ok: true };
    const parts = value.split(/[\s,]+/).filter(Boolean);
    const numbers = parts.map((part) => (/^[+]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?(px)?$/i.test(part) ? parseFloat(part) : NaN));
    if (numbers.some((n) => !Number.isFinite(n))) return refuse();
    // An odd list is repeated to make it even: the period is twice its sum.
    const sum = numbers.reduce((a, b) => a + b, 0) * (numbers.length % 2 === 1 ? 2 : 1);
    return sum > 0 ? { ok: true, dashPeriod: sum } : { ok: true };
  }
  return refuse();
}

type Declaration = { name: string; value: string };

/** The declarations of a style attribute or rule body; null when they cannot be read plainly. */
function declarations(body: string): Declaration[] | null {
  const out: Declaration[] = [];
  // Split at semicolons outside parentheses and quotes (a data: URL holds one).
  const parts: string[] = [];
  let depth = 0;
  let quote = "";
  let start = 0;
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (quote) {
      if (c === quote) quote = "";
    } else if (c === '"' || c === "'") quote = c;
    else if (c === "(") depth++;
    else if (c === ")") depth = Math.max(0, depth - 1);
    else if (c === ";" && depth === 0) {
      parts.push(body.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(body.slice(start));
  for (const part of parts) {
    if (!part.trim()) continue;
    const colon = part.indexOf(":");
    if (colon <= 0) return null;
    out.push({ name: part.slice(0, colon), value: part.slice(colon + 1) });
  }
  return out;
}

/** A CSS text may hold no escapes (they can spell any name), no at-rules and no markup. */
const plainCss = (css: string) => !/[\\@<]/.test(css);

type StyleRule = { selector: string; declarations: Declaration[] };

/** The rules of a style element; null when it is more than plain rules. */
function styleRules(css: string): StyleRule[] | null {
  let rest = css.replace(/\/\*[\s\S]*?\*\//g, " ");
  if (!plainCss(rest)) return null;
  const rules: StyleRule[] = [];
  for (;;) {
    rest = rest.trimStart();
    if (!rest) return rules;
    const rule = /^([^{}]+)\{([^{}]*)\}/.exec(rest);
    const body = rule && declarations(rule[2]);
    if (!rule || !body) return null;
    rules.push({ selector: rule[1].trim(), declarations: body });
    rest = rest.slice(rule[0].length);
  }
}

const href = (element: Element) => element.getAttribute("href") ?? element.getAttributeNS(XLINK_NS, "href");

/** The larger side of the drawing in its own units: its view box, else its size, else the default 300 × 150. */
function drawingSide(root: Element): number {
  const box = (root.getAttribute("viewBox") ?? "").trim().split(/[\s,]+/).map(Number);
  if (box.length === 4 && box[2] > 0 && box[3] > 0) return Math.max(box[2], box[3]);
  const length = (name: string, fallback: number) => {
    const match = /^\s*(\d+\.?\d*|\.\d+)\s*(px)?\s*$/.exec(root.getAttribute(name) ?? "");
    return match && parseFloat(match[1]) > 0 ? parseFloat(match[1]) : fallback;
  };
  return Math.max(length("width", 300), length("height", 150));
}

// ---- The check ---------------------------------------------------------------

export function svgExpansion(text: string, limit: number = SVG_MAX_ELEMENTS): SvgExpansion {
  if (!doctypeBounded(text)) return { feature: "entities" };
  // A style sheet named by a processing instruction may be a data: URL the checks below never see.
  if (/<\?xml-stylesheet/i.test(text)) return { feature: "the xml-stylesheet instruction" };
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

  // Style sheets and web content apply wherever they stand, in metadata too.
  if (document.getElementsByTagNameNS(XHTML_NS, "*").length > 0 || document.getElementsByTagNameNS(MATHML_NS, "*").length > 0) {
    return { feature: "embedded web content" };
  }
  const inertStyle = [...document.getElementsByTagNameNS(SVG_NS, "style")].some((style) => style.parentElement?.closest("title, desc, metadata, script"));
  if (inertStyle) return { feature: "the style sheet" };

  const byId = new Map<string, Element>();
  for (const element of root.querySelectorAll("[id]")) if (!byId.has(element.id)) byId.set(element.id, element);

  /** Extra edges of the drawing: clipping paths an element is drawn through. */
  const clips = new Map<Element, Element[]>();
  const references: Array<{ from: Element | null; reference: Reference }> = [];
  let dashPeriod = Infinity;
  let dashLengthSet = false;

  const property = (from: Element | null, name: string, value: string): string | null => {
    const check = checkProperty(name, value);
    if (!check.ok) return check.feature;
    if (check.reference) references.push({ from, reference: check.reference });
    if (check.dashPeriod !== undefined) dashPeriod = Math.min(dashPeriod, check.dashPeriod);
    return null;
  };

  // Every element, attribute and style, without recursion (nesting can be deep).
  const walk: Array<{ element: Element; depth: number }> = [{ element: root, depth: 1 }];
  while (walk.length > 0) {
    const { element, depth } = walk.pop()!;
    if (depth > SVG_MAX_DEPTH) return "deep";
    const ns = element.namespaceURI;
    if (ns !== SVG_NS) {
      // Elements of other vocabularies are not drawn in an SVG image, but for web content.
      if (ns === XHTML_NS || ns === MATHML_NS) return { feature: "embedded web content" };
      continue;
    }
    const name = element.localName;
    if (INERT.has(name)) continue;
    if (name === "image" || name === "feImage") return "embedded";
    if (!ELEMENTS.has(name)) return { feature: featureOf(name, "element") };
    for (const attribute of element.attributes) {
      if (attribute.namespaceURI) continue; // xml:space, xlink:href (read below), a drawing program's own
      const attributeName = attribute.localName;
      if (attributeName === "style") {
        if (!plainCss(attribute.value)) return { feature: "the style attribute" };
        const list = declarations(attribute.value);
        if (!list) return { feature: "the style attribute" };
        for (const d of list) {
          const refused = property(element, d.name, d.value);
          if (refused) return { feature: refused };
        }
      } else if (PRESENTATION.has(attributeName)) {
        const refused = property(element, attributeName, attribute.value);
        if (refused) return { feature: refused };
      } else if (attributeName === "pathLength") {
        dashLengthSet = true; // rescales any dashes along the path
      }
    }
    if (name === "style") {
      const rules = styleRules(element.textContent ?? "");
      if (!rules) return { feature: "the style sheet" };
      for (const rule of rules) {
        for (const d of rule.declarations) {
          const before = references.length;
          const refused = property(null, d.name, d.value);
          if (refused) return { feature: refused };
          // A clipping path named in a rule applies to what the rule's selector matches.
          for (const { reference } of references.splice(before)) {
            let matched: Element[] = [];
            try {
              matched = [...root.querySelectorAll(rule.selector)];
            } catch {
              // The web view drops a rule it cannot read.
            }
            if (reference.property !== "clip-path") references.push({ from: null, reference });
            else for (const from of matched) references.push({ from, reference });
          }
        }
      }
    }
    for (const child of element.children) walk.push({ element: child, depth: depth + 1 });
  }

  // What each reference may name: a gradient for paint, a clipping path for clips.
  for (const { from, reference } of references) {
    const target = byId.get(reference.id);
    if (!target) continue; // a missing paint server is no paint
    if (reference.property === "clip-path") {
      if (target.localName !== "clipPath") return { feature: "the clip-path property" };
      if (from) clips.set(from, [...(clips.get(from) ?? []), target]);
    } else if (target.localName !== "linearGradient" && target.localName !== "radialGradient") {
      return { feature: `the ${reference.property} property` };
    }
  }
  // A clipping path draws its content as a mask each time it is used; content
  // that is clipped in turn makes a chain whose cost multiplies at each link.
  const inClip = new Set<Element>();
  const reach = [...new Set([...clips.values()].flat())];
  while (reach.length > 0) {
    const element = reach.pop()!;
    if (inClip.has(element)) continue;
    if (inClip.size > SVG_MAX_ELEMENTS) return "too-many";
    inClip.add(element);
    if (clips.has(element)) return { feature: "nested clipping paths" };
    reach.push(...element.children);
    const target = referred(element, byId);
    if (target) reach.push(target);
  }
  for (const gradient of root.querySelectorAll("linearGradient, radialGradient")) {
    const target = href(gradient)?.trim();
    if (!target) continue;
    const inherited = target.startsWith("#") ? byId.get(target.slice(1)) : undefined;
    if (inherited && inherited.localName !== "linearGradient" && inherited.localName !== "radialGradient") return { feature: "patterns" };
  }

  const drawn = drawnCost(root, byId, clips, limit);
  if (typeof drawn === "string") return drawn;
  if (drawn.chars > SVG_MAX_TEXT_CHARS) return "text";
  if (dashPeriod < Infinity) {
    if (dashLengthSet) return "dashes";
    // Dashes along one segment: its length over the period, in the element's own units (a
    // transform scales both alike). A segment is at most as long as the drawing is wide,
    // or as the largest number its geometry holds; the segments are the elements drawn
    // and the steps of the paths and point lists.
    const geometry = geometryNumbers(root);
    const side = Math.max(drawingSide(root), geometry.largest);
    if ((drawn.elements + geometry.count) * Math.ceil((2 * side) / dashPeriod) > SVG_MAX_DASHES) return "dashes";
  }
  return { elements: drawn.elements };
}

const GEOMETRY = ["d", "points", "x", "y", "x1", "y1", "x2", "y2", "width", "height", "r", "rx", "ry", "cx", "cy"];

/** How many numbers the geometry attributes hold, and the largest of them in size. */
function geometryNumbers(root: Element): { count: number; largest: number } {
  let count = 0;
  let largest = 0;
  for (const element of [root, ...root.querySelectorAll("*")]) {
    for (const name of GEOMETRY) {
      const value = element.getAttribute(name);
      if (!value) continue;
      for (const [number] of value.matchAll(/[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?/gi)) {
        count++;
        largest = Math.max(largest, Math.abs(parseFloat(number)));
      }
    }
  }
  return { count: Math.ceil(count / 2), largest };
}

/** What an element draws besides its children: the target of its `use`. */
function referred(element: Element, byId: Map<string, Element>): Element | null {
  if (element.namespaceURI !== SVG_NS || element.localName !== "use") return null;
  const target = href(element)?.trim() ?? "";
  // `use` of another document is never loaded for an image.
  return target.startsWith("#") ? (byId.get(target.slice(1)) ?? null) : null;
}

/** Characters an element draws itself: its own text. */
const ownChars = (element: Element) => {
  // Any element's own text counts (an `a` inside a text element draws its text too); the
  // contents of style, title and the like are not drawn and are not walked into.
  if (element.localName === "style") return 0;
  let chars = 0;
  for (const node of element.childNodes) if (node.nodeType === 3) chars += (node.nodeValue ?? "").trim().length;
  return chars;
};

/**
 * Elements and characters drawn, references followed as the renderer follows
 * them, each element's share counted once; stops as soon as either passes its
 * limit, a reference leads back to an ancestor, or the nesting passes
 * SVG_MAX_DEPTH (which also ends the walk should the cycle check ever fail).
 */
function drawnCost(
  root: Element,
  byId: Map<string, Element>,
  clips: Map<Element, Element[]>,
  limit: number,
): { elements: number; chars: number } | "too-many" | "text" | "cycle" | "deep" {
  type Cost = { elements: number; chars: number };
  type Frame = { element: Element; next: Element[]; sum: Cost };
  const cost = new Map<Element, Cost>();
  const active = new Set<Element>();
  const open = (element: Element): Frame => {
    active.add(element);
    const next = element.namespaceURI === SVG_NS && INERT.has(element.localName) ? [] : [...element.children];
    const target = referred(element, byId);
    if (target) next.push(target);
    next.push(...(clips.get(element) ?? []));
    return { element, next, sum: { elements: 1, chars: ownChars(element) } };
  };
  const add = (to: Cost, from: Cost) => {
    to.elements += from.elements;
    to.chars += from.chars;
  };
  const over = (sum: Cost) => (sum.elements > limit ? "too-many" : sum.chars > SVG_MAX_TEXT_CHARS ? "text" : null);
  const stack: Frame[] = [open(root)];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    const child = top.next.pop();
    if (child) {
      const known = cost.get(child);
      if (known) add(top.sum, known);
      else if (active.has(child)) return "cycle";
      else if (stack.length >= SVG_MAX_DEPTH) return "deep";
      else stack.push(open(child));
      const past = over(top.sum);
      if (past) return past;
      continue;
    }
    stack.pop();
    active.delete(top.element);
    cost.set(top.element, top.sum);
    if (stack.length === 0) return over(top.sum) ?? top.sum;
    add(stack[stack.length - 1].sum, top.sum);
    const past = over(stack[stack.length - 1].sum);
    if (past) return past;
  }
  return "too-many";
}
