import { describe, expect, it } from "vitest";
import { JSON_MAX_DEPTH, reindentBounded } from "@/features/properties/preview-model";

const deep = (levels: number) => "[".repeat(levels) + "]".repeat(levels);

describe("reindentBounded reads strings as JSON does", () => {
  it.each<[string, string, boolean]>([
    ["an escaped quote before nesting past the depth", `["a\\"b", ${deep(JSON_MAX_DEPTH)}]`, false],
    ["an escaped backslash that ends its string before nesting past the depth", `["a\\\\", ${deep(JSON_MAX_DEPTH)}]`, false],
    ["brackets inside a string after an escaped quote", `["a\\" ${"[".repeat(200)}", 1]`, true],
    ["nesting at the depth after an escaped quote", `["a\\"b", ${deep(JSON_MAX_DEPTH - 1)}]`, true],
  ])("%s", (_name, text, bounded) => {
    expect(() => JSON.parse(text)).not.toThrow();
    expect(reindentBounded(text)).toBe(bounded);
  });
});
