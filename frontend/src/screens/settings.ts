// Every section of the settings, edited in place and saved whole; the saved state is read back so
// the screen shows what the backend kept after its normalisation.
import { call } from "../api";
import { h, field } from "../dom";
import { formatStamp } from "../format";
import { locale, t, TextKey } from "../i18n";
import { currentShellState, shellStateChanged } from "../state";
import type { ProviderConfig, ShellState } from "../types";
import { codeName, codeOptions } from "../codes";
import { button, errorLine, facts, pageHeader, runAction, section } from "../ui";

type Setter = (state: ShellState) => void;

const noteTargets = ["markdown-files", "obsidian-vault", "joplin", "flomo", "feishu", "notion"];

function select(name: string, value: string, options: Array<[string, string]>, setters: Setter[], apply: (s: ShellState, v: string) => void): HTMLSelectElement {
  // A stored value the list does not know stays selectable, so saving never changes it unasked.
  const all = options.some(([v]) => v === value) ? options : [...options, [value, value] as [string, string]];
  const control = h("select", { name, id: `setting-${name}` }, ...all.map(([v, label]) => h("option", { value: v }, label)));
  control.value = value;
  setters.push((s) => apply(s, control.value));
  return control;
}

function text(name: string, label: string, value: string | null, setters: Setter[], apply: (s: ShellState, v: string) => void, type = "text"): HTMLLabelElement {
  const control = h("input", { name, id: `setting-${name}`, type, value: value ?? "", autocomplete: "off" });
  setters.push((s) => apply(s, control.value));
  return field(label, control);
}

function check(name: string, label: string, value: boolean, setters: Setter[], apply: (s: ShellState, v: boolean) => void): HTMLLabelElement {
  const control = h("input", { type: "checkbox", name, id: `setting-${name}`, checked: value });
  setters.push((s) => apply(s, control.checked));
  return h("label", { className: "check" }, control, label);
}

const nullable = (v: string): string | null => (v.trim() ? v.trim() : null);

function providerFields(key: "openai" | "anthropic", config: ProviderConfig, setters: Setter[]): HTMLElement {
  const at = (s: ShellState) => s.aiProviders[key];
  return h("fieldset", { className: "group" }, h("legend", {}, key === "openai" ? "OpenAI" : "Anthropic"),
    check(`${key}-enabled`, t("settings.enabled"), config.enabled, setters, (s, v) => { at(s).enabled = v; }),
    text(`${key}-baseUrl`, t("settings.baseUrl"), config.baseUrl, setters, (s, v) => { at(s).baseUrl = v.trim(); }),
    text(`${key}-apiKey`, t("settings.apiKey"), config.apiKey, setters, (s, v) => { at(s).apiKey = v; }, "password"),
    text(`${key}-model`, t("settings.model"), config.model, setters, (s, v) => { at(s).model = v.trim(); }));
}

