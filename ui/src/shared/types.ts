// The named records and enums that commands take and return. Loose shapes for now: the
// records keep their snake_case keys exactly as the back end sends them.
type Fields = Record<string, unknown>;

export type AppSettings = Fields;
export type AudioDevice = Fields;
export type BindingResponse = Fields;
export type HistoryEntry = Fields;
export type LLMPrompt = Fields;
export type LlmConfig = Fields;
export type ModelInfo = Fields;

export interface ImplementationChangeResult {
  success: boolean;
  reset_bindings: string[];
}
export interface GpuDeviceOption {
  id: string;
  name: string;
  total_vram_mb: number;
}
export interface AvailableAccelerators {
  transcribe: string[];
  ort: string[];
  gpu_devices: GpuDeviceOption[];
}
export interface SecureInputStatus {
  enabled: boolean;
  sustained: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  fallback_active: boolean;
  covered_bindings: string[];
  degraded_bindings: string[];
  uncovered_bindings: string[];
  recorder_blocked: boolean;
}
export interface KeyboardDiagnosticReport {
  secure_input_enabled: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
}
export type PermissionAccess = "allowed" | "denied" | "unknown";
export interface WindowsMicrophonePermissionStatus {
  supported: boolean;
  overall_access: PermissionAccess;
  device_access: PermissionAccess;
  app_access: PermissionAccess;
  desktop_app_access: PermissionAccess;
}
export interface CustomSounds {
  start: boolean;
  stop: boolean;
}
export interface ModelLoadStatus {
  is_loaded: boolean;
  current_model: string | null;
}
export interface PaginatedHistory {
  entries: HistoryEntry[];
  has_more: boolean;
}

export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";
export type ModelUnloadTimeout =
  | "never"
  | "immediately"
  | "min2"
  | "min5"
  | "min10"
  | "min15"
  | "hour1"
  | "sec15";
export type TranscribeAcceleratorSetting = "auto" | "cpu" | "gpu";
export type OrtAcceleratorSetting = "auto" | "cpu" | "cuda" | "directml" | "rocm";
