import { useState, type ComponentType } from "react";
import { Loader2Icon } from "lucide-react";
import { api } from "@/lib/api";
import { showError } from "@/lib/toasts";
import { useUiStore, type DialogDescriptor, type DialogType } from "@/lib/stores/ui-store";
import { cn } from "@/lib/utils";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { UpdatePanel } from "@/features/updates/update-panel";

type DialogOf<T extends DialogType> = Extract<DialogDescriptor, { type: T }>;
type DialogComponents = { [T in DialogType]?: ComponentType<{ dialog: DialogOf<T> }> };

function UpdateDialog({ dialog }: { dialog: DialogOf<"update"> }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  return (
    <Dialog open onOpenChange={(open) => !open && closeDialog()}>
      <DialogContent className="sm:max-w-[32rem]">
        <DialogHeader>
          <DialogTitle>Software update</DialogTitle>
          <DialogDescription>Your connections and settings are kept.</DialogDescription>
        </DialogHeader>
        <UpdatePanel info={dialog.info} onCancel={closeDialog} />
      </DialogContent>
    </Dialog>
  );
}

export function quitDescription(n: number): string {
  return n === 1
    ? `${n} transfer is still in progress. Quitting cancels it; partial downloads are removed and incomplete multipart uploads are aborted. Transfers don't resume after restarting.`
    : `${n} transfers are still in progress. Quitting cancels them; partial downloads are removed and incomplete multipart uploads are aborted. Transfers don't resume after restarting.`;
}

/**
 * The quit confirmation, asked by Ctrl+Q or the window's close request while
 * transfers run. It is drawn above any open dialog and question, which stay as
 * they are beneath it: keeping on transferring gives them back untouched.
 */
export function QuitDialog() {
  const active = useUiStore((s) => s.quit);
  return active === null ? null : <QuitConfirmation active={active} />;
}

function QuitConfirmation({ active }: { active: number }) {
  const closeQuit = useUiStore((s) => s.closeQuit);
  const [busy, setBusy] = useState(false);
  const quit = async () => {
    setBusy(true);
    try {
      await api.requestQuit(true);
    } catch (failure) {
      setBusy(false);
      showError(failure, "Could not quit");
    }
  };
  return (
    <AlertDialog open onOpenChange={(open) => !open && !busy && closeQuit()}>
      <AlertDialogContent data-quit="" className="z-[70]" overlayClassName="z-[70]" onEscapeKeyDown={(event) => busy && event.preventDefault()}>
        <AlertDialogHeader>
          <AlertDialogTitle>Quit while transfers are running?</AlertDialogTitle>
          <AlertDialogDescription>{quitDescription(active)}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel disabled={busy}>Keep transferring</AlertDialogCancel>
          <AlertDialogAction disabled={busy} onClick={() => void quit()} className="bg-destructive text-white hover:bg-destructive/90">
            {busy && <Loader2Icon className="animate-spin" />}
            Cancel transfers and quit
          </AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

// Dialogs of the later screens register here by their descriptor type.
const dialogs: DialogComponents = {
  update: UpdateDialog,
};

export function registerDialog<T extends DialogType>(type: T, component: ComponentType<{ dialog: DialogOf<T> }>): void {
  (dialogs as Record<string, unknown>)[type] = component;
}

const descriptorIds = new WeakMap<DialogDescriptor, number>();
let nextDescriptorId = 0;
function descriptorId(dialog: DialogDescriptor): number {
  let id = descriptorIds.get(dialog);
  if (id === undefined) descriptorIds.set(dialog, (id = ++nextDescriptorId));
  return id;
}

/** Renders the one open dialog; a new descriptor replaces the old dialog without asking it. */
export function DialogHost() {
  const dialog = useUiStore((s) => s.dialog);
  if (!dialog) return null;
  const Component = dialogs[dialog.type] as ComponentType<{ dialog: DialogDescriptor }> | undefined;
  // Each descriptor mounts fresh: a replaced dialog's state goes with it.
  return Component ? <Component key={descriptorId(dialog)} dialog={dialog} /> : null;
}

/** The pending question, drawn above any open dialog; every way of closing answers null. */
export function PromptDialog() {
  const prompt = useUiStore((s) => s.prompt);
  const answer = useUiStore((s) => s.answer);
  if (!prompt) return null;
  return (
    <AlertDialog open onOpenChange={(open) => !open && answer(null)}>
      <AlertDialogContent data-prompt="" className="z-[60]">
        <AlertDialogHeader>
          <AlertDialogTitle>{prompt.title}</AlertDialogTitle>
          <AlertDialogDescription>{prompt.description}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>Cancel</AlertDialogCancel>
          {prompt.options.map((option) => (
            <AlertDialogAction
              key={String(option.value)}
              variant={option.variant === "secondary" ? "outline" : "default"}
              className={cn(option.variant === "destructive" && "bg-destructive text-white hover:bg-destructive/90")}
              onClick={() => answer(option.value)}
            >
              {option.label}
            </AlertDialogAction>
          ))}
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
