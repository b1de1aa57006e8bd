// Workspaces: register a folder, scan it, watch it, and work with its files and research material.
import { call } from "../api";
import { h, field, inputValue } from "../dom";
import { formatBytes, formatStamp } from "../format";
import { locale, t, TextKey } from "../i18n";
import { renderMarkdown } from "../markdown";
import { navigate } from "../state";
import { codeName, codeOptions, CodeGroup, isKnownCode } from "../codes";
import { button, empty, errorLine, facts, loading, pageHeader, replace, runAction, section } from "../ui";
import { renderGraph } from "./graph";
import { resultView } from "./models";
import type {
  DesktopResearchDossier,
  DesktopWorkspaceActionResult,
  DesktopWorkspaceActivityLogEntry,
  DesktopWorkspaceAudioTrack,
  DesktopWorkspaceAutomationRule,
  DesktopWorkspaceAutomationRunResult,
  DesktopWorkspaceFileBlock,
  DesktopWorkspaceFileRecord,
  DesktopWorkspaceInboxItem,
  DesktopWorkspaceMergeConflict,
  DesktopWorkspaceOrganizationSuggestion,
  DesktopWorkspacePathActionResult,
  DesktopWorkspaceQaIssue,
  DesktopWorkspaceReaderDocument,
  DesktopWorkspaceRecord,
  DesktopWorkspaceResearchTask,
  DesktopWorkspaceReviewItem,
  DesktopWorkspaceScanResult,
} from "../types";

type Workspace = DesktopWorkspaceRecord;

const str = (v: unknown): string => (v === null || v === undefined ? "" : String(v));
// A code by its name in the window's language.
const named = (group: CodeGroup, v: unknown): string => codeName(group, v);

// The in-app routes that `desktop_open_workspace_audio_source` answers, as the window's own routes;
// null for the audio list itself.
export function audioRoute(route: string, workspaceId: string): string[] | null {
  const [path, query = ""] = route.split("?");
  const params = new URLSearchParams(query);
  const reader = /^\/desktop\/reader\/(.+)$/.exec(path);
  if (reader) return ["workspaces", params.get("workspaceId") || workspaceId, "files", decodeURIComponent(reader[1])];
  if (path === "/desktop/workspaces" && params.get("dossierId")) return ["workspaces", workspaceId, "dossiers", params.get("dossierId") as string];
  return null;
}

