// The five setup steps, numbered so that "earlier" and "later" are number comparisons.
export type SetupStep = "os" | "network" | "access" | "storage" | "write";
export type FleetView = "devices" | "cloud";

export const STEPS: readonly SetupStep[] = ["os", "network", "access", "storage", "write"];

export const stepNumber: Record<SetupStep, number> = { os: 1, network: 2, access: 3, storage: 4, write: 5 };

export const stepLabel: Record<SetupStep, string> = {
  os: "Operating system",
  network: "Network",
  access: "Access",
  storage: "Storage",
  write: "Write",
};

// The name telemetry reports; the first step has always been called "image" there.
export const stepViewName: Record<SetupStep, string> = {
  os: "image",
  network: "network",
  access: "access",
  storage: "storage",
  write: "write",
};
