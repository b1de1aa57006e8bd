// Local model assets: the checks of the runtime, model and tokenizer, the folder scan, the hub
// download and the probe of local model servers.
import { call } from "../api";
import { h, field } from "../dom";
import { fieldName, t } from "../i18n";
import { formatBytes } from "../format";
import type { LocalModelConfig } from "../types";
import { button, errorLine, pageHeader, replace, runAction, section } from "../ui";

// An answer as a list of named facts: yes/no for flags, sizes for byte counts, nested records as
// nested lists, so no one has to read JSON.
export function resultView(value: unknown, depth = 0): HTMLElement {
  if (value === null || typeof value !== "object" || depth > 3) return h("pre", { className: "result" }, JSON.stringify(value, null, 2));
  if (Array.isArray(value) && value.every((v) => v !== null && typeof v === "object" && !Array.isArray(v))) {
    if (!value.length) return h("p", { className: "muted result" }, t("common.empty"));
    return h("div", { className: "result" }, ...value.map((v) => resultView(v, depth + 1)));
  }
  const list = h("dl", { className: "facts result" });
  for (const [key, item] of Object.entries(value as Record<string, unknown>)) {
    let shown: string | HTMLElement;
    if (item === null || item === undefined || item === "") shown = "—";
    else if (typeof item === "boolean") shown = item ? t("common.yes") : t("common.no");
    else if (typeof item === "number" && /bytes$/i.test(key)) shown = formatBytes(item);
    else if (Array.isArray(item) && item.every((v) => typeof v !== "object" || v === null)) shown = item.length ? item.map(String).join("\n") : "—";
    else if (typeof item === "object") shown = resultView(item, depth + 1);
    else shown = String(item);
    list.append(h("dt", {}, fieldName(key)), h("dd", { "data-key": key }, shown));
  }
  return list;
}

function block(title: string, id: string, controls: HTMLElement[], run: () => Promise<unknown>): HTMLElement {
  const out = h("div", { className: "result-box", id: `${id}-result` });
  const line = errorLine();
  const go = button(title, () => void runAction(go, line, async () => replace(out, resultView(await run()))), "primary", { id: `${id}-run` });
  return section(title, ...controls, go, line, out);
}

export async function renderModels(root: HTMLElement): Promise<void> {
  const folder = h("input", { name: "rootPath", id: "models-folder", size: 48 });
  const repo = h("input", { name: "repoId", id: "models-repo", size: 40, placeholder: "sentence-transformers/all-MiniLM-L6-v2" });
  root.append(pageHeader(t("nav.models")),
    h("div", { className: "grid" },
      block(t("models.check"), "models-inspect", [], () => call("desktop_inspect_ort_assets")),
      block(t("models.probe"), "models-probe", [], () => call<LocalModelConfig>("desktop_probe_local_models")),
      block(t("models.scan"), "models-scan", [field(t("models.folder"), folder)], () => call("desktop_scan_ort_repository", { rootPath: folder.value.trim() })),
      block(t("models.download"), "models-download", [field(t("models.repo"), repo)], () => call("desktop_download_ort_repository", { repoId: repo.value.trim() }))));
}
