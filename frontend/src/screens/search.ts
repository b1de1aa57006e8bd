// Hybrid search over the library and the workspaces, with the index status and its rebuild.
import { call } from "../api";
import { h, field } from "../dom";
import { formatStamp } from "../format";
import { locale, t } from "../i18n";
import type { RagHit, RagIndexStatus } from "../types";
import { button, errorLine, facts, pageHeader, replace, runAction, section } from "../ui";

export async function renderSearch(root: HTMLElement, params: string[]): Promise<void> {
  const line = errorLine();
  const input = h("input", { type: "search", name: "query", id: "search-query", placeholder: t("search.placeholder"), value: params[0] ?? "" });
  const scope = h("select", { name: "scope", id: "search-scope" },
    h("option", { value: "" }, t("search.scopeAll")), h("option", { value: "library" }, t("search.scopeLibrary")),
    h("option", { value: "workspace" }, t("search.scopeWorkspace")));
  const go = button(t("search.go"), () => undefined, "primary", { id: "search-go" });
  go.type = "submit";
  const form = h("form", { className: "search-form", id: "search-form" }, input, field(t("search.scope"), scope), go);
  const hits = h("ol", { className: "hits", id: "search-hits" });
  const status = h("div", { id: "index-status" });
  const statusLine = errorLine();
  const rebuild = button(t("search.rebuild"), () => undefined, "", { id: "index-rebuild" });
  root.append(pageHeader(t("nav.search")), form, line, hits, section(t("search.index"), status, rebuild, statusLine));

  const showStatus = (s: RagIndexStatus) => {
    const breakdown = Object.entries(s.sourceBreakdown ?? {}).map(([k, v]) => `${k} ${v}`).join(" · ");
    replace(status, facts([
      [t("search.engine"), s.engine], [t("search.sources"), `${s.sourceCount}${breakdown ? ` (${breakdown})` : ""}`],
      [t("search.vectors"), `${s.vectorCount} × ${s.embeddingDim}`], [t("search.indexedAt"), formatStamp(s.indexedAt, locale())],
      [t("search.duration"), s.rebuildDurationMs === null ? "—" : `${s.rebuildDurationMs} ms`],
    ]));
  };
  const search = async () => {
    const query = input.value.trim();
    if (!query) return replace(hits);
    const args: Record<string, unknown> = { query, limit: 20 };
    if (scope.value) args.scope = scope.value;
    const found = await call<RagHit[]>("query_local_knowledge", args);
    if (!found.length) return replace(hits, h("li", { className: "muted empty" }, t("search.noHits")));
    replace(hits, ...found.map((hit) => h("li", { className: "hit", "data-kind": hit.kind, "data-id": hit.id },
      h("div", { className: "hit-head" }, h("span", { className: "badge" }, hit.kind), h("span", { className: "record-title" }, hit.title || hit.id),
        h("span", { className: "muted small" }, `${t("search.score")} ${hit.score.toFixed(3)}`)),
      h("p", { className: "snippet" }, hit.snippet),
      h("p", { className: "muted small citation" }, hit.citation))));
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
