// Local model assets: the checks of the runtime, model and tokenizer, the folder scan, the hub
// download and the probe of local model servers.
import { call } from "../api";
import { h, field } from "../dom";
import { t } from "../i18n";
import type { LocalModelConfig } from "../types";
import { button, errorLine, pageHeader, replace, runAction, section } from "../ui";

// Shows an answer object as label/value rows; nested values as compact JSON.
export function resultView(value: unknown): HTMLElement {
  if (value === null || typeof value !== "object") return h("pre", { className: "result" }, JSON.stringify(value, null, 2));
  const list = h("dl", { className: "facts result" });
  for (const [key, item] of Object.entries(value as Record<string, unknown>)) {
    let text: string;
    if (item === null || item === undefined) text = "—";
    else if (Array.isArray(item)) text = item.length ? item.map((v) => (typeof v === "string" ? v : JSON.stringify(v))).join("\n") : "—";
    else if (typeof item === "object") text = JSON.stringify(item);
    else text = String(item);
    list.append(h("dt", {}, key), h("dd", { "data-key": key }, text));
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
