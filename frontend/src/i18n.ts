// Interface texts in Chinese and English; the `language` preference picks one.
const zh = {
  "nav.library": "资料库", "nav.flashcards": "闪卡", "nav.clips": "扩展摘录", "nav.stats": "阅读统计", "nav.search": "搜索",
  "nav.settings": "设置", "nav.models": "本地模型", "nav.storage": "存储",
  "common.save": "保存", "common.cancel": "取消", "common.delete": "删除", "common.edit": "编辑", "common.open": "打开",
  "common.create": "新建", "common.refresh": "刷新", "common.back": "返回", "common.loading": "加载中…", "common.empty": "暂无内容",
  "common.saved": "已保存", "common.done": "完成", "common.confirmDelete": "确定删除？", "common.yes": "是", "common.no": "否",
  "library.articles": "文章", "library.papers": "论文", "library.books": "书籍", "library.title": "标题", "library.author": "作者",
  "library.authors": "作者（逗号分隔）", "library.sourceUrl": "来源地址", "library.summary": "摘要", "library.year": "年份",
  "library.abstract": "摘要", "library.isbn": "ISBN", "library.doi": "DOI", "library.arxiv": "arXiv 编号", "library.pdfUrl": "PDF 地址",
  "library.site": "站点", "library.updated": "更新于", "library.new": "新建条目", "library.noMarkdown": "这篇文章没有保存的正文。",
  "library.annotations": "批注", "library.viewpoints": "观点", "library.selected": "选中文本", "library.note": "批注内容",
  "library.addAnnotation": "添加批注", "library.viewpoint": "观点内容", "library.private": "仅自己可见",
  "library.addViewpoint": "添加观点", "library.makeCard": "做成闪卡", "library.cardMade": "已生成闪卡",
  "library.startReading": "开始阅读记录", "library.endReading": "结束阅读记录", "library.readingOn": "正在记录阅读时长",
  "cards.due": "待复习", "cards.all": "全部闪卡", "cards.front": "正面", "cards.back": "背面", "cards.source": "来源",
  "cards.new": "新建闪卡", "cards.review": "开始复习", "cards.show": "显示答案", "cards.remembered": "记得", "cards.forgot": "忘了",
  "cards.keys": "空格：显示答案 · 1 或 ←：忘了 · 2 或 →：记得 · Esc：结束", "cards.finished": "本轮复习完成",
  "cards.level": "等级", "cards.nextIn": "下次复习（天）", "cards.reviews": "复习次数", "cards.dueCount": "待复习 {n} 张",
  "clips.page": "页面", "clips.text": "摘录", "clips.toCard": "转为闪卡", "clips.toViewpoint": "转为观点",
  "clips.toAnnotation": "转为批注", "clips.target": "目标", "clips.promoted": "已转换",
  "stats.window": "统计范围", "stats.days": "{n} 天", "stats.sessions": "阅读次数", "stats.total": "总时长",
  "stats.average": "平均时长", "stats.turns": "翻页", "stats.annotations": "批注数", "stats.scroll": "平均滚动深度",
  "stats.perDay": "每日阅读时长",
  "search.placeholder": "搜索资料库与工作区…", "search.go": "搜索", "search.scope": "范围", "search.scopeAll": "全部",
  "search.scopeLibrary": "资料库", "search.scopeWorkspace": "工作区", "search.noHits": "没有找到结果", "search.score": "得分",
  "search.index": "索引状态", "search.rebuild": "重建索引", "search.sources": "来源条目", "search.vectors": "向量",
  "search.engine": "引擎", "search.indexedAt": "建立于", "search.duration": "耗时",
  "settings.general": "常规", "settings.language": "语言", "settings.theme": "外观", "settings.themeSystem": "跟随系统",
  "settings.themeLight": "浅色", "settings.themeDark": "深色", "settings.updates": "更新", "settings.notifications": "通知",
  "settings.focus": "专注模式", "settings.palette": "命令面板", "settings.backgroundSync": "后台同步",
  "settings.routing": "模型路由", "settings.providers": "模型服务", "settings.enabled": "启用", "settings.baseUrl": "服务地址",
  "settings.apiKey": "API 密钥", "settings.model": "模型", "settings.local": "本地模型", "settings.endpoint": "本地服务地址",
  "settings.embedding": "嵌入模型", "settings.export": "笔记导出", "settings.frontmatter": "Front matter",
  "settings.folderNaming": "文件夹命名", "settings.obsidianInbox": "Obsidian 收件箱", "settings.targets": "默认目标",
  "settings.sync": "同步", "settings.syncStatus": "同步状态", "settings.lastSynced": "上次同步", "settings.offline": "飞行模式（仅本地）",
  "settings.syncNow": "立即同步", "settings.storage": "存储位置", "settings.dbPath": "数据库", "settings.cachePath": "缓存",
  "settings.exportPath": "导出目录",
  "sync.idle": "空闲", "sync.syncing": "同步中", "sync.synced": "已同步", "sync.error": "出错", "sync.offline": "离线",
  "models.check": "检查模型资源", "models.probe": "探测本地模型服务", "models.scan": "扫描模型文件夹", "models.folder": "文件夹路径",
  "models.download": "下载模型仓库", "models.repo": "仓库（例如 owner/name）", "models.runtime": "ONNX Runtime",
  "models.model": "模型", "models.tokenizer": "分词器", "models.issues": "问题", "models.result": "结果", "models.paths": "模型路径",
  "storage.scan": "扫描存储", "storage.used": "已用", "storage.available": "可用", "storage.lastScan": "上次扫描",
  "frame.version": "版本",
  "nav.workspaces": "工作区", "nav.papers": "论文阅读", "nav.export": "导出", "nav.extension": "浏览器扩展", "nav.reminders": "提醒与订阅",
  "nav.updates": "更新",
  "ws.name": "名称", "ws.root": "文件夹", "ws.pick": "选择文件夹…", "ws.register": "登记工作区", "ws.watcher": "文件监视",
  "ws.activate": "设为当前", "ws.active": "当前", "ws.lastScan": "上次扫描", "ws.scan": "扫描", "ws.indexed": "已索引", "ws.removed": "已移除",
  "ws.conflicts": "冲突", "ws.files": "文件", "ws.inbox": "收件箱", "ws.review": "复习条目", "ws.qa": "质量检查", "ws.suggestions": "整理建议",
  "ws.dossiers": "研究档案", "ws.graph": "知识图谱", "ws.tasks": "研究任务", "ws.automation": "自动化", "ws.activity": "活动记录",
  "ws.audio": "音频", "ws.runQa": "运行检查", "ws.fix": "修复", "ws.apply": "采纳", "ws.path": "路径", "ws.query": "主题",
  "ws.generate": "生成档案", "ws.detail": "说明", "ws.done": "完成/重开", "ws.archive": "归档", "ws.fileConflicts": "文件冲突",
  "ws.mergeConflicts": "合并冲突", "ws.resolve": "已解决", "ws.ignore": "忽略", "ws.trigger": "触发方式", "ws.dryRun": "试运行", "ws.run": "运行",
  "ws.openSystem": "用系统程序打开", "ws.kind": "类型", "ws.blocks": "段落块", "ws.block": "段落块", "ws.notes": "批注 · 观点 · 闪卡",
  "ws.confirm": "确认", "ws.rebuildGraph": "重建图谱", "ws.graphHint": "点击节点展开它的邻居",
  "papers.open": "打开 PDF", "papers.pick": "选择 PDF 文件…", "papers.fromUrl": "从地址转换", "papers.key": "论文键", "papers.started": "转换已开始…",
  "papers.bilingual": "生成双语 PDF", "papers.lang": "目标语言", "papers.forget": "移除", "papers.settings": "转换引擎", "papers.status": "引擎状态",
  "papers.engine": "引擎", "papers.builtin": "内置转换器", "papers.remoteUrl": "远程服务地址", "papers.remoteKey": "远程服务密钥",
  "papers.translator": "翻译工具命令", "papers.prepare": "准备模型文件",
  "export.baseUrl": "服务地址", "export.token": "令牌", "export.parent": "上级页面/笔记本", "export.tagPrefix": "标签前缀", "export.webhook": "Webhook 地址",
  "export.test": "发送测试", "export.health": "健康检查", "export.notionPages": "列出 Notion 页面", "export.joplinBooks": "列出 Joplin 笔记本",
  "export.run": "导出整个资料库", "export.layout": "格式", "export.library": "资料库导出", "export.restoreTitle": "从导出目录恢复",
  "export.folder": "导出目录", "export.restore": "恢复", "export.restoreConfirm": "恢复会替换当前资料库的内容，确定继续？",
  "export.quote": "摘句", "export.sourceLine": "出处", "export.poster": "导出分享海报", "export.posters": "分享海报",
  "ext.pair": "配对", "ext.bridge": "桥接服务", "ext.pairTitle": "配对扩展", "ext.extensionId": "扩展 ID", "ext.paired": "已配对的扩展",
  "rem.frequency": "频率", "rem.daily": "每天", "rem.weekly": "每周", "rem.off": "关闭", "rem.hour": "提醒时刻（UTC 小时）", "rem.max": "每次最多卡片", "rem.title": "闪卡提醒", "rem.due": "待复习",
  "rem.feeds": "订阅更新", "rem.feedsHint": "后台每小时抓取订阅源；新条目到达时会显示在这里。", "rem.noFeeds": "本次运行尚未收到订阅更新",
  "upd.check": "检查更新", "upd.install": "下载并安装",
};

