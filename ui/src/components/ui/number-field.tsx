import { useEffect, useRef, useState, type ComponentProps } from "react";
import { Input } from "@/components/ui/input";

/** The number a field's text stands for: digits only; empty or 0 is `min`; then clamped to `min`..`max`. */
export function settleNumber(text: string, min: number, max: number): number {
  const value = Number(text.replace(/\D/g, "")) || 0;
  return Math.min(max, Math.max(min, value === 0 ? min : value));
}

type NumberFieldProps = Omit<ComponentProps<"input">, "value" | "onChange" | "min" | "max"> & {
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
  /**
   * Report the settled number on every keystroke, for a form sent as a whole
   * (Enter may submit before the field is left); otherwise only when the field
   * is left, for a setting that is saved at once.
   */
  live?: boolean;
  /**
   * Anything that changes whenever the value is stored or reloaded (the
   * settings document): a change while the field is not being edited shows the
   * value again, also when it equals the one shown before the field was left
   * (a refused save reloads the stored value).
   */
  revision?: unknown;
};

/**
 * A digits-only number field. What is typed stays as typed while the field has
 * focus (emptying it to type another number does not snap to `min`); leaving
 * the field, Enter, or the field going away (its dialog closed with Escape,
 * which removes the field without its losing focus) settles the number and
 * reports it, so a typed number is never dropped. When the value changes from
 * outside to one the text does not stand for (a refused save reloads the
 * stored value), the field shows that value.
 */
export function NumberField({ value, min, max, onChange, live = false, revision, onFocus, onBlur, onKeyDown, ...props }: NumberFieldProps) {
  const [text, setText] = useState(String(value));
  const [shown, setShown] = useState(value);
  const [seen, setSeen] = useState(revision);
  const [editing, setEditing] = useState(false);
  if (value !== shown || revision !== seen) {
    setShown(value);
    setSeen(revision);
    if (settleNumber(text, min, max) !== value && (!editing || value !== shown)) setText(String(value));
  }
  // What the last render saw, for the report made as the field goes away; `typed`
  // holds text typed since the last report, or null.
  const latest = useRef({ value, min, max, onChange });
  latest.current = { value, min, max, onChange };
  const typed = useRef<string | null>(null);
  const settle = (raw: string) => {
    typed.current = null;
    const { value: current, min: low, max: high, onChange: report } = latest.current;
    const next = settleNumber(raw, low, high);
    if (next !== current) report(next);
    return next;
  };
  useEffect(
    () => () => {
      if (typed.current !== null) settle(typed.current);
    },
    // Once, on leaving: the report reads the latest props through the refs.
    [],
  );
  return (
    <Input
      inputMode="numeric"
      {...props}
      value={text}
      onChange={(event) => {
        const digits = event.target.value.replace(/\D/g, "");
        setText(digits);
        if (live) {
          const next = settleNumber(digits, min, max);
          if (next !== value) onChange(next);
        } else {
          typed.current = digits;
        }
      }}
      onKeyDown={(event) => {
        // Enter settles in place; in a form it goes on to submit, with the number reported first.
        if (event.key === "Enter" && !live) setText(String(settle(event.currentTarget.value)));
        onKeyDown?.(event);
      }}
      onFocus={(event) => {
        setEditing(true);
        onFocus?.(event);
      }}
      onBlur={(event) => {
        setEditing(false);
        // The element's own text: a driver's clear changes it and leaves the
        // field in one go, before this render has seen the change.
        setText(String(settle(event.currentTarget.value)));
        onBlur?.(event);
      }}
    />
  );
}
