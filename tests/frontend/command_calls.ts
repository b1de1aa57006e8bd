// tsc's view of the front-end's calls: the good ones pass, and every line marked as an expected error
// must be refused (an unrefused one fails tsc with "unused directive").
import { call } from "../../frontend/src/api";

export async function checks(kind: "articles" | "papers", maybe: string | null): Promise<void> {
  // Accepted: required keys given, optional ones left out or null, no arguments where none is needed.
  await call("desktop_get_app_version");
  await call("desktop_get_app_version", {});
  await call<string>("start_reading_session", { targetType: "article", targetId: "a1" });
  await call("list_flashcards", { limit: 5, dbPath: null });
  await call("window_add_feed_subscription", { feedUrl: "https://example.org/feed", title: maybe });
  await call("desktop_delete_paths", { paths: ["/tmp/x"] });
  await call("window_list_library_page", { kind, offset: 0 });
  await call("desktop_save_shell_state", { state: await call("desktop_load_shell_state") });

  // @ts-expect-error a misspelt command name
  await call("desktop_get_app_verison");
  // @ts-expect-error a misspelt required key
  await call("start_reading_session", { targetTyp: "article", targetId: "a1" });
  // @ts-expect-error a misspelt optional key
  await call("list_flashcards", { limt: 5 });
  // @ts-expect-error a key given to a command that takes none
  await call("desktop_get_app_version", { dbPath: "x" });
  // @ts-expect-error arguments left out where one is required
  await call("review_flashcard");
  // @ts-expect-error a value of the wrong type
  await call("review_flashcard", { flashcardId: "f", remembered: "yes" });
  // @ts-expect-error null for a required argument
  await call("desktop_force_sync", { airGapped: null });
  // @ts-expect-error a list where a text is declared
  await call("desktop_open_path", { path: ["/tmp/x"] });
  // @ts-expect-error a record of the front-end's type given the wrong shape
  await call("replace_local_books", { records: [{ id: 5 }] });
}
