// Puts every dialog of this folder into the dialog host, by descriptor type.
import { registerDialog } from "@/app/dialog-host";
import { AwsCliImportDialog } from "@/features/dialogs/aws-cli-import-dialog";
import { ConnectionEditor } from "@/features/dialogs/connection-editor";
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