export async function renderWorkspaces(root: HTMLElement, params: string[]): Promise<void> {
  if (params[0]) return renderWorkspace(root, params[0], params[1] ?? "files", params.slice(2));
  const line = errorLine();
  const list = h("ul", { className: "records", id: "workspace-list" }, loading());
  const watcher = h("div", { id: "watcher-status" });
  const form = h("form", { className: "editor compact inline-form", id: "workspace-form" },
    field(t("ws.name"), h("input", { name: "name", required: "true" })),
    field(t("ws.root"), h("input", { name: "rootPath", size: 48, required: "true" })));
  const pick = button(t("ws.pick"), () => void runAction(pick, line, async () => {
    const folder = await call<string | null>("desktop_pick_workspace_directory");
    if (!folder) return;
    (form.querySelector('[name="rootPath"]') as HTMLInputElement).value = folder;
    const name = form.querySelector('[name="name"]') as HTMLInputElement;
    if (!name.value.trim()) name.value = folder.split("/").filter(Boolean).pop() ?? folder;
  }), "", { id: "workspace-pick" });
  const create = button(t("ws.register"), () => undefined, "primary", { id: "workspace-create" });
  create.type = "submit";
  form.append(pick, create);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void runAction(create, line, async () => {
      const made = await call<Workspace>("desktop_create_workspace", { input: { name: inputValue(form, "name").trim(), rootPath: inputValue(form, "rootPath").trim() } });
      await call("desktop_scan_workspace", { id: made.id });
      navigate("workspaces", made.id);
    });
  });
  root.append(pageHeader(t("nav.workspaces")), section(t("ws.register"), form, line), section(t("ws.watcher"), watcher), list);

  const refresh = async () => {
    const workspaces = await call<Workspace[]>("desktop_list_workspaces");
    if (!workspaces.length) return replace(list, empty());
    replace(list, ...workspaces.map((w) => {
      const rowLine = errorLine();
      const activate = button(t("ws.activate"), () => void runAction(activate, rowLine, async () => {
        await call("desktop_activate_workspace", { id: w.id });
        await refresh();
      }), "ghost", { "data-action": "activate" });
      activate.disabled = w.isActive;
      const remove = button(t("common.delete"), () => {
        if (!confirm(t("common.confirmDelete"))) return;
        void runAction(remove, rowLine, async () => {
          await call("desktop_delete_workspace", { id: w.id });
          await refresh();
        });
      }, "ghost danger", { "data-action": "delete" });
      const nameInput = h("input", { name: "name", value: w.name, size: 28, "aria-label": t("ws.name") });
      const renameForm = h("form", { className: "inline-form rename-form", hidden: "true" }, nameInput);
      const saveName = button(t("common.save"), () => undefined, "primary small", { "data-action": "rename-save" });
      saveName.type = "submit";
      renameForm.append(saveName, button(t("common.cancel"), () => { renameForm.hidden = true; }, "ghost small"));
      renameForm.addEventListener("submit", (event) => {
        event.preventDefault();
        void runAction(saveName, rowLine, async () => {
          await call("desktop_update_workspace", { id: w.id, input: { name: nameInput.value.trim() } });
          await refresh();
        });
      });
      const rename = button(t("ws.rename"), () => { renameForm.hidden = false; nameInput.focus(); }, "ghost", { "data-action": "rename" });
      return h("li", { className: "record", "data-id": w.id },
        h("span", {}, h("a", { className: "record-title", href: `#/workspaces/${encodeURIComponent(w.id)}` }, w.name),
          w.isActive ? h("span", { className: "badge ok" }, t("ws.active")) : null),
        h("span", { className: "muted" }, w.rootPath),
        h("span", { className: "muted small" }, `${named("workspaceStatus", w.status)} · ${t("ws.lastScan")} ${formatStamp(w.lastScanAt, locale())}${w.lastError ? " · " + w.lastError : ""}`),
        h("span", { className: "row-actions" }, rename, activate, remove), renameForm, rowLine);
    }));
  };
  await runAction(null, line, async () => replace(watcher, resultView(await call("desktop_workspace_watcher_status"))));
  await refresh();
}

const tabs: Array<[string, TextKey]> = [
  ["files", "ws.files"], ["inbox", "ws.inbox"], ["review", "ws.review"], ["qa", "ws.qa"], ["suggestions", "ws.suggestions"],
  ["dossiers", "ws.dossiers"], ["graph", "ws.graph"], ["tasks", "ws.tasks"], ["conflicts", "ws.conflicts"],
  ["automation", "ws.automation"], ["activity", "ws.activity"], ["audio", "ws.audio"],
];

async function renderWorkspace(root: HTMLElement, id: string, tab: string, rest: string[]): Promise<void> {
  const workspaces = await call<Workspace[]>("desktop_list_workspaces");
  const workspace = workspaces.find((w) => w.id === id);
  const back = button(t("common.back"), () => navigate("workspaces"), "ghost");
  if (!workspace) {
    root.append(pageHeader(t("nav.workspaces"), back), empty());
    return;
  }
  const line = errorLine();
  const scan = button(t("ws.scan"), () => void runAction(scan, line, async () => {
    const result = await call<DesktopWorkspaceScanResult>("desktop_scan_workspace", { id });
    scanInfo.textContent = `${t("ws.indexed")} ${str(result.indexed)} · ${t("ws.removed")} ${str(result.removed)} · ${t("ws.conflicts")} ${str(result.conflicts)}`;
    navigate("workspaces", id, tab);
  }), "primary", { id: "workspace-scan" });
  const scanInfo = h("span", { className: "muted small", id: "scan-info" });
  root.append(pageHeader(workspace.name, scanInfo, scan, back), h("p", { className: "muted" }, workspace.rootPath), line);
  const bar = h("div", { className: "tabs workspace-tabs", role: "tablist" }, ...tabs.map(([key, label]) =>
    h("a", { href: `#/workspaces/${encodeURIComponent(id)}/${key}`, className: key === tab ? "tab active" : "tab", "data-tab": key }, t(label))));
  const body = h("div", { className: "tab-body", id: "workspace-tab" });
  root.append(bar, body);
  const render = panels[tab] ?? panels.files;
  await render(body, workspace, rest);
}

type Panel = (box: HTMLElement, workspace: Workspace, rest: string[]) => Promise<void>;

