// The front-end's types of the records that commands take, by the program's record names. A record
// not named here is typed as a plain object.
import type { Annotation, Article, Book, Paper, RagHit, ShellState, Viewpoint } from "./types";

export interface ArgRecords {
  DesktopLocalRagHitRecord: RagHit;
  DesktopLocalArticleRecord: Article;
  DesktopLocalPaperRecord: Paper;
  DesktopLocalBookRecord: Book;
  DesktopLocalAnnotationRecord: Annotation;
  DesktopViewpointRecord: Viewpoint;
  DesktopShellState: ShellState;
}
