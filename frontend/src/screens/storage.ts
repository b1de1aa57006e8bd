// Where the data lives and how much room each part takes.
import { call } from "../api";
import { h } from "../dom";
import { formatBytes, formatStamp } from "../format";
import { locale, t } from "../i18n";
import { currentShellState } from "../state";
import type { StorageState } from "../types";
import { button, errorLine, facts, pageHeader, replace, runAction, section } from "../ui";

export function storageView(storage: StorageState): HTMLElement {
  const total = Math.max(1, storage.usedBytes);
  const bar = h("div", { className: "stack-bar" }, ...storage.buckets.map((b) =>
    h("span", { className: `stack-part part-${b.id}`, style: `width:${(100 * b.bytes) / total}%`, title: `${b.label} ${formatBytes(b.bytes)}` })));
  return h("div", { className: "storage", id: "storage-view" },
    facts([
      [t("settings.dbPath"), storage.dbPath], [t("settings.cachePath"), storage.cachePath], [t("settings.exportPath"), storage.exportPath],
      [t("storage.used"), formatBytes(storage.usedBytes)], [t("storage.available"), formatBytes(storage.availableBytes)],
      [t("storage.lastScan"), formatStamp(storage.lastScannedAt, locale())],
    ]),
    bar,
    h("ul", { className: "legend" }, ...storage.buckets.map((b) =>
      h("li", { "data-bucket": b.id }, h("span", { className: `swatch part-${b.id}` }), `${b.label}: ${formatBytes(b.bytes)}`))));
}

export async function renderStorage(root: HTMLElement): Promise<void> {
  const line = errorLine();
  const view = h("div", {});
  const scan = button(t("storage.scan"), () => undefined, "primary", { id: "storage-scan" });
  root.append(pageHeader(t("nav.storage"), scan), line, section(t("settings.storage"), view));
  const state = currentShellState();
  if (state) replace(view, storageView(state.storage));
  const run = () => runAction(scan, line, async () => {
    const paths = currentShellState()?.storage;
    if (!paths) throw new Error("settings are not loaded");
    replace(view, storageView(await call<StorageState>("desktop_scan_storage", {
      dbPath: paths.dbPath, cachePath: paths.cachePath, exportPath: paths.exportPath,
    })));
  });
  scan.addEventListener("click", () => void run());
  await run();
}
