// Texts of the library, search, papers and clips screens in Chinese and English, and the names of
// the codes these screens show (search kinds, sync states, engines), so no raw code reaches the page.
import { locale } from "./i18n";

const zh = {
  "pager.range": "第 {from}–{to} 条，共 {total} 条",
  "pager.prev": "上一页",
  "pager.next": "下一页",
  "library.gone": "这个条目已不存在，可能已在别处删除。",
  "library.titleMissing": "请填写标题。",
  "library.filter": "按标题筛选",
  "note.edit": "编辑",
  "note.delete": "删除",
  "note.saveEdit": "保存修改",
  "search.matches": "包含搜索词的结果",
  "search.related": "相关内容（按语义相近）",
  "search.relatedHint": "这些条目不含搜索词，但内容相近。",
  "search.match": "匹配",
  "search.relatedBadge": "相关",
  "search.scopeAll": "全部",
  "search.scopeLibrary": "仅资料库",
  "search.scopeWorkspaces": "仅工作区文件",
  "search.scopeCurrent": "资料库与当前工作区",
  "search.workspace": "工作区",
  "papers.list": "已转换的论文",
  "papers.pages": "{n} 页",
  "papers.convertedAt": "转换于 {stamp}",
  "papers.gone": "论文库中已没有这篇论文（{key}），可能已被移除。请重新选择 PDF 转换。",
  "papers.noPapers": "还没有转换过论文。",
  "papers.hasBilingual": "有双语版",
  "papers.untitled": "（无标题）",
  "clips.pickTarget": "转为所选条目的批注",
  "clips.noTargets": "没有可选的条目",
  "clips.kind": "类型",
  "clips.item": "条目",
};

type Key = keyof typeof zh;

const en: Record<Key, string> = {
  "pager.range": "{from}–{to} of {total}",
  "pager.prev": "Previous",
  "pager.next": "Next",
  "library.gone": "This item no longer exists; it may have been deleted elsewhere.",
  "library.titleMissing": "Please fill in a title.",
  "library.filter": "Filter by title",
  "note.edit": "Edit",
  "note.delete": "Delete",
  "note.saveEdit": "Save changes",
  "search.matches": "Results that contain your words",
  "search.related": "Related by meaning",
  "search.relatedHint": "These do not contain your words but are close in content.",
  "search.match": "match",
  "search.relatedBadge": "related",
  "search.scopeAll": "Everything",
  "search.scopeLibrary": "Library only",
  "search.scopeWorkspaces": "Workspace files only",
  "search.scopeCurrent": "Library and the active workspace",
  "search.workspace": "Workspace",
  "papers.list": "Converted papers",
  "papers.pages": "{n} pages",
  "papers.convertedAt": "converted {stamp}",
  "papers.gone": "This paper ({key}) is no longer in the paper store; it may have been removed. Choose the PDF again to convert it.",
  "papers.noPapers": "No paper has been converted yet.",
  "papers.hasBilingual": "bilingual",
  "papers.untitled": "(untitled)",
  "clips.pickTarget": "Annotate the chosen item",
  "clips.noTargets": "No items to choose",
  "clips.kind": "Kind",
  "clips.item": "Item",
};

function chinese(): boolean {
  return locale().startsWith("zh");
}

export function lt(key: Key, values: Record<string, string | number> = {}): string {
  const table = chinese() ? zh : en;
  return table[key].replace(/\{(\w+)\}/g, (_, name: string) => String(values[name] ?? ""));
}

// Codes as the backend writes them, by the window's language; an unknown code is shown as it came.
const codeNames: Record<string, [string, string]> = {
  VIEWPOINT: ["观点", "Viewpoint"],
  ANNOTATION: ["批注", "Annotation"],
  CLIP: ["扩展摘录", "Clip"],
  EXTENSION_CLIP: ["扩展摘录", "Clip"],
  PAPER: ["论文", "Paper"],
  LOCAL_PAPER: ["论文", "Paper"],
  BOOK: ["书籍", "Book"],
  LOCAL_BOOK: ["书籍", "Book"],
  WORKSPACE_FILE: ["工作区文件", "Workspace file"],
  PENDING_PUSH: ["待处理", "Waiting"],
  SYNCED: ["已转换", "Promoted"],
  "sqlite-vec": ["sqlite-vec 向量表", "sqlite-vec"],
  "native-table": ["内置向量表", "Built-in vector table"],
  builtin: ["内置转换器", "Built-in converter"],
  "docling-serve": ["远程转换服务 docling-serve", "docling-serve"],
  download: ["下载", "Downloading"],
  verify: ["校验模型文件", "Checking model files"],
  parse: ["转换页面", "Converting pages"],
  remote: ["远程转换", "Remote conversion"],
  translate: ["翻译", "Translating"],
  probing: ["检测中", "checking"],
  missing: ["未安装", "not installed"],
  viewpoints: ["观点", "Viewpoints"],
  annotations: ["批注", "Annotations"],
  clips: ["摘录", "Clips"],
  papers: ["论文", "Papers"],
  books: ["书籍", "Books"],
  articles: ["文章与工作区文件", "Articles and workspace files"],
  article: ["文章", "Article"],
  paper: ["论文", "Paper"],
  book: ["书籍", "Book"],
};

export function codeName(code: string): string {
  const names = codeNames[code];
  return names ? names[chinese() ? 0 : 1] : code;
}

// The search's fallback titles are fixed English texts; the window names them in its language.
export function hitTitle(hit: { kind: string; title: string; id: string; relativePath?: string | null }): string {
  const title = hit.title.trim();
  if (!title) return hit.relativePath || hit.id;
  if (title === "Local Viewpoint") return chinese() ? "本地观点" : title;
  if (title === "Extension Clip") return chinese() ? "扩展摘录" : title;
  if (title === "Local Paper") return chinese() ? "本地论文" : title;
  if (title === "Local Book") return chinese() ? "本地书籍" : title;
  const annotated = /^(\S*) Annotation$/.exec(title);
  if (hit.kind === "ANNOTATION" && annotated) {
    const target = annotated[1] ? codeName(annotated[1]) : "";
    return chinese() ? `${target}批注` : `${target} annotation`.trim();
  }
  return title;
}
