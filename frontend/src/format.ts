// Formatting of stamps, durations and sizes for display, and the day arithmetic of the reading chart.

// The backend writes RFC 3339 stamps with nanoseconds ("…T22:35:32.177083419Z") or a "+00:00"
// offset; Date.parse takes at most milliseconds, so the fraction is cut to three digits first.
export function parseStamp(stamp: string | null | undefined): number | null {
  if (!stamp) return null;
  const trimmed = stamp.trim().replace(/(\.\d{3})\d+/, "$1").replace(" ", "T");
  const withZone = /([zZ]|[+-]\d\d:?\d\d)$/.test(trimmed) ? trimmed : trimmed + "Z";
  const value = Date.parse(withZone);
  return Number.isNaN(value) ? null : value;
}

export function formatStamp(stamp: string | null | undefined, locale: string): string {
  const value = parseStamp(stamp);
  if (value === null) return stamp ? stamp : "—";
  return new Date(value).toLocaleString(locale, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

export function formatDuration(seconds: number, locale: string): string {
  const total = Math.max(0, Math.round(seconds));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = total % 60;
  const zh = locale.startsWith("zh");
  if (hours > 0) return zh ? `${hours} 小时 ${minutes} 分` : `${hours} h ${minutes} min`;
  if (minutes > 0) return zh ? `${minutes} 分 ${rest} 秒` : `${minutes} min ${rest} s`;
  return zh ? `${rest} 秒` : `${rest} s`;
}

export function formatBytes(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// The statistics command answers totals over the last N days. Asking for 1..N days and taking the
// differences gives the time of each single day, oldest first; a total that shrinks (a session that
// ended in between) never yields a negative day.
export function perDayFromCumulative(totals: number[]): number[] {
  return totals.map((total, index) => Math.max(0, total - (index === 0 ? 0 : totals[index - 1]))).reverse();
}

// Day labels (month/day) for the last `days` days ending today, oldest first.
export function dayLabels(days: number, now: Date): string[] {
  const labels: string[] = [];
  for (let back = days - 1; back >= 0; back--) {
    const day = new Date(now.getTime() - back * 86400000);
    labels.push(`${day.getMonth() + 1}/${day.getDate()}`);
  }
  return labels;
}
