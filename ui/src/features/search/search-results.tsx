import { SearchIcon } from "lucide-react";
import { EmptyState } from "@/components/ui/empty-state";

/** Bucket-wide search results; they come with their own screen. */
export function SearchResults() {
  return <EmptyState icon={SearchIcon} title="Search" />;
}
