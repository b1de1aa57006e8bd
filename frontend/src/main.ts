// The application frame: navigation, language and theme from the settings, and the screens.
import { call, listen } from "./api";
import { h, clear } from "./dom";
import { setLanguage, t, TextKey } from "./i18n";
import type { ShellState } from "./types";
import { currentShellState, dueCount, navigate, onDueCount, onShellState, setDueCount, shellStateChanged } from "./state";
import { button } from "./ui";
import { renderLibrary } from "./screens/library";
import { renderFlashcards } from "./screens/flashcards";
import { renderClips } from "./screens/clips";
import { renderStats } from "./screens/stats";
import { renderSearch } from "./screens/search";
import { renderSettings } from "./screens/settings";
import { renderModels } from "./screens/models";
import { renderStorage } from "./screens/storage";
import { renderWorkspaces } from "./screens/workspaces";
import { renderPapers } from "./screens/papers";
import { renderExport } from "./screens/export";
import { renderExtension, renderReminders, renderUpdates } from "./screens/extension";
import { errorLine, showError } from "./ui";

export interface Screen {
  id: string;
  label: TextKey;
  render(root: HTMLElement, params: string[]): Promise<void> | void;
}

const screens: Screen[] = [
  { id: "library", label: "nav.library", render: renderLibrary },
  { id: "workspaces", label: "nav.workspaces", render: renderWorkspaces },
  { id: "papers", label: "nav.papers", render: renderPapers },
  { id: "flashcards", label: "nav.flashcards", render: renderFlashcards },
  { id: "clips", label: "nav.clips", render: renderClips },
  { id: "stats", label: "nav.stats", render: renderStats },
  { id: "search", label: "nav.search", render: renderSearch },
  { id: "models", label: "nav.models", render: renderModels },
  { id: "export", label: "nav.export", render: renderExport },
  { id: "extension", label: "nav.extension", render: renderExtension },
  { id: "reminders", label: "nav.reminders", render: renderReminders },
  { id: "storage", label: "nav.storage", render: renderStorage },
  { id: "updates", label: "nav.updates", render: renderUpdates },
  { id: "settings", label: "nav.settings", render: renderSettings },
];

const darkQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

function applyPreferences(state: ShellState): void {
  setLanguage(state.preferences.language);
  const mode = state.preferences.themeMode;
  const dark = mode === "dark" || (mode !== "light" && Boolean(darkQuery && darkQuery.matches));
  document.documentElement.dataset.theme = dark ? "dark" : "light";
  document.documentElement.dataset.themeMode = mode;
}

onShellState((state) => {
  applyPreferences(state);
  renderFrame();
});

const nav = h("nav", { className: "nav", "aria-label": "main" });
const content = h("main", { className: "content", id: "content" });
const versionLabel = h("span", { className: "version", id: "app-version" });
const syncBadge = h("span", { className: "badge", id: "sync-badge" });
const frameError = errorLine();

function route(): { screen: Screen; params: string[] } {
  const parts = location.hash.replace(/^#\/?/, "").split("/").filter(Boolean).map(decodeURIComponent);
  const screen = screens.find((s) => s.id === parts[0]) ?? screens[0];
  return { screen, params: parts.slice(1) };
}

function renderFrame(): void {
  clear(nav);
  const { screen: active } = route();
  const due = dueCount();
  for (const screen of screens) {
    nav.append(h("a", {
      href: `#/${screen.id}`, className: screen === active ? "nav-item active" : "nav-item", "data-screen": screen.id,
    }, t(screen.label), screen.id === "flashcards" && due > 0 ? h("span", { className: "nav-count", id: "nav-due-count" }, String(due)) : null));
  }
  const state = currentShellState();
  if (state) {
    syncBadge.textContent = t(`sync.${state.syncStatus}` as TextKey) || state.syncStatus;
    syncBadge.dataset.status = state.syncStatus;
  }
}

let renderToken = 0;

async function show(): Promise<void> {
  renderFrame();
  const { screen, params } = route();
  const token = ++renderToken;
  const root = h("div", { className: "screen", "data-screen": screen.id });
  clear(content);
  content.append(root);
  document.body.dataset.screen = screen.id;
  delete document.body.dataset.screenReady;
  try {
    await screen.render(root, params);
  } catch (error) {
    const line = errorLine();
    root.append(line);
    showError(line, error);
  }
  if (token === renderToken) document.body.dataset.screenReady = screen.id;
}

interface DueSummary {
  totalDue?: number;
  overdue?: number;
  dueToday?: number;
}

// The reminder's event: a notice the user sees, whichever screen is open, and the count in the menu.
const reminder = h("div", { className: "toast", id: "reminder-notice", role: "status", hidden: "true" });

function showReminder(summary: DueSummary): void {
  const count = Number(summary.totalDue ?? summary.dueToday ?? 0);
  setDueCount(count);
  if (count <= 0) return;
  const close = () => { reminder.hidden = true; };
  reminder.replaceChildren(h("p", {}, t("rem.notice", { n: count })),
    button(t("cards.review"), () => { close(); navigate("flashcards"); }, "primary small", { id: "reminder-review" }),
    button(t("common.close"), close, "ghost small", { id: "reminder-close" }));
  reminder.hidden = false;
}

onDueCount(() => renderFrame());

async function start(): Promise<void> {
  const bar = h("header", { className: "bar" },
    h("span", { className: "brand" }, "vessamark"), h("span", { className: "spacer" }), syncBadge, versionLabel);
  document.body.append(h("div", { className: "frame" }, bar, h("div", { className: "body" }, nav, content)), frameError, reminder);
  // Listen first: the reminder may have been sent before the page was ready, and the window keeps it.
  void listen<DueSummary>("flashcard-reminder-available", (summary) => showReminder(summary ?? {})).catch(() => undefined);
  try {
    versionLabel.textContent = "v" + (await call<string>("desktop_get_app_version"));
    shellStateChanged(await call<ShellState>("desktop_load_shell_state"));
  } catch (error) {
    showError(frameError, error);
  }
  if (darkQuery) {
    darkQuery.addEventListener("change", () => {
      const state = currentShellState();
      if (state) applyPreferences(state);
    });
  }
  window.addEventListener("hashchange", () => void show());
  document.body.dataset.ready = "true";
  await show();
}

void start();