export async function renderSettings(root: HTMLElement): Promise<void> {
  const state = currentShellState() ?? (await call<ShellState>("desktop_load_shell_state"));
  const setters: Setter[] = [];
  const p = state.preferences;
  const local = state.aiProviders.local;
  const exportSettings = p.noteExport as Record<string, unknown> & { defaultTargets: string[]; frontmatterMode: string; folderNamingMode: string; obsidianInboxFolder: string };
  const label = (key: TextKey) => t(key);

  const general = section(t("settings.general"),
    field(t("settings.language"), select("language", p.language, [["zh-CN", "中文"], ["en-US", "English"]], setters, (s, v) => { s.preferences.language = v; })),
    field(t("settings.theme"), select("themeMode", p.themeMode, [["system", label("settings.themeSystem")], ["light", label("settings.themeLight")], ["dark", label("settings.themeDark")]], setters, (s, v) => { s.preferences.themeMode = v; })),
    field(t("settings.updates"), select("updateChannel", p.updateChannel, codeOptions("updateChannel"), setters, (s, v) => { s.preferences.updateChannel = v; })),
    field(t("settings.routing"), select("modelRoutingMode", p.modelRoutingMode, codeOptions("routing"), setters, (s, v) => { s.preferences.modelRoutingMode = v; })),
    check("notifications", t("settings.notifications"), p.notifications, setters, (s, v) => { s.preferences.notifications = v; }),
    check("focusMode", t("settings.focus"), p.focusMode, setters, (s, v) => { s.preferences.focusMode = v; }),
    check("commandPaletteEnabled", t("settings.palette"), p.commandPaletteEnabled, setters, (s, v) => { s.preferences.commandPaletteEnabled = v; }),
    check("backgroundSyncEnabled", t("settings.backgroundSync"), p.backgroundSyncEnabled, setters, (s, v) => { s.preferences.backgroundSyncEnabled = v; }));

  const providers = section(t("settings.providers"),
    providerFields("openai", state.aiProviders.openai, setters), providerFields("anthropic", state.aiProviders.anthropic, setters),
    h("fieldset", { className: "group" }, h("legend", {}, t("settings.local")),
      check("local-enabled", t("settings.enabled"), local.enabled, setters, (s, v) => { s.aiProviders.local.enabled = v; }),
      text("local-endpoint", t("settings.endpoint"), local.endpoint, setters, (s, v) => { s.aiProviders.local.endpoint = v.trim(); }),
      text("local-model", t("settings.model"), local.model, setters, (s, v) => { s.aiProviders.local.model = v.trim(); }),
      text("local-embeddingModel", t("settings.embedding"), local.embeddingModel, setters, (s, v) => { s.aiProviders.local.embeddingModel = v.trim(); }),
      text("local-ortModelPath", `${t("models.model")} (.onnx)`, local.ortModelPath, setters, (s, v) => { s.aiProviders.local.ortModelPath = nullable(v); }),
      text("local-ortTokenizerPath", t("models.tokenizer"), local.ortTokenizerPath, setters, (s, v) => { s.aiProviders.local.ortTokenizerPath = nullable(v); }),
      text("local-sqliteVecPath", "sqlite-vec", local.sqliteVecPath, setters, (s, v) => { s.aiProviders.local.sqliteVecPath = nullable(v); })));

  const targets = h("div", { className: "checks" }, ...noteTargets.map((target) =>
    check(`target-${target}`, codeName("noteTarget", target), exportSettings.defaultTargets.includes(target), setters, (s, v) => {
      const list = (s.preferences.noteExport as { defaultTargets: string[] }).defaultTargets;
      const without = list.filter((x) => x !== target);
      (s.preferences.noteExport as { defaultTargets: string[] }).defaultTargets = v ? [...without, target] : without;
    })));
  const exportSection = section(t("settings.export"),
    field(t("settings.targets"), targets),
    field(t("settings.frontmatter"), select("frontmatterMode", exportSettings.frontmatterMode, codeOptions("frontmatter"), setters, (s, v) => { (s.preferences.noteExport as { frontmatterMode: string }).frontmatterMode = v; })),
    field(t("settings.folderNaming"), select("folderNamingMode", exportSettings.folderNamingMode, codeOptions("folderNaming"), setters, (s, v) => { (s.preferences.noteExport as { folderNamingMode: string }).folderNamingMode = v; })),
    text("obsidianInboxFolder", t("settings.obsidianInbox"), exportSettings.obsidianInboxFolder, setters, (s, v) => { (s.preferences.noteExport as { obsidianInboxFolder: string }).obsidianInboxFolder = v; }));

  const storage = section(t("settings.storage"),
    text("dbPath", t("settings.dbPath"), state.storage.dbPath, setters, (s, v) => { s.storage.dbPath = v.trim(); }),
    text("cachePath", t("settings.cachePath"), state.storage.cachePath, setters, (s, v) => { s.storage.cachePath = v.trim(); }),
    text("exportPath", t("settings.exportPath"), state.storage.exportPath, setters, (s, v) => { s.storage.exportPath = v.trim(); }));

  // Sync: the offline switch and the sync command take effect at once, outside the form's save.
  const syncLine = errorLine();
  const syncFacts = h("div", {});
  const showSync = (s: ShellState) => syncFacts.replaceChildren(facts([
    [t("settings.syncStatus"), t(`sync.${s.syncStatus}` as TextKey) || s.syncStatus],
    [t("settings.lastSynced"), formatStamp(s.lastSyncedAt, locale())],
    ...(s.lastSyncError ? [["!", s.lastSyncError] as [string, string]] : []),
  ]));
  showSync(state);
  const offline = h("input", { type: "checkbox", id: "air-gapped", checked: state.airGapped });
  const syncNow = button(t("settings.syncNow"), () => undefined, "", { id: "sync-now" });
  const forceSync = (airGapped: boolean, trigger: HTMLButtonElement | null) => runAction(trigger, syncLine, async () => {
    const result = await call<{ message: string }>("desktop_force_sync", { airGapped });
    syncMessage.textContent = result.message;
    const fresh = await call<ShellState>("desktop_load_shell_state");
    shellStateChanged(fresh);
    showSync(fresh);
    offline.checked = fresh.airGapped;
  });
  const syncMessage = h("p", { className: "muted", id: "sync-message" });
  offline.addEventListener("change", () => void forceSync(offline.checked, null));
  syncNow.addEventListener("click", () => void forceSync(offline.checked, syncNow));
  const sync = section(t("settings.sync"), syncFacts, h("label", { className: "check switch" }, offline, t("settings.offline")), syncNow, syncMessage, syncLine);

  const line = errorLine();
  const saved = h("span", { className: "badge ok", id: "settings-saved", hidden: "true" }, t("common.saved"));
  const save = button(t("common.save"), () => undefined, "primary", { id: "settings-save" });
  save.addEventListener("click", () => {
    saved.hidden = true;
    void runAction(save, line, async () => {
      const next: ShellState = JSON.parse(JSON.stringify(currentShellState() ?? state));
      for (const set of setters) set(next);
      await call("desktop_save_shell_state", { state: next });
      shellStateChanged(await call<ShellState>("desktop_load_shell_state"));
      saved.hidden = false;
    });
  });
  root.append(pageHeader(t("nav.settings"), saved, save), line,
    h("div", { className: "grid" }, general, sync, providers, exportSection, storage));
}
