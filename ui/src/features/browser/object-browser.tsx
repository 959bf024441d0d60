import { FolderOpenIcon } from "lucide-react";
import { EmptyState } from "@/components/ui/empty-state";

/** The folder listing inside a bucket; it comes with its own screen. */
export function ObjectBrowser() {
  return <EmptyState icon={FolderOpenIcon} title="Objects" description="The objects of this folder." />;
}
