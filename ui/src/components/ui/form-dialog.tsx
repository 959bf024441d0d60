import type { FormEvent, ReactNode } from "react";
import { Loader2Icon } from "lucide-react";
import { cn } from "@/lib/utils";
import { useUiStore } from "@/lib/stores/ui-store";
import { focusMainList } from "@/lib/focus";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";

export type FormDialogProps = {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  onSubmit: () => void;
  submitLabel: ReactNode;
  busy?: boolean;
  disabled?: boolean;
  destructive?: boolean;
  wide?: boolean;
  /**
   * Hand the keyboard to the main list when the dialog closes. Radix gives it
   * back to what had it before the dialog, but a dialog opened from a menu
   * item or a button that its action disables leaves focus nowhere.
   */
  focusListOnClose?: boolean;
};

/**
 * The frame of a one-form dialog. Open while mounted; every close request goes
 * to closeDialog unless busy. Submitting never reloads the page (a reload would
 * wipe every piece of page state).
 */
export function FormDialog({
  title,
  description,
  children,
  onSubmit,
  submitLabel,
  busy = false,
  disabled = false,
  destructive = false,
  wide = false,
  focusListOnClose = false,
}: FormDialogProps) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (disabled || busy) return;
    onSubmit();
  };
  return (
    <Dialog
      open
      onOpenChange={(open) => {
        if (!open && !busy) closeDialog();
      }}
    >
      <DialogContent
        className={cn(wide ? "sm:max-w-[36rem]" : "sm:max-w-[28rem]")}
        {...(description ? {} : { "aria-describedby": undefined })}
        onCloseAutoFocus={(event) => {
          if (focusListOnClose && focusMainList()) event.preventDefault();
        }}
      >
        <form onSubmit={submit} className="flex flex-col gap-4">
          <DialogHeader>
            <DialogTitle>{title}</DialogTitle>
            {description && (
              <DialogDescription asChild>
                <div>{description}</div>
              </DialogDescription>
            )}
          </DialogHeader>
          {children}
          <DialogFooter>
            <Button type="button" variant="outline" onClick={closeDialog} disabled={busy}>
              Cancel
            </Button>
            <Button
              type="submit"
              disabled={disabled || busy}
              className={cn(destructive && "bg-destructive text-white hover:bg-destructive/90")}
            >
              {busy && <Loader2Icon className="animate-spin" />}
              {submitLabel}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
