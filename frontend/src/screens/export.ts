// Note export: the outside targets with their settings, test sends and health checks, the whole
// library exported and restored, and share posters.
import { call } from "../api";
import { h, field, inputValue } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import { currentShellState, shellStateChanged } from "../state";
import type { ShellState } from "../types";
import { codeName } from "../codes";
import { button, errorLine, pageHeader, replace, runAction, section } from "../ui";
import { resultView } from "./models";

type Target = "joplin" | "notion" | "feishu" | "flomo";

const targetFields: Record<Target, Array<[string, string, string]>> = {
  joplin: [["baseUrl", "export.baseUrl", "text"], ["token", "export.token", "password"], ["parentId", "export.parent", "text"], ["tagPrefix", "export.tagPrefix", "text"]],
  notion: [["token", "export.token", "password"], ["parentPageId", "export.parent", "text"]],
  feishu: [["webhookUrl", "export.webhook", "password"]],
  flomo: [["webhookUrl", "export.webhook", "password"]],
};

function targetCard(target: Target, state: ShellState): HTMLElement {
  const settings = (state.preferences.noteExport as Record<string, Record<string, unknown>>)[target] ?? {};
  const line = errorLine();
  const out = h("div", { className: "result-box", id: `target-${target}-result` });
  const form = h("form", { className: "editor compact", id: `target-${target}` },
    h("label", { className: "check" }, h("input", { type: "checkbox", name: "enabled", checked: Boolean(settings.enabled) }), t("settings.enabled")),
    ...targetFields[target].map(([key, label, type]) => field(t(label as never), h("input", { name: key, type, value: String(settings[key] ?? ""), autocomplete: "off" }))));
  const save = button(t("common.save"), () => void runAction(save, line, async () => {
    const next: ShellState = JSON.parse(JSON.stringify(currentShellState() ?? state));
    const mine = (next.preferences.noteExport as Record<string, Record<string, unknown>>)[target];
    mine.enabled = (form.querySelector('[name="enabled"]') as HTMLInputElement).checked;
    for (const [key] of targetFields[target]) mine[key] = inputValue(form, key).trim();
    await call("desktop_save_shell_state", { state: next });
    shellStateChanged(await call<ShellState>("desktop_load_shell_state"));
  }), "primary", { "data-action": "save" });
  const test = button(t("export.test"), () => void runAction(test, line, async () => replace(out, resultView(await call("desktop_send_note_target_test", { target })))), "", { "data-action": "test" });
  const health = button(t("export.health"), () => void runAction(health, line, async () => replace(out, resultView(await call("desktop_check_note_target_health", { target })))), "", { "data-action": "health" });
  const extra: HTMLElement[] = [];
  if (target === "notion" || target === "joplin") {
    const list = button(target === "notion" ? t("export.notionPages") : t("export.joplinBooks"), () => void runAction(list, line, async () => {
      replace(out, resultView(await call(target === "notion" ? "desktop_list_notion_pages" : "desktop_list_joplin_notebooks")));
    }), "ghost", { "data-action": "list" });
    extra.push(list);
  }
  return section(codeName("noteTarget", target), form, h("div", { className: "actions" }, save, test, health, ...extra), line, out);
}

export async function renderExport(root: HTMLElement): Promise<void> {
  const state = currentShellState() ?? (await call<ShellState>("desktop_load_shell_state"));
  const exportLine = errorLine();
  const exportOut = h("div", { className: "result-box", id: "export-result" });
  const exportPath = h("input", { name: "exportPath", id: "export-path", size: 52, value: state.storage.exportPath });
  const layout = h("select", { name: "target", id: "export-target" }, h("option", { value: "markdown-files" }, "Markdown"), h("option", { value: "obsidian-vault" }, "Obsidian"));
  const exportButton = button(t("export.run"), () => void runAction(exportButton, exportLine, async () => {
    const result = await call<Record<string, unknown>>("desktop_export_markdown", { exportPath: exportPath.value.trim(), target: layout.value });
    replace(exportOut, resultView(result));
    // The export's own folder is what a later restore reads.
    if (typeof result.path === "string" && !importPath.value.trim()) importPath.value = result.path;
  }), "primary", { id: "export-run" });

  const restoreLine = errorLine();
  const restoreOut = h("div", { className: "result-box", id: "restore-result" });
  const importPath = h("input", { name: "importPath", id: "restore-path", size: 52 });
  const pickRestore = button(t("ws.pick"), () => void runAction(pickRestore, restoreLine, async () => {
    const folder = await call<string | null>("desktop_pick_workspace_directory");
    if (folder) importPath.value = folder;
  }), "ghost");
  const restore = button(t("export.restore"), () => {
    if (!confirm(t("export.restoreConfirm"))) return;
    void runAction(restore, restoreLine, async () => replace(restoreOut, resultView(await call("desktop_restore_markdown", { importPath: importPath.value.trim() }))));
  }, "primary danger", { id: "restore-run" });

  const posterLine = errorLine();
  const posters = h("ul", { className: "records", id: "poster-list" });
  const posterForm = h("form", { className: "editor compact", id: "poster-form" },
    field(t("library.title"), h("input", { name: "title" })), field(t("export.quote"), h("textarea", { name: "quote", rows: 2 })),
    field(t("export.sourceLine"), h("input", { name: "sourceLine" })));
  const listPosters = async () => {
    const found = await call<Array<Record<string, unknown>>>("desktop_list_poster_exports", { exportPath: exportPath.value.trim(), limit: 20 });
    replace(posters, ...found.map((p) => h("li", { className: "record" }, h("span", { className: "record-title" }, String(p.title ?? p.id ?? "")),
      h("span", { className: "muted small" }, [p.path ?? p.directory, formatStamp(String(p.createdAt ?? ""), locale())].filter(Boolean).map(String).join(" · ")))));
  };
  const makePoster = button(t("export.poster"), () => void runAction(makePoster, posterLine, async () => {
    await call("desktop_export_poster_packet", {
      exportPath: exportPath.value.trim(), title: inputValue(posterForm, "title"), quote: inputValue(posterForm, "quote"),
      sourceLine: inputValue(posterForm, "sourceLine"), curatorLabel: "vessamark", themeId: "paper", shareUrl: "", desktopUrl: "", qrSvg: "",
    });
    await listPosters();
  }), "primary", { id: "poster-make" });
  posterForm.append(makePoster);

  root.append(pageHeader(t("nav.export")),
    h("div", { className: "grid" },
      section(t("export.library"), field(t("settings.exportPath"), exportPath), field(t("export.layout"), layout), exportButton, exportLine, exportOut),
      section(t("export.restoreTitle"), h("div", { className: "inline-form" }, field(t("export.folder"), importPath), pickRestore), restore, restoreLine, restoreOut)),
    h("div", { className: "grid" }, ...(["joplin", "notion", "feishu", "flomo"] as Target[]).map((target) => targetCard(target, state))),
    section(t("export.posters"), posterForm, posterLine, posters));
  await runAction(null, posterLine, listPosters);
}
