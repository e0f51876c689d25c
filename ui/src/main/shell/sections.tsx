import type { ComponentType } from "react";
import { AudioLines, Cloud, Cog, Cpu, FlaskConical, History, Info, Sparkles } from "lucide-react";
import type { AppSettings } from "../../shared/types";
import { FileTranscriptionsSettings } from "../history/FileTranscriptionsSettings";
import { HistorySettings } from "../history/HistorySettings";
import { GeneralSettings } from "../sections/GeneralSettings";
import { AdvancedSettings } from "../sections/AdvancedSettings";
import { DebugSettings } from "../sections/DebugSettings";
import { AboutSettings } from "../sections/AboutSettings";
import { ApiTranscriptionSettings } from "../sections/LlmConfigsList";
import { ModelsSettings } from "../sections/ModelsSettings";
import { PostProcessingSettings } from "../sections/PostProcessingSettings";
import { AppMark } from "./TextLogo";

export type SectionId =
  | "general" | "history" | "models" | "advanced" | "apiTranscription" | "postprocessing" | "fileTranscriptions" | "debug" | "about";


export interface Section {
  id: SectionId;
  labelKey: string;
  icon: ComponentType<{ size?: number }>;
  component: ComponentType;
  shown: (settings: AppSettings | null) => boolean;
}

const always = () => true;

export const SECTIONS: Section[] = [
  { id: "general", labelKey: "sidebar.general", icon: AppMark, component: GeneralSettings, shown: always },
  { id: "history", labelKey: "sidebar.history", icon: History, component: HistorySettings, shown: always },
  { id: "models", labelKey: "sidebar.models", icon: Cpu, component: ModelsSettings, shown: always },
  { id: "advanced", labelKey: "sidebar.advanced", icon: Cog, component: AdvancedSettings, shown: always },
  {
    id: "apiTranscription", labelKey: "sidebar.apiTranscription", icon: Cloud, component: ApiTranscriptionSettings,
    shown: (s) => s?.transcription_source === "api",
  },
  {
    id: "postprocessing", labelKey: "sidebar.postProcessing", icon: Sparkles, component: PostProcessingSettings,
    shown: (s) => s?.post_process_enabled === true,
  },
  {
    id: "fileTranscriptions", labelKey: "sidebar.fileTranscriptions", icon: AudioLines,
    component: FileTranscriptionsSettings, shown: always,
  },
  { id: "debug", labelKey: "sidebar.debug", icon: FlaskConical, component: DebugSettings, shown: (s) => s?.debug_mode === true },
  { id: "about", labelKey: "sidebar.about", icon: Info, component: AboutSettings, shown: always },
];
