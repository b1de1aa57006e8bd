// The library: articles, papers and books; one record opened with its text, annotations, viewpoints,
// a flashcard made from it and a reading session.
import { call } from "../api";
import { h, field, inputValue } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import { renderMarkdown } from "../markdown";
import { navigate } from "../state";
import type { Annotation, Article, Book, Paper, Viewpoint } from "../types";
import { button, empty, errorLine, facts, loading, pageHeader, replace, runAction, section } from "../ui";

type Kind = "articles" | "papers" | "books";
type LibraryRecord = Article | Paper | Book;

// The list commands answer at most this many rows, and the replace commands replace the whole table:
// a list that comes back full may hold more rows than the window has seen, so it is never written back.
const LIST_CAP = 50;

const listCommand: Record<Kind, string> = { articles: "list_local_articles", papers: "list_local_papers", books: "list_local_books" };
const replaceCommand: Record<Kind, string> = { articles: "replace_local_articles", papers: "replace_local_papers", books: "replace_local_books" };
const targetType: Record<Kind, string> = { articles: "article", papers: "paper", books: "book" };

export async function loadRecords(kind: Kind): Promise<LibraryRecord[]> {
  return call<LibraryRecord[]>(listCommand[kind], { limit: LIST_CAP });
}

function now(): string {
  return new Date().toISOString();
}

function newId(kind: Kind): string {
  const random = Array.from(crypto.getRandomValues(new Uint8Array(10)), (b) => b.toString(16).padStart(2, "0")).join("");
  return `${targetType[kind]}_${random}`;
}

function subtitle(kind: Kind, record: LibraryRecord): string {
  if (kind === "papers") {
    const paper = record as Paper;
    return [paper.authors.join(", "), paper.year ? String(paper.year) : ""].filter(Boolean).join(" · ");
  }
  const other = record as Article | Book;
  return [other.authorString ?? "", kind === "articles" ? (record as Article).siteName ?? "" : (record as Book).isbn ?? ""]
    .filter(Boolean).join(" · ");
}

function blankRecord(kind: Kind): LibraryRecord {
  const stamp = now();
  const common = {
    id: newId(kind), title: "", sourceUrl: "", createdAt: stamp, updatedAt: stamp, syncStatus: "LOCAL",
    latestIngestId: null, remoteEntityType: null, remoteEntityId: null, remoteStatus: null, remoteMessage: null,
    remoteUpdatedAt: null, versionHash: "",
  };
  if (kind === "papers") return { ...common, authors: [], year: 0, arxivId: null, doi: null, pdfUrl: null, abstractText: "" };
  if (kind === "books") return { ...common, authorString: null, isbn: null, coverImageUrl: null };
  return { ...common, authorString: null, canonicalUrl: null, siteName: null, publishedAt: null, summary: "", markdownKey: null,
    imageKeys: [], coverImageUrl: null };
}

const optional = (value: string): string | null => (value.trim() ? value.trim() : null);

function editorFields(kind: Kind, record: LibraryRecord): HTMLElement[] {
  const text = (name: string, label: string, value: string | null | undefined, attrs: Record<string, string> = {}) =>
    field(label, h("input", { name, value: value ?? "", ...attrs }));
  const area = (name: string, label: string, value: string) => field(label, h("textarea", { name, rows: 5 }, value));
  const rows = [text("title", t("library.title"), record.title, { required: "true" }), text("sourceUrl", t("library.sourceUrl"), record.sourceUrl)];
  if (kind === "papers") {
    const paper = record as Paper;
    rows.push(text("authors", t("library.authors"), paper.authors.join(", ")), text("year", t("library.year"), paper.year ? String(paper.year) : "", { inputmode: "numeric" }),
      text("doi", t("library.doi"), paper.doi), text("arxivId", t("library.arxiv"), paper.arxivId), text("pdfUrl", t("library.pdfUrl"), paper.pdfUrl),
      area("abstractText", t("library.abstract"), paper.abstractText));
  } else if (kind === "books") {
    const book = record as Book;
    rows.push(text("authorString", t("library.author"), book.authorString), text("isbn", t("library.isbn"), book.isbn));
  } else {
    const article = record as Article;
    rows.push(text("authorString", t("library.author"), article.authorString), text("siteName", t("library.site"), article.siteName),
      area("summary", t("library.summary"), article.summary));
  }
  return rows;
}

function readEditor(kind: Kind, form: HTMLElement, base: LibraryRecord): LibraryRecord {
  const value = (name: string) => inputValue(form, name);
  const updated = { ...base, title: value("title").trim(), sourceUrl: value("sourceUrl").trim(), updatedAt: now() } as LibraryRecord;
  if (kind === "papers") {
    const year = parseInt(value("year"), 10);
    Object.assign(updated, {
      authors: value("authors").split(/[,，]/).map((a) => a.trim()).filter(Boolean), year: Number.isFinite(year) ? year : 0,
      doi: optional(value("doi")), arxivId: optional(value("arxivId")), pdfUrl: optional(value("pdfUrl")), abstractText: value("abstractText"),
    });
  } else if (kind === "books") {
    Object.assign(updated, { authorString: optional(value("authorString")), isbn: optional(value("isbn")) });
  } else {
    Object.assign(updated, { authorString: optional(value("authorString")), siteName: optional(value("siteName")), summary: value("summary") });
  }
  return updated;
}

