import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { brandConfig } from "../../shared/brand";
import { captureException } from "../../shared/errorReporting";
import { Channel } from "../../shared/events";
import { platformName } from "../../shared/platform";
import { invoke, listen } from "../../shared/shell";
import { Button } from "../controls/inputs";
import { ModalDialog } from "../controls/ModalDialog";
import { useSettingsStore } from "../stores/settingsStore";

const UP_TO_DATE_MS = 3000;
export const DOWNLOAD_PAGE = `${brandConfig.urls.website}/#download`;

interface UpdateHandle {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
  rawJson: unknown;
}

type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export function resolveInstallerUrl(manifest: unknown, platform: string, arch: string): string {
  if (platform !== "windows") return DOWNLOAD_PAGE;
  const platforms = (manifest as { platforms?: unknown } | null)?.platforms;
  if (!platforms || typeof platforms !== "object") return DOWNLOAD_PAGE;
  const entry = (platforms as Record<string, unknown>)[`windows-${arch}-nsis`];
  const url = entry && typeof entry === "object" ? (entry as { url?: unknown }).url : undefined;
  return typeof url === "string" ? url : DOWNLOAD_PAGE;
}

// Linux builds have no installer to run: an update found there is fetched by hand.
const manualOnly = () => platformName() === "linux";

function archName(): string {
  return /aarch64|arm64/i.test(navigator.userAgent) ? "aarch64" : "x86_64";
}

type Phase = "idle" | "downloading" | "ready" | "installing";

