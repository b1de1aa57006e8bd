// The knowledge graph drawn as SVG: a small force layout, nodes that expand on click, and the
// edge list with its confirm action.
import { call } from "../api";
import { h } from "../dom";
import { codeName } from "../codes";
import { t } from "../i18n";
import { button, errorLine, replace, runAction } from "../ui";
import type { DesktopWorkspaceGraphEdge, DesktopWorkspaceGraphExpandResult, DesktopWorkspaceGraphNode } from "../types";

// The answers' own record forms.
export type GraphNode = DesktopWorkspaceGraphNode;
export type GraphEdge = DesktopWorkspaceGraphEdge;

interface Point {
  x: number;
  y: number;
  vx: number;
  vy: number;
}

const LABEL_CHARS = 28;
const ROW = 20; // a label's height with its gap

// The label as drawn: cut to LABEL_CHARS characters.
export function labelText(title: string): string {
  return title.length > LABEL_CHARS ? title.slice(0, LABEL_CHARS - 1) + "…" : title;
}

// About how wide a label is drawn at the graph's font size: wide (CJK, full-width) characters
// take about twice the room of Latin ones.
export function labelWidth(text: string): number {
  let width = 0;
  for (const ch of text) width += /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/.test(ch) ? 12 : 6.6;
  return width;
}

// Spring layout: edges pull their ends together, every pair of nodes pushes apart, a weak pull keeps
// unlinked nodes near the middle; then labels are moved apart until none covers another, and every
// node with its label stays inside the box.
export function layout(nodes: Array<{ id: string; title?: string }>, edges: Array<{ sourceNodeId: string; targetNodeId: string }>, width: number, height: number, rounds = 220): Map<string, Point> {
  const points = new Map<string, Point>();
  const spans = new Map<Point, number>(); // from the node's centre to its label's right end
  nodes.forEach((node, i) => {
    const angle = (2 * Math.PI * i) / Math.max(1, nodes.length);
    const p = { x: width / 2 + Math.cos(angle) * width * 0.3, y: height / 2 + Math.sin(angle) * height * 0.3, vx: 0, vy: 0 };
    points.set(node.id, p);
    spans.set(p, 12 + labelWidth(labelText(node.title ?? "")));
  });
  const list = [...points.values()];
  const ideal = Math.sqrt((width * height) / Math.max(1, nodes.length)) * 0.6;
  const clamp = (p: Point) => {
    const right = Math.max(20, width - 8 - (spans.get(p) ?? 0));
    p.x = Math.min(right, Math.max(20, p.x));
    p.y = Math.min(height - 16, Math.max(16, p.y));
  };
  for (let round = 0; round < rounds; round++) {
    for (let i = 0; i < list.length; i++) {
      for (let j = i + 1; j < list.length; j++) {
        const a = list[i];
        const b = list[j];
        const dx = a.x - b.x || 0.01;
        const dy = a.y - b.y || 0.01;
        const d2 = Math.max(dx * dx + dy * dy, 1);
        const push = Math.min((ideal * ideal) / d2, 4) * 0.01;
        a.vx += dx * push; a.vy += dy * push;
        b.vx -= dx * push; b.vy -= dy * push;
      }
    }
    for (const edge of edges) {
      const a = points.get(edge.sourceNodeId);
      const b = points.get(edge.targetNodeId);
      if (!a || !b || a === b) continue;
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const d = Math.sqrt(dx * dx + dy * dy) || 1;
      const pull = (d - ideal) / d * 0.05;
      a.vx += dx * pull; a.vy += dy * pull;
      b.vx -= dx * pull; b.vy -= dy * pull;
    }
    const cool = 1 - round / rounds;
    for (const p of list) {
      p.vx += (width / 2 - p.x) * 0.03;
      p.vy += (height / 2 - p.y) * 0.03;
      const speed = Math.sqrt(p.vx * p.vx + p.vy * p.vy);
      const limit = 12 * cool + 0.5;
      if (speed > limit) { p.vx *= limit / speed; p.vy *= limit / speed; }
      p.x += p.vx;
      p.y += p.vy;
      clamp(p);
      p.vx *= 0.6; p.vy *= 0.6;
    }
  }
  // Label boxes: [x - 10, x + span] by [y - ROW/2, y + ROW/2]. Overlapping pairs move apart along
  // the shorter way out, so a crowded graph stays readable.
  for (let pass = 0; pass < 200; pass++) {
    let moved = false;
    for (let i = 0; i < list.length; i++) {
      for (let j = i + 1; j < list.length; j++) {
        const a = list[i];
        const b = list[j];
        const overlapX = Math.min(a.x + (spans.get(a) ?? 0), b.x + (spans.get(b) ?? 0)) - Math.max(a.x - 10, b.x - 10);
        const overlapY = ROW - Math.abs(a.y - b.y);
        if (overlapX <= 0 || overlapY <= 0) continue;
        moved = true;
        if (overlapY <= overlapX) {
          const step = overlapY / 2 + 0.5;
          const up = a.y < b.y || (a.y === b.y && i < j) ? -1 : 1;
          a.y += up * step; b.y -= up * step;
        } else {
          const step = overlapX / 2 + 0.5;
          const left = a.x < b.x ? -1 : 1;
          a.x += left * step; b.x -= left * step;
        }
        clamp(a); clamp(b);
      }
    }
    if (!moved) break;
  }
  return points;
}