function editor(kind: Kind, records: LibraryRecord[], base: LibraryRecord, isNew: boolean, done: () => void): HTMLElement {
  const line = errorLine();
  const form = h("form", { className: "editor", id: "record-editor" }, ...editorFields(kind, base));
  const save = button(t("common.save"), () => undefined, "primary", { id: "record-save", type: "submit" });
  save.type = "submit";
  form.append(h("div", { className: "actions" }, save, button(t("common.cancel"), done)), line);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const record = readEditor(kind, form, base);
    if (!record.title) {
      line.hidden = false;
      line.textContent = t("library.title") + " ?";
      return;
    }
    const next = isNew ? [record, ...records] : records.map((r) => (r.id === record.id ? record : r));
    void runAction(save, line, async () => {
      await call(replaceCommand[kind], { records: next });
      done();
    });
  });
  return form;
}

export async function renderLibrary(root: HTMLElement, params: string[]): Promise<void> {
  const kind = (["articles", "papers", "books"].includes(params[0]) ? params[0] : "articles") as Kind;
  if (params[1]) return renderRecord(root, kind, params[1]);
  const tabs = h("div", { className: "tabs", role: "tablist" });
  for (const k of ["articles", "papers", "books"] as Kind[]) {
    tabs.append(h("a", { href: `#/library/${k}`, className: k === kind ? "tab active" : "tab", role: "tab", "data-kind": k }, t(`library.${k}`)));
  }
  const body = h("div", { className: "list-body" }, loading());
  const line = errorLine();
  const createButton = button(t("library.new"), () => undefined, "primary", { id: "library-new" });
  root.append(pageHeader(t("nav.library"), createButton), tabs, line, body);

  const refresh = async () => {
    const records = await loadRecords(kind);
    const full = records.length >= LIST_CAP;
    createButton.disabled = full;
    createButton.onclick = () => replace(body, editor(kind, records, blankRecord(kind), true, () => void refresh().catch((e) => runAction(null, line, () => Promise.reject(e)))));
    if (full) {
      line.hidden = false;
      line.className = "notice";
      line.textContent = locale().startsWith("zh")
        ? `此列表已显示上限 ${LIST_CAP} 条；为免覆盖未显示的条目，这里不能新建、编辑或删除。`
        : `This list shows its limit of ${LIST_CAP} items; to keep the unseen ones, it cannot be edited here.`;
    }
    if (!records.length) return replace(body, empty());
    const list = h("ul", { className: "records" });
    for (const record of records) {
      const remove = button(t("common.delete"), () => {
        if (!confirm(t("common.confirmDelete"))) return;
        void runAction(remove, line, async () => {
          await call(replaceCommand[kind], { records: records.filter((r) => r.id !== record.id) });
          await refresh();
        });
      }, "ghost danger", { "data-action": "delete" });
      const edit = button(t("common.edit"), () => replace(body, editor(kind, records, record, false, () => void refresh())), "ghost", { "data-action": "edit" });
      remove.disabled = full;
      edit.disabled = full;
      list.append(h("li", { className: "record", "data-id": record.id },
        h("a", { href: `#/library/${kind}/${encodeURIComponent(record.id)}`, className: "record-title" }, record.title || "—"),
        h("span", { className: "muted" }, subtitle(kind, record)),
        h("span", { className: "muted small" }, formatStamp(record.updatedAt, locale())),
        h("span", { className: "row-actions" }, edit, remove)));
    }
    replace(body, list);
  };
  await refresh();
}

async function renderRecord(root: HTMLElement, kind: Kind, id: string): Promise<void> {
  const records = await loadRecords(kind);
  const record = records.find((r) => r.id === id);
  const back = button(t("common.back"), () => navigate("library", kind), "ghost");
  if (!record) {
    root.append(pageHeader(t("nav.library"), back), empty());
    return;
  }
  root.append(pageHeader(record.title, back));
  const type = targetType[kind];
  const details: Array<[string, string]> = [[t("library.sourceUrl"), record.sourceUrl || "—"], [t("library.updated"), formatStamp(record.updatedAt, locale())]];
  const subtitleText = subtitle(kind, record);
  if (subtitleText) details.unshift([t("library.author"), subtitleText]);
  const reading = readingControls(type, record.id);
  root.append(h("div", { className: "record-head" }, facts(details), reading));

  const text = h("article", { className: "reader markdown", id: "record-text" });
  if (kind === "articles") {
    const article = record as Article;
    text.append(loading());
    const key = article.markdownKey;
    void (async () => {
      try {
        const markdown = key ? await call<string>("read_local_article_markdown", { markdownKey: key }) : article.summary;
        text.innerHTML = markdown.trim() ? renderMarkdown(markdown) : `<p class="muted">${t("library.noMarkdown")}</p>`;
      } catch {
        text.innerHTML = article.summary.trim() ? renderMarkdown(article.summary) : `<p class="muted">${t("library.noMarkdown")}</p>`;
      }
    })();
  } else if (kind === "papers") {
    text.innerHTML = renderMarkdown((record as Paper).abstractText || "");
  }
  root.append(text);
  root.append(h("div", { className: "columns" }, await annotationsPanel(type, record), await viewpointsPanel(type, record)));
}

