import type { ComponentProps, ReactNode } from "react";
import { ContextMenu as ContextPrimitive, DropdownMenu as DropdownPrimitive } from "radix-ui";
import { ChevronRightIcon, type LucideIcon } from "lucide-react";
import { cn } from "@/lib/utils";
import { ShortcutKeys } from "@/components/ui/shortcut-keys";
import { useMenuShown } from "@/components/ui/open-menus";

const contentClass =
  "z-50 overflow-x-hidden overflow-y-auto rounded-lg bg-popover p-1 text-popover-foreground shadow-md ring-1 ring-foreground/10 animate-enter";
const itemClass =
  "relative flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none select-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[variant=destructive]:text-destructive data-[variant=destructive]:focus:bg-destructive/10 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4";
const separatorClass = "-mx-1 my-1 h-px bg-border";

// Dropdown menu ----------------------------------------------------------------

/** Mounted inside an open menu's content: tooltips stay closed meanwhile. */
function MenuShown() {
  useMenuShown();
  return null;
}

export const DropdownMenu = (props: ComponentProps<typeof DropdownPrimitive.Root>) => (
  <DropdownPrimitive.Root data-slot="dropdown-menu" {...props} />
);
export const DropdownMenuTrigger = (props: ComponentProps<typeof DropdownPrimitive.Trigger>) => (
  <DropdownPrimitive.Trigger data-slot="dropdown-menu-trigger" {...props} />
);
export function DropdownMenuContent({ className, sideOffset = 4, align = "start", children, ...props }: ComponentProps<typeof DropdownPrimitive.Content>) {
  return (
    <DropdownPrimitive.Portal>
      <DropdownPrimitive.Content
        data-slot="dropdown-menu-content"
        sideOffset={sideOffset}
        align={align}
        className={cn(contentClass, "max-h-(--radix-dropdown-menu-content-available-height) min-w-[max(8rem,var(--radix-dropdown-menu-trigger-width))]", className)}
        {...props}
      >
        {children}
        <MenuShown />
      </DropdownPrimitive.Content>
    </DropdownPrimitive.Portal>
  );
}
export function DropdownMenuItem({ className, variant = "default", ...props }: ComponentProps<typeof DropdownPrimitive.Item> & { variant?: "default" | "destructive" }) {
  return <DropdownPrimitive.Item data-slot="dropdown-menu-item" data-variant={variant} className={cn(itemClass, className)} {...props} />;
}
export function DropdownMenuSeparator({ className, ...props }: ComponentProps<typeof DropdownPrimitive.Separator>) {
  return <DropdownPrimitive.Separator data-slot="dropdown-menu-separator" className={cn(separatorClass, className)} {...props} />;
}
export const DropdownMenuSub = (props: ComponentProps<typeof DropdownPrimitive.Sub>) => <DropdownPrimitive.Sub data-slot="dropdown-menu-sub" {...props} />;
export function DropdownMenuSubTrigger({ className, children, ...props }: ComponentProps<typeof DropdownPrimitive.SubTrigger>) {
  return (
    <DropdownPrimitive.SubTrigger data-slot="dropdown-menu-sub-trigger" className={cn(itemClass, "data-[state=open]:bg-accent", className)} {...props}>
      {children}
      <ChevronRightIcon className="ml-auto" />
    </DropdownPrimitive.SubTrigger>
  );
}
export function DropdownMenuSubContent({ className, ...props }: ComponentProps<typeof DropdownPrimitive.SubContent>) {
  return (
    <DropdownPrimitive.Portal>
      <DropdownPrimitive.SubContent data-slot="dropdown-menu-sub-content" className={cn(contentClass, "min-w-48", className)} {...props} />
    </DropdownPrimitive.Portal>
  );
}

// Context menu -----------------------------------------------------------------

