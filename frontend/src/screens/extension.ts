// The browser extension's bridge, its pairing and paired extensions; feed updates and the flashcard
// reminder; program updates.
import { call, listen } from "../api";
import { h, field } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import { button, errorLine, pageHeader, replace, runAction, section } from "../ui";
import { resultView } from "./models";

interface FeedUpdate {
  subscription_id: string;
  new_items: number;
}

// Feed updates arrive while any screen is shown; keep them for this screen.
const feedUpdates: Array<FeedUpdate & { at: string }> = [];
let listening = false;

export function startFeedListener(): void {
  if (listening) return;
  listening = true;
  void listen<FeedUpdate>("feed-items-updated", (update) => {
    feedUpdates.unshift({ ...update, at: new Date().toISOString() });
    feedUpdates.splice(50);
  }).catch(() => undefined);
}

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

export async function renderReminders(root: HTMLElement): Promise<void> {
  startFeedListener();
  const line = errorLine();
  const form = h("form", { className: "editor compact", id: "reminder-form" });
  const due = h("div", { id: "due-summary" });
  const feeds = h("ul", { className: "records", id: "feed-updates" });
  const load = async () => {
    const config = await call<Record<string, unknown>>("get_flashcard_reminder_config");
    const frequency = h("select", { name: "frequency" }, ...(["daily", "weekly", "off"] as const).map((f) => h("option", { value: f }, t(`rem.${f}`))));
    frequency.value = String(config.frequency ?? "daily");
    const hour = h("input", { name: "preferredHour", type: "number", min: 0, max: 23, value: String(config.preferredHour ?? config.preferred_hour ?? 9) });
    const max = h("input", { name: "maxCardsPerSession", type: "number", min: 1, max: 500, value: String(config.maxCardsPerSession ?? config.max_cards_per_session ?? 20) });
    const enabled = h("input", { type: "checkbox", name: "enabled", checked: Boolean(config.enabled ?? true) });
    const save = button(t("common.save"), () => void runAction(save, line, async () => {
      await call("update_flashcard_reminder_config", {
        frequency: frequency.value, preferredHour: Number(hour.value), maxCardsPerSession: Number(max.value), enabled: enabled.checked,
      });
      await load();
    }), "primary", { id: "reminder-save" });
    replace(form, h("label", { className: "check" }, enabled, t("settings.enabled")), field(t("rem.frequency"), frequency),
      field(t("rem.hour"), hour), field(t("rem.max"), max), save);
    replace(due, resultView(await call("get_due_flashcards_summary")));
  };
  const drawFeeds = () => replace(feeds, ...(feedUpdates.length
    ? feedUpdates.map((u) => h("li", { className: "record" }, h("span", { className: "record-title" }, u.subscription_id),
      h("span", { className: "muted small" }, `+${u.new_items} · ${formatStamp(u.at, locale())}`)))
    : [h("li", { className: "muted" }, t("rem.noFeeds"))]));
  const unlisten = await listen("feed-items-updated", () => drawFeeds());
  window.addEventListener("hashchange", () => void unlisten(), { once: true });
  root.append(pageHeader(t("nav.reminders")),
    h("div", { className: "grid" }, section(t("rem.title"), form, line), section(t("rem.due"), due)),
    section(t("rem.feeds"), h("p", { className: "muted small" }, t("rem.feedsHint")), feeds));
  await runAction(null, line, load);
  drawFeeds();
}

interface UpdateProgress {
  downloaded?: number;
  total?: number | null;
  chunkLength?: number;
  contentLength?: number | null;
  event?: string;
}

export async function renderUpdates(root: HTMLElement): Promise<void> {
  const line = errorLine();
  const out = h("div", { className: "result-box", id: "update-result" });
  const bar = h("div", { className: "progress", hidden: "true", id: "update-progress" }, h("div", { className: "progress-bar" }, h("span", { className: "progress-fill" })),
    h("span", { className: "muted small progress-text" }));
  let received = 0;
  const unlisten = await listen<UpdateProgress>("desktop-update-progress", (p) => {
    bar.hidden = false;
    received = p.downloaded ?? received + (p.chunkLength ?? 0);
    const total = p.total ?? p.contentLength ?? 0;
    (bar.querySelector(".progress-fill") as HTMLElement).style.width = total ? `${Math.min(100, (100 * received) / total)}%` : "30%";
    (bar.querySelector(".progress-text") as HTMLElement).textContent = total ? `${received} / ${total}` : String(received);
  });
  window.addEventListener("hashchange", () => void unlisten(), { once: true });
  const version = await call<string>("desktop_get_app_version");
  const check = button(t("upd.check"), () => void runAction(check, line, async () => replace(out, resultView(await call("desktop_check_for_update")))), "primary", { id: "update-check" });
  const install = button(t("upd.install"), () => void runAction(install, line, async () => {
    received = 0;
    replace(out, resultView(await call("desktop_download_and_install_update")));
  }), "", { id: "update-install" });
  root.append(pageHeader(t("nav.updates")), section(`${t("frame.version")} ${version}`, h("div", { className: "actions" }, check, install), bar, line, out));
}
