import { test } from "node:test";
import assert from "node:assert/strict";
import { isDue } from "../src/screens/flashcards";
import { audioRoute } from "../src/screens/workspaces";
import type { Flashcard } from "../src/types";

const day = 86400000;
const now = Date.UTC(2026, 11, 27, 10, 0, 0);
const card = (lastReviewedAt: string | null, updatedAt: string, daysUntilReview: number) =>
  ({ lastReviewedAt, updatedAt, createdAt: updatedAt, daysUntilReview } as unknown as Flashcard);

// The same rule as the reminder's count: the last review, else the last change, plus the interval;
// due up to the end of today (UTC).
test("a card is due by the reminder's rule, later today included", () => {
  const iso = (ms: number) => new Date(ms).toISOString();
  const cases: Array<[string, Flashcard, boolean]> = [
    ["reviewed three days ago, interval 2", card(iso(now - 3 * day), iso(now), 2), true],
    ["due later today", card(iso(now - day + 3600000), iso(now), 1), true],
    ["due tomorrow", card(iso(now), iso(now), 1), false],
    ["never reviewed, changed an hour ago (SQLite form), interval 0", card(null, "2026-12-27 09:00:00", 0), true],
    ["never reviewed, interval 3", card(null, iso(now), 3), false],
  ];
  for (const [what, c, due] of cases) assert.equal(isDue(c, now), due, what);
});

test("audio sources open the window's own routes", () => {
  assert.deepEqual(audioRoute("/desktop/reader/wfile_1?workspaceId=workspace_2", "workspace_9"), ["workspaces", "workspace_2", "files", "wfile_1"]);
  assert.deepEqual(audioRoute("/desktop/workspaces?tab=dossier&dossierId=wdos_3", "workspace_9"), ["workspaces", "workspace_9", "dossiers", "wdos_3"]);
  assert.equal(audioRoute("/desktop/audio", "workspace_9"), null);
});
