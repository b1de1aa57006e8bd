// The JSON forms of the backend's answers that the screens read. The stored records' forms are
// written from the program's own record tables (generated/records.ts); the names here are the
// screens' short ones.
import type {
  DesktopExtensionClipRecord,
  DesktopLocalAnnotationRecord,
  DesktopLocalArticleRecord,
  DesktopLocalBookRecord,
  DesktopLocalFlashcardRecord,
  DesktopLocalPaperRecord,
  DesktopLocalRagHitRecord,
  DesktopViewpointRecord,
} from "./generated/records";

export type * from "./generated/records";

export type RagHit = DesktopLocalRagHitRecord;
export type Article = DesktopLocalArticleRecord;
export type Paper = DesktopLocalPaperRecord;
export type Book = DesktopLocalBookRecord;
export type Annotation = DesktopLocalAnnotationRecord;
export type Viewpoint = DesktopViewpointRecord;
export type Flashcard = DesktopLocalFlashcardRecord;
export type Clip = DesktopExtensionClipRecord;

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
