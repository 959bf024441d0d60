import { useCallback, useEffect, useState } from "react";
import { api, type AppInfo } from "@/lib/api";
import { inShell, invokeCommand } from "@/lib/bridge";
import { toAppError, type AppError } from "@/lib/errors";

type Outcome<T> = { state: "pending" } | { state: "ok"; value: T } | { state: "failed"; error: AppError };

function ErrorView({ error }: { error: AppError }) {
  return (
    <div className="rounded-md border border-red-300 bg-red-50 p-3 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100">
      <p data-testid="error-code" className="font-mono text-xs">
        {error.code}
      </p>
      <p data-testid="error-message">{error.message}</p>
      {error.detail !== undefined && <p className="mt-1 font-mono text-xs opacity-80">{error.detail}</p>}
    </div>
  );
}

export function App() {
  const [info, setInfo] = useState<Outcome<AppInfo>>({ state: "pending" });
  const [probe, setProbe] = useState<Outcome<unknown> | null>(null);

  useEffect(() => {
    let live = true;
    api.appInfo().then(
      (value) => live && setInfo({ state: "ok", value }),
      (failure: unknown) => live && setInfo({ state: "failed", error: toAppError(failure) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const callUnknown = useCallback(() => {
    setProbe({ state: "pending" });
    invokeCommand("no_such_command").then(
      (value) => setProbe({ state: "ok", value }),
      (failure: unknown) => setProbe({ state: "failed", error: toAppError(failure) }),
    );
  }, []);

  return (
    <main className="mx-auto flex max-w-3xl flex-col gap-6 p-8 text-sm text-neutral-900 dark:text-neutral-100">
      <header>
        <h1 className="text-2xl font-semibold">Orvane</h1>
        <p className="text-neutral-500" data-testid="shell-state">
          {inShell ? "Command bridge present" : "Command bridge missing"}
        </p>
      </header>

      <section className="flex flex-col gap-2">
        <h2 className="text-base font-medium">app_info</h2>
        <div data-testid="app-info" data-state={info.state}>
          {info.state === "pending" && <p>Waiting for the back end…</p>}
          {info.state === "ok" && (
            <pre className="overflow-auto rounded-md bg-neutral-100 p-3 font-mono text-xs dark:bg-neutral-900">
              {JSON.stringify(info.value, null, 2)}
            </pre>
          )}
          {info.state === "failed" && <ErrorView error={info.error} />}
        </div>
      </section>

      <section className="flex flex-col items-start gap-2">
        <h2 className="text-base font-medium">Unknown command</h2>
        <button
          type="button"
          data-testid="invoke-unknown"
          onClick={callUnknown}
          className="rounded-md bg-neutral-900 px-3 py-1.5 text-white hover:bg-neutral-700 dark:bg-neutral-100 dark:text-neutral-900"
        >
          Invoke no_such_command
        </button>
        <div data-testid="unknown-result" data-state={probe?.state ?? "idle"} className="w-full">
          {probe?.state === "pending" && <p>Waiting…</p>}
          {probe?.state === "ok" && <pre className="font-mono text-xs">{JSON.stringify(probe.value)}</pre>}
          {probe?.state === "failed" && <ErrorView error={probe.error} />}
        </div>
      </section>
    </main>
  );
}
