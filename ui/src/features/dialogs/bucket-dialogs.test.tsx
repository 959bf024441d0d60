// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { toasts } from "@/test/app-harness";
import { openBucketTarget } from "@/features/dialogs/bucket-dialogs";
import { openDialogType, showDialog } from "@/features/dialogs/dialog-test-kit";

const at = (bucket: string | null, prefix = "") => () => useNavigationStore.setState({ location: { profileId: "p", bucket, prefix } });

function connection(endpoint: string | null = null) {
  fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles: [{ id: "p", name: "P", region: "eu-west-1", endpoint, auth: { type: "static" }, isDefault: false }] }));
  fakeShell.on("list_buckets", () => ({ buckets: [], listDenied: false, message: null }));
}

describe("create bucket", () => {
  it("lower-cases as typed, explains refused names, and sends an emptied region as null", async () => {
    connection();
    fakeShell.on("create_bucket", () => null);
    showDialog({ type: "create-bucket" }, at(null));
    const name = screen.getByLabelText("Bucket name");
    const create = screen.getByRole("button", { name: "Create" });
    expect(screen.getByText("Bucket names are globally unique on AWS.")).toBeInTheDocument();
    for (const [typed, message] of [
      ["ab", "Bucket names must be 3–63 characters long."],
      ["a..b", "Bucket names cannot contain two adjacent dots."],
      ["192.168.1.1", "Bucket names cannot look like an IP address."],
    ]) {
      await userEvent.clear(name);
      await userEvent.type(name, typed);
      expect(screen.getByText(message)).toBeInTheDocument();
      expect(create).toBeDisabled();
    }
    await userEvent.clear(name);
    await userEvent.type(name, "My-Bucket");
    expect(name).toHaveValue("my-bucket");
    await userEvent.clear(screen.getByLabelText("Region"));
    await userEvent.click(create);
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(fakeShell.callsOf("create_bucket")).toEqual([{ profileId: "p", name: "my-bucket", region: null }]);
    expect(toasts().map((t) => t.title)).toContain("Created bucket my-bucket");
  });

  it("hides the region of an endpoint connection but still sends it", async () => {
    fakeShell.on("create_bucket", () => Promise.reject({ code: "already_exists", message: "You already own a bucket with that name.", retryable: false }));
    connection("https://minio:9000");
    showDialog({ type: "create-bucket" }, at(null));
    await waitFor(() => expect(screen.queryByLabelText("Region")).toBeNull());
    await userEvent.type(screen.getByLabelText("Bucket name"), "taken{Enter}");
    await waitFor(() => expect(toasts()).toContainEqual({ title: "Could not create the bucket", description: "You already own a bucket with that name.", type: "error" }));
    expect(fakeShell.callsOf("create_bucket")[0].region).toBe("eu-west-1");
    expect(openDialogType()).toBe("create-bucket");
  });
});

describe("delete bucket", () => {
  it.each([
    ["the open bucket returns to the bucket list", "b", { profileId: "p", bucket: null, prefix: "" }],
    ["another bucket leaves the location alone", "other", { profileId: "p", bucket: "other", prefix: "x/" }],
  ])("deleting %s", async (_name, openBucket, after) => {
    connection();
    fakeShell.on("delete_bucket", () => null);
    showDialog({ type: "delete-bucket", bucket: "b" }, at(openBucket, openBucket === "b" ? "" : "x/"));
    const submit = screen.getByRole("button", { name: "Delete bucket" });
    const field = screen.getByLabelText("Type b to confirm");
    for (const typed of ["B", "b "]) {
      await userEvent.clear(field);
      await userEvent.type(field, typed);
      expect(submit).toBeDisabled();
    }
    await userEvent.clear(field);
    await userEvent.type(field, "b");
    await userEvent.click(submit);
    await waitFor(() => expect(openDialogType()).toBeNull());
    expect(useNavigationStore.getState().location).toEqual(after);
    expect(fakeShell.callsOf("delete_bucket")).toEqual([{ profileId: "p", name: "b", confirmName: "b" }]);
  });

  it("a bucket that is not empty stays open with the refusal", async () => {
    connection();
    fakeShell.on("delete_bucket", () => Promise.reject({ code: "bucket_not_empty", message: "The bucket is not empty. Delete all objects (and versions) first.", retryable: false }));
    showDialog({ type: "delete-bucket", bucket: "b" }, at(null));
    await userEvent.type(screen.getByLabelText("Type b to confirm"), "b{Enter}");
    await waitFor(() => expect(toasts().map((t) => t.description)).toContain("The bucket is not empty. Delete all objects (and versions) first."));
    expect(openDialogType()).toBe("delete-bucket");
  });
});

