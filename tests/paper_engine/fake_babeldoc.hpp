/*
 * Writes a small Python package and two scripts to disk so that a test can run a scripted
 * translation in a real child process. Test and child talk only through JSON files in one folder:
 * play() writes the scenario, the package reads it while running, and recorded() returns what the
 * package noted down. The folder belongs to the caller and must outlive any run.
 */
#pragma once
// A stand-in for the translation tool: a launcher whose "#!" line names a small interpreter wrapper
// (the machine's /usr/bin/python3 with a fake "babeldoc" package on its path). The package records
// what it was given and plays the scenario written into "scenario.json".
#include <filesystem>
#include <string>

#include "paper_fs.hpp"

namespace paper_test {

class FakeBabeldoc {
 public:
  explicit FakeBabeldoc(const std::filesystem::path& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    const fs::path pkg = dir / "site" / "babeldoc";
    spit(pkg / "__init__.py", "__version__ = '0.9.1'\n");
    for (const char* sub : {"assets", "docvision", "format", "format/pdf", "translator"}) spit(pkg / sub / "__init__.py", "");
    spit(pkg / "assets" / "assets.py", "");
    // Three dirname steps lead from site/babeldoc/common.py back to the folder given to the
    // constructor, where scenario.json and the records lie.
    spit(pkg / "common.py", R"PY(
import json, os
HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
def scenario():
    with open(os.path.join(HERE, "scenario.json")) as f:
        return json.load(f)
def record(name, value):
    with open(os.path.join(HERE, name + ".json"), "w") as f:
        json.dump(value, f)
)PY");
    spit(pkg / "docvision" / "doclayout.py", R"PY(
class DocLayoutModel:
    @staticmethod
    def load_onnx():
        return DocLayoutModel()
    def init_font_mapper(self, config):
        self.mapped = True
)PY");
    // The arguments are recorded before the scenario may raise, so a test can still read them
    // after a failed start.
    spit(pkg / "translator" / "translator.py", R"PY(
from babeldoc.common import scenario, record
class OpenAITranslator:
    def __init__(self, lang_in, lang_out, model, base_url=None, api_key=None):
        record("translator", {"lang_in": lang_in, "lang_out": lang_out, "model": model, "base_url": base_url, "api_key": api_key})
        if scenario().get("raise"):
            raise ValueError(scenario()["raise"])
)PY");
    spit(pkg / "format" / "pdf" / "translation_config.py", R"PY(
import enum
class WatermarkOutputMode(enum.Enum):
    NoWatermark = "no_watermark"
class TranslationConfig:
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)
)PY");
    // Steps play in a fixed order: progress, sleep, error, finish. An error returns early, so
    // "finish" has no effect beside it; with neither, the stream just ends. Config values that are
    // not plain scalars are recorded by type name, since JSON cannot hold them.
    spit(pkg / "format" / "pdf" / "high_level.py", R"PY(
import os, time
from babeldoc.common import scenario, record
class Result:
    pass
async def async_translate(config):
    s = scenario()
    record("config", {k: (v if isinstance(v, (str, int, float, bool, type(None))) else type(v).__name__)
                      for k, v in config.__dict__.items()})
    for p in s.get("progress", []):
        yield {"type": "progress_update", "overall_progress": p}
    if s.get("sleep"):
        time.sleep(s["sleep"])
    if s.get("error"):
        yield {"type": "error", "error": s["error"]}
        return
    if s.get("finish"):
        result = Result()
        path = os.path.join(config.output_dir, "paper.zh.dual.pdf")
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4 bilingual")
        result.no_watermark_dual_pdf_path = path
        result.dual_pdf_path = path
        yield {"type": "finish", "translate_result": result}
)PY");
    // With exec, Python takes over the shell's process, so a signal sent to that process id
    // reaches Python itself.
    spit(dir / "python", "#!/bin/sh\nPYTHONPATH='" + (dir / "site").string() + "' exec /usr/bin/python3 \"$@\"\n");
    spit(dir / "bin" / "babeldoc", "#!" + (dir / "python").string() + "\nimport sys\nprint('BabelDOC 0.9.1')\n");
    // Freshly written files lack the execute bit, and both are started as programs.
    for (const auto& f : {dir / "python", dir / "bin" / "babeldoc"}) {
      fs::permissions(f, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // A default scenario must exist, because the package opens the file on every run.
    play(R"({"progress": [12.7, 50], "finish": true})");
  }
  void play(const std::string& scenario_json) const { spit(dir_ / "scenario.json", scenario_json); }
  std::filesystem::path launcher() const { return dir_ / "bin" / "babeldoc"; }
  std::filesystem::path interpreter() const { return dir_ / "python"; }
  // Each run overwrites the record, so this gives the latest one.
  std::string recorded(const std::string& name) const { return slurp(dir_ / (name + ".json")); }

 private:
  std::filesystem::path dir_;
};

}  // namespace paper_test
