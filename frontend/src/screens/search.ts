// Search over the library and the workspaces: the results that contain the words first, marked as
// such, and apart from them what is only close in meaning; with the index status and its rebuild.
import { call, type CommandArgs } from "../api";
import { h, field } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import { codeName, hitTitle, lt } from "../library_text";
import type { WindowSearch } from "../library_types";
import type { RagHit, RagIndexStatus } from "../types";
import { button, errorLine, facts, pageHeader, replace, runAction, section } from "../ui";

const SHOWN = 20;

// The scopes the window offers: the command knows "current-workspace"; the others are filters of
// the page over the command's answer.
type Scope = "" | "library" | "workspaces" | "current-workspace";
const keep: Record<Scope, (hit: RagHit) => boolean> = {
  "": () => true,
  library: (hit) => hit.kind !== "WORKSPACE_FILE",
  workspaces: (hit) => hit.kind === "WORKSPACE_FILE",
  "current-workspace": () => true,
};

// The full-text snippet marks each match in brackets; the page shows them highlighted.
function marked(snippet: string): Array<Node | string> {
  const parts: Array<Node | string> = [];
  let last = 0;
  for (const found of snippet.matchAll(/\[([^\[\]]+)\]/g)) {
    parts.push(snippet.slice(last, found.index), h("mark", {}, found[1]));
    last = (found.index ?? 0) + found[0].length;
  }
  parts.push(snippet.slice(last));
  return parts;
}

function hitItem(hit: RagHit, related: boolean): HTMLElement {
  const where = hit.kind === "WORKSPACE_FILE" && hit.relativePath ? `${lt("search.workspace")} · ${hit.relativePath}` : hit.citation;
  return h("li", { className: related ? "hit related" : "hit match", "data-kind": hit.kind, "data-id": hit.id },
    h("div", { className: "hit-head" },
      h("span", { className: related ? "badge hit-flag related" : "badge hit-flag match" }, related ? lt("search.relatedBadge") : lt("search.match")),
      h("span", { className: "badge hit-kind" }, codeName(hit.kind)),
      h("span", { className: "record-title" }, hitTitle(hit)),
      h("span", { className: "muted small" }, `${t("search.score")} ${hit.score.toFixed(1)}`)),
    hit.snippet ? h("p", { className: "snippet" }, ...marked(hit.snippet)) : null,
    h("p", { className: "muted small citation" }, where));
}

export async function renderSearch(root: HTMLElement, params: string[]): Promise<void> {
  const line = errorLine();
  const input = h("input", { type: "search", name: "query", id: "search-query", placeholder: t("search.placeholder"), value: params[0] ?? "" });
  const scope = h("select", { name: "scope", id: "search-scope" },
    h("option", { value: "" }, lt("search.scopeAll")), h("option", { value: "library" }, lt("search.scopeLibrary")),
    h("option", { value: "workspaces" }, lt("search.scopeWorkspaces")), h("option", { value: "current-workspace" }, lt("search.scopeCurrent")));
  const go = button(t("search.go"), () => undefined, "primary", { id: "search-go" });
  go.type = "submit";
  const form = h("form", { className: "search-form", id: "search-form" }, input, field(t("search.scope"), scope), go);
  const hits = h("ol", { className: "hits", id: "search-hits" });
  const relatedBox = h("section", { className: "related-hits", id: "search-related", hidden: "true" });
  const status = h("div", { id: "index-status" });
  const statusLine = errorLine();
  const rebuild = button(t("search.rebuild"), () => undefined, "", { id: "index-rebuild" });
  root.append(pageHeader(t("nav.search")), form, line, hits, relatedBox, section(t("search.index"), status, rebuild, statusLine));

  const showStatus = (s: RagIndexStatus) => {
    const breakdown = Object.entries(s.sourceBreakdown ?? {}).map(([k, v]) => `${codeName(k)} ${v}`).join(" · ");
    replace(status, facts([
      [t("search.engine"), codeName(s.engine)], [t("search.sources"), `${s.sourceCount}${breakdown ? ` (${breakdown})` : ""}`],
      [t("search.vectors"), `${s.vectorCount} × ${s.embeddingDim}`], [t("search.indexedAt"), formatStamp(s.indexedAt, locale())],
      [t("search.duration"), s.rebuildDurationMs === null ? "—" : `${s.rebuildDurationMs} ms`],
    ]));
  };
  const search = async () => {
    const query = input.value.trim();
    relatedBox.hidden = true;
    if (!query) return replace(hits);
    const chosen = scope.value as Scope;
    // The page filters ask for more, since part of the answer is dropped here.
    const args: CommandArgs["window_search_knowledge"] = { query, limit: chosen === "library" || chosen === "workspaces" ? SHOWN * 3 : SHOWN };
    if (chosen === "current-workspace") args.scope = "current-workspace";
    const found = await call<WindowSearch>("window_search_knowledge", args);
    const matches = found.matches.filter(keep[chosen]).slice(0, SHOWN);
    const related = found.related.filter(keep[chosen]).slice(0, SHOWN);
    if (!matches.length) replace(hits, h("li", { className: "muted empty" }, t("search.noHits")));
    else replace(hits, h("li", { className: "hits-title" }, h("h2", {}, lt("search.matches"))), ...matches.map((hit) => hitItem(hit, false)));
    if (related.length) {
      replace(relatedBox, h("h2", {}, lt("search.related")), h("p", { className: "muted small" }, lt("search.relatedHint")),
        h("ol", { className: "hits" }, ...related.map((hit) => hitItem(hit, true))));
      relatedBox.hidden = false;
    }
  };
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void runAction(go, line, search);
  });
  rebuild.addEventListener("click", () => void runAction(rebuild, statusLine, async () => showStatus(await call<RagIndexStatus>("rebuild_rag_index"))));
  await runAction(null, statusLine, async () => showStatus(await call<RagIndexStatus>("rag_index_status")));
  if (input.value) await runAction(go, line, search);
  input.focus();
}
