import { invokeCommand } from "@/lib/bridge";

/** `app_info`'s answer: who and where the running application is. */
export type AppInfo = {
  name: string;
  version: string;
  shellVersion: string;
  os: string;
  arch: string;
  dataDir: string;
  credentialStore: string;
  credentialStoreAvailable: boolean;
  website: string;
  defaultDownloadDir: string | null;
};

/**
 * One method per back-end command: the only place where command names and
 * argument keys are spelled. The table grows with the screens that need it.
 */
export const api = {
  appInfo: (): Promise<AppInfo> => invokeCommand<AppInfo>("app_info"),
};
