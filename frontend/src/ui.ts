// Shared pieces of every screen: an error line next to the action that failed, busy buttons, and
// simple tables and cards.
import { errorText } from "./api";
import { h, clear } from "./dom";
import { t } from "./i18n";

// The place where an action's failure is shown: the backend's own text, as it came.
export function errorLine(): HTMLParagraphElement {
  const line = h("p", { className: "error", role: "alert" });
  line.hidden = true;
  return line;
}

export function showError(line: HTMLElement, error: unknown): void {
  line.hidden = false;
  line.textContent = errorText(error);
}

export function hideError(line: HTMLElement): void {
  line.hidden = true;
  line.textContent = "";
}

// Runs `work` with the button disabled and a spinner shown; a failure lands in `line`.
export async function runAction(button: HTMLButtonElement | null, line: HTMLElement, work: () => Promise<void>): Promise<boolean> {
  hideError(line);
  if (button) {
    button.disabled = true;
    button.classList.add("busy");
  }
  try {
    await work();
    return true;
  } catch (error) {
    showError(line, error);
    return false;
  } finally {
    if (button) {
      button.disabled = false;
      button.classList.remove("busy");
    }
  }
}

export function button(label: string, onClick: (event: MouseEvent) => void, kind = "", attrs: Record<string, string> = {}): HTMLButtonElement {
  return h("button", { type: "button", className: kind ? `btn ${kind}` : "btn", onclick: onClick as EventListener, ...attrs }, label);
}

export function loading(): HTMLElement {
  return h("p", { className: "muted loading" }, h("span", { className: "spinner" }), t("common.loading"));
}

export function empty(): HTMLElement {
  return h("p", { className: "muted empty" }, t("common.empty"));
}

export function section(title: string, ...children: Array<Node | null>): HTMLElement {
  return h("section", { className: "card" }, h("h2", {}, title), ...children);
}

export function facts(rows: Array<[string, string | Node]>): HTMLDListElement {
  const list = h("dl", { className: "facts" });
  for (const [label, value] of rows) list.append(h("dt", {}, label), h("dd", {}, value));
  return list;
}

export function replace(target: HTMLElement, ...children: Array<Node>): void {
  clear(target);
  target.append(...children);
}

export function pageHeader(title: string, ...actions: Node[]): HTMLElement {
  return h("header", { className: "page-header" }, h("h1", {}, title), h("div", { className: "actions" }, ...actions));
}
