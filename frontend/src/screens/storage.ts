// Where the data lives and how much room each part takes.
import { call } from "../api";
import { h } from "../dom";
import { formatBytes, formatStamp } from "../format";
import { locale, t, TextKey } from "../i18n";
import { currentShellState } from "../state";
import type { StorageBucket, StorageState } from "../types";
import { button, errorLine, facts, pageHeader, replace, runAction, section, showError } from "../ui";

export function storageView(storage: StorageState): HTMLElement {
  const names: Record<string, TextKey> = { database: "storage.database", index: "storage.index", cache: "storage.cache", exports: "storage.exports" };
  const label = (b: StorageBucket) => (names[b.id] ? t(names[b.id]) : b.label);
  const total = Math.max(1, storage.usedBytes);
  const bar = h("div", { className: "stack-bar" }, ...storage.buckets.map((b) =>
    h("span", { className: `stack-part part-${b.id}`, style: `width:${(100 * b.bytes) / total}%`, title: `${label(b)} ${formatBytes(b.bytes)}` })));
  return h("div", { className: "storage", id: "storage-view" },
    facts([
      [t("settings.dbPath"), storage.dbPath], [t("settings.cachePath"), storage.cachePath], [t("settings.exportPath"), storage.exportPath],
      [t("storage.used"), formatBytes(storage.usedBytes)], [t("storage.available"), formatBytes(storage.availableBytes)],
      [t("storage.lastScan"), formatStamp(storage.lastScannedAt, locale())],
    ]),
    bar,
    h("ul", { className: "legend" }, ...storage.buckets.map((b) =>
      h("li", { "data-bucket": b.id }, h("span", { className: `swatch part-${b.id}` }), `${label(b)}: ${formatBytes(b.bytes)}`))));
}

// The cache path is a setting the user may point anywhere: a folder that holds the database or the
// exports (the home folder, the data folder) is never cleaned.
function safeToClean(storage: StorageState): boolean {
  const folder = storage.cachePath.trim().replace(/\/+$/, "");
  if (!folder || folder === "~") return false;
  const inside = (path: string) => path === folder || path.startsWith(folder + "/");
  return !inside(storage.dbPath) && !inside(storage.exportPath);
}

// The two file commands answer fixed Chinese texts; the English window says the same in English.
function actionMessage(message: string): string {
  if (locale().startsWith("zh")) return message;
  const cleaned = /^已清理 (\d+) 个缓存文件。$/.exec(message);
  if (cleaned) return t("storage.cleaned", { n: Number(cleaned[1]) });
  return message === "已打开缓存目录。" ? t("storage.opened") : message;
}

export async function renderStorage(root: HTMLElement): Promise<void> {
  const line = errorLine();
  const view = h("div", {});
  const done = h("p", { className: "notice", id: "storage-done", hidden: "true" });
  const scan = button(t("storage.scan"), () => undefined, "primary", { id: "storage-scan" });
  const paths = () => {
    const storage = currentShellState()?.storage;
    if (!storage) throw new Error(t("storage.notLoaded"));
    return storage;
  };
  // The data folder holds the database; the cache folder is what cleaning empties.
  const dataFolder = (dbPath: string) => dbPath.replace(/\/[^/]*$/, "") || dbPath;
  const openFolder: HTMLButtonElement = button(t("storage.openData"), () => void runAction(openFolder, line, async () => {
    const result = await call<{ message: string }>("desktop_open_path", { path: dataFolder(paths().dbPath) });
    done.hidden = false;
    done.textContent = actionMessage(result.message);
  }), "", { id: "storage-open" });
  const clean: HTMLButtonElement = button(t("storage.clean"), () => {
    const storage = paths();
    if (!safeToClean(storage)) {
      showError(line, t("storage.cleanRefused", { path: storage.cachePath }));
      return;
    }
    if (!confirm(t("storage.cleanConfirm", { path: storage.cachePath }))) return;
    void runAction(clean, line, async () => {
      const result = await call<{ message: string }>("desktop_delete_paths", { paths: [storage.cachePath] });
      done.hidden = false;
      done.textContent = actionMessage(result.message);
      await run();
    });
  }, "danger", { id: "storage-clean" });
  root.append(pageHeader(t("nav.storage"), openFolder, clean, scan), line, done, section(t("settings.storage"), view));
  const state = currentShellState();
  if (state) replace(view, storageView(state.storage));
  const run = () => runAction(scan, line, async () => {
    const storage = paths();
    replace(view, storageView(await call<StorageState>("desktop_scan_storage", {
      dbPath: storage.dbPath, cachePath: storage.cachePath, exportPath: storage.exportPath,
    })));
  });
  scan.addEventListener("click", () => void run());
  await run();
}