function readingControls(type: string, id: string): HTMLElement {
  const line = errorLine();
  const status = h("span", { className: "muted small" });
  let sessionId: string | null = null;
  let startedAt = 0;
  const toggle = button(t("library.startReading"), () => {
    void runAction(toggle, line, async () => {
      if (!sessionId) {
        sessionId = await call<string>("start_reading_session", { targetType: type, targetId: id });
        startedAt = Date.now();
        toggle.textContent = t("library.endReading");
        status.textContent = t("library.readingOn");
      } else {
        const seconds = Math.max(1, Math.round((Date.now() - startedAt) / 1000));
        await call("update_reading_session", { sessionId, durationSeconds: seconds, scrollDepth: scrollDepth() });
        await call("end_reading_session", { sessionId });
        sessionId = null;
        toggle.textContent = t("library.startReading");
        status.textContent = "";
      }
    });
  }, "", { id: "reading-toggle" });
  return h("div", { className: "reading" }, toggle, status, line);
}

function scrollDepth(): number {
  const content = document.getElementById("content");
  if (!content || content.scrollHeight <= content.clientHeight) return 1;
  return Math.min(1, (content.scrollTop + content.clientHeight) / content.scrollHeight);
}

async function annotationsPanel(type: string, record: LibraryRecord): Promise<HTMLElement> {
  const list = h("ul", { className: "notes", id: "annotation-list" });
  const line = errorLine();
  const refresh = async () => {
    const all = await call<Annotation[]>("list_annotations");
    const mine = all.filter((a) => a.targetType === type && a.targetId === record.id);
    replace(list, ...(mine.length ? mine.map((a) => noteItem(a.selectedText, a.note, a.createdAt, a.id, record, "annotation")) : [empty()]));
  };
  const form = h("form", { className: "editor compact", id: "annotation-form" },
    field(t("library.selected"), h("textarea", { name: "selectedText", rows: 2 })),
    field(t("library.note"), h("textarea", { name: "note", rows: 2 })));
  const add = button(t("library.addAnnotation"), () => undefined, "primary", { id: "annotation-add" });
  add.type = "submit";
  form.append(add, line);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void runAction(add, line, async () => {
      await call("create_annotation", {
        targetType: type, targetId: record.id, blockId: "body", selectedText: inputValue(form, "selectedText"), note: inputValue(form, "note"),
        sourceType: type, sourceId: record.id,
      });
      form.reset();
      await refresh();
    });
  });
  await refresh();
  return section(t("library.annotations"), list, form);
}

async function viewpointsPanel(type: string, record: LibraryRecord): Promise<HTMLElement> {
  const list = h("ul", { className: "notes", id: "viewpoint-list" });
  const line = errorLine();
  const refresh = async () => {
    const all = await call<Viewpoint[]>("list_viewpoints");
    const mine = all.filter((v) => v.sourceType === type && v.sourceId === record.id);
    replace(list, ...(mine.length ? mine.map((v) => noteItem("", v.content, v.createdAt, v.id, record, "viewpoint")) : [empty()]));
  };
  const form = h("form", { className: "editor compact", id: "viewpoint-form" },
    field(t("library.viewpoint"), h("textarea", { name: "content", rows: 3 })),
    h("label", { className: "check" }, h("input", { type: "checkbox", name: "isPrivate" }), t("library.private")));
  const add = button(t("library.addViewpoint"), () => undefined, "primary", { id: "viewpoint-add" });
  add.type = "submit";
  form.append(add, line);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const isPrivate = (form.querySelector('[name="isPrivate"]') as HTMLInputElement).checked;
    void runAction(add, line, async () => {
      await call("create_viewpoint", { content: inputValue(form, "content"), isPrivate, sourceType: type, sourceId: record.id });
      form.reset();
      await refresh();
    });
  });
  await refresh();
  return section(t("library.viewpoints"), list, form);
}

// One annotation or viewpoint, with the action that turns it into a flashcard of the record.
function noteItem(quote: string, note: string, stamp: string, id: string, record: LibraryRecord, sourceType: string): HTMLElement {
  const line = errorLine();
  const card = button(t("library.makeCard"), () => {
    void runAction(card, line, async () => {
      await call("create_flashcard", {
        front: quote.trim() || record.title, back: note.trim() || quote.trim() || record.title, source: record.title,
        sourceType, sourceId: id,
      });
    }).then((made) => {
      if (!made) return;
      card.textContent = t("library.cardMade");
      card.disabled = true;
    });
  }, "ghost small", { "data-action": "make-card" });
  return h("li", { className: "note", "data-id": id },
    quote ? h("blockquote", {}, quote) : null, h("p", {}, note), h("span", { className: "muted small" }, formatStamp(stamp, locale())), card, line);
}
