import { useId, type ComponentProps, type ReactNode } from "react";
import { Checkbox as CheckboxPrimitive, RadioGroup as RadioGroupPrimitive, Switch as SwitchPrimitive } from "radix-ui";
import { CheckIcon } from "lucide-react";
import { cn } from "@/lib/utils";

// The visible box stays small; an invisible area around it takes the pointer.
const hitArea = "relative after:absolute after:-inset-x-3 after:-inset-y-2 after:content-['']";
const focusRing = "outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50";

export function Checkbox({ className, ...props }: ComponentProps<typeof CheckboxPrimitive.Root>) {
  return (
    <CheckboxPrimitive.Root
      data-slot="checkbox"
      className={cn(
        "peer size-4 shrink-0 rounded-[4px] border border-input transition-shadow disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground dark:bg-input/30",
        hitArea,
        focusRing,
        className,
      )}
      {...props}
    >
      <CheckboxPrimitive.Indicator data-slot="checkbox-indicator" className="grid place-content-center text-current">
        <CheckIcon className="size-3.5" />
      </CheckboxPrimitive.Indicator>
    </CheckboxPrimitive.Root>
  );
}

export function RadioGroup({ className, ...props }: ComponentProps<typeof RadioGroupPrimitive.Root>) {
  return <RadioGroupPrimitive.Root data-slot="radio-group" className={cn("grid gap-2", className)} {...props} />;
}

export function RadioGroupItem({ className, ...props }: ComponentProps<typeof RadioGroupPrimitive.Item>) {
  return (
    <RadioGroupPrimitive.Item
      data-slot="radio-group-item"
      className={cn(
        "aspect-square size-4 shrink-0 rounded-full border border-input disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:border-primary data-[state=checked]:bg-primary dark:bg-input/30",
        hitArea,
        focusRing,
        className,
      )}
      {...props}
    >
      <RadioGroupPrimitive.Indicator data-slot="radio-group-indicator" className="grid place-content-center">
        <span className="size-2 rounded-full bg-primary-foreground" />
      </RadioGroupPrimitive.Indicator>
    </RadioGroupPrimitive.Item>
  );
}

export function Switch({
  className,
  size = "default",
  ...props
}: ComponentProps<typeof SwitchPrimitive.Root> & { size?: "default" | "sm" }) {
  return (
    <SwitchPrimitive.Root
      data-slot="switch"
      data-size={size}
      className={cn(
        "peer group/switch inline-flex shrink-0 items-center rounded-full border border-transparent transition-all disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:bg-primary data-[state=unchecked]:bg-input",
        size === "sm" ? "h-[14px] w-[24px]" : "h-[18.4px] w-[32px]",
        focusRing,
        className,
      )}
      {...props}
    >
      <SwitchPrimitive.Thumb
        data-slot="switch-thumb"
        className={cn(
          "pointer-events-none block rounded-full bg-background ring-0 transition-transform data-[state=unchecked]:translate-x-0",
          size === "sm" ? "size-3 data-[state=checked]:translate-x-[calc(100%-2px)]" : "size-4 data-[state=checked]:translate-x-[calc(100%-2px)]",
        )}
      />
    </SwitchPrimitive.Root>
  );
}

/**
 * A switch with its label and an optional hint line, named by the label.
 * `layout` "setting" puts the text in the settings dialog's 220 px label
 * column with the switch beside it; "inline" puts the switch at the far end of
 * the row, as the dialogs' forms do.
 */
export function SwitchRow({
  label,
  hint,
  checked,
  onCheckedChange,
  layout = "inline",
}: {
  label: string;
  hint?: ReactNode;
  checked: boolean;
  onCheckedChange: (on: boolean) => void;
  layout?: "setting" | "inline";
}) {
  const id = useId();
  const setting = layout === "setting";
  return (
    <div
      data-slot={setting ? "setting-row" : "switch-row"}
      className={setting ? "grid grid-cols-[220px_1fr] items-start gap-4 py-3" : "flex items-start justify-between gap-3"}
    >
      <label htmlFor={id} className="flex flex-col gap-0.5">
        <span className={setting ? "text-[13px]" : "text-sm font-medium"}>{label}</span>
        {hint && <span className={setting ? "text-[11px] text-muted-foreground" : "text-xs text-muted-foreground"}>{hint}</span>}
      </label>
      <div className="flex min-w-0 items-center">
        <Switch id={id} aria-label={label} checked={checked} onCheckedChange={onCheckedChange} />
      </div>
    </div>
  );
}
