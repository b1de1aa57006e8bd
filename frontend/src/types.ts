// The JSON forms of the backend's answers that the screens read.
export interface RagHit {
  id: string;
  kind: string;
  title: string;
  snippet: string;
  citation: string;
  sourceType: string | null;
  sourceId: string | null;
  targetId: string | null;
  blockId: string | null;
  workspaceId: string | null;
  relativePath: string | null;
  fileKind: string | null;
  score: number;
  updatedAt: string;
}

export interface Article {
  id: string;
  title: string;
  authorString: string | null;
  sourceUrl: string;
  canonicalUrl: string | null;
  siteName: string | null;
  publishedAt: string | null;
  summary: string;
  markdownKey: string | null;
  imageKeys: string[];
  coverImageUrl: string | null;
  createdAt: string;
  updatedAt: string;
  syncStatus: string;
  latestIngestId: string | null;
  remoteEntityType: string | null;
  remoteEntityId: string | null;
  remoteStatus: string | null;
  remoteMessage: string | null;
  remoteUpdatedAt: string | null;
  versionHash: string;
}

export interface Paper {
  id: string;
  title: string;
  authors: string[];
  year: number;
  arxivId: string | null;
  doi: string | null;
  sourceUrl: string;
  pdfUrl: string | null;
  abstractText: string;
  createdAt: string;
  updatedAt: string;
  syncStatus: string;
  latestIngestId: string | null;
  remoteEntityType: string | null;
  remoteEntityId: string | null;
  remoteStatus: string | null;
  remoteMessage: string | null;
  remoteUpdatedAt: string | null;
  versionHash: string;
}

export interface Book {
  id: string;
  title: string;
  authorString: string | null;
  isbn: string | null;
  coverImageUrl: string | null;
  sourceUrl: string;
  createdAt: string;
  updatedAt: string;
  syncStatus: string;
  latestIngestId: string | null;
  remoteEntityType: string | null;
  remoteEntityId: string | null;
  remoteStatus: string | null;
  remoteMessage: string | null;
  remoteUpdatedAt: string | null;
  versionHash: string;
}

export interface Annotation {
  id: string;
  targetType: string;
  targetId: string;
  blockId: string;
  selectedText: string;
  note: string;
  sourceType: string | null;
  sourceId: string | null;
  citations: RagHit[];
  type: string;
  isPaid: boolean;
  price: number;
  isUnlocked: boolean;
  author: string;
  createdAt: string;
  updatedAt: string;
  syncStatus: string;
  versionHash: string;
  highlightColor: string | null;
}

export interface Viewpoint {
  id: string;
  content: string;
  sourceType: string | null;
  sourceId: string | null;
  citations: RagHit[];
  isPrivate: boolean;
  createdAt: string;
  updatedAt: string;
  syncStatus: string;
  versionHash: string;
}

export interface Flashcard {
  id: string;
  front: string;
  back: string;
  source: string;
  sourceType: string | null;
  sourceId: string | null;
  level: number;
  daysUntilReview: number;
  reviewCount: number;
  lastReviewedAt: string | null;
  ease: number;
  rep: number;
  interval: number;
  createdAt: string;
  updatedAt: string;
}

export interface Clip {
  id: string;
  extensionId: string;
  url: string | null;
  pageTitle: string | null;
  selectedText: string | null;
  note: string | null;
  htmlBase64: string | null;
  source: string | null;
  createdAt: string;
  updatedAt: string;
  syncStatus: string;
  versionHash: string;
}

export interface ReadingStats {
  totalSessions: number;
  totalDuration: number;
  avgDuration: number;
  totalPageTurns: number;
  totalAnnotations: number;
  avgScrollDepth: number;
}

export interface RagIndexStatus {
  engine: string;
  sourceCount: number;
  vectorCount: number;
  embeddingDim: number;
  sourceBreakdown: Record<string, number>;
  rebuildDurationMs: number | null;
  indexedAt: string | null;
}

export interface StorageBucket {
  id: string;
  label: string;
  accentClassName: string;
  bytes: number;
}

export interface StorageState {
  dbPath: string;
  cachePath: string;
  exportPath: string;
  buckets: StorageBucket[];
  usedBytes: number;
  availableBytes: number;
  lastScannedAt: string | null;
  lastExportedAt: string | null;
}

// The settings file's whole state, as the backend reads and writes it. Screens change fields in
// place and save the whole object back.
export interface ShellState {
  schemaVersion: number;
  airGapped: boolean;
  syncStatus: string;
  lastSyncedAt: string | null;
  lastSyncError: string | null;
  aiProviders: {
    openai: ProviderConfig;
    anthropic: ProviderConfig;
    local: LocalModelConfig;
  };
  storage: StorageState;
  preferences: Preferences;
}

export interface ProviderConfig {
  enabled: boolean;
  baseUrl: string;
  apiKey: string;
  model: string;
}

export interface LocalModelConfig {
  enabled: boolean;
  endpoint: string;
  model: string;
  embeddingModel: string;
  sqliteVecPath: string | null;
  sqliteVecReady: boolean;
  sqliteVecLabel: string;
  ortModelPath: string | null;
  ortModelReady: boolean;
  ortModelLabel: string;
  ortTokenizerPath: string | null;
  ortTokenizerReady: boolean;
  ortTokenizerLabel: string;
  detected: boolean;
  provider: string | null;
  providerLabel: string;
  supportsEmbeddings: boolean;
  embeddingProviderLabel: string;
  lastCheckedAt: string | null;
  isChecking: boolean;
}

export interface Preferences {
  language: string;
  themeMode: string;
  updateChannel: string;
  notifications: boolean;
  focusMode: boolean;
  commandPaletteEnabled: boolean;
  backgroundSyncEnabled: boolean;
  modelRoutingMode: string;
  featureModelOverrides: Record<string, string>;
  noteExport: Record<string, unknown>;
}