export function UpdateControl() {
  const { t } = useTranslation();
  const loaded = useSettingsStore((s) => s.settings !== null);
  const enabled = useSettingsStore((s) => s.settings?.update_checks_enabled === true);
  const [checking, setChecking] = useState(false);
  const [available, setAvailable] = useState(false);
  const [phase, setPhase] = useState<Phase>("idle");
  const [progress, setProgress] = useState(0);
  const [upToDate, setUpToDate] = useState(false);
  const [failed, setFailed] = useState(false);
  const [portableOpen, setPortableOpen] = useState(false);
  // Whether the dialog speaks of a portable folder: only a portable install has one.
  const [portableInstall, setPortableInstall] = useState(false);
  const [installerUrl, setInstallerUrl] = useState(DOWNLOAD_PAGE);
  const handle = useRef<UpdateHandle | null>(null);
  const bytesRid = useRef<number | null>(null);
  const manual = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const busyRef = useRef({ checking: false, phase: "idle" as Phase });
  busyRef.current = { checking, phase };
  const on = loaded && enabled;

  const report = (stage: string, error: unknown) => {
    console.error(`Update ${stage} failed:`, error);
    void captureException(error, { update_stage: stage });
    setFailed(true);
  };

  const download = useCallback(async () => {
    const h = handle.current;
    if (!h) return;
    setFailed(false);
    setPhase("downloading");
    setProgress(0);
    let done = 0;
    let total = 0;
    const events = new Channel<DownloadEvent>((e) => {
      if (e.event === "Started") {
        done = 0;
        total = e.data.contentLength ?? 0;
      } else if (e.event === "Progress") {
        done += e.data.chunkLength;
        setProgress(total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0);
      }
    });
    try {
      bytesRid.current = await invoke<number>("plugin:updater|download", { onEvent: events, rid: h.rid });
      setProgress(100);
      setPhase("ready");
    } catch (error) {
      report("download", error);
      setPhase("idle");
      setProgress(0);
    }
  }, []);

  const check = useCallback(async () => {
    if (busyRef.current.checking || busyRef.current.phase !== "idle") return;
    setChecking(true);
    busyRef.current.checking = true;
    try {
      const found = await invoke<UpdateHandle | null>("plugin:updater|check", {});
      if (found) {
        setAvailable(true);
        setUpToDate(false);
        setFailed(false);
        setInstallerUrl(resolveInstallerUrl(found.rawJson, platformName(), archName()));
        const previous = handle.current;
        if (previous) void invoke("plugin:resources|close", { rid: previous.rid }).catch(() => {});
        handle.current = found;
        if (!manualOnly() && !(await invoke<boolean>("is_portable"))) void download();
      } else {
        setAvailable(false);
        setFailed(false);
        if (manual.current) {
          setUpToDate(true);
          clearTimeout(timer.current);
          timer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
        }
      }
    } catch (error) {
      report("check", error);
    } finally {
      setChecking(false);
      busyRef.current.checking = false;
      manual.current = false;
    }
  }, [download]);

  const manualCheck = useCallback(() => {
    manual.current = true;
    void check();
  }, [check]);

  useEffect(() => {
    if (!on) {
      clearTimeout(timer.current);
      setChecking(false);
      setAvailable(false);
      setUpToDate(false);
      return;
    }
    void check();
    const off = listen("check-for-updates", () => manualCheck());
    return () => {
      clearTimeout(timer.current);
      void off.then((f) => f());
    };
  }, [on, check, manualCheck]);

  const install = async () => {
    const h = handle.current;
    if (!h) return;
    setFailed(false);
    setPhase("installing");
    try {
      await invoke("plugin:updater|install", { updateRid: h.rid, bytesRid: bytesRid.current });
      await invoke("plugin:process|restart");
    } catch (error) {
      report("install", error);
      setPhase("ready");
    }
  };

  const click = async () => {
    if (!on) return;
    if (!handle.current) return manualCheck();
    let portable = false;
    try {
      portable = await invoke<boolean>("is_portable");
    } catch (error) {
      console.error("Failed to ask whether this is a portable install:", error);
    }
    if (manualOnly() || portable) {
      setPortableInstall(portable);
      setPortableOpen(true);
      return;
    }
    if (phase === "ready") void install();
    else if (phase === "idle") void download();
  };

  const label = !on
    ? t("footer.updateCheckingDisabled")
    : failed
      ? t("footer.updateFailed")
      : phase === "installing"
        ? t("footer.installing")
        : phase === "downloading" && progress > 0
          ? t("footer.downloading", { progress: String(progress).padStart(3, " ") })
          : phase === "downloading"
            ? t("footer.preparing")
            : phase === "ready"
              ? t("footer.updateReady")
              : checking
                ? t("footer.checkingUpdates")
                : upToDate
                  ? t("footer.upToDate")
                  : available
                    ? t("footer.updateAvailableShort")
                    : t("footer.checkForUpdates");
  const busy = !on || checking || phase === "downloading" || phase === "installing";
  const asButton = !busy && (failed || available || (!checking && !upToDate));
  const browse = installerUrl === DOWNLOAD_PAGE;
  return (
    <div className="flex items-center gap-[11.25px]" data-testid="update-control">
      {asButton ? (
        <button
          type="button"
          onClick={() => void click()}
          className={`whitespace-pre tabular-nums ${available || failed ? "font-medium text-logo-primary" : "text-mid-gray hover:text-text"}`}
        >
          {label}
        </button>
      ) : (
        <span className="whitespace-pre tabular-nums">{label}</span>
      )}
      {phase === "downloading" && progress > 0 && (
        <div className="h-1.5 w-20 rounded-full bg-mid-gray/20">
          <div className="h-full rounded-full bg-logo-primary" style={{ width: `${progress}%` }} />
        </div>
      )}
      <ModalDialog
        open={portableOpen}
        onClose={() => setPortableOpen(false)}
        title={t("footer.portableUpdateTitle")}
        closeLabel={t("common.close")}
        footer={
          <div className="flex justify-end gap-2">
            <Button variant="secondary" onClick={() => setPortableOpen(false)}>
              {t("common.close")}
            </Button>
            <Button
              onClick={() => {
                invoke("plugin:opener|open_url", { url: installerUrl }).catch((error) => console.error("Failed to open the download page:", error));
                setPortableOpen(false);
              }}
            >
              {browse ? t("footer.portableUpdateBrowseButton") : t("footer.portableUpdateButton")}
            </Button>
          </div>
        }
      >
        <p className="text-sm">
          {!portableInstall
            ? t("notices.manualUpdateMessage")
            : browse
              ? t("footer.portableUpdateBrowseMessage")
              : t("footer.portableUpdateMessage")}
        </p>
      </ModalDialog>
    </div>
  );
}