const SVG = "http://www.w3.org/2000/svg";
const kindColour: Record<string, string> = { file: "#4c6ef5", block: "#15aabf", task: "#f59f00", dossier: "#ae3ec9", extension_page: "#40c057" };

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

export async function renderGraph(box: HTMLElement, workspaceId: string): Promise<void> {
  const line = errorLine();
  const canvas = h("div", { className: "graph-canvas", id: "graph-canvas" });
  const edgeList = h("ul", { className: "records compact", id: "graph-edges" });
  const nodes = new Map<string, GraphNode>();
  const edges = new Map<string, GraphEdge>();

  const draw = () => {
    const width = 900;
    // Room for every label: about four labels to a row of the picture.
    const height = Math.max(460, Math.ceil(nodes.size / 4) * 28);
    const points = layout([...nodes.values()], [...edges.values()], width, height);
    const picture = svg("svg", { viewBox: `0 0 ${width} ${height}`, class: "graph" });
    for (const edge of edges.values()) {
      const a = points.get(edge.sourceNodeId);
      const b = points.get(edge.targetNodeId);
      if (!a || !b) continue;
      picture.appendChild(svg("line", { x1: a.x, y1: a.y, x2: b.x, y2: b.y, class: `graph-edge status-${edge.status}` }));
    }
    for (const node of nodes.values()) {
      const p = points.get(node.id) as Point;
      const group = svg("g", { class: "graph-node", "data-id": node.id, transform: `translate(${p.x},${p.y})` });
      group.appendChild(svg("circle", { r: 6 + 6 * Math.min(1.5, node.weight ?? 1), fill: kindColour[node.nodeKind] ?? "#868e96" }));
      const label = svg("text", { x: 12, y: 4, class: "graph-label" });
      label.textContent = labelText(node.title);
      group.appendChild(label);
      const title = svg("title", {});
      title.textContent = `${codeName("nodeKind", node.nodeKind)}: ${node.title}`;
      group.appendChild(title);
      group.addEventListener("click", () => void runAction(null, line, () => expand(node.id)));
      picture.appendChild(group);
    }
    replace(canvas, picture);
    replace(edgeList, ...[...edges.values()].slice(0, 60).map((edge) => {
      const confirm = button(edge.status === "confirmed" ? "✓" : t("ws.confirm"), () => void runAction(confirm, line, async () => {
        const changed = await call<GraphEdge>("desktop_confirm_workspace_graph_edge", { edgeId: edge.id, status: edge.status === "confirmed" ? "rejected" : "confirmed" });
        edges.set(changed.id, changed);
        draw();
      }), "ghost small", { "data-action": "confirm-edge" });
      return h("li", { className: "record", "data-id": edge.id },
        h("span", {}, `${nodes.get(edge.sourceNodeId)?.title ?? edge.sourceNodeId} → ${nodes.get(edge.targetNodeId)?.title ?? edge.targetNodeId}`),
        h("span", { className: "muted small" }, `${codeName("edgeKind", edge.edgeKind)} · ${edge.confidence.toFixed(2)} · ${codeName("edgeStatus", edge.status)}`),
        h("span", { className: "row-actions" }, confirm));
    }));
  };
  const expand = async (nodeId: string) => {
    const view = await call<DesktopWorkspaceGraphExpandResult>("desktop_expand_workspace_graph_node", { workspaceId, nodeId, limit: 40 });
    for (const n of view.nodes) nodes.set(n.id, n);
    if (view.center) nodes.set(view.center.id, view.center);
    for (const e of view.edges) edges.set(e.id, e);
    draw();
  };
  const load = async () => {
    nodes.clear();
    edges.clear();
    for (const n of await call<GraphNode[]>("desktop_list_workspace_graph_nodes", { workspaceId, limit: 80 })) nodes.set(n.id, n);
    for (const e of await call<GraphEdge[]>("desktop_list_workspace_graph_edges", { workspaceId, limit: 200 })) edges.set(e.id, e);
    draw();
  };
  const rebuild = button(t("ws.rebuildGraph"), () => void runAction(rebuild, line, async () => {
    await call("desktop_rebuild_workspace_graph", { workspaceId });
    await load();
  }), "primary", { id: "graph-rebuild" });
  box.append(h("div", { className: "actions" }, rebuild, h("span", { className: "muted small" }, t("ws.graphHint"))), line, canvas, edgeList);
  await load();
}