describe("open bucket", () => {
  it.each([
    [" photos ", "2024", { bucket: "photos", prefix: "2024/" }],
    ["photos", "2024/", { bucket: "photos", prefix: "2024/" }],
    ["photos", "", { bucket: "photos", prefix: "" }],
    ["photos", " a b ", { bucket: "photos", prefix: " a b /" }],
  ])("%j with prefix %j", (bucket, prefix, target) => {
    expect(openBucketTarget(bucket, prefix)).toEqual(target);
  });

  it("navigates without checking anything", async () => {
    showDialog({ type: "open-bucket" }, at(null));
    expect(screen.getByRole("button", { name: "Open" })).toBeDisabled();
    await userEvent.type(screen.getByLabelText("Bucket"), "logs");
    await userEvent.type(screen.getByLabelText("Prefix (optional)"), "app{Enter}");
    expect(openDialogType()).toBeNull();
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p", bucket: "logs", prefix: "app/" });
    expect(fakeShell.calls.map((c) => c.command)).not.toContain("list_objects");
  });
});

describe("bucket properties", () => {
  it("shows each probe and aborts the last incomplete upload", async () => {
    fakeShell.on("bucket_info", () => ({
      name: "b",
      region: "eu-west-1",
      versioning: { status: "value", value: "Enabled" },
      encryption: { status: "denied" },
      objectLock: { status: "error", value: "Something broke." },
    }));
    let uploads = [{ key: "big/file.bin", uploadId: "u1", initiated: "2026-01-01T00:00:00Z", storageClass: "STANDARD" }];
    fakeShell.on("list_multipart_uploads", () => uploads);
    fakeShell.on("abort_multipart_upload", () => {
      uploads = [];
      return null;
    });
    showDialog({ type: "bucket-info", bucket: "b" }, at("b"));
    expect(await screen.findByText("Not permitted to read")).toBeInTheDocument();
    expect(screen.getByText("Enabled")).toBeInTheDocument();
    expect(screen.getByText("Something broke.")).toHaveClass("text-destructive");
    await userEvent.click(await screen.findByRole("button", { name: "Abort upload of big/file.bin" }));
    expect(await screen.findByText("None.")).toBeInTheDocument();
    expect(fakeShell.callsOf("abort_multipart_upload")).toEqual([{ profileId: "p", bucket: "b", key: "big/file.bin", uploadId: "u1" }]);
    expect(toasts().map((t) => t.title)).toContain("Incomplete upload removed");
  });

  it("shows a failed load in place", async () => {
    fakeShell.on("bucket_info", () => Promise.reject({ code: "access_denied", message: "Access denied.", retryable: false }));
    fakeShell.on("list_multipart_uploads", () => Promise.reject({ code: "access_denied", message: "Listing uploads is denied.", retryable: false }));
    showDialog({ type: "bucket-info", bucket: "b" }, at("b"));
    expect(await screen.findByText("Access denied.")).toHaveClass("text-destructive");
    expect(await screen.findByText("Listing uploads is denied.")).toBeInTheDocument();
    expect(fakeShell.callsOf("bucket_info")).toHaveLength(1);
  });
});
