// The answers of the window's own library, search and paper-store commands.
import type { RagHit } from "./types";

// One page of a library list (window_list_library_page).
export interface LibraryPage<T> {
  total: number;
  offset: number;
  items: T[];
}

// The search as the window shows it (window_search_knowledge).
export interface WindowSearch {
  matches: RagHit[];
  related: RagHit[];
}

export interface PaperMeta {
  title: string | null;
  pages: number;
  language: string;
  engine: string;
  warnings: string[];
  source: string | null;
  bilingualLang: string | null;
}

// One paper of the paper store (window_list_stored_papers).
export interface StoredPaper {
  key: string;
  meta: PaperMeta;
  convertedAt: string;
  hasBilingual: boolean;
}

export type LibraryKind = "articles" | "papers" | "books";
