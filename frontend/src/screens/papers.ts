// Papers: convert a PDF (from disk or an address) into the reader view, follow the job, read it,
// make the bilingual PDF, the papers already in the paper store, and the engine's settings and status.
import { call, listen } from "../api";
import { h, field, inputValue } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import { codeName, lt } from "../library_text";
import type { StoredPaper } from "../library_types";
import { button, errorLine, pageHeader, replace, runAction, section, showError } from "../ui";
import { resultView } from "./models";

// The reader page is styled by the artefact server in the palette asked for: the window's own.
function themedReaderUrl(url: string): string {
  const theme = document.documentElement.dataset.theme === "dark" ? "dark" : "light";
  return url + (url.includes("?") ? "&" : "?") + "theme=" + theme;
}

interface PaperView {
  key: string;
  meta: Record<string, unknown>;
  htmlUrl: string;
  structureUrl: string;
  pdfUrl: string;
  bilingualUrl: string | null;
  bilingualPath: string | null;
  blocks: unknown[];
}

interface ParseAnswer {
  key: string;
  paper: PaperView | null;
  jobId: string | null;
}

interface Progress {
  jobId: string;
  stage: string;
  completed: number;
  total: number;
}

interface Done {
  jobId: string;
  ok: boolean;
  error: string | null;
  paper: PaperView | null;
}

