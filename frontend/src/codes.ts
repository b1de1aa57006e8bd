// The backend's codes (statuses, kinds, option values) by their names in the window's language. A
// code the table does not know is shown as it came, so nothing is hidden.
import { locale } from "./i18n";

type Names = Record<string, [zh: string, en: string]>;

const groups = {
  indexStatus: {
    indexed: ["已索引", "Indexed"], unsupportedTextExtraction: ["无法抽取文本", "No text extracted"],
    conflict: ["有冲突", "Conflict"], deleted: ["已删除", "Deleted"],
  },
  conflict: {
    frontmatter_missing_vessa_id: ["缺少 vessa ID", "Missing vessa id"], path_moved: ["路径已移动", "Path moved"],
    external_modified: ["在外部被修改", "Changed outside"], duplicate_vessa_id: ["vessa ID 重复", "Duplicate vessa id"],
    deleted: ["文件已删除", "File deleted"],
  },
  fileKind: {
    markdown: ["Markdown", "Markdown"], text: ["文本", "Text"], pdf: ["PDF", "PDF"], ebook: ["电子书", "E-book"],
    image: ["图片", "Image"], audio: ["音频", "Audio"], video: ["视频", "Video"], other: ["其他", "Other"],
  },
  workspaceStatus: {
    available: ["可用", "Available"], missing: ["文件夹不存在", "Folder missing"], notWritable: ["文件夹不可写", "Folder not writable"],
  },
  inboxStatus: {
    new: ["新条目", "New"], triaged: ["已分拣", "Triaged"], archived: ["已归档", "Archived"], ignored: ["已忽略", "Ignored"],
  },
  inboxKind: {
    conflict: ["冲突", "Conflict"], "needs-review": ["需人工检查", "Needs review"], clip: ["剪藏", "Clip"], import: ["新导入", "Imported"],
    "extension-page": ["扩展网页", "Extension page"], "extension-page-reader": ["扩展阅读页", "Extension reader page"],
  },
  reviewKind: { annotation: ["批注", "Annotation"], viewpoint: ["观点", "Viewpoint"], flashcard: ["闪卡", "Flashcard"] },
  qaKind: {
    deleted: ["文件已删除", "File deleted"], duplicate_vessa_id: ["vessa ID 重复", "Duplicate vessa id"],
    frontmatter_invalid: ["front matter 格式错误", "Invalid front matter"], frontmatter_missing_vessa_id: ["缺少 vessa ID", "Missing vessa id"],
    rag_missing: ["未进入搜索索引", "Not in the search index"], unsupportedTextExtraction: ["无法抽取文本", "No text extracted"],
    asset_missing: ["图片资源缺失", "Missing image"],
  },
  severity: { error: ["错误", "Error"], warning: ["警告", "Warning"], info: ["提示", "Info"] },
  openStatus: {
    open: ["待处理", "Open"], fixed: ["已修复", "Fixed"], ignored: ["已忽略", "Ignored"], applied: ["已采纳", "Applied"],
    resolved: ["已解决", "Resolved"], dismissed: ["已忽略", "Dismissed"],
  },
  suggestionKind: { duplicate_source: ["来源重复", "Duplicate source"], similar_title: ["标题相似", "Similar titles"], triage_inbox: ["整理收件箱", "Triage the inbox"] },
  taskKind: { manual: ["手动", "Manual"], triage: ["分拣", "Triage"], daily_digest: ["每日摘要", "Daily digest"], dossier_followup: ["档案跟进", "Dossier follow-up"] },
  taskStatus: { todo: ["待办", "To do"], doing: ["进行中", "Doing"], done: ["已完成", "Done"], archived: ["已归档", "Archived"] },
  trigger: { file_added: ["新文件加入时", "When a file is added"], daily_digest: ["每日摘要", "Daily digest"], dossier_updated: ["档案更新后", "When a dossier is updated"] },
  audioStatus: { queued: ["排队中", "Queued"], ready: ["已就绪", "Ready"], playing: ["播放中", "Playing"], done: ["已完成", "Done"], failed: ["失败", "Failed"] },
  actor: { system: ["系统", "System"], user: ["用户", "User"], automation: ["自动化", "Automation"], extension: ["浏览器扩展", "Extension"] },
  eventKind: {
    audio_enqueued: ["音频已加入队列", "Audio queued"], automation_run: ["自动化已运行", "Automation run"],
    dossier_evidence_added: ["档案新增证据", "Evidence added to a dossier"], extension_page_context_saved: ["已保存扩展网页", "Extension page saved"],
    graph_edge_confirmed: ["图谱关系已确认", "Graph link confirmed"], graph_rebuild: ["知识图谱已重建", "Graph rebuilt"],
    merge_conflict_resolved: ["合并冲突已解决", "Merge conflict resolved"], research_session_exported: ["研究会话已导出", "Research session exported"],
    research_sync: ["研究数据已刷新", "Research data refreshed"], task_created: ["已创建任务", "Task created"], task_updated: ["已更新任务", "Task updated"],
  },
  entityType: {
    workspace: ["工作区", "Workspace"], workspace_audio_track: ["音频", "Audio track"], workspace_research_task: ["研究任务", "Research task"],
    workspace_automation_rule: ["自动化规则", "Automation rule"], workspace_merge_conflict: ["合并冲突", "Merge conflict"],
  },
  updateChannel: { prompt: ["有更新时提示", "Ask before updating"], silent: ["自动更新", "Update silently"], off: ["关闭", "Off"] },
  routing: { "local-first": ["本地优先", "Local first"], "local-only": ["仅本地", "Local only"], "cloud-first": ["云端优先", "Cloud first"] },
  frontmatter: { rich: ["完整", "Full"], minimal: ["精简", "Minimal"], off: ["不写", "None"] },
  folderNaming: { "date-title": ["日期-标题", "Date and title"], "title-only": ["仅标题", "Title only"] },
  noteTarget: {
    "markdown-files": ["Markdown 文件", "Markdown files"], "obsidian-vault": ["Obsidian 仓库", "Obsidian vault"], joplin: ["Joplin", "Joplin"],
    flomo: ["flomo", "flomo"], feishu: ["飞书", "Feishu"], notion: ["Notion", "Notion"],
  },
  bridgeState: { idle: ["等待连接", "Waiting"], ready: ["就绪", "Ready"], warning: ["有警告", "Warning"], error: ["出错", "Error"] },
  // The bridge's own messages stay beside their translation.
  bridgeMessage: {
    "bridge server is waiting for the first extension handshake": ["桥接服务正在等待扩展的第一次连接", "Waiting for the extension's first connection"],
    "bridge server is listening for extension popup and content script traffic": ["桥接服务正在监听扩展的请求", "Listening for the extension"],
    "bridge server is receiving extension traffic": ["桥接服务正在接收扩展的请求", "Receiving the extension's requests"],
    "recent extension requests were rejected; re-authorize the extension token if needed": ["最近有扩展请求被拒绝；必要时请重新配对", "Recent requests were refused; pair the extension again if needed"],
  },
  compatibility: {
    ready: ["可直接使用", "Ready to use"], empty: ["没有找到模型文件", "No model files found"], unsupported: ["不支持", "Not supported"],
    "needs-tokenizer": ["缺少 tokenizer", "Needs a tokenizer"],
  },
  provider: { ollama: ["Ollama", "Ollama"], "lm-studio": ["LM Studio", "LM Studio"] },
  nodeKind: {
    file: ["文件", "File"], block: ["段落块", "Block"], review: ["复习条目", "Review item"], review_item: ["复习条目", "Review item"],
    dossier: ["研究档案", "Dossier"], task: ["研究任务", "Task"], extension_page: ["扩展网页", "Extension page"],
  },
  edgeKind: {
    contains: ["包含", "contains"], derived_from: ["出自", "derived from"], cites: ["引用", "cites"], acts_on: ["针对", "acts on"],
    asks: ["提出", "asks"], supports: ["支持", "supports"],
  },
  edgeStatus: { confirmed: ["已确认", "Confirmed"], rejected: ["已否定", "Rejected"], suggested: ["建议", "Suggested"] },
  translatorState: { probing: ["检测中", "Checking"], missing: ["未安装", "Not installed"] },
} satisfies Record<string, Names>;

export type CodeGroup = keyof typeof groups;

export function codeName(group: CodeGroup, code: unknown): string {
  if (code === null || code === undefined || code === "") return "";
  const text = String(code);
  const names = (groups[group] as Names)[text];
  if (!names) return text;
  return locale().startsWith("zh") ? names[0] : names[1];
}

export function codeOptions(group: CodeGroup): Array<[string, string]> {
  return Object.keys(groups[group]).map((code) => [code, codeName(group, code)]);
}

export function isKnownCode(group: CodeGroup, code: string): boolean {
  return Object.prototype.hasOwnProperty.call(groups[group], code);
}
