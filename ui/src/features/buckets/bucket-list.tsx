import { DatabaseIcon } from "lucide-react";
import { EmptyState } from "@/components/ui/empty-state";

/** A connection's buckets; the listing comes with its own screen. */
export function BucketList() {
  return <EmptyState icon={DatabaseIcon} title="Buckets" description="The bucket list of this connection." />;
}
