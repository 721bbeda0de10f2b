// The page's query cache around the application root.
import { useState } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { makeQueryClient } from "./queryClient";
import { AppRoot } from "./AppRoot";

export function App() {
  const [client] = useState(makeQueryClient);
  return (
    <QueryClientProvider client={client}>
      <AppRoot />
    </QueryClientProvider>
  );
}
