// The knowledge graph drawn as SVG: a small force layout, nodes that expand on click, and the
// edge list with its confirm action.
import { call } from "../api";
import { h } from "../dom";
import { t } from "../i18n";
import { button, errorLine, replace, runAction } from "../ui";

export interface GraphNode {
  id: string;
  nodeKind: string;
  title: string;
  summary?: string | null;
  weight?: number;
}

export interface GraphEdge {
  id: string;
  sourceNodeId: string;
  targetNodeId: string;
  edgeKind: string;
  confidence: number;
  status: string;
}

interface Point {
  x: number;
  y: number;
  vx: number;
  vy: number;
}

// Spring layout: edges pull their ends together, every pair of nodes pushes apart, all within the box.
export function layout(nodes: Array<{ id: string }>, edges: Array<{ sourceNodeId: string; targetNodeId: string }>, width: number, height: number, rounds = 220): Map<string, Point> {
  const points = new Map<string, Point>();
  nodes.forEach((node, i) => {
    const angle = (2 * Math.PI * i) / Math.max(1, nodes.length);
    points.set(node.id, { x: width / 2 + Math.cos(angle) * width * 0.3, y: height / 2 + Math.sin(angle) * height * 0.3, vx: 0, vy: 0 });
  });
  const list = [...points.values()];
  const ideal = Math.sqrt((width * height) / Math.max(1, nodes.length)) * 0.6;
  for (let round = 0; round < rounds; round++) {
    for (let i = 0; i < list.length; i++) {
      for (let j = i + 1; j < list.length; j++) {
        const a = list[i];
        const b = list[j];
        const dx = a.x - b.x || 0.01;
        const dy = a.y - b.y || 0.01;
        const d2 = dx * dx + dy * dy;
        const push = (ideal * ideal) / d2;
        a.vx += dx * push * 0.02; a.vy += dy * push * 0.02;
        b.vx -= dx * push * 0.02; b.vy -= dy * push * 0.02;
      }
    }
    for (const edge of edges) {
      const a = points.get(edge.sourceNodeId);
      const b = points.get(edge.targetNodeId);
      if (!a || !b) continue;
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const d = Math.sqrt(dx * dx + dy * dy) || 1;
      const pull = (d - ideal) / d * 0.05;
      a.vx += dx * pull; a.vy += dy * pull;
      b.vx -= dx * pull; b.vy -= dy * pull;
    }
    const cool = 1 - round / rounds;
    for (const p of list) {
      // A weak pull to the middle keeps unlinked nodes from drifting to the border.
      p.vx += (width / 2 - p.x) * 0.015;
      p.vy += (height / 2 - p.y) * 0.015;
      const speed = Math.sqrt(p.vx * p.vx + p.vy * p.vy);
      const limit = 12 * cool + 0.5;
      if (speed > limit) { p.vx *= limit / speed; p.vy *= limit / speed; }
      p.x = Math.min(width - 20, Math.max(20, p.x + p.vx));
      p.y = Math.min(height - 20, Math.max(20, p.y + p.vy));
      p.vx *= 0.6; p.vy *= 0.6;
    }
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
    const height = 460;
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
      label.textContent = node.title.length > 28 ? node.title.slice(0, 27) + "…" : node.title;
      group.appendChild(label);
      const title = svg("title", {});
      title.textContent = `${node.nodeKind}: ${node.title}`;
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
        h("span", { className: "muted small" }, `${edge.edgeKind} · ${edge.confidence.toFixed(2)} · ${edge.status}`),
        h("span", { className: "row-actions" }, confirm));
    }));
  };
  const expand = async (nodeId: string) => {
    const view = await call<{ center: GraphNode | null; nodes: GraphNode[]; edges: GraphEdge[] }>("desktop_expand_workspace_graph_node", { workspaceId, nodeId, limit: 40 });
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
