// The library: articles, papers and books, a page at a time; one record opened with its text,
// annotations, viewpoints, a flashcard made from it and a reading session. Every change is one
// item's own command, so rows that other writers add meanwhile (captures from the browser extension)
// are never touched, however large the library is.
import { call, type CommandArgs } from "../api";
import { h, field, inputValue } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import { codeName, lt } from "../library_text";
import type { LibraryKind, LibraryPage } from "../library_types";
import { renderMarkdown } from "../markdown";
import { navigate } from "../state";
import type { Annotation, Article, Book, Paper, Viewpoint } from "../types";
import { button, empty, errorLine, facts, loading, pageHeader, replace, runAction, section, showError } from "../ui";
import { keptOffset, pager } from "./library_pager";

type Kind = LibraryKind;
type LibraryRecord = Article | Paper | Book;
type Fields = Record<string, unknown>;

export const PAGE_SIZE = 50;
const targetType: Record<Kind, string> = { articles: "article", papers: "paper", books: "book" };
// The page each list was left on, so that coming back from a record shows the same page.
const pageOffset: Record<Kind, number> = { articles: 0, papers: 0, books: 0 };

export function loadPage(kind: Kind, offset: number, contains = ""): Promise<LibraryPage<LibraryRecord>> {
  const args: CommandArgs["window_list_library_page"] = { kind, offset, limit: PAGE_SIZE };
  if (contains.trim()) args.contains = contains.trim();
  return call<LibraryPage<LibraryRecord>>("window_list_library_page", args);
}

function authorsOf(kind: Kind, record: LibraryRecord): string {
  if (kind === "papers") return (record as Paper).authors.join(", ");
  return (record as Article | Book).authorString ?? "";
}

function subtitle(kind: Kind, record: LibraryRecord): string {
  const parts = [authorsOf(kind, record)];
  if (kind === "papers") parts.push((record as Paper).year ? String((record as Paper).year) : "");
  else if (kind === "articles") parts.push((record as Article).siteName ?? "");
  else parts.push((record as Book).isbn ?? "");
  return parts.filter(Boolean).join(" · ");
}

const optional = (value: string): string | null => (value.trim() ? value.trim() : null);

function editorFields(kind: Kind, record: LibraryRecord | null): HTMLElement[] {
  const text = (name: string, label: string, value: string | null | undefined, attrs: Record<string, string> = {}) =>
    field(label, h("input", { name, value: value ?? "", ...attrs }));
  const area = (name: string, label: string, value: string) => field(label, h("textarea", { name, rows: 5 }, value));
  const rows = [text("title", t("library.title"), record?.title, { required: "true" }), text("sourceUrl", t("library.sourceUrl"), record?.sourceUrl)];
  if (kind === "papers") {
    const paper = record as Paper | null;
    rows.push(text("authors", t("library.authors"), paper?.authors.join(", ")), text("year", t("library.year"), paper?.year ? String(paper.year) : "", { inputmode: "numeric" }),
      text("doi", t("library.doi"), paper?.doi), text("arxivId", t("library.arxiv"), paper?.arxivId), text("pdfUrl", t("library.pdfUrl"), paper?.pdfUrl),
      area("abstractText", t("library.abstract"), paper?.abstractText ?? ""));
  } else if (kind === "books") {
    const book = record as Book | null;
    rows.push(text("authorString", t("library.author"), book?.authorString), text("isbn", t("library.isbn"), book?.isbn));
  } else {
    const article = record as Article | null;
    rows.push(text("authorString", t("library.author"), article?.authorString), text("siteName", t("library.site"), article?.siteName),
      area("summary", t("library.summary"), article?.summary ?? ""));
  }
  return rows;
}

// The editor's values under the record's own keys.
function readEditor(kind: Kind, form: HTMLElement): Fields {
  const value = (name: string) => inputValue(form, name);
  const fields: Fields = { title: value("title").trim(), sourceUrl: value("sourceUrl").trim() };
  if (kind === "papers") {
    const year = parseInt(value("year"), 10);
    Object.assign(fields, {
      authors: value("authors").split(/[,，]/).map((a) => a.trim()).filter(Boolean), year: Number.isFinite(year) ? year : 0,
      doi: optional(value("doi")), arxivId: optional(value("arxivId")), pdfUrl: optional(value("pdfUrl")), abstractText: value("abstractText"),
    });
  } else if (kind === "books") {
    Object.assign(fields, { authorString: optional(value("authorString")), isbn: optional(value("isbn")) });
  } else {
    Object.assign(fields, { authorString: optional(value("authorString")), siteName: optional(value("siteName")), summary: value("summary") });
  }
  return fields;
}

// Only what the user changed is sent, so an edit never writes back a value read before another
// writer changed it.
function changedFields(fields: Fields, base: LibraryRecord): Fields {
  const changed: Fields = {};
  for (const [key, value] of Object.entries(fields)) {
    if (JSON.stringify(value) !== JSON.stringify((base as unknown as Fields)[key] ?? null)) changed[key] = value;
  }
  return changed;
}

