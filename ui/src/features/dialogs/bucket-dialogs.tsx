import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Loader2Icon, Trash2Icon } from "lucide-react";
import { api, type BucketProbe } from "@/lib/api";
import { formatDateTime } from "@/lib/format";
import { checkBucketName } from "@/lib/names";
import { queryKeys, useProfile } from "@/lib/queries";
import { useNavigationStore, usePlaceAtOpening } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError, showSuccess } from "@/lib/toasts";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { FormDialog } from "@/components/ui/form-dialog";
import { Input } from "@/components/ui/input";
import { Field } from "@/features/dialogs/fields";
import { DisplayName } from "@/components/display-name";
import { visibleName } from "@/lib/display-name";
import { ErrorText } from "@/components/error-detail";


export function CreateBucketDialog() {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const profileId = usePlaceAtOpening().profileId;
  const profile = useProfile(profileId);
  const [name, setName] = useState("");
  // Untouched, the field follows the connection's region, also when the listing arrives late.
  const [typedRegion, setRegion] = useState<string | null>(null);
  const region = typedRegion ?? profile?.region ?? "";
  const [busy, setBusy] = useState(false);
  const problem = name === "" ? null : checkBucketName(name);
  const submit = async () => {
    if (!profileId) return;
    setBusy(true);
    try {
      await api.createBucket(profileId, name, region === "" ? null : region);
      await client.invalidateQueries({ queryKey: queryKeys.buckets(profileId) });
      showSuccess(`Created bucket ${name}`);
      closeDialog();
    } catch (failure) {
      showError(failure, "Could not create the bucket");
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog title="Create bucket" submitLabel="Create" disabled={name === "" || problem !== null} busy={busy} onSubmit={() => void submit()}>
      <Field
        label="Bucket name"
        hint={problem ? <span className="text-destructive">{problem}</span> : "Bucket names are globally unique on AWS."}
      >
        {(id) => (
          <Input
            id={id}
            autoFocus
            autoComplete="off"
            spellCheck={false}
            placeholder="my-new-bucket"
            value={name}
            onChange={(e) => setName(e.target.value.toLowerCase())}
          />
        )}
      </Field>
      {!profile?.endpoint && (
        <Field label="Region">{(id) => <Input id={id} placeholder="us-east-1" value={region} onChange={(e) => setRegion(e.target.value)} />}</Field>
      )}
    </FormDialog>
  );
}

export function DeleteBucketDialog({ dialog }: { dialog: { bucket: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const profileId = usePlaceAtOpening().profileId;
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    if (!profileId) return;
    setBusy(true);
    try {
      await api.deleteBucket(profileId, dialog.bucket, typed);
      await client.invalidateQueries({ queryKey: queryKeys.buckets(profileId) });
      const navigation = useNavigationStore.getState();
      if (navigation.location.profileId === profileId && navigation.location.bucket === dialog.bucket) {
        navigation.navigate({ profileId, bucket: null, prefix: "" });
      }
      showSuccess(`Deleted bucket ${dialog.bucket}`);
      closeDialog();
    } catch (failure) {
      showError(failure, "Could not delete the bucket");
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog
      title={`Delete bucket “${dialog.bucket}”?`}
      description="Only empty buckets can be deleted. Orvane never empties a bucket or disables versioning as part of this. This cannot be undone, and the name may become available to others."
      submitLabel="Delete bucket"
      destructive
      busy={busy}
      disabled={typed !== dialog.bucket}
      onSubmit={() => void submit()}
    >
      <div className="flex flex-col gap-1.5">
        <label htmlFor="delete-bucket-confirm" className="text-sm font-medium">
          Type <span className="font-mono">{dialog.bucket}</span> to confirm
        </label>
        <Input id="delete-bucket-confirm" autoFocus autoComplete="off" spellCheck={false} value={typed} onChange={(e) => setTyped(e.target.value)} />
      </div>
    </FormDialog>
  );
}

/** Where "Open bucket" goes: the bucket trimmed, a non-empty prefix ending in "/". */
export function openBucketTarget(bucket: string, prefix: string): { bucket: string; prefix: string } {
  return { bucket: bucket.trim(), prefix: prefix !== "" && !prefix.endsWith("/") ? `${prefix}/` : prefix };
}

export function OpenBucketDialog() {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const profileId = usePlaceAtOpening().profileId;
  const [bucket, setBucket] = useState("");
  const [prefix, setPrefix] = useState("");
  return (
    <FormDialog
      title="Open bucket"
      description="Open a bucket by name. Useful when your credentials can access a bucket but can't list all buckets."
      submitLabel="Open"
      disabled={bucket.trim() === ""}
      onSubmit={() => {
        useNavigationStore.getState().navigate({ profileId, ...openBucketTarget(bucket, prefix) });
        closeDialog();
      }}
    >
      <Field label="Bucket">{(id) => <Input id={id} autoFocus placeholder="my-bucket" value={bucket} onChange={(e) => setBucket(e.target.value)} />}</Field>
      <Field label="Prefix (optional)">
        {(id) => <Input id={id} placeholder="team/reports/" value={prefix} onChange={(e) => setPrefix(e.target.value)} />}
      </Field>
    </FormDialog>
  );
}

function ProbeValue({ probe }: { probe: BucketProbe }) {
  switch (probe.status) {
    case "value":
      return <span>{probe.value}</span>;
    case "not-configured":
      return <span className="text-muted-foreground">Not configured</span>;
    case "denied":
      return <span className="text-muted-foreground">Not permitted to read</span>;
    case "unsupported":
      return <span className="text-muted-foreground">Not supported by this provider</span>;
    default:
      return <span className="text-destructive">{probe.value}</span>;
  }
}

export function BucketInfoDialog({ dialog }: { dialog: { bucket: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const profileId = usePlaceAtOpening().profileId ?? "";
  const info = useQuery({
    queryKey: queryKeys.bucketInfo(profileId, dialog.bucket),
    queryFn: () => api.bucketInfo(profileId, dialog.bucket),
    enabled: profileId !== "",
    retry: false,
  });
  const multipartKey = ["multipart", profileId, dialog.bucket];
  const uploads = useQuery({
    queryKey: multipartKey,
    queryFn: () => api.listMultipartUploads(profileId, dialog.bucket),
    enabled: profileId !== "",
    retry: false,
  });

  const abort = async (key: string, uploadId: string) => {
    try {
      await api.abortMultipartUpload(profileId, dialog.bucket, key, uploadId);
      showSuccess("Incomplete upload removed");
      void client.invalidateQueries({ queryKey: multipartKey });
    } catch (failure) {
      showError(failure, "Could not abort the upload");
    }
  };

  const data = info.data;
  return (
    <Dialog open onOpenChange={(open) => !open && closeDialog()}>
      <DialogContent data-dialog="bucket-info" className="sm:max-w-[36rem]">
        <DialogHeader>
          <DialogTitle className="break-all">{dialog.bucket}</DialogTitle>
          <DialogDescription>Bucket properties visible to this connection.</DialogDescription>
        </DialogHeader>
        {info.isPending ? (
          <Loader2Icon className="size-4 animate-spin text-muted-foreground" aria-label="Loading" />
        ) : info.isError ? (
          <p className="text-destructive">
            <ErrorText error={info.error} />
          </p>
        ) : (
          data && (
            <dl className="grid grid-cols-[130px_1fr] gap-x-3 gap-y-1.5">
              <dt className="text-muted-foreground">Region</dt>
              <dd>{data.region}</dd>
              <dt className="text-muted-foreground">Versioning</dt>
              <dd>
                <ProbeValue probe={data.versioning} />
              </dd>
              <dt className="text-muted-foreground">Default encryption</dt>
              <dd>
                <ProbeValue probe={data.encryption} />
              </dd>
              <dt className="text-muted-foreground">Object Lock</dt>
              <dd>
                <ProbeValue probe={data.objectLock} />
              </dd>
            </dl>
          )
        )}
        <div className="flex flex-col gap-2 border-t pt-4">
          <h3 className="font-medium">Incomplete multipart uploads</h3>
          <p className="text-xs text-muted-foreground">Parts of interrupted uploads are stored (and billed) until aborted or cleaned up by a lifecycle rule.</p>
          {uploads.isPending ? (
            <Loader2Icon className="size-4 animate-spin text-muted-foreground" aria-label="Loading" />
          ) : uploads.isError ? (
            <p className="text-muted-foreground">
              <ErrorText error={uploads.error} />
            </p>
          ) : uploads.data.length === 0 ? (
            <p className="text-muted-foreground">None.</p>
          ) : (
            <ul className="max-h-[12rem] divide-y overflow-y-auto rounded-lg border">
              {uploads.data.map((upload) => (
                <li key={upload.uploadId} className="flex items-center gap-2 px-3 py-1.5">
                  <span className="min-w-0 flex-1 truncate font-mono text-xs" title={visibleName(upload.key)}>
                    <DisplayName name={upload.key} />
                  </span>
                  <span className="shrink-0 text-xs text-muted-foreground">{formatDateTime(upload.initiated)}</span>
                  <Button size="icon-xs" variant="ghost" aria-label={`Abort upload of ${visibleName(upload.key)}`} onClick={() => void abort(upload.key, upload.uploadId)}>
                    <Trash2Icon />
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}
