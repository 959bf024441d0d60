import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "@/app/app";
import { installWindowListeners } from "@/app/window-listeners";
import { recallPage } from "@/lib/page-recovery";
import "@/index.css";

installWindowListeners();
const root = document.getElementById("root");
// What the shell kept from a page whose process ended comes first: the page
// draws at the kept place, and not a preview that was stopped.
void recallPage().then(() => {
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
