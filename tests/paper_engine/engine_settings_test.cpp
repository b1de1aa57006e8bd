// The engine settings file: reading rules, normal form, and what save writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine_fixture.hpp"
#include "paper_engine/engine_settings.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;

namespace {
// Pins how the settings file on disk becomes a Settings value and what save puts back. Both tests
// share one settings.json under the store root, so each removes it at its start and end. Loaded
// settings are compared as compact JSON text, which fixes the key order too.
fs::path settings_file() { return engine_root() / "settings.json"; }

std::string loaded_json() { return vessa::core::json::write_compact(settings::to_json(settings::load())); }
}  // namespace

TEST(PaperSettings, LoadReadsTheFileInNormalForm) {
  const std::string defaults =
      R"({"engine":"builtin","doclingServeUrl":"","doclingServeKey":"","babeldocCommand":"babeldoc"})";
  // settings_file() runs engine_root() first, so HOME already points at the temporary folder when
  // load() is called.
  fs::remove(settings_file());
  EXPECT_EQ(loaded_json(), defaults);
  EXPECT_FALSE(fs::exists(settings_file())) << "load writes nothing";

  struct Case {
    std::string file;
    std::string loaded;
  };
  // An engine of "docling-serve" needs a URL and exact lower case; "Docling-Serve" falls back to
  // "builtin" but keeps its URL "u". A null value, a repeated key or text after the object rejects
  // the whole file, so there even "u" is lost.
  const Case cases[] = {
      {R"({"engine":"docling-serve"})", defaults},
      {R"({"engine":" docling-serve ","doclingServeUrl":"  http://h:1/x  ","doclingServeKey":" k "})",
       R"({"engine":"docling-serve","doclingServeUrl":"http://h:1/x","doclingServeKey":"k","babeldocCommand":"babeldoc"})"},
      {R"({"engine":"Docling-Serve","doclingServeUrl":"u"})",
       R"({"engine":"builtin","doclingServeUrl":"u","doclingServeKey":"","babeldocCommand":"babeldoc"})"},
      {R"({"babeldocCommand":"   ","other":1})", defaults},
      {R"({"engine":"docling-serve","doclingServeUrl":"u","doclingServeKey":null})", defaults},
      {R"({"engine":"docling-serve","doclingServeUrl":"u","engine":"builtin"})", defaults},
      {R"({"engine":"docling-serve","doclingServeUrl":"u"} x)", defaults},
      {"not json", defaults},
  };
  for (const auto& c : cases) {
    spit(settings_file(), c.file);
    EXPECT_EQ(loaded_json(), c.loaded) << c.file;
    EXPECT_EQ(slurp(settings_file()), c.file) << "the file keeps its content";
  }
  fs::remove(settings_file());
}

TEST(PaperSettings, SaveWritesThePrettyNormalFormForTheOwnerOnly) {
  fs::remove(settings_file());
  settings::Settings given;
  given.engine = "docling-serve";
  // Save trims the URL but does not check its form.
  given.docling_serve_url = " not a url ";
  given.docling_serve_key = " secret ";
  given.babeldoc_command = "  ";
  auto saved = settings::save(given);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->docling_serve_url, "not a url");
  EXPECT_EQ(saved->babeldoc_command, "babeldoc");
  EXPECT_EQ(slurp(settings_file()),
            "{\n  \"engine\": \"docling-serve\",\n  \"doclingServeUrl\": \"not a url\",\n  \"doclingServeKey\": "
            "\"secret\",\n  \"babeldocCommand\": \"babeldoc\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
  // The mask drops the file type bits; the file holds the key as plain text, hence 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(settings::load(), *saved);
  fs::remove(settings_file());
}
