// What every screen may read or change of the frame: the settings state and the route.
import type { ShellState } from "./types";

let shellState: ShellState | null = null;
const watchers: Array<(state: ShellState) => void> = [];

export function currentShellState(): ShellState | null {
  return shellState;
}

// Screens that save the settings hand the saved state back, so the frame follows it at once.
export function shellStateChanged(state: ShellState): void {
  shellState = state;
  for (const watcher of watchers) watcher(state);
}

export function onShellState(watcher: (state: ShellState) => void): void {
  watchers.push(watcher);
}

export function navigate(...parts: string[]): void {
  const hash = "#/" + parts.map(encodeURIComponent).join("/");
  if (location.hash === hash) window.dispatchEvent(new HashChangeEvent("hashchange"));
  else location.hash = hash;
}

// The number of due flashcards the menu shows: from the reminder's event and the flashcards screen,
// both the backend's own count.
let due = 0;
const dueWatchers: Array<(count: number) => void> = [];

export function dueCount(): number {
  return due;
}

export function setDueCount(count: number): void {
  if (count === due) return;
  due = count;
  for (const watcher of dueWatchers) watcher(count);
}

export function onDueCount(watcher: (count: number) => void): void {
  dueWatchers.push(watcher);
}
