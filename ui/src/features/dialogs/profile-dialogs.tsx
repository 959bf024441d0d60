import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { api } from "@/lib/api";
import { queryKeys, useProfiles } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError, showSuccess } from "@/lib/toasts";
import { FormDialog } from "@/components/ui/form-dialog";
import { Input } from "@/components/ui/input";
import { Field } from "@/features/dialogs/fields";
import { isolatedName } from "@/lib/display-name";
import { DisplayName } from "@/components/display-name";

export function DeleteConnectionDialog({ dialog }: { dialog: { profileId: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const { data } = useProfiles();
  const [busy, setBusy] = useState(false);
  const profile = data?.profiles.find((p) => p.id === dialog.profileId);
  if (!profile) return null;
  const submit = async () => {
    setBusy(true);
    try {
      await api.deleteProfile(dialog.profileId);
      useNavigationStore.getState().forgetProfile(dialog.profileId);
      await client.invalidateQueries({ queryKey: queryKeys.profiles });
      void client.invalidateQueries({ queryKey: queryKeys.locations });
      showSuccess(`Deleted “${isolatedName(profile.name)}”`);
      closeDialog();
    } catch (failure) {
      showError(failure, "Could not delete the connection");
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog
      title={<>Delete “<DisplayName name={profile.name} />”?</>}
      description={
        profile.credentialHint
          ? "The connection and its access keys (stored in your system credential store) will be removed. Nothing in the bucket is affected."
          : "The connection will be removed. Nothing in the bucket, and none of your AWS CLI files, are affected."
      }
      submitLabel="Delete"
      destructive
      busy={busy}
      onSubmit={() => void submit()}
    />
  );
}

export function GroupDialog({ dialog }: { dialog: { groupId?: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const { data } = useProfiles();
  const group = data?.groups.find((g) => g.id === dialog.groupId) ?? null;
  const [name, setName] = useState(group?.name ?? "");
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    try {
      await api.saveGroup({ id: group?.id ?? null, name, collapsed: group?.collapsed ?? false });
      await client.invalidateQueries({ queryKey: queryKeys.profiles });
      closeDialog();
    } catch (failure) {
      showError(failure, "Could not save the group");
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog
      title={group ? "Rename group" : "New group"}
      submitLabel={group ? "Save" : "Create"}
      disabled={name.trim() === ""}
      busy={busy}
      onSubmit={() => void submit()}
    >
      <Field label="Name">{(id) => <Input id={id} autoFocus placeholder="Work" value={name} onChange={(e) => setName(e.target.value)} />}</Field>
    </FormDialog>
  );
}
