// Local model assets: the checks of the runtime, model and tokenizer, the folder scan, the hub
// download and the probe of local model servers.
import { call } from "../api";
import { h, field } from "../dom";
import { codeName, CodeGroup } from "../codes";
import { fieldName, t } from "../i18n";
import { shellStateChanged } from "../state";
import type { ShellState } from "../types";
import { formatBytes } from "../format";
import type { LocalModelConfig } from "../types";

// Keys whose values are codes: shown by their names, the bridge's own messages beside the original.
const codedKeys: Record<string, CodeGroup> = {
  bridgeState: "bridgeState", compatibility: "compatibility", provider: "provider", babeldoc: "translatorState",
};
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
    else if (codedKeys[key]) shown = codeName(codedKeys[key], item);
    else if (key === "bridgeMessage" && codeName("bridgeMessage", item) !== String(item)) {
      shown = h("span", {}, codeName("bridgeMessage", item), h("span", { className: "muted small original" }, String(item)));
    } else shown = String(item);
    list.append(h("dt", {}, fieldName(key)), h("dd", { "data-key": key }, shown));
  }
  return list;
}

interface FoundModels {
  selectedModelPath?: string | null;
  selectedTokenizerPath?: string | null;
}

// A scan or download that picked a model (and a tokenizer) offers to use them: one click saves both
// paths as the local model's in the settings.
function adoptButton(found: FoundModels, line: HTMLElement): HTMLElement | null {
  const model = found.selectedModelPath;
  if (!model) return null;
  const done = h("span", { className: "badge ok", hidden: "true", "data-role": "adopted" }, t("models.adopted"));
  const use: HTMLButtonElement = button(t("models.adopt"), () => void runAction(use, line, async () => {
    // Read afresh: the probe and the other screens write the settings too.
    const next = await call<ShellState>("desktop_load_shell_state");
    next.aiProviders.local.ortModelPath = model;
    if (found.selectedTokenizerPath) next.aiProviders.local.ortTokenizerPath = found.selectedTokenizerPath;
    await call("desktop_save_shell_state", { state: next });
    shellStateChanged(await call<ShellState>("desktop_load_shell_state"));
    done.hidden = false;
    use.disabled = true;
  }), "primary", { "data-action": "adopt" });
  return h("div", { className: "actions adopt" }, use, done);
}

function block(title: string, id: string, controls: HTMLElement[], run: () => Promise<unknown>, adopt = false): HTMLElement {
  const out = h("div", { className: "result-box", id: `${id}-result` });
  const line = errorLine();
  const go = button(title, () => void runAction(go, line, async () => {
    const found = await run();
    const offer = adopt && found && typeof found === "object" ? adoptButton(found as FoundModels, line) : null;
    replace(out, ...(offer ? [offer] : []), resultView(found));
  }), "primary", { id: `${id}-run` });
  return section(title, ...controls, h("div", { className: "actions" }, go), line, out);
}

export async function renderModels(root: HTMLElement): Promise<void> {
  const folder = h("input", { name: "rootPath", id: "models-folder", size: 48 });
  const repo = h("input", { name: "repoId", id: "models-repo", size: 40, placeholder: "sentence-transformers/all-MiniLM-L6-v2" });
  root.append(pageHeader(t("nav.models")),
    h("div", { className: "grid" },
      block(t("models.check"), "models-inspect", [], () => call("desktop_inspect_ort_assets")),
      block(t("models.probe"), "models-probe", [], () => call<LocalModelConfig>("desktop_probe_local_models")),
      block(t("models.scan"), "models-scan", [field(t("models.folder"), folder)], () => call("desktop_scan_ort_repository", { rootPath: folder.value.trim() }), true),
      block(t("models.download"), "models-download", [field(t("models.repo"), repo)], () => call("desktop_download_ort_repository", { repoId: repo.value.trim() }), true)));
}
