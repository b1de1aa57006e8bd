// Reading statistics over a window of days, with the time read on each day.
import { call } from "../api";
import { barChart } from "../chart";
import { h } from "../dom";
import { dayLabels, formatDuration, perDayFromCumulative } from "../format";
import { locale, t } from "../i18n";
import type { ReadingStats } from "../types";
import { facts, loading, pageHeader, replace, section } from "../ui";

const windows = [7, 14, 30];

export async function renderStats(root: HTMLElement, params: string[]): Promise<void> {
  const days = windows.includes(Number(params[0])) ? Number(params[0]) : 7;
  const picker = h("div", { className: "tabs" }, ...windows.map((n) =>
    h("a", { href: `#/stats/${n}`, className: n === days ? "tab active" : "tab" }, t("stats.days", { n }))));
  const summary = h("div", {}, loading());
  const chart = h("div", { className: "chart-box", id: "reading-chart" });
  root.append(pageHeader(t("nav.stats"), picker), section(t("stats.window"), summary), section(t("stats.perDay"), chart));

  const windowsStats = await Promise.all(Array.from({ length: days }, (_, i) => call<ReadingStats>("get_reading_stats", { days: i + 1 })));
  const whole = windowsStats[days - 1];
  const loc = locale();
  replace(summary, facts([
    [t("stats.sessions"), String(whole.totalSessions)],
    [t("stats.total"), formatDuration(whole.totalDuration, loc)],
    [t("stats.average"), formatDuration(whole.avgDuration, loc)],
    [t("stats.turns"), String(whole.totalPageTurns)],
    [t("stats.annotations"), String(whole.totalAnnotations)],
    [t("stats.scroll"), `${Math.round(whole.avgScrollDepth * 100)}%`],
  ]));
  const perDay = perDayFromCumulative(windowsStats.map((s) => s.totalDuration)).map((seconds) => seconds / 60);
  const svg = barChart(perDay, dayLabels(days, new Date()), (minutes) => (loc.startsWith("zh") ? `${+minutes.toFixed(1)} 分` : `${+minutes.toFixed(1)} min`));
  svg.dataset.values = perDay.map((v) => v.toFixed(2)).join(",");
  replace(chart, svg);
}
