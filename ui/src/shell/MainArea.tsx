// Chooses the page of the main area: a fleet view, the consent page, or the current step.
import { ConsentPage } from "./ConsentPage";
import { useApp } from "./appContext";
import { OsPage } from "../pages/os/OsPage";
import { NetworkPage } from "../pages/network/NetworkPage";
import { AccessPage } from "../pages/access/AccessPage";
import { StoragePage } from "../pages/storage/StoragePage";
import { WritePage } from "../write/WritePage";
import { CloudPage } from "../cloud/CloudPage";
import { DevicesPage } from "../devices/DevicesPage";

export function MainArea({ page }: { page: string }) {
  const app = useApp();
  switch (page) {
    case "devices":
      return <DevicesPage />;
    case "cloud":
      return <CloudPage />;
    case "consent":
      return <ConsentPage />;
    case "os":
      return <OsPage />;
    case "network":
      return <NetworkPage />;
    case "access":
      return <AccessPage />;
    case "storage":
      return <StoragePage />;
    default:
      return <WritePage />;
  }
}
