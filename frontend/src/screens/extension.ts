// The browser extension's bridge, its pairing and paired extensions; feed updates and the flashcard
// reminder; program updates.
import { call, errorText, listen } from "../api";
import { h, field } from "../dom";
import { formatStamp } from "../format";
import { locale, t, TextKey } from "../i18n";
import { button, errorLine, pageHeader, replace, runAction, section } from "../ui";
import { resultView } from "./models";

export async function renderExtension(root: HTMLElement): Promise<void> {
  const line = errorLine();
  const status = h("div", { id: "bridge-status" });
  const paired = h("div", { id: "paired-list" });
  const idInput = h("input", { name: "extensionId", id: "pair-extension-id", size: 40 });
  const pairOut = h("div", { className: "result-box", id: "pair-result" });
  const refresh = async () => {
    replace(status, resultView(await call("desktop_extension_bridge_status")));
    replace(paired, resultView(await call("list_authorized_extensions")));
  };
  const pair = button(t("ext.pair"), () => void runAction(pair, line, async () => {
    replace(pairOut, resultView(await call("authorize_extension", { extensionId: idInput.value.trim() })));
    await refresh();
  }), "primary", { id: "pair-run" });
  root.append(pageHeader(t("nav.extension"), button(t("common.refresh"), () => void runAction(null, line, refresh), "ghost")),
    h("div", { className: "grid" },
      section(t("ext.bridge"), status),
      section(t("ext.pairTitle"), h("div", { className: "inline-form" }, field(t("ext.extensionId"), idInput), pair), line, pairOut, h("h3", {}, t("ext.paired")), paired)));
  await runAction(null, line, refresh);
}

interface Subscription {
  id: string;
  feedUrl: string;
  title: string | null;
  lastFetchedAt: string | null;
  lastError: string | null;
  errorCount: number;
  itemCount: number;
}

interface FeedItem {
  id: string;
  subscriptionId: string;
  title: string | null;
  url: string;
  publishedAt: string | null;
  snippet: string | null;
  author: string | null;
  createdAt: string;
}

// The window's own feed commands answer these texts; shown in the window's language.
const feedErrors: Record<string, TextKey> = {
  "feed address must be an http or https address": "rem.badAddress",
  "this feed is already subscribed": "rem.duplicate",
  "subscription not found": "rem.gone",
};

function feedError(error: unknown): Error {
  const text = errorText(error);
  return new Error(feedErrors[text] ? t(feedErrors[text]) : text);
}