// A list with one line per row and the actions a row offers.
function rows<T extends { id: string }>(items: T[], title: (r: T) => string, detail: (r: T) => string, actions: (r: T, line: HTMLElement) => Node[] = () => []): HTMLElement {
  if (!items.length) return empty();
  return h("ul", { className: "records" }, ...items.map((r) => {
    const line = errorLine();
    return h("li", { className: "record", "data-id": r.id },
      h("span", { className: "record-title" }, title(r) || r.id), h("span", { className: "muted small" }, detail(r)),
      h("span", { className: "row-actions" }, ...actions(r, line)), line);
  }));
}

const panels: Record<string, Panel> = {
  async files(box, workspace, rest) {
    if (rest[0]) return fileView(box, workspace, rest[0]);
    const files = await call<DesktopWorkspaceFileRecord[]>("desktop_list_workspace_files", { workspaceId: workspace.id, limit: 500 });
    box.append(rows(files, (f) => str(f.title) || str(f.relativePath),
      (f) => [str(f.relativePath), named("fileKind", f.fileKind), formatBytes(Number(f.size ?? 0)), named("indexStatus", f.indexStatus), named("conflict", f.conflictStatus)].filter(Boolean).join(" · "),
      (f) => [h("a", { className: "btn ghost small", href: `#/workspaces/${encodeURIComponent(workspace.id)}/files/${encodeURIComponent(f.id)}`, "data-action": "read" }, t("common.open"))]));
  },
  async inbox(box, workspace) {
    const items = await call<DesktopWorkspaceInboxItem[]>("desktop_list_workspace_inbox", { workspaceId: workspace.id, status: "all", limit: 200 });
    box.append(rows(items, (r) => str(r.title), (r) => [named("inboxKind", r.kind), named("inboxStatus", r.status), inboxReason(r), str(r.relativePath)].filter(Boolean).join(" · "),
      (r, line) => ["triaged", "archived", "ignored"].map((status) => {
        const b: HTMLButtonElement = button(t("ws.markAs", { state: named("inboxStatus", status) }), () => void runAction(b, line, async () => {
          await call("desktop_update_workspace_inbox_item", { itemId: r.id, status });
          navigate("workspaces", workspace.id, "inbox");
        }), "ghost small", { "data-status": status });
        b.disabled = r.status === status;
        return b;
      })));
  },
  async review(box, workspace) {
    const items = await call<DesktopWorkspaceReviewItem[]>("desktop_list_workspace_review_items", { workspaceId: workspace.id, limit: 200 });
    box.append(rows(items, (r) => str(r.title), (r) => [named("reviewKind", r.itemKind), str(r.excerpt), formatStamp(str(r.createdAt) || null, locale())].filter(Boolean).join(" · ")));
  },
  async qa(box, workspace) {
    const line = errorLine();
    const run = button(t("ws.runQa"), () => void runAction(run, line, async () => {
      await call("desktop_run_workspace_qa", { workspaceId: workspace.id });
      navigate("workspaces", workspace.id, "qa");
    }), "primary", { id: "qa-run" });
    const issues = await call<DesktopWorkspaceQaIssue[]>("desktop_list_workspace_qa_issues", { workspaceId: workspace.id, status: "all", limit: 200 });
    box.append(h("div", { className: "actions" }, run), line, rows(issues, (r) => str(r.title), (r) => [named("qaKind", r.issueKind), named("severity", r.severity), named("openStatus", r.status), str(r.relativePath), str(r.detail)].filter(Boolean).join(" · "),
      (r, rowLine) => {
        const fix = button(t("ws.fix"), () => void runAction(fix, rowLine, async () => {
          const result = await call<DesktopWorkspaceActionResult>("desktop_apply_workspace_qa_fix", { issueId: r.id });
          rowLine.hidden = false;
          rowLine.className = "notice";
          rowLine.textContent = str(result.message);
        }), "ghost small", { "data-action": "fix" });
        fix.disabled = r.status !== "open";
        return [fix];
      }));
  },
  async suggestions(box, workspace) {
    const items = await call<DesktopWorkspaceOrganizationSuggestion[]>("desktop_list_workspace_organization_suggestions", { workspaceId: workspace.id, status: "all", limit: 200 });
    box.append(rows(items, (r) => str(r.title), (r) => [named("suggestionKind", r.suggestionKind), named("openStatus", r.status), str(r.detail)].filter(Boolean).join(" · "),
      (r, line) => {
        const apply = button(t("ws.apply"), () => void runAction(apply, line, async () => {
          await call("desktop_apply_workspace_organization_suggestion", { suggestionId: r.id });
          navigate("workspaces", workspace.id, "suggestions");
        }), "ghost small", { "data-action": "apply" });
        apply.disabled = r.status !== "open";
        return [apply];
      }));
  },
  async dossiers(box, workspace, rest) {
    if (rest[0]) {
      const dossier = await call<DesktopResearchDossier>("desktop_read_research_dossier", { dossierId: rest[0] });
      const text = h("article", { className: "reader markdown", id: "dossier-text" });
      text.innerHTML = renderMarkdown(str(dossier.markdown));
      box.append(facts([[t("library.title"), str(dossier.title)], [t("ws.path"), str(dossier.relativePath)]]), text);
      return;
    }
    const line = errorLine();
    const form = h("form", { className: "inline-form", id: "dossier-form" },
      field(t("ws.query"), h("input", { name: "query", size: 36 })), field(t("library.title"), h("input", { name: "title", size: 28 })));
    const generate = button(t("ws.generate"), () => undefined, "primary", { id: "dossier-generate" });
    generate.type = "submit";
    form.append(generate);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      void runAction(generate, line, async () => {
        const input: Record<string, unknown> = { workspaceId: workspace.id };
        if (inputValue(form, "query").trim()) input.query = inputValue(form, "query").trim();
        if (inputValue(form, "title").trim()) input.title = inputValue(form, "title").trim();
        const made = await call<DesktopResearchDossier>("desktop_generate_research_dossier", { input });
        navigate("workspaces", workspace.id, "dossiers", made.id);
      });
    });
    const items = await call<DesktopResearchDossier[]>("desktop_list_research_dossiers", { workspaceId: workspace.id, limit: 100 });
    box.append(form, line, rows(items, (r) => str(r.title), (r) => [r.relativePath, formatStamp(str(r.updatedAt), locale())].filter(Boolean).map(str).join(" · "),
      (r) => [h("a", { className: "btn ghost small", href: `#/workspaces/${encodeURIComponent(workspace.id)}/dossiers/${encodeURIComponent(r.id)}` }, t("common.open"))]));
  },
  async graph(box, workspace) {
    await renderGraph(box, workspace.id);
  },
  async tasks(box, workspace) {
    const line = errorLine();
    const form = h("form", { className: "inline-form", id: "task-form" },
      field(t("library.title"), h("input", { name: "title", size: 36, required: "true" })), field(t("ws.detail"), h("input", { name: "detail", size: 36 })));
    const add = button(t("common.create"), () => undefined, "primary", { id: "task-create" });
    add.type = "submit";
    form.append(add);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      void runAction(add, line, async () => {
        await call("desktop_create_workspace_research_task", { input: { workspaceId: workspace.id, taskKind: "manual", title: inputValue(form, "title"), detail: inputValue(form, "detail") || null } });
        navigate("workspaces", workspace.id, "tasks");
      });
    });
    const tasks = await call<DesktopWorkspaceResearchTask[]>("desktop_list_workspace_research_tasks", { workspaceId: workspace.id, status: "all", limit: 200 });
    box.append(form, line, rows(tasks, (r) => str(r.title), (r) => [named("taskKind", r.taskKind), named("taskStatus", r.status), `P${str(r.priority)}`, str(r.detail)].filter(Boolean).join(" · "),
      (r, rowLine) => {
        const done = button(t("ws.done"), () => void runAction(done, rowLine, async () => {
          await call("desktop_update_workspace_research_task", { taskId: r.id, input: { status: r.status === "done" ? "todo" : "done" } });
          navigate("workspaces", workspace.id, "tasks");
        }), "ghost small", { "data-action": "done" });
        const archive = button(t("ws.archive"), () => void runAction(archive, rowLine, async () => {
          await call("desktop_archive_workspace_research_task", { taskId: r.id });
          navigate("workspaces", workspace.id, "tasks");
        }), "ghost small", { "data-action": "archive" });
        archive.disabled = r.status === "archived";
        return [done, archive];
      }));
  },
  async conflicts(box, workspace) {
    const files = await call<DesktopWorkspaceFileRecord[]>("desktop_list_workspace_conflicts", { workspaceId: workspace.id, limit: 200 });
    const merges = await call<DesktopWorkspaceMergeConflict[]>("desktop_list_workspace_merge_conflicts", { workspaceId: workspace.id, status: "all", limit: 200 });
    box.append(section(t("ws.fileConflicts"), rows(files, (r) => str(r.relativePath), (r) => [named("conflict", r.conflictStatus), named("indexStatus", r.indexStatus)].filter(Boolean).join(" · "))),
      section(t("ws.mergeConflicts"), rows(merges, (r) => str(r.title), (r) => [named("conflict", r.conflictKind), named("openStatus", r.status), named("conflict", r.detail)].filter(Boolean).join(" · "),
        (r, line) => ["resolved", "ignored"].map((action) => {
          const b: HTMLButtonElement = button(action === "resolved" ? t("ws.resolve") : t("ws.ignore"), () => void runAction(b, line, async () => {
            await call("desktop_resolve_workspace_merge_conflict", { conflictId: r.id, resolution: { action, dryRun: false } });
            navigate("workspaces", workspace.id, "conflicts");
          }), "ghost small", { "data-action": action });
          b.disabled = r.status !== "open";
          return b;
        }))));
  },
  async automation(box, workspace) {
    const line = errorLine();
    const out = h("div", { id: "automation-result" });
    const form = h("form", { className: "inline-form", id: "rule-form" },
      field(t("ws.name"), h("input", { name: "name", required: "true" })),
      field(t("ws.trigger"), triggerSelect("triggerKind", "file_added")));
    const add = button(t("common.create"), () => undefined, "primary", { id: "rule-create" });
    add.type = "submit";
    form.append(add);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      void runAction(add, line, async () => {
        await call("desktop_create_workspace_automation_rule", { input: { workspaceId: workspace.id, name: inputValue(form, "name").trim(), triggerKind: inputValue(form, "triggerKind") } });
        navigate("workspaces", workspace.id, "automation");
      });
    });
    const rules = await call<DesktopWorkspaceAutomationRule[]>("desktop_list_workspace_automation_rules", { workspaceId: workspace.id });
    const reload = () => navigate("workspaces", workspace.id, "automation");
    const list = rows(rules, (r) => str(r.name),
      (r) => [triggerLabel(str(r.triggerKind)), r.enabled === false ? t("ws.ruleOff") : t("ws.ruleOn"),
        r.lastRunAt ? `${t("ws.lastRun")} ${formatStamp(str(r.lastRunAt), locale())}` : ""].filter(Boolean).join(" · "),
      (r, rowLine) => {
        const enabled = r.enabled !== false;
        const edit = ruleEditor(r, rowLine, reload);
        const editButton = button(t("common.edit"), () => { edit.hidden = !edit.hidden; }, "ghost small", { "data-action": "edit" });
        const toggle: HTMLButtonElement = button(enabled ? t("ws.switchOff") : t("ws.switchOn"), () => void runAction(toggle, rowLine, async () => {
          await call("desktop_update_workspace_automation_rule", { ruleId: r.id, input: { enabled: !enabled } });
          reload();
        }), "ghost small", { "data-action": "toggle" });
        const runs = [true, false].map((dryRun) => {
          const b: HTMLButtonElement = button(dryRun ? t("ws.dryRun") : t("ws.run"), () => void runAction(b, rowLine, async () => {
            const result = await call<DesktopWorkspaceAutomationRunResult>("desktop_run_workspace_automation_rule", { ruleId: r.id, dryRun });
            replace(out, runResult(r, result));
            if (!dryRun) await refreshRuleLine(r, rowLine);
          }), "ghost small", { "data-action": dryRun ? "dry-run" : "run" });
          // A rule that is switched off does not run; its trigger kind must be one the run knows.
          if (!dryRun && (!enabled || !isKnownCode("trigger", str(r.triggerKind)))) b.disabled = true;
          return b;
        });
        return [editButton, toggle, ...runs, edit];
      });
    // The editor spans the whole row, below the rule's line.
    list.querySelectorAll(".row-actions > .rule-edit").forEach((editor) => editor.parentElement?.parentElement?.append(editor));
    box.append(form, line, list, out);
  },
  async activity(box, workspace) {
    const entries = await call<DesktopWorkspaceActivityLogEntry[]>("desktop_list_workspace_activity_log", { workspaceId: workspace.id, limit: 200 });
    box.append(rows(entries, (r) => named("eventKind", r.eventKind) || str(r.summary),
      (r) => [str(r.summary), named("actor", r.actor), named("entityType", r.entityType), formatStamp(str(r.createdAt), locale())].filter(Boolean).join(" · ")));
  },
  async audio(box, workspace) {
    const tracks = await call<DesktopWorkspaceAudioTrack[]>("desktop_list_workspace_audio_tracks", { workspaceId: workspace.id, limit: 200 });
    box.append(rows(tracks, (r) => str(r.title), (r) => [named("audioStatus", r.status), str(r.relativePath), str(r.error)].filter(Boolean).join(" · "),
      (r, line) => {
        const open: HTMLButtonElement = button(t("common.open"), () => void runAction(open, line, async () => {
          const route = await call<string>("desktop_open_workspace_audio_source", { trackId: r.id });
          const target = audioRoute(route, workspace.id);
          if (target) return navigate(...target);
          // No source to go to: the track's own text is what there is to read.
          line.hidden = false;
          line.className = "notice audio-text";
          line.textContent = str(r.text) || t("common.empty");
        }), "ghost small", { "data-action": "open" });
        return [open];
      }));
  },
};

