// tsc's view of the answers' records: the types written from the record tables carry every field
// with its type, so a misspelt key, a wrong type or a forgotten null must be refused (an unrefused
// line fails tsc with "unused directive").
import type {
  Annotation,
  DesktopWorkspaceFileRecord,
  DesktopWorkspaceGraphExpandResult,
  DesktopWorkspaceRecord,
  DesktopWorkspaceScanResult,
} from "../../frontend/src/types";

export function checks(
  workspace: DesktopWorkspaceRecord,
  file: DesktopWorkspaceFileRecord,
  scan: DesktopWorkspaceScanResult,
  view: DesktopWorkspaceGraphExpandResult,
  annotation: Annotation,
): Array<string | number | boolean | null | unknown> {
  // Accepted: each field by its written type, nested records and lists included.
  const root: string = workspace.rootPath;
  const active: boolean = workspace.isActive;
  const lastScan: string | null = workspace.lastScanAt;
  const size: number = file.size;
  const scanned: string = scan.workspace.id;
  const center: string | undefined = view.center?.title;
  const weights: number[] = view.nodes.map((n) => n.weight);
  const cited: string = annotation.citations[0].snippet;
  const plain: Record<string, unknown> = workspace;

  // @ts-expect-error a misspelt key
  const misspelt = workspace.rootpath;
  // @ts-expect-error an optional value used as if always there
  const notNull: string = workspace.lastError;
  // @ts-expect-error a count is a number, not text
  const asText: string = scan.indexed;
  // @ts-expect-error the center of a view may be null
  const centerTitle: string = view.center.title;
  // @ts-expect-error a stored JSON value is not known to be an object
  const key = file.frontMatter.title;
  return [root, active, lastScan, size, scanned, center, weights, cited, plain, misspelt, notNull, asText, centerTitle, key];
}
