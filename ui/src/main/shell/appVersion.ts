import { useEffect, useState } from "react";
import { brandConfig } from "../../shared/brand";
import { invoke } from "../../shared/shell";

// The running version as the shell reports it; empty until it answers.
export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let live = true;
    invoke<string>("plugin:app|version").then(
      (v) => live && setVersion(v),
      (error) => {
        console.error("Failed to read the application version:", error);
        // The build knows its own version; a fixed literal would go stale.
        if (live) setVersion(brandConfig.app.version);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}
