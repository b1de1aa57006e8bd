import { test } from "node:test";
import assert from "node:assert/strict";
import { parseStamp, perDayFromCumulative, dayLabels, formatDuration, formatBytes } from "../src/format";
import { niceScale } from "../src/chart";

test("stamps in every form the backend writes parse to the same instant", () => {
  const expected = Date.UTC(2026, 11, 26, 22, 35, 32, 177);
  for (const stamp of ["2026-12-26T22:35:32.177083419Z", "2026-12-26T22:35:32.177+00:00", "2026-12-26 22:35:32.177"]) {
    assert.equal(parseStamp(stamp), expected, stamp);
  }
  assert.equal(parseStamp("2026-12-26T22:35:32Z"), Date.UTC(2026, 11, 26, 22, 35, 32));
  assert.equal(parseStamp("not a time"), null);
  assert.equal(parseStamp(null), null);
});

test("per-day values from cumulative totals, oldest first, never negative", () => {
  assert.deepEqual(perDayFromCumulative([60, 60, 180, 300]), [120, 120, 0, 60]);
  assert.deepEqual(perDayFromCumulative([100, 40]), [0, 100]);
  assert.deepEqual(dayLabels(3, new Date(2026, 0, 2, 12)), ["12/31", "1/1", "1/2"]);
});

test("chart scales end on round numbers that cover the data", () => {
  const cases: Array<[number[], number, number]> = [
    [[0, 0], 1, 1],
    [[7], 8, 2],
    [[95, 12], 100, 50],
    [[3600, 1800], 4000, 1000],
    [[0.3], 0.3, 0.1],
  ];
  for (const [values, max, step] of cases) {
    const scale = niceScale(values);
    assert.equal(scale.step, step, `step of ${values}`);
    assert.equal(scale.max, max, `max of ${values}`);
    assert.ok(scale.max >= Math.max(...values));
    assert.equal(scale.ticks[scale.ticks.length - 1], scale.max);
  }
});

test("durations and sizes read naturally in both languages", () => {
  assert.equal(formatDuration(3725, "en"), "1 h 2 min");
  assert.equal(formatDuration(65, "zh-CN"), "1 分 5 秒");
  assert.equal(formatDuration(-5, "en"), "0 s");
  assert.equal(formatBytes(1536), "1.5 KB");
  assert.equal(formatBytes(0), "0 B");
});