// The reader answers its reading time as "N min".
function readTimeText(text: string): string {
  const minutes = /^(\d+) min$/.exec(text);
  return minutes ? t("ws.minutes", { n: Number(minutes[1]) }) : text;
}

function inboxReason(r: DesktopWorkspaceInboxItem): string {
  return r.kind === "conflict" ? named("conflict", r.reason) : str(r.reason);
}

function triggerSelect(name: string, value: string): HTMLSelectElement {
  const options = codeOptions("trigger");
  // A rule stored with a kind the run does not know keeps it visible until the user picks another.
  if (value && !isKnownCode("trigger", value)) options.push([value, triggerLabel(value)]);
  const select = h("select", { name }, ...options.map(([code, label]) => h("option", { value: code }, label)));
  select.value = value;
  return select;
}

function triggerLabel(kind: string): string {
  return isKnownCode("trigger", kind) ? named("trigger", kind) : `${kind} (${t("ws.unknownTrigger")})`;
}

function ruleEditor(rule: DesktopWorkspaceAutomationRule, line: HTMLElement, saved: () => void): HTMLFormElement {
  const enabled = h("input", { type: "checkbox", name: "enabled", checked: rule.enabled !== false });
  const form = h("form", { className: "inline-form rule-edit", hidden: "true" },
    field(t("ws.name"), h("input", { name: "name", value: str(rule.name), required: "true" })),
    field(t("ws.trigger"), triggerSelect("triggerKind", str(rule.triggerKind))),
    h("label", { className: "check" }, enabled, t("settings.enabled")));
  const save = button(t("common.save"), () => undefined, "primary small", { "data-action": "save-rule" });
  save.type = "submit";
  form.append(save);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void runAction(save, line, async () => {
      await call("desktop_update_workspace_automation_rule", {
        ruleId: rule.id, input: { name: inputValue(form, "name").trim(), triggerKind: inputValue(form, "triggerKind"), enabled: enabled.checked },
      });
      saved();
    });
  });
  return form;
}