export async function renderPapers(root: HTMLElement, params: string[]): Promise<void> {
  const line = errorLine();
  const progress = h("div", { className: "progress", id: "paper-progress", hidden: "true" },
    h("div", { className: "progress-bar" }, h("span", { className: "progress-fill" })), h("span", { className: "muted small progress-text" }));
  const reader = h("div", { className: "paper-reader", id: "paper-reader" });
  const urlInput = h("input", { name: "url", id: "paper-url", size: 48, placeholder: "https://arxiv.org/pdf/…" });
  let currentJob: string | null = null;

  const storedList = h("ul", { className: "records compact paper-list", id: "paper-list" });
  const refreshStored = async () => {
    const papers = await call<StoredPaper[]>("window_list_stored_papers");
    if (!papers.length) return replace(storedList, h("li", { className: "muted empty" }, lt("papers.noPapers")));
    replace(storedList, ...papers.map((paper) => {
      const facts = [paper.meta.pages ? lt("papers.pages", { n: paper.meta.pages }) : "", codeName(paper.meta.engine),
        lt("papers.convertedAt", { stamp: formatStamp(paper.convertedAt, locale()) }), paper.hasBilingual ? lt("papers.hasBilingual") : ""];
      const open = button(t("common.open"), () => void openKey(paper.key, open), "ghost", { "data-action": "open-paper" });
      return h("li", { className: "record", "data-key": paper.key },
        h("span", { className: "record-title" }, paper.meta.title || lt("papers.untitled")),
        h("span", { className: "muted small" }, [paper.key, ...facts].filter(Boolean).join(" · ")),
        h("span", { className: "row-actions" }, open));
    }));
  };
  // A key that names no stored paper (removed meanwhile, or an old link) gets a message, not a blank.
  const openKey = (key: string, trigger: HTMLButtonElement | null) => runAction(trigger, line, async () => {
    const paper = await call<PaperView | null>("desktop_paper_engine_get", { key });
    if (paper) showPaper(paper);
    else {
      replace(reader);
      showError(line, lt("papers.gone", { key }));
      await refreshStored();
    }
  });

  const showPaper = (paper: PaperView) => {
    const bilingualLine = errorLine();
    const lang = h("input", { name: "langOut", value: "zh", size: 6 });
    const bilingual = button(t("papers.bilingual"), () => void runAction(bilingual, bilingualLine, async () => {
      const answer = await call<ParseAnswer>("desktop_paper_engine_bilingual", { key: paper.key, langOut: lang.value.trim() });
      if (answer.jobId) follow(answer.jobId);
      else if (answer.paper) showPaper(answer.paper);
    }), "", { id: "paper-bilingual" });
    const forget = button(t("papers.forget"), () => void runAction(forget, bilingualLine, async () => {
      await call("desktop_paper_engine_forget", { key: paper.key });
      replace(reader);
      await refreshStored();
    }), "ghost danger");
    const title = String(paper.meta.title ?? paper.key);
    replace(reader,
      h("div", { className: "actions" }, h("strong", {}, title), h("span", { className: "spacer" }), field(t("papers.lang"), lang), bilingual,
        paper.bilingualUrl ? h("a", { className: "btn ghost", href: paper.bilingualUrl, target: "_blank" }, "bilingual.pdf") : null, forget),
      bilingualLine,
      h("iframe", { className: "paper-frame", id: "paper-frame", src: themedReaderUrl(paper.htmlUrl), title, sandbox: "allow-same-origin allow-scripts" }));
  };

  const follow = (jobId: string) => {
    currentJob = jobId;
    progress.hidden = false;
    (progress.querySelector(".progress-fill") as HTMLElement).style.width = "0%";
    (progress.querySelector(".progress-text") as HTMLElement).textContent = t("papers.started");
  };

  const unlistenProgress = await listen<Progress>("paper-engine-progress", (p) => {
    if (p.jobId !== currentJob) return;
    const share = p.total > 0 ? Math.min(100, (100 * p.completed) / p.total) : 0;
    (progress.querySelector(".progress-fill") as HTMLElement).style.width = `${share}%`;
    (progress.querySelector(".progress-text") as HTMLElement).textContent = p.total > 0 ? `${codeName(p.stage)} ${p.completed}/${p.total}` : codeName(p.stage);
  });
  const unlistenDone = await listen<Done>("paper-engine-done", (d) => {
    if (d.jobId !== currentJob) return;
    currentJob = null;
    progress.hidden = true;
    if (!d.ok) {
      line.hidden = false;
      line.textContent = d.error ?? "";
    } else if (d.paper) {
      showPaper(d.paper);
    }
    void refreshStatus();
    // The job's own error stays on screen; the list only follows the store.
    void refreshStored().catch((error) => showError(line, error));
  });
  // The listeners belong to this screen only.
  window.addEventListener("hashchange", () => { void unlistenProgress(); void unlistenDone(); }, { once: true });

  const start = (request: Record<string, unknown>, trigger: HTMLButtonElement) => runAction(trigger, line, async () => {
    const answer = await call<ParseAnswer>("desktop_paper_engine_parse", { request });
    if (answer.paper) {
      showPaper(answer.paper);
      await refreshStored();
    } else if (answer.jobId) follow(answer.jobId);
  });
  const pick = button(t("papers.pick"), () => void runAction(pick, line, async () => {
    const chosen = await call<{ key: string; path: string } | null>("desktop_paper_engine_pick_pdf");
    if (chosen) await start({ key: chosen.key, path: chosen.path }, pick);
  }), "primary", { id: "paper-pick" });
  const fromUrl = button(t("papers.fromUrl"), () => void start({ url: urlInput.value.trim() }, fromUrl), "", { id: "paper-from-url" });
  const cancel = button(t("common.cancel"), () => void runAction(cancel, line, async () => {
    await call("desktop_paper_engine_cancel");
  }), "ghost danger", { id: "paper-cancel" });

  const status = h("div", { id: "paper-status" });
  // The settings the status repeats are in the form beside it (the remote key among them).
  const refreshStatus = async () => {
    const { settings: _settings, ...rest } = await call<Record<string, unknown>>("desktop_paper_engine_status");
    // The translation tool's state is a word ("probing", "missing") or the installed version.
    const tool = rest.babeldoc;
    if (typeof tool === "string") rest.babeldoc = codeName(tool);
    else if (tool && typeof tool === "object" && "installed" in tool) rest.babeldoc = String((tool as { installed: unknown }).installed);
    replace(status, resultView(rest));
  };
  const settingsBox = h("form", { className: "editor compact", id: "paper-settings" });
  const settingsLine = errorLine();
  const loadSettings = async () => {
    const s = await call<Record<string, string>>("desktop_paper_engine_settings");
    const engine = h("select", { name: "engine" }, h("option", { value: "builtin" }, t("papers.builtin")), h("option", { value: "docling-serve" }, "docling-serve"));
    engine.value = s.engine;
    const save = button(t("common.save"), () => void runAction(save, settingsLine, async () => {
      await call("desktop_paper_engine_configure", { settings: {
        engine: engine.value, doclingServeUrl: inputValue(settingsBox, "doclingServeUrl"), doclingServeKey: inputValue(settingsBox, "doclingServeKey"),
        babeldocCommand: inputValue(settingsBox, "babeldocCommand"),
      } });
      await loadSettings();
      await refreshStatus();
    }), "primary", { id: "paper-settings-save" });
    const prepare = button(t("papers.prepare"), () => void runAction(prepare, settingsLine, async () => {
      const answer = await call<ParseAnswer | null>("desktop_paper_engine_prepare");
      if (answer && answer.jobId) follow(answer.jobId);
      await refreshStatus();
    }), "ghost", { id: "paper-prepare" });
    replace(settingsBox, field(t("papers.engine"), engine),
      field(t("papers.remoteUrl"), h("input", { name: "doclingServeUrl", value: s.doclingServeUrl })),
      field(t("papers.remoteKey"), h("input", { name: "doclingServeKey", type: "password", value: s.doclingServeKey })),
      field(t("papers.translator"), h("input", { name: "babeldocCommand", value: s.babeldocCommand })),
      h("div", { className: "actions" }, save, prepare), settingsLine);
  };

  root.append(pageHeader(t("nav.papers")),
    section(t("papers.open"), h("div", { className: "inline-form" }, pick, field(t("library.pdfUrl"), urlInput), fromUrl, cancel),
      progress, line),
    reader,
    section(lt("papers.list"), storedList),
    h("div", { className: "grid" }, section(t("papers.settings"), settingsBox), section(t("papers.status"), status)));
  await runAction(null, settingsLine, loadSettings);
  await runAction(null, settingsLine, refreshStatus);
  await runAction(null, line, refreshStored);
  if (params[0]) await openKey(params[0], null);
}