export const ContextMenu = (props: ComponentProps<typeof ContextPrimitive.Root>) => <ContextPrimitive.Root data-slot="context-menu" {...props} />;
export function ContextMenuTrigger({ className, ...props }: ComponentProps<typeof ContextPrimitive.Trigger>) {
  return <ContextPrimitive.Trigger data-slot="context-menu-trigger" className={cn("select-none", className)} {...props} />;
}
export function ContextMenuContent({ className, children, ...props }: ComponentProps<typeof ContextPrimitive.Content>) {
  return (
    <ContextPrimitive.Portal>
      <ContextPrimitive.Content
        data-slot="context-menu-content"
        className={cn(contentClass, "max-h-(--radix-context-menu-content-available-height) min-w-36", className)}
        {...props}
      >
        {children}
        <MenuShown />
      </ContextPrimitive.Content>
    </ContextPrimitive.Portal>
  );
}
export function ContextMenuItem({ className, variant = "default", ...props }: ComponentProps<typeof ContextPrimitive.Item> & { variant?: "default" | "destructive" }) {
  return <ContextPrimitive.Item data-slot="context-menu-item" data-variant={variant} className={cn(itemClass, className)} {...props} />;
}
export function ContextMenuSeparator({ className, ...props }: ComponentProps<typeof ContextPrimitive.Separator>) {
  return <ContextPrimitive.Separator data-slot="context-menu-separator" className={cn(separatorClass, className)} {...props} />;
}
export const ContextMenuSub = (props: ComponentProps<typeof ContextPrimitive.Sub>) => <ContextPrimitive.Sub data-slot="context-menu-sub" {...props} />;
export function ContextMenuSubTrigger({ className, children, ...props }: ComponentProps<typeof ContextPrimitive.SubTrigger>) {
  return (
    <ContextPrimitive.SubTrigger data-slot="context-menu-sub-trigger" className={cn(itemClass, "data-[state=open]:bg-accent", className)} {...props}>
      {children}
      <ChevronRightIcon className="ml-auto" />
    </ContextPrimitive.SubTrigger>
  );
}
export function ContextMenuSubContent({ className, ...props }: ComponentProps<typeof ContextPrimitive.SubContent>) {
  return (
    <ContextPrimitive.Portal>
      <ContextPrimitive.SubContent data-slot="context-menu-sub-content" className={cn(contentClass, "min-w-48", className)} {...props} />
    </ContextPrimitive.Portal>
  );
}

// Menus described as data ----------------------------------------------------------

export type MenuAction = {
  kind?: "action";
  label: string;
  icon?: LucideIcon;
  shortcut?: string;
  disabled?: boolean;
  destructive?: boolean;
  onSelect: () => void;
};
export type MenuEntry =
  | { kind: "separator" }
  | { kind: "submenu"; label: string; icon?: LucideIcon; disabled?: boolean; items: MenuEntry[] }
  | MenuAction;

type Parts = {
  Item: typeof DropdownMenuItem;
  Separator: typeof DropdownMenuSeparator;
  Sub: typeof DropdownMenuSub;
  SubTrigger: typeof DropdownMenuSubTrigger;
  SubContent: typeof DropdownMenuSubContent;
};

const dropdownParts: Parts = {
  Item: DropdownMenuItem,
  Separator: DropdownMenuSeparator,
  Sub: DropdownMenuSub,
  SubTrigger: DropdownMenuSubTrigger,
  SubContent: DropdownMenuSubContent,
};
const contextParts = {
  Item: ContextMenuItem,
  Separator: ContextMenuSeparator,
  Sub: ContextMenuSub,
  SubTrigger: ContextMenuSubTrigger,
  SubContent: ContextMenuSubContent,
} as unknown as Parts;

/** Every item reserves the icon's width, so labels line up with or without icons. */
function EntryIcon({ icon: Icon }: { icon?: LucideIcon }) {
  return Icon ? <Icon className="size-4" /> : <span data-slot="menu-icon-placeholder" className="size-4 shrink-0" aria-hidden />;
}

export function MenuEntries({ entries, menu }: { entries: MenuEntry[]; menu: "context" | "dropdown" }): ReactNode {
  const parts = menu === "context" ? contextParts : dropdownParts;
  return entries.map((entry, index) => {
    if (entry.kind === "separator") return <parts.Separator key={`separator-${index}`} />;
    if (entry.kind === "submenu") {
      return (
        <parts.Sub key={`${entry.label}-${index}`}>
          <parts.SubTrigger disabled={entry.disabled}>
            <EntryIcon icon={entry.icon} />
            {entry.label}
          </parts.SubTrigger>
          <parts.SubContent>
            <MenuEntries entries={entry.items} menu={menu} />
          </parts.SubContent>
        </parts.Sub>
      );
    }
    return (
      <parts.Item
        key={`${entry.label}-${index}`}
        variant={entry.destructive ? "destructive" : "default"}
        disabled={entry.disabled}
        onSelect={() => entry.onSelect()}
      >
        <EntryIcon icon={entry.icon} />
        {entry.label}
        {entry.shortcut && <ShortcutKeys keys={entry.shortcut} />}
      </parts.Item>
    );
  });
}

export function ContextMenuFromEntries({ entries, className, ...props }: { entries: MenuEntry[] } & ComponentProps<typeof ContextMenuContent>) {
  return (
    <ContextMenuContent className={cn("min-w-56", className)} {...props}>
      <MenuEntries entries={entries} menu="context" />
    </ContextMenuContent>
  );
}

export function DropdownMenuFromEntries({ entries, className, align = "end", ...props }: { entries: MenuEntry[] } & ComponentProps<typeof DropdownMenuContent>) {
  return (
    <DropdownMenuContent align={align} className={cn("min-w-56", className)} {...props}>
      <MenuEntries entries={entries} menu="dropdown" />
    </DropdownMenuContent>
  );
}