export async function renderReminders(root: HTMLElement): Promise<void> {
  const line = errorLine();
  const form = h("form", { className: "editor compact", id: "reminder-form" });
  const saved = h("span", { className: "badge ok", id: "reminder-saved", hidden: "true" }, t("common.saved"));
  const due = h("div", { id: "due-summary" });
  const load = async () => {
    const config = await call<Record<string, unknown>>("get_flashcard_reminder_config");
    const hour = h("input", { name: "preferredHour", type: "number", min: 0, max: 23, value: String(config.preferredHour ?? 9) });
    const max = h("input", { name: "maxCardsPerSession", type: "number", min: 1, max: 500, value: String(config.maxCardsPerSession ?? 20) });
    const enabled = h("input", { type: "checkbox", name: "enabled", checked: Boolean(config.enabled ?? true) });
    // The reminder checks once an hour and reminds on the chosen hour of every day; switching it
    // off is the one other choice it honours, so that is all the screen offers. The stored
    // frequency goes back as it was.
    const save = button(t("common.save"), () => void runAction(save, line, async () => {
      saved.hidden = true;
      await call("update_flashcard_reminder_config", {
        frequency: String(config.frequency ?? "daily"), preferredHour: Number(hour.value), maxCardsPerSession: Number(max.value), enabled: enabled.checked,
      });
      await load();
      saved.hidden = false;
    }), "primary", { id: "reminder-save" });
    replace(form, h("label", { className: "check" }, enabled, t("rem.enabled")), h("p", { className: "muted small" }, t("rem.dailyHint")),
      field(t("rem.hour"), hour), field(t("rem.max"), max), h("div", { className: "actions" }, save, saved));
    replace(due, resultView(await call("get_due_flashcards_summary")));
  };

  const feedLine = errorLine();
  const subscriptions = h("ul", { className: "records compact", id: "feed-subscriptions" });
  const items = h("ul", { className: "records", id: "feed-items" });
  const urlInput = h("input", { name: "feedUrl", id: "feed-url", type: "url", size: 44, placeholder: "https://example.org/feed.xml", required: "true" });
  const titleInput = h("input", { name: "title", id: "feed-title", size: 24 });
  const addForm = h("form", { className: "inline-form", id: "feed-form" }, field(t("rem.feedUrl"), urlInput), field(t("library.title"), titleInput));
  const add = button(t("rem.subscribe"), () => undefined, "primary", { id: "feed-add" });
  add.type = "submit";
  addForm.append(add);
  const drawFeeds = async () => {
    const [subs, stored] = await Promise.all([call<Subscription[]>("window_list_feed_subscriptions"), call<FeedItem[]>("window_list_feed_items", { limit: 100 })]);
    const names = new Map(subs.map((s) => [s.id, s.title || s.feedUrl]));
    replace(subscriptions, ...(subs.length ? subs.map((s) => {
      const rowLine = errorLine();
      const remove: HTMLButtonElement = button(t("rem.unsubscribe"), () => {
        if (!confirm(t("rem.confirmRemove"))) return;
        void runAction(remove, rowLine, async () => {
          try {
            await call("window_remove_feed_subscription", { subscriptionId: s.id });
          } catch (error) {
            throw feedError(error);
          }
          await drawFeeds();
        });
      }, "ghost small danger", { "data-action": "remove" });
      const state = s.lastError ? `${t("rem.fetchFailed")}: ${s.lastError}`
        : s.lastFetchedAt ? `${t("rem.fetched")} ${formatStamp(s.lastFetchedAt, locale())}` : t("rem.notFetched");
      return h("li", { className: "record", "data-id": s.id }, h("span", { className: "record-title" }, s.title || s.feedUrl),
        h("span", { className: "muted small" }, [s.title ? s.feedUrl : "", t("rem.itemCount", { n: s.itemCount }), state].filter(Boolean).join(" · ")),
        h("span", { className: "row-actions" }, remove), rowLine);
    }) : [h("li", { className: "muted" }, t("rem.noSubscriptions"))]));
    replace(items, ...(stored.length ? stored.map((item) => h("li", { className: "record feed-item", "data-id": item.id },
      h("span", { className: "record-title" }, item.title || item.url),
      h("span", { className: "muted small" }, [names.get(item.subscriptionId) ?? "", item.author ?? "", item.publishedAt ?? formatStamp(item.createdAt, locale())].filter(Boolean).join(" · ")),
      item.snippet ? h("span", { className: "snippet small" }, item.snippet) : null,
      h("span", { className: "muted small feed-url" }, item.url)))
      : [h("li", { className: "muted" }, t(subs.length ? "rem.noItemsYet" : "rem.noFeeds"))]));
  };
  addForm.addEventListener("submit", (event) => {
    event.preventDefault();
    void runAction(add, feedLine, async () => {
      try {
        await call("window_add_feed_subscription", { feedUrl: urlInput.value.trim(), title: titleInput.value.trim() || null });
      } catch (error) {
        throw feedError(error);
      }
      addForm.reset();
      await drawFeeds();
    });
  });
  // The pass runs hourly in the background (its first one at start-up, maybe before this screen):
  // the stored items are the list, and each pass's event redraws it.
  const unlisten = await listen("feed-items-updated", () => void runAction(null, feedLine, drawFeeds));
  window.addEventListener("hashchange", () => void unlisten(), { once: true });
  root.append(pageHeader(t("nav.reminders")),
    h("div", { className: "grid" }, section(t("rem.title"), form, line), section(t("rem.due"), due)),
    section(t("rem.subscriptions"), h("p", { className: "muted small" }, t("rem.feedsHint")), addForm, feedLine, subscriptions),
    section(t("rem.feeds"), items));
  await runAction(null, line, load);
  await runAction(null, feedLine, drawFeeds);
}

export async function renderUpdates(root: HTMLElement): Promise<void> {
  const line = errorLine();
  const out = h("div", { className: "result-box", id: "update-result" });
  const bar = h("div", { className: "progress", hidden: "true", id: "update-progress" }, h("div", { className: "progress-bar" }, h("span", { className: "progress-fill" })),
    h("span", { className: "muted small progress-text" }));
  // The download reports the fraction received, a bare number from 0 to 1.
  const unlisten = await listen<unknown>("desktop-update-progress", (fraction) => {
    if (typeof fraction !== "number" || !Number.isFinite(fraction)) return;
    const percent = Math.round(Math.min(1, Math.max(0, fraction)) * 100);
    bar.hidden = false;
    (bar.querySelector(".progress-fill") as HTMLElement).style.width = `${percent}%`;
    (bar.querySelector(".progress-text") as HTMLElement).textContent = `${percent}%`;
  });
  window.addEventListener("hashchange", () => void unlisten(), { once: true });
  const version = await call<string>("desktop_get_app_version");
  const check = button(t("upd.check"), () => void runAction(check, line, async () => replace(out, resultView(await call("desktop_check_for_update")))), "primary", { id: "update-check" });
  const install = button(t("upd.install"), () => void runAction(install, line, async () => {
    replace(out, resultView(await call("desktop_download_and_install_update")));
  }), "", { id: "update-install" });
  root.append(pageHeader(t("nav.updates")), section(`${t("frame.version")} ${version}`, h("div", { className: "actions" }, check, install), bar, line, out));
}
