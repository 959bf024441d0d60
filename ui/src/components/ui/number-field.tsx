import { useState, type ComponentProps } from "react";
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
 * the field shows the settled number. When the value changes from outside to
 * one the text does not stand for (a refused save reloads the stored value),
 * the field shows that value.
 */
export function NumberField({ value, min, max, onChange, live = false, revision, onFocus, onBlur, ...props }: NumberFieldProps) {
  const [text, setText] = useState(String(value));
  const [shown, setShown] = useState(value);
  const [seen, setSeen] = useState(revision);
  const [editing, setEditing] = useState(false);
  if (value !== shown || revision !== seen) {
    setShown(value);
    setSeen(revision);
    if (settleNumber(text, min, max) !== value && (!editing || value !== shown)) setText(String(value));
  }
  return (
    <Input
      inputMode="numeric"
      {...props}
      value={text}
      onChange={(event) => {
        const typed = event.target.value.replace(/\D/g, "");
        setText(typed);
        if (live) {
          const next = settleNumber(typed, min, max);
          if (next !== value) onChange(next);
        }
      }}
      onFocus={(event) => {
        setEditing(true);
        onFocus?.(event);
      }}
      onBlur={(event) => {
        setEditing(false);
        // The element's own text: a driver's clear changes it and leaves the
        // field in one go, before this render has seen the change.
        const next = settleNumber(event.currentTarget.value, min, max);
        setText(String(next));
        if (next !== value) onChange(next);
        onBlur?.(event);
      }}
    />
  );
}
