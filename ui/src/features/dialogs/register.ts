// Puts every dialog of this folder into the dialog host, by descriptor type.
import { registerDialog } from "@/app/dialog-host";
import { AwsCliImportDialog } from "@/features/dialogs/aws-cli-import-dialog";
import { ConnectionEditor } from "@/features/dialogs/connection-editor";
import { BucketInfoDialog, CreateBucketDialog, DeleteBucketDialog, OpenBucketDialog } from "@/features/dialogs/bucket-dialogs";
import { CopyMoveDialog, DeleteDialog, NewFolderDialog, RenameDialog, ShareDialog, UploadConfirmDialog } from "@/features/dialogs/object-dialogs";
import { ExportDialog } from "@/features/dialogs/export-dialog";
import { ImportDialog } from "@/features/dialogs/import-dialog";
import { DeleteConnectionDialog, GroupDialog } from "@/features/dialogs/profile-dialogs";
import { SettingsDialog } from "@/features/dialogs/settings-dialog";

registerDialog("profile", ConnectionEditor);
registerDialog("delete-profile", DeleteConnectionDialog);
registerDialog("group", GroupDialog);
registerDialog("aws-cli", AwsCliImportDialog);
registerDialog("settings", SettingsDialog);
registerDialog("export", ExportDialog);
registerDialog("import", ImportDialog);
registerDialog("new-folder", NewFolderDialog);
registerDialog("rename", RenameDialog);
registerDialog("delete", DeleteDialog);
registerDialog("copy-move", CopyMoveDialog);
registerDialog("upload-confirm", UploadConfirmDialog);
registerDialog("share", ShareDialog);
registerDialog("create-bucket", CreateBucketDialog);
registerDialog("delete-bucket", DeleteBucketDialog);
registerDialog("open-bucket", OpenBucketDialog);
registerDialog("bucket-info", BucketInfoDialog);