function runResult(rule: DesktopWorkspaceAutomationRule, result: DesktopWorkspaceAutomationRunResult): HTMLElement {
  const dry = result.dryRun === true;
  return h("div", { className: "notice", "data-role": "run-result" },
    h("strong", {}, `${str(rule.name)}: ${dry ? t("ws.dryRunDone") : t("ws.runDone")}`), " ",
    t("ws.createdTasks", { n: Number(result.createdTasks ?? 0) }),
    h("span", { className: "muted small original" }, str(result.message)));
}

async function refreshRuleLine(rule: DesktopWorkspaceAutomationRule, line: HTMLElement): Promise<void> {
  const rules = await call<DesktopWorkspaceAutomationRule[]>("desktop_list_workspace_automation_rules", { workspaceId: str(rule.workspaceId) });
  const fresh = rules.find((r) => r.id === rule.id);
  const detail = line.parentElement?.querySelector(".muted.small");
  if (fresh && detail && fresh.lastRunAt) detail.textContent = [triggerLabel(str(fresh.triggerKind)),
    fresh.enabled === false ? t("ws.ruleOff") : t("ws.ruleOn"), `${t("ws.lastRun")} ${formatStamp(str(fresh.lastRunAt), locale())}`].join(" · ");
}

async function fileView(box: HTMLElement, workspace: Workspace, fileId: string): Promise<void> {
  const line = errorLine();
  const doc = await call<DesktopWorkspaceReaderDocument>("desktop_read_workspace_reader_document", { workspaceId: workspace.id, fileId });
  const file = doc.workspaceFile;
  const blocks = doc.blocks;
  const opened = h("p", { className: "notice", id: "file-opened", hidden: "true" });
  const openButton = button(t("ws.openSystem"), () => void runAction(openButton, line, async () => {
    const result = await call<DesktopWorkspacePathActionResult>("desktop_open_workspace_path", { path: str(file.absolutePath) });
    opened.hidden = false;
    opened.textContent = t("ws.opened", { path: str(result.path) });
  }), "ghost", { id: "file-open-system" });
  const reader = h("article", { className: "reader", id: "file-reader" });
  if (doc.title) reader.append(h("h1", { className: "reader-title" }, str(doc.title)));
  for (const block of blocks) {
    const type = str(block.blockType);
    const tag = type === "h2" ? "h2" : type === "quote" ? "blockquote" : "p";
    reader.append(h(tag, { "data-block": str(block.blockId), "data-type": type }, str(block.text)));
  }
  if (!blocks.length) reader.append(h("p", { className: "muted" }, t("common.empty")));
  const create = noteForms(workspace, fileId, blocks);
  const rowsOf: Array<[string, string]> = [[t("ws.path"), str(doc.source ?? file.relativePath)], [t("ws.kind"), named("fileKind", file.fileKind)]];
  if (doc.author) rowsOf.push([t("library.author"), str(doc.author)]);
  if (doc.sourceUrl) rowsOf.push([t("library.sourceUrl"), str(doc.sourceUrl)]);
  rowsOf.push([t("ws.readTime"), readTimeText(str(doc.readTime))], [t("ws.blocks"), String(blocks.length)]);
  box.append(h("div", { className: "actions" }, h("a", { className: "btn ghost", href: `#/workspaces/${encodeURIComponent(workspace.id)}/files` }, t("common.back")), openButton),
    line, opened, facts(rowsOf), h("div", { className: "columns" }, reader, create));
}

