import { test } from "node:test";
import assert from "node:assert/strict";
import { layout, labelText, labelWidth } from "../src/screens/graph";

// A graph like a fresh workspace's: a few linked files and many unlinked tasks and blocks with long
// titles, which used to pile up along the border with their labels over each other or cut off.
function crowdedGraph() {
  const nodes = Array.from({ length: 30 }, (_, i) => ({ id: `n${i}`, title: i % 3 ? `处理 Inbox · 一条相当长的任务标题 ${i}` : `Roman roads and aqueducts, note ${i}` }));
  const edges = [0, 1, 2, 3, 4].map((i) => ({ sourceNodeId: "n0", targetNodeId: `n${i + 1}` }));
  return { nodes, edges };
}

test("every node and its label stay inside the picture and no label covers another", () => {
  const { nodes, edges } = crowdedGraph();
  const width = 900, height = 460;
  const points = layout(nodes, edges, width, height);
  const boxes = nodes.map((n) => {
    const p = points.get(n.id)!;
    return { id: n.id, left: p.x - 10, right: p.x + 12 + labelWidth(labelText(n.title)), top: p.y - 10, bottom: p.y + 10 };
  });
  for (const b of boxes) {
    assert.ok(b.left >= 0 && b.right <= width && b.top >= 0 && b.bottom <= height, `${b.id} leaves the picture`);
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], b = boxes[j];
      const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
      assert.ok(!overlap, `${a.id} covers ${b.id}`);
    }
  }
});

test("linked nodes end nearer each other than unlinked ones", () => {
  const { nodes, edges } = crowdedGraph();
  const points = layout(nodes, edges, 900, 460);
  const dist = (a: string, b: string) => Math.hypot(points.get(a)!.x - points.get(b)!.x, points.get(a)!.y - points.get(b)!.y);
  const linked = edges.map((e) => dist(e.sourceNodeId, e.targetNodeId));
  const unlinked = nodes.slice(6).map((n) => dist("n0", n.id));
  const mean = (v: number[]) => v.reduce((s, x) => s + x, 0) / v.length;
  assert.ok(mean(linked) < mean(unlinked), `${mean(linked)} >= ${mean(unlinked)}`);
});

test("labels are cut to a fixed length and wide characters count double", () => {
  assert.equal(labelText("a".repeat(40)).length, 28);
  assert.equal(labelText("short"), "short");
  assert.ok(labelWidth("知识") > labelWidth("ab") * 1.5);
});