type Key = keyof typeof zh;

const en: Record<Key, string> = {
  "nav.library": "Library", "nav.flashcards": "Flashcards", "nav.clips": "Clips", "nav.stats": "Reading", "nav.search": "Search",
  "nav.settings": "Settings", "nav.models": "Local models", "nav.storage": "Storage",
  "common.save": "Save", "common.cancel": "Cancel", "common.delete": "Delete", "common.edit": "Edit", "common.open": "Open",
  "common.create": "Create", "common.refresh": "Refresh", "common.back": "Back", "common.loading": "Loading…", "common.empty": "Nothing here yet",
  "common.saved": "Saved", "common.done": "Done", "common.confirmDelete": "Delete this?", "common.yes": "Yes", "common.no": "No",
  "library.articles": "Articles", "library.papers": "Papers", "library.books": "Books", "library.title": "Title", "library.author": "Author",
  "library.authors": "Authors (comma separated)", "library.sourceUrl": "Source address", "library.summary": "Summary", "library.year": "Year",
  "library.abstract": "Abstract", "library.isbn": "ISBN", "library.doi": "DOI", "library.arxiv": "arXiv id", "library.pdfUrl": "PDF address",
  "library.site": "Site", "library.updated": "Updated", "library.new": "New item", "library.noMarkdown": "This article has no saved text.",
  "library.annotations": "Annotations", "library.viewpoints": "Viewpoints", "library.selected": "Selected text", "library.note": "Note",
  "library.addAnnotation": "Add annotation", "library.viewpoint": "Viewpoint", "library.private": "Private",
  "library.addViewpoint": "Add viewpoint", "library.makeCard": "Make a flashcard", "library.cardMade": "Flashcard made",
  "library.startReading": "Start reading session", "library.endReading": "End reading session", "library.readingOn": "Recording reading time",
  "cards.due": "Due", "cards.all": "All cards", "cards.front": "Front", "cards.back": "Back", "cards.source": "Source",
  "cards.new": "New flashcard", "cards.review": "Start review", "cards.show": "Show answer", "cards.remembered": "Remembered", "cards.forgot": "Forgot",
  "cards.keys": "Space: show answer · 1 or ←: forgot · 2 or →: remembered · Esc: stop", "cards.finished": "Review round finished",
  "cards.level": "Level", "cards.nextIn": "Next review (days)", "cards.reviews": "Reviews", "cards.dueCount": "{n} due",
  "clips.page": "Page", "clips.text": "Clip", "clips.toCard": "To flashcard", "clips.toViewpoint": "To viewpoint",
  "clips.toAnnotation": "To annotation", "clips.target": "Target", "clips.promoted": "Promoted",
  "stats.window": "Window", "stats.days": "{n} days", "stats.sessions": "Sessions", "stats.total": "Total time",
  "stats.average": "Average", "stats.turns": "Page turns", "stats.annotations": "Annotations", "stats.scroll": "Average scroll depth",
  "stats.perDay": "Reading time per day",
  "search.placeholder": "Search the library and workspaces…", "search.go": "Search", "search.scope": "Scope", "search.scopeAll": "All",
  "search.scopeLibrary": "Library", "search.scopeWorkspace": "Workspace", "search.noHits": "No results", "search.score": "Score",
  "search.index": "Index status", "search.rebuild": "Rebuild index", "search.sources": "Sources", "search.vectors": "Vectors",
  "search.engine": "Engine", "search.indexedAt": "Built", "search.duration": "Took",
  "settings.general": "General", "settings.language": "Language", "settings.theme": "Appearance", "settings.themeSystem": "System",
  "settings.themeLight": "Light", "settings.themeDark": "Dark", "settings.updates": "Updates", "settings.notifications": "Notifications",
  "settings.focus": "Focus mode", "settings.palette": "Command palette", "settings.backgroundSync": "Background sync",
  "settings.routing": "Model routing", "settings.providers": "Model providers", "settings.enabled": "Enabled", "settings.baseUrl": "Base address",
  "settings.apiKey": "API key", "settings.model": "Model", "settings.local": "Local model", "settings.endpoint": "Local endpoint",
  "settings.embedding": "Embedding model", "settings.export": "Note export", "settings.frontmatter": "Front matter",
  "settings.folderNaming": "Folder naming", "settings.obsidianInbox": "Obsidian inbox", "settings.targets": "Default targets",
  "settings.sync": "Sync", "settings.syncStatus": "Sync status", "settings.lastSynced": "Last synced", "settings.offline": "Offline mode (local only)",
  "settings.syncNow": "Sync now", "settings.storage": "Storage locations", "settings.dbPath": "Database", "settings.cachePath": "Cache",
  "settings.exportPath": "Exports",
  "sync.idle": "Idle", "sync.syncing": "Syncing", "sync.synced": "Synced", "sync.error": "Error", "sync.offline": "Offline",
  "models.check": "Check model assets", "models.probe": "Probe local model servers", "models.scan": "Scan a model folder", "models.folder": "Folder path",
  "models.download": "Download a model repository", "models.repo": "Repository (owner/name)", "models.runtime": "ONNX Runtime",
  "models.model": "Model", "models.tokenizer": "Tokenizer", "models.issues": "Issues", "models.result": "Result", "models.paths": "Model paths",
  "storage.scan": "Scan storage", "storage.used": "Used", "storage.available": "Available", "storage.lastScan": "Last scan",
  "frame.version": "Version",
  "nav.workspaces": "Workspaces", "nav.papers": "Papers", "nav.export": "Export", "nav.extension": "Extension", "nav.reminders": "Reminders & feeds",
  "nav.updates": "Updates",
  "ws.name": "Name", "ws.root": "Folder", "ws.pick": "Choose folder…", "ws.register": "Register a workspace", "ws.watcher": "File watcher",
  "ws.activate": "Make active", "ws.active": "active", "ws.lastScan": "last scan", "ws.scan": "Scan", "ws.indexed": "indexed", "ws.removed": "removed",
  "ws.conflicts": "Conflicts", "ws.files": "Files", "ws.inbox": "Inbox", "ws.review": "Review items", "ws.qa": "Quality", "ws.suggestions": "Suggestions",
  "ws.dossiers": "Dossiers", "ws.graph": "Graph", "ws.tasks": "Tasks", "ws.automation": "Automation", "ws.activity": "Activity",
  "ws.audio": "Audio", "ws.runQa": "Run checks", "ws.fix": "Fix", "ws.apply": "Apply", "ws.path": "Path", "ws.query": "Topic",
  "ws.generate": "Generate dossier", "ws.detail": "Detail", "ws.done": "Done / reopen", "ws.archive": "Archive", "ws.fileConflicts": "File conflicts",
  "ws.mergeConflicts": "Merge conflicts", "ws.resolve": "Resolved", "ws.ignore": "Ignore", "ws.trigger": "Trigger", "ws.dryRun": "Dry run", "ws.run": "Run",
  "ws.openSystem": "Open with the system", "ws.kind": "Kind", "ws.blocks": "Blocks", "ws.block": "Block", "ws.notes": "Annotate · viewpoint · flashcard",
  "ws.confirm": "Confirm", "ws.rebuildGraph": "Rebuild graph", "ws.graphHint": "Click a node to expand its neighbours",
  "papers.open": "Open a PDF", "papers.pick": "Choose a PDF…", "papers.fromUrl": "Convert from address", "papers.key": "Paper key", "papers.started": "Conversion started…",
  "papers.bilingual": "Make bilingual PDF", "papers.lang": "Target language", "papers.forget": "Remove", "papers.settings": "Conversion engine", "papers.status": "Engine status",
  "papers.engine": "Engine", "papers.builtin": "Built-in converter", "papers.remoteUrl": "Remote service address", "papers.remoteKey": "Remote service key",
  "papers.translator": "Translation tool command", "papers.prepare": "Prepare model files",
  "export.baseUrl": "Service address", "export.token": "Token", "export.parent": "Parent page / notebook", "export.tagPrefix": "Tag prefix", "export.webhook": "Webhook address",
  "export.test": "Send a test", "export.health": "Check health", "export.notionPages": "List Notion pages", "export.joplinBooks": "List Joplin notebooks",
  "export.run": "Export the whole library", "export.layout": "Layout", "export.library": "Library export", "export.restoreTitle": "Restore from an export folder",
  "export.folder": "Export folder", "export.restore": "Restore", "export.restoreConfirm": "Restoring replaces the library's contents. Go on?",
  "export.quote": "Quote", "export.sourceLine": "Source", "export.poster": "Export a share poster", "export.posters": "Share posters",
  "ext.pair": "Pair", "ext.bridge": "Bridge", "ext.pairTitle": "Pair an extension", "ext.extensionId": "Extension id", "ext.paired": "Paired extensions",
  "rem.frequency": "Frequency", "rem.daily": "Daily", "rem.weekly": "Weekly", "rem.off": "Off", "rem.hour": "Preferred hour (UTC)", "rem.max": "Cards per session", "rem.title": "Flashcard reminder", "rem.due": "Due cards",
  "rem.feeds": "Feed updates", "rem.feedsHint": "Subscribed feeds are fetched hourly in the background; new items show here as they arrive.", "rem.noFeeds": "No feed updates in this run yet",
  "upd.check": "Check for updates", "upd.install": "Download and install",
};

