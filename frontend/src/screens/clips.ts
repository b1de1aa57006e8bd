// Clips sent by the browser extension, and their promotion into the library.
import { call } from "../api";
import { h, field, inputValue } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import type { Clip } from "../types";
import { button, empty, errorLine, loading, pageHeader, replace, runAction } from "../ui";

export async function renderClips(root: HTMLElement): Promise<void> {
  const body = h("div", {}, loading());
  root.append(pageHeader(t("nav.clips"), button(t("common.refresh"), () => void refresh(), "ghost")), body);
  const refresh = async () => {
    const clips = await call<Clip[]>("list_extension_clips", { limit: 50 });
    if (!clips.length) return replace(body, empty());
    replace(body, h("ul", { className: "records" }, ...clips.map(clipItem)));
  };
  await refresh();
}

function clipItem(clip: Clip): HTMLElement {
  const line = errorLine();
  const done = h("span", { className: "badge ok", hidden: "true" }, t("clips.promoted"));
  const promote = (btn: HTMLButtonElement, command: string, args: Record<string, unknown>) =>
    void runAction(btn, line, async () => {
      await call(command, { clipId: clip.id, ...args });
      done.hidden = false;
    });
  const toCard = button(t("clips.toCard"), () => promote(toCard, "promote_extension_clip_to_flashcard", {}), "ghost", { "data-action": "to-card" });
  const toViewpoint = button(t("clips.toViewpoint"), () => promote(toViewpoint, "promote_extension_clip_to_viewpoint", { isPrivate: false }), "ghost", { "data-action": "to-viewpoint" });
  const target = h("form", { className: "inline-form" },
    field(t("clips.target"), h("select", { name: "targetType" }, h("option", { value: "article" }, t("library.articles")),
      h("option", { value: "paper" }, t("library.papers")), h("option", { value: "book" }, t("library.books")))),
    field("ID", h("input", { name: "targetId", size: 16 })));
  const toAnnotation = button(t("clips.toAnnotation"), () => promote(toAnnotation, "promote_extension_clip_to_annotation", {
    targetType: inputValue(target, "targetType"), targetId: inputValue(target, "targetId"), blockId: "body",
  }), "ghost", { "data-action": "to-annotation" });
  target.append(toAnnotation);
  return h("li", { className: "record clip", "data-id": clip.id },
    h("span", { className: "record-title" }, clip.pageTitle || clip.url || clip.id),
    clip.selectedText ? h("blockquote", {}, clip.selectedText) : null,
    clip.note ? h("p", {}, clip.note) : null,
    h("span", { className: "muted small" }, [clip.url ?? "", formatStamp(clip.createdAt, locale())].filter(Boolean).join(" · ")),
    h("div", { className: "row-actions" }, toCard, toViewpoint, done), target, line);
}