// One item's edit; an item deleted meanwhile (elsewhere, or in another window) is said so plainly.
async function updateItem(kind: string, id: string, fields: Fields): Promise<void> {
  try {
    await call("window_update_library_item", { kind, id, fields });
  } catch (error) {
    if (error instanceof Error && error.message.startsWith("library item not found")) throw new Error(lt("library.gone"));
    throw error;
  }
}

function editor(kind: Kind, base: LibraryRecord | null, done: (saved: boolean) => void): HTMLElement {
  const line = errorLine();
  const form = h("form", { className: "editor", id: "record-editor" }, ...editorFields(kind, base));
  const save = button(t("common.save"), () => undefined, "primary", { id: "record-save", type: "submit" });
  save.type = "submit";
  form.append(h("div", { className: "actions" }, save, button(t("common.cancel"), () => done(false))), line);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const fields = readEditor(kind, form);
    if (!fields.title) {
      showError(line, lt("library.titleMissing"));
      return;
    }
    void runAction(save, line, async () => {
      if (!base) await call("window_create_library_item", { kind, fields });
      else {
        const changed = changedFields(fields, base);
        if (Object.keys(changed).length) await updateItem(kind, base.id, changed);
      }
    }).then((saved) => {
      if (saved) done(true);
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
  const body = h("div", { className: "list-body", id: "library-list" }, loading());
  const line = errorLine();
  const createButton = button(t("library.new"), () => replace(body, editor(kind, null, (saved) => {
    if (saved) pageOffset[kind] = 0;
    void show();
  })), "primary", { id: "library-new" });
  root.append(pageHeader(t("nav.library"), createButton), tabs, line, body);

  const show = () => runAction(null, line, () => refresh(pageOffset[kind]));
  const refresh = async (offset: number): Promise<void> => {
    let page = await loadPage(kind, offset);
    const kept = keptOffset(page.total, offset, PAGE_SIZE);
    if (kept !== offset) page = await loadPage(kind, kept);
    pageOffset[kind] = page.offset;
    if (!page.items.length) return replace(body, empty());
    const list = h("ul", { className: "records" });
    for (const record of page.items) {
      const remove = button(t("common.delete"), () => {
        if (!confirm(t("common.confirmDelete"))) return;
        void runAction(remove, line, async () => {
          await call("window_delete_library_item", { kind, id: record.id });
          await refresh(pageOffset[kind]);
        });
      }, "ghost danger", { "data-action": "delete" });
      const edit = button(t("common.edit"), () => replace(body, editor(kind, record, () => void show())), "ghost", { "data-action": "edit" });
      list.append(h("li", { className: "record", "data-id": record.id },
        h("a", { href: `#/library/${kind}/${encodeURIComponent(record.id)}`, className: "record-title" }, record.title || "—"),
        h("span", { className: "muted" }, subtitle(kind, record)),
        h("span", { className: "muted small" }, formatStamp(record.updatedAt, locale())),
        h("span", { className: "row-actions" }, edit, remove)));
    }
    replace(body, list, pager(page.total, page.offset, PAGE_SIZE, (next) => void runAction(null, line, () => refresh(next))));
  };
  await show();
}

async function renderRecord(root: HTMLElement, kind: Kind, id: string): Promise<void> {
  const record = await call<LibraryRecord | null>("window_get_library_item", { kind, id });
  const back = button(t("common.back"), () => navigate("library", kind), "ghost", { id: "record-back" });
  if (!record) {
    root.append(pageHeader(t("nav.library"), back), h("p", { className: "notice", id: "record-gone" }, lt("library.gone")));
    return;
  }
  root.append(pageHeader(record.title || "—", back));
  const type = targetType[kind];
  const details: Array<[string, string]> = [];
  const authors = authorsOf(kind, record);
  if (authors) details.push([kind === "papers" ? t("library.authors").replace(/[（(].*$/, "").trim() : t("library.author"), authors]);
  if (kind === "articles" && (record as Article).siteName) details.push([t("library.site"), (record as Article).siteName as string]);
  if (kind === "papers" && (record as Paper).year) details.push([t("library.year"), String((record as Paper).year)]);
  if (kind === "papers" && (record as Paper).doi) details.push([t("library.doi"), (record as Paper).doi as string]);
  if (kind === "books" && (record as Book).isbn) details.push([t("library.isbn"), (record as Book).isbn as string]);
  details.push([t("library.sourceUrl"), record.sourceUrl || "—"], [t("library.updated"), formatStamp(record.updatedAt, locale())]);
  const reading = readingControls(type, record.id);
  root.append(h("div", { className: "record-head" }, facts(details), reading));

  const text = h("article", { className: "reader markdown", id: "record-text" });
  if (kind === "articles") {
    const article = record as Article;
    text.append(loading());
    const key = article.markdownKey;
    const noText = () => h("p", { className: "muted" }, t("library.noMarkdown"));
    void (async () => {
      try {
        const markdown = key ? await call<string>("read_local_article_markdown", { markdownKey: key }) : article.summary;
        if (markdown.trim()) text.innerHTML = renderMarkdown(markdown);
        else replace(text, noText());
      } catch {
        if (article.summary.trim()) text.innerHTML = renderMarkdown(article.summary);
        else replace(text, noText());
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

// What one note of the record shows and how it is edited: its texts, under the record's own keys.
interface NoteKind<T> {
  kind: "annotations" | "viewpoints";
  quote(item: T): string;
  text(item: T): string;
  fields: Array<{ key: string; label: string; value(item: T): string }>;
}

const annotationNotes: NoteKind<Annotation> = {
  kind: "annotations",
  quote: (a) => a.selectedText,
  text: (a) => a.note,
  fields: [{ key: "selectedText", label: "library.selected", value: (a) => a.selectedText }, { key: "note", label: "library.note", value: (a) => a.note }],
};

const viewpointNotes: NoteKind<Viewpoint> = {
  kind: "viewpoints",
  quote: () => "",
  text: (v) => v.content,
  fields: [{ key: "content", label: "library.viewpoint", value: (v) => v.content }],
};

function notesList<T extends { id: string; createdAt: string }>(
  id: string, notes: NoteKind<T>, load: () => Promise<T[]>, record: LibraryRecord,
): { list: HTMLElement; refresh: () => Promise<void> } {
  const list = h("ul", { className: "notes", id });
  const refresh = async () => {
    const mine = await load();
    replace(list, ...(mine.length ? mine.map((item) => noteItem(item, notes, record, refresh)) : [empty()]));
  };
  return { list, refresh };
}

async function annotationsPanel(type: string, record: LibraryRecord): Promise<HTMLElement> {
  const line = errorLine();
  const { list, refresh } = notesList("annotation-list", annotationNotes, async () =>
    (await call<Annotation[]>("list_annotations")).filter((a) => a.targetType === type && a.targetId === record.id), record);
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
  const line = errorLine();
  const { list, refresh } = notesList("viewpoint-list", viewpointNotes, async () =>
    (await call<Viewpoint[]>("list_viewpoints")).filter((v) => v.sourceType === type && v.sourceId === record.id), record);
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

// One annotation or viewpoint: edited or deleted by itself, or turned into a flashcard of the record.
function noteItem<T extends { id: string; createdAt: string }>(item: T, notes: NoteKind<T>, record: LibraryRecord, refresh: () => Promise<void>): HTMLElement {
  const line = errorLine();
  const quote = notes.quote(item);
  const note = notes.text(item);
  const sourceType = notes.kind === "annotations" ? "annotation" : "viewpoint";
  const li = h("li", { className: "note", "data-id": item.id });
  const card = button(t("library.makeCard"), () => {
    void runAction(card, line, async () => {
      await call("create_flashcard", {
        front: quote.trim() || record.title, back: note.trim() || quote.trim() || record.title, source: record.title,
        sourceType, sourceId: item.id,
      });
    }).then((made) => {
      if (!made) return;
      card.textContent = t("library.cardMade");
      card.disabled = true;
    });
  }, "ghost small", { "data-action": "make-card" });
  const edit = button(lt("note.edit"), () => {
    const form = h("form", { className: "editor compact note-editor" },
      ...notes.fields.map((f) => field(t(f.label as Parameters<typeof t>[0]), h("textarea", { name: f.key, rows: 2 }, f.value(item)))));
    const save = button(lt("note.saveEdit"), () => undefined, "primary small", { "data-action": "save-note" });
    save.type = "submit";
    form.append(h("div", { className: "actions" }, save, button(t("common.cancel"), () => void refresh(), "ghost small")), line);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const fields: Fields = {};
      for (const f of notes.fields) if (inputValue(form, f.key) !== f.value(item)) fields[f.key] = inputValue(form, f.key);
      void runAction(save, line, async () => {
        if (Object.keys(fields).length) await updateItem(notes.kind, item.id, fields);
        await refresh();
      });
    });
    replace(li, form);
  }, "ghost small", { "data-action": "edit-note" });
  const remove = button(lt("note.delete"), () => {
    if (!confirm(t("common.confirmDelete"))) return;
    void runAction(remove, line, async () => {
      await call("window_delete_library_item", { kind: notes.kind, id: item.id });
      await refresh();
    });
  }, "ghost small danger", { "data-action": "delete-note" });
  li.append(quote ? h("blockquote", {}, quote) : "", h("p", {}, note),
    h("span", { className: "muted small" }, formatStamp(item.createdAt, locale())),
    h("span", { className: "row-actions" }, card, edit, remove), line);
  return li;
}

// The kind name of a library target, for the clip screen's picker.
export function kindLabel(kind: Kind): string {
  return codeName(targetType[kind]);
}
