import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { Pause, Play } from "lucide-react";

// At most one recording of a list plays: starting one pauses the one playing before.
class Coordinator {
  private playing: HTMLAudioElement | null = null;
  started(el: HTMLAudioElement) {
    if (this.playing && this.playing !== el) this.playing.pause();
    this.playing = el;
  }
  stopped(el: HTMLAudioElement) {
    if (this.playing === el) this.playing = null;
  }
}

const CoordinatorContext = createContext<Coordinator | null>(null);

export function PlaybackCoordinator({ children }: { children: ReactNode }) {
  const [coordinator] = useState(() => new Coordinator());
  return <CoordinatorContext.Provider value={coordinator}>{children}</CoordinatorContext.Provider>;
}

export function formatTime(seconds: number): string {
  if (!Number.isFinite(seconds)) return "0:00";
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// A WAV recording's length in seconds from its header (data bytes over byte rate); null when the
// bytes are no WAV. `bytes` may be the file's start alone, `size` the whole file's. A data size
// past the end (a recording cut short) counts the bytes there are.
export function wavSeconds(bytes: Uint8Array, size = bytes.length): number | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (bytes.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  let rate = 0;
  for (let at = 12; at + 8 <= bytes.length; at += 8 + view.getUint32(at + 4, true) + (view.getUint32(at + 4, true) % 2)) {
    const chunk = view.getUint32(at + 4, true);
    if (tag(at) === "fmt " && at + 16 <= bytes.length) rate = view.getUint32(at + 16, true);
    if (tag(at) === "data") return rate > 0 ? Math.max(0, Math.min(chunk, size - at - 8)) / rate : null;
  }
  return null;
}

export function filledShare(position: number, duration: number): number {
  if (duration <= 0) return 0;
  if (duration - position < 0.1) return 100;
  return Math.min(100, Math.max(0, (position / duration) * 100));
}

export function AudioPlayer({
  src,
  onLoadRequest,
  className = "",
  autoPlay = false,
  length,
}: {
  src?: string | null;
  onLoadRequest?: () => Promise<string | null>;
  className?: string;
  autoPlay?: boolean;
  // The recording's length when known before its audio is loaded.
  length?: number | null;
}) {
  const coordinator = useContext(CoordinatorContext);
  const audio = useRef<HTMLAudioElement>(null);
  const [source, setSource] = useState<string | null>(src ?? null);
  // The element exists before its recording is read, so that the press itself can start it.
  const [primed, setPrimed] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [loading, setLoading] = useState(false);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);
  const dragging = useRef(false);
  const positionRef = useRef(0);
  positionRef.current = position;
  const playWhenSet = useRef(autoPlay);

  useEffect(() => setSource(src ?? null), [src]);
  // Blob addresses made for a recording are given back when replaced or unmounted.
  useEffect(() => {
    if (!source?.startsWith("blob:")) return;
    return () => URL.revokeObjectURL(source);
  }, [source]);

  const play = useCallback(async () => {
    const el = audio.current;
    if (!el) return;
    try {
      await el.play();
    } catch (error) {
      console.error("Playback failed:", error);
    }
  }, []);

  useEffect(() => {
    if (source && playWhenSet.current) {
      playWhenSet.current = false;
      void play();
    }
  }, [source, play]);

  useEffect(() => {
    const el = audio.current;
    return () => {
      if (el) coordinator?.stopped(el);
    };
  }, [coordinator, source]);

  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const follow = () => {
      if (!dragging.current && audio.current) setPosition(audio.current.currentTime);
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  useEffect(() => {
    const release = () => {
      if (!dragging.current) return;
      dragging.current = false;
      if (audio.current) audio.current.currentTime = positionRef.current;
    };
    document.addEventListener("mouseup", release);
    document.addEventListener("touchend", release);
    return () => {
      document.removeEventListener("mouseup", release);
      document.removeEventListener("touchend", release);
    };
  }, []);
  const toggle = () => {
    if (playing) {
      audio.current?.pause();
      return;
    }
    if (!source && onLoadRequest) {
      // The web view lets an element play only once a press has started it, and the read
      // below ends outside the press: start the element now, while it has no source yet.
      flushSync(() => setPrimed(true));
      const el = audio.current;
      if (el) {
        try {
          // Refused as soon as the source is set; the play after that is the real one.
          void Promise.resolve(el.play()).catch(() => {});
        } catch {
          // Nothing to start yet.
        }
      }
      setLoading(true);
      playWhenSet.current = true;
      onLoadRequest()
        .then((url) => {
          if (url) setSource(url);
          else playWhenSet.current = false;
        })
        .catch((error) => {
          playWhenSet.current = false;
          console.error("Playback failed:", error);
        })
        .finally(() => setLoading(false));
      return;
    }
    void play();
  };

  const share = filledShare(position, duration);
  return (
    <div className={`flex w-full items-center gap-2 text-xs text-mid-gray ${className}`}>
      {/* A media element is costly in the web view: a row makes one only once it has a recording to play. */}
      {(source || primed) && <audio
        ref={audio}
        src={source ?? undefined}
        preload="metadata"
        onLoadedMetadata={(e) => {
          const d = e.currentTarget.duration;
          setDuration(Number.isFinite(d) ? d : 0);
          setPosition(0);
        }}
        onPlay={(e) => {
          coordinator?.started(e.currentTarget);
          setPlaying(true);
        }}
        onPause={(e) => {
          coordinator?.stopped(e.currentTarget);
          setPlaying(false);
        }}
        onEnded={(e) => {
          coordinator?.stopped(e.currentTarget);
          setPlaying(false);
          setPosition(duration);
        }}
      />}
      <button
        type="button"
        aria-label={playing ? "Pause" : "Play"}
        disabled={loading}
        onClick={() => void toggle()}
        className="rounded-full p-1 text-text hover:bg-mid-gray/10 disabled:opacity-50"
      >
        {playing ? <Pause size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
      </button>
      <span className="tabular-nums">{formatTime(position)}</span>
      <input
        type="range"
        aria-label="Seek"
        min={0}
        max={duration}
        step={0.01}
        value={position}
        onMouseDown={() => (dragging.current = true)}
        onTouchStart={() => (dragging.current = true)}
        onChange={(e) => {
          const v = Number(e.target.value);
          setPosition(v);
          if (!dragging.current && audio.current) audio.current.currentTime = v;
        }}
        className="range-fill h-1.5 flex-1 cursor-pointer appearance-none rounded-full"
        style={{ "--fill": `${share}%` } as React.CSSProperties}
      />
      <span className="tabular-nums">{formatTime(duration || length || 0)}</span>
    </div>
  );
}
