import { describe, expect, it } from "vitest";
import { textRows } from "@/features/properties/text-lines";

const cut = (text: string, chunk: number) => textRows(text, chunk).map(({ start, end }) => text.slice(start, end));

describe("textRows", () => {
  it.each<[string, string, number, string[]]>([
    ["lines keep their line breaks", "a\nbb\n\nc", 10, ["a\n", "bb\n", "\n", "c"]],
    ["a long line is cut every chunk", "abcdefgh\nij", 3, ["abc", "def", "gh\n", "ij"]],
    ["a cut never splits a character", "ab\u{1F600}cd", 3, ["ab", "\u{1F600}c", "d"]],
    ["an empty text is one empty row", "", 3, [""]],
  ])("%s", (_name, text, chunk, rows) => {
    expect(cut(text, chunk)).toEqual(rows);
  });
});