let current: Record<Key, string> = zh;
let currentLocale = "zh-CN";

export function setLanguage(language: string): void {
  const english = language.toLowerCase().startsWith("en");
  current = english ? en : zh;
  currentLocale = english ? "en" : "zh-CN";
  document.documentElement.lang = currentLocale;
}

export function locale(): string {
  return currentLocale;
}

export function t(key: Key, values: Record<string, string | number> = {}): string {
  return current[key].replace(/\{(\w+)\}/g, (_, name: string) => String(values[name] ?? ""));
}

export type TextKey = Key;

// Names of the fields that status and result answers carry; a key without one is spelled out from
// its camelCase form.
const fieldNamesZh: Record<string, string> = {
  ready: "就绪", modelsReady: "模型文件就绪", downloadedBytes: "已下载", totalBytes: "总大小", runtimeAvailable: "运行时可用",
  babeldoc: "翻译工具", busy: "忙碌", running: "运行中", port: "端口", host: "地址", paired: "已配对", enabled: "已启用",
  extensionId: "扩展 ID", token: "令牌", createdAt: "创建于", updatedAt: "更新于", lastSeenAt: "最近连接", watching: "监视中",
  workspaceIds: "工作区", pending: "待处理", lastEventAt: "最近事件", lastError: "最近错误", available: "有更新", version: "版本",
  currentVersion: "当前版本", notes: "说明", pubDate: "发布日期", dueCount: "到期卡片", total: "总数", nextDueAt: "下次到期",
  path: "路径", status: "状态", message: "消息", error: "错误", ok: "成功", count: "数量", files: "文件", skipped: "跳过",
  matched: "匹配", changed: "变更", dryRun: "演练", url: "地址", name: "名称", id: "ID", kind: "类型", title: "标题",
  endpoint: "服务地址", clipQueueDepth: "待处理摘录", authorizedExtensions: "已授权扩展", bridgeState: "桥接状态",
  bridgeMessage: "桥接消息", lastRequestAt: "最近请求", lastUnauthorizedAt: "最近未授权请求", lastUnauthorizedExtensionId: "最近未授权扩展",
  totalDue: "到期总数", overdue: "已逾期", dueToday: "今日到期", dueTomorrow: "明日到期",
  watchedWorkspaceCount: "监视的工作区", watchedPaths: "监视路径", debounceMs: "防抖（毫秒）", success: "成功",
  modelPath: "模型路径", tokenizerPath: "分词器路径", runtimePath: "运行时路径", modelInputNames: "模型输入",
  modelOutputShape: "模型输出形状", tokenizerKind: "分词器类型", autoMatchedTokenizer: "自动匹配分词器", issues: "问题",
};

export function fieldName(key: string): string {
  if (currentLocale.startsWith("zh") && fieldNamesZh[key]) return fieldNamesZh[key];
  const words = key.replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/[_-]+/g, " ").trim().toLowerCase();
  return words ? words[0].toUpperCase() + words.slice(1) : key;
}
