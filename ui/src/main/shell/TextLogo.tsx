import { useId } from "react";
import { brandConfig } from "../../shared/brand";

export function TextLogo({ width = 120 }: { width?: number }) {
  const name = brandConfig.app.name;
  const id = useId().replace(/:/g, "");
  const w = 17 * name.length;
  return (
    <svg role="img" aria-label={name} viewBox={`0 0 ${w} 32`} width={width} height={(width * 32) / w}>
      <defs>
        <linearGradient id={`${id}g`} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="var(--brand-primary, #818cf8)" />
          <stop offset="1" stopColor="var(--brand-accent, #c084fc)" />
        </linearGradient>
        <linearGradient id={`${id}s`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="white" stopOpacity="0.35" />
          <stop offset="0.5" stopColor="white" stopOpacity="0" />
        </linearGradient>
        <filter id={`${id}f`}>
          <feDropShadow dx="0" dy="1.5" stdDeviation="0.8" floodColor="var(--brand-primary, #818cf8)" floodOpacity="0.3" />
        </filter>
      </defs>
      <g fontFamily="system-ui, sans-serif" fontSize="24" fontWeight="800" letterSpacing="0.5" textAnchor="middle">
        <text x="50%" y="22" dx="1.2" dy="1.5" fill="var(--brand-primary-hover, #6366f1)" opacity="0.4">{name}</text>
        <text x="50%" y="22" fill={`url(#${id}g)`} filter={`url(#${id}f)`}>{name}</text>
        <text x="50%" y="22" fill={`url(#${id}s)`}>{name}</text>
      </g>
    </svg>
  );
}

export function AppMark({ size = 24 }: { size?: number }) {
  return (
    <svg viewBox="0 0 128 128" width={size} height={size} aria-hidden="true">
      <rect width="128" height="128" rx="24" fill="var(--brand-primary, #818cf8)" />
      <path d="M32 80 Q48 40 64 64 Q80 88 96 48" fill="none" stroke="white" strokeWidth="8" strokeLinecap="round" strokeLinejoin="round" />
      <circle cx="96" cy="48" r="6" fill="white" />
    </svg>
  );
}