// Annotations, viewpoints and flashcards made from a workspace file become review items.
function noteForms(workspace: Workspace, fileId: string, blocks: DesktopWorkspaceFileBlock[]): HTMLElement {
  const line = errorLine();
  const done = h("p", { className: "notice", hidden: "true", id: "file-note-done" });
  const blockSelect = h("select", { name: "blockId" }, ...blocks.slice(0, 200).map((b) => h("option", { value: str(b.blockId) }, `${str(b.blockId)} · ${str(b.text).slice(0, 40)}`)));
  const form = h("form", { className: "editor compact", id: "file-note-form" },
    field(t("ws.block"), blockSelect), field(t("library.selected"), h("textarea", { name: "selectedText", rows: 2 })),
    field(t("library.note"), h("textarea", { name: "note", rows: 2 })));
  const act = (label: string, send: () => Promise<unknown>, id: string) => {
    const b: HTMLButtonElement = button(label, () => void runAction(b, line, async () => {
      await send();
      done.hidden = false;
      done.textContent = t("common.saved");
    }), "", { id });
    return b;
  };
  const blockId = () => blockSelect.value || "body";
  form.append(h("div", { className: "actions" },
    act(t("library.addAnnotation"), () => call("desktop_create_workspace_annotation", { workspaceId: workspace.id, fileId, blockId: blockId(), selectedText: inputValue(form, "selectedText"), note: inputValue(form, "note") }), "file-annotate"),
    act(t("library.addViewpoint"), () => call("desktop_create_workspace_viewpoint", { workspaceId: workspace.id, fileId, blockId: blockId(), content: inputValue(form, "note") || inputValue(form, "selectedText") }), "file-viewpoint"),
    act(t("cards.new"), () => call("desktop_create_workspace_flashcard", { workspaceId: workspace.id, fileId, blockId: blockId(), front: inputValue(form, "selectedText"), back: inputValue(form, "note") }), "file-flashcard")),
    line, done);
  return section(t("ws.notes"), form);
}
