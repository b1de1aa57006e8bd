// Flashcards: the list with the due count, a new card, and a review session driven by the keyboard.
import { call } from "../api";
import { h, field, inputValue } from "../dom";
import { parseStamp } from "../format";
import { t } from "../i18n";
import type { Flashcard } from "../types";
import { setDueCount } from "../state";
import { button, empty, errorLine, loading, pageHeader, replace, runAction, section } from "../ui";

const dayMs = 86400000;

// Which of the listed cards go into a review: the backend's rule (the last review, else the last
// change, plus the interval in days; due when that falls before the end of today, UTC). The count
// shown is the backend's own, over every card, not only the listed ones.
export function isDue(card: Flashcard, nowMs: number): boolean {
  const base = parseStamp(card.lastReviewedAt) ?? parseStamp(card.updatedAt) ?? nowMs;
  const endOfToday = (Math.floor(nowMs / dayMs) + 1) * dayMs;
  return base + card.daysUntilReview * dayMs <= endOfToday;
}

export async function renderFlashcards(root: HTMLElement): Promise<void> {
  const line = errorLine();
  const dueBadge = h("span", { className: "badge", id: "due-count" });
  const reviewButton = button(t("cards.review"), () => undefined, "primary", { id: "review-start" });
  const body = h("div", {}, loading());
  root.append(pageHeader(t("nav.flashcards"), dueBadge, reviewButton), line);

  const form = h("form", { className: "editor compact", id: "card-form" },
    field(t("cards.front"), h("textarea", { name: "front", rows: 2, required: "true" })),
    field(t("cards.back"), h("textarea", { name: "back", rows: 2, required: "true" })));
  const create = button(t("cards.new"), () => undefined, "primary", { id: "card-create" });
  create.type = "submit";
  const formLine = errorLine();
  form.append(create, formLine);
  root.append(h("div", { className: "columns" }, section(t("cards.all"), body), section(t("cards.new"), form)));

  let cards: Flashcard[] = [];
  const refresh = async () => {
    const [listed, summary] = await Promise.all([call<Flashcard[]>("list_flashcards", { limit: 100 }),
      call<{ totalDue: number }>("get_due_flashcards_summary")]);
    cards = listed;
    const due = cards.filter((c) => isDue(c, Date.now()));
    dueBadge.textContent = t("cards.dueCount", { n: summary.totalDue });
    dueBadge.dataset.count = String(summary.totalDue);
    setDueCount(summary.totalDue);
    reviewButton.disabled = due.length === 0;
    if (!cards.length) return replace(body, empty());
    const table = h("table", { className: "table" }, h("thead", {}, h("tr", {},
      h("th", {}, t("cards.front")), h("th", {}, t("cards.back")), h("th", {}, t("cards.level")), h("th", {}, t("cards.nextIn")), h("th", {}, t("cards.reviews")))));
    const rows = h("tbody", {});
    for (const card of cards) {
      rows.append(h("tr", { "data-id": card.id, className: isDue(card, Date.now()) ? "due" : "" },
        h("td", {}, card.front), h("td", {}, card.back), h("td", {}, String(card.level)), h("td", {}, String(card.daysUntilReview)),
        h("td", {}, String(card.reviewCount))));
    }
    table.append(rows);
    replace(body, table);
  };

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void runAction(create, formLine, async () => {
      await call("create_flashcard", { front: inputValue(form, "front"), back: inputValue(form, "back"), source: "manual" });
      form.reset();
      await refresh();
    });
  });
  reviewButton.addEventListener("click", () => startReview(root, cards.filter((c) => isDue(c, Date.now())), () => void refresh()));
  await refresh();
}

function startReview(root: HTMLElement, queue: Flashcard[], finished: () => void): void {
  const overlay = h("div", { className: "review", id: "review", tabindex: "-1", role: "dialog" });
  const line = errorLine();
  let index = 0;
  let revealed = false;
  let busy = false;

  const close = () => {
    document.removeEventListener("keydown", onKey);
    overlay.remove();
    finished();
  };
  const answer = (remembered: boolean) => {
    if (busy || !revealed || index >= queue.length) return;
    busy = true;
    void runAction(null, line, async () => {
      await call("review_flashcard", { flashcardId: queue[index].id, remembered });
      index += 1;
      revealed = false;
    }).finally(() => {
      busy = false;
      draw();
    });
  };
  const draw = () => {
    if (index >= queue.length) {
      replace(overlay, h("div", { className: "review-card" }, h("h2", {}, t("cards.finished")), button(t("common.done"), close, "primary", { id: "review-done" })));
      return;
    }
    const card = queue[index];
    replace(overlay, h("div", { className: "review-card", "data-id": card.id },
      h("p", { className: "muted small" }, `${index + 1} / ${queue.length} · ${card.source}`),
      h("p", { className: "review-front" }, card.front),
      revealed ? h("p", { className: "review-back" }, card.back) : null,
      h("div", { className: "actions" },
        ...(revealed
          ? [button(t("cards.forgot"), () => answer(false), "danger", { id: "review-forgot" }), button(t("cards.remembered"), () => answer(true), "primary", { id: "review-remembered" })]
          : [button(t("cards.show"), () => { revealed = true; draw(); }, "primary", { id: "review-show" })]),
      ),
      h("p", { className: "muted small" }, t("cards.keys")), line));
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === "Escape") close();
    else if (event.key === " " || event.key === "Enter") {
      event.preventDefault();
      if (index >= queue.length) close();
      else if (!revealed) { revealed = true; draw(); }
    } else if (event.key === "1" || event.key === "ArrowLeft") answer(false);
    else if (event.key === "2" || event.key === "ArrowRight") answer(true);
  };
  document.addEventListener("keydown", onKey);
  root.append(overlay);
  draw();
  overlay.focus();
}
