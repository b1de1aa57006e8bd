// Clips sent by the browser extension, a page at a time, and their promotion into the library; an
// annotation's target is picked from the library's own items.
import { call } from "../api";
import { h, field } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import { codeName, lt } from "../library_text";
import type { LibraryKind, LibraryPage } from "../library_types";
import type { Article, Book, Clip, Paper } from "../types";
import { button, empty, errorLine, loading, pageHeader, replace, runAction, showError } from "../ui";
import { kindLabel, loadPage, PAGE_SIZE } from "./library";
import { keptOffset, pager } from "./library_pager";

let clipOffset = 0;

export async function renderClips(root: HTMLElement): Promise<void> {
  const body = h("div", { id: "clip-list" }, loading());
  const line = errorLine();
  const refresh = async (offset: number): Promise<void> => {
    let page = await call<LibraryPage<Clip>>("window_list_library_page", { kind: "clips", offset, limit: PAGE_SIZE });
    const kept = keptOffset(page.total, offset, PAGE_SIZE);
    if (kept !== offset) page = await call<LibraryPage<Clip>>("window_list_library_page", { kind: "clips", offset: kept, limit: PAGE_SIZE });
    clipOffset = page.offset;
    if (!page.items.length) return replace(body, empty());
    replace(body, h("ul", { className: "records" }, ...page.items.map(clipItem)),
      pager(page.total, page.offset, PAGE_SIZE, (next) => void runAction(null, line, () => refresh(next))));
  };
  root.append(pageHeader(t("nav.clips"), button(t("common.refresh"), () => void runAction(null, line, () => refresh(clipOffset)), "ghost")), line, body);
  await runAction(null, line, () => refresh(clipOffset));
}

function statusBadge(clip: Clip): HTMLElement {
  return h("span", { className: clip.syncStatus === "SYNCED" ? "badge ok clip-status" : "badge clip-status", "data-status": clip.syncStatus },
    codeName(clip.syncStatus));
}

// The target of an annotation: a kind, then one of its items, newest first, narrowed by title.
function targetPicker(): { element: HTMLElement; value(): { targetType: string; targetId: string } | null } {
  const kinds: LibraryKind[] = ["articles", "papers", "books"];
  const kind = h("select", { name: "targetKind" }, ...kinds.map((k) => h("option", { value: k }, kindLabel(k))));
  const filter = h("input", { type: "search", name: "targetFilter", placeholder: lt("library.filter"), size: 14 });
  const item = h("select", { name: "targetId", className: "target-item" });
  const line = errorLine();
  let asked = 0;
  const fill = async () => {
    const token = ++asked;
    const page = await loadPage(kind.value as LibraryKind, 0, filter.value);
    if (token !== asked) return;
    const items = page.items as Array<Article | Paper | Book>;
    replace(item, ...(items.length
      ? items.map((record) => h("option", { value: record.id }, record.title || record.id))
      : [h("option", { value: "", disabled: "true" }, lt("clips.noTargets"))]));
  };
  const refill = () => void fill().catch((error) => showError(line, error));
  kind.addEventListener("change", refill);
  filter.addEventListener("input", refill);
  refill();
  const element = h("div", { className: "target-picker" },
    field(lt("clips.kind"), kind), field(lt("library.filter"), filter), field(lt("clips.item"), item), line);
  const targetTypes: Record<string, string> = { articles: "article", papers: "paper", books: "book" };
  return {
    element,
    value: () => (item.value ? { targetType: targetTypes[kind.value], targetId: item.value } : null),
  };
}

function clipItem(clip: Clip): HTMLElement {
  const line = errorLine();
  let badge = statusBadge(clip);
  const promote = (btn: HTMLButtonElement, send: () => Promise<unknown>) =>
    void runAction(btn, line, async () => {
      await send();
      const promoted = statusBadge({ ...clip, syncStatus: "SYNCED" });
      badge.replaceWith(promoted);
      badge = promoted;
    });
  const toCard = button(t("clips.toCard"), () => promote(toCard, () => call("promote_extension_clip_to_flashcard", { clipId: clip.id })), "ghost", { "data-action": "to-card" });
  const toViewpoint = button(t("clips.toViewpoint"), () => promote(toViewpoint, () => call("promote_extension_clip_to_viewpoint", { clipId: clip.id, isPrivate: false })), "ghost", { "data-action": "to-viewpoint" });
  const target = h("div", { className: "inline-form clip-target" });
  let picker: ReturnType<typeof targetPicker> | null = null;
  const toAnnotation = button(t("clips.toAnnotation"), () => {
    if (!picker) {
      // The picker asks the library only when the user wants to annotate.
      picker = targetPicker();
      replace(target, picker.element, confirmAnnotation);
      return;
    }
  }, "ghost", { "data-action": "to-annotation" });
  const confirmAnnotation = button(lt("clips.pickTarget"), () => {
    const chosen = picker?.value();
    if (!chosen) {
      showError(line, lt("clips.noTargets"));
      return;
    }
    promote(confirmAnnotation, () => call("promote_extension_clip_to_annotation", { clipId: clip.id, ...chosen, blockId: "body" }));
  }, "primary", { "data-action": "annotate-target" });
  return h("li", { className: "record clip", "data-id": clip.id },
    h("span", { className: "record-title" }, clip.pageTitle || clip.url || clip.id),
    clip.selectedText ? h("blockquote", {}, clip.selectedText) : null,
    clip.note ? h("p", {}, clip.note) : null,
    h("span", { className: "muted small" }, [clip.url ?? "", formatStamp(clip.createdAt, locale())].filter(Boolean).join(" · ")),
    h("div", { className: "row-actions" }, badge, toCard, toViewpoint, toAnnotation), target, line);
}
