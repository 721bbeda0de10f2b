// Entry of the embedded front end: fonts, styles and the application root.
import "@fontsource-variable/geist";
import "./styles/app.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./shell/App";
import { followWindowFocus } from "./shell/queryClient";

followWindowFocus();

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
