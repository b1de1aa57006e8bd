// The pager under every long list: where the page lies in the whole list, and a step either way.
import { h } from "../dom";
import { lt } from "../library_text";
import { button } from "../ui";

export function pager(total: number, offset: number, size: number, go: (offset: number) => void): HTMLElement {
  const from = total === 0 ? 0 : offset + 1;
  const to = Math.min(total, offset + size);
  const prev = button(lt("pager.prev"), () => go(Math.max(0, offset - size)), "ghost", { "data-action": "prev" });
  const next = button(lt("pager.next"), () => go(offset + size), "ghost", { "data-action": "next" });
  prev.disabled = offset <= 0;
  next.disabled = offset + size >= total;
  return h("div", { className: "pager", "data-total": total, "data-offset": offset },
    prev, h("span", { className: "muted small pager-text" }, lt("pager.range", { from, to, total })), next);
}

// The offset of the page to show after a change: the same page, or the last one when it emptied.
export function keptOffset(total: number, offset: number, size: number): number {
  if (offset < total) return offset;
  return Math.max(0, Math.floor(Math.max(0, total - 1) / size) * size);
}
