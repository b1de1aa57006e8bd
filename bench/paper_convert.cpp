// A paper job as the user pays for it: whole worker runs ("--paper-engine-worker parse": reading,
// recognition, emission, formula crops, writing the files), beside `pdftotext -layout` on the same
// files in the same run, with the peak memory of each process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <poppler-document.h>

#include "../tests/paper_engine/pdf_maker.hpp"
#include "../tests/paper_engine/scan_maker.hpp"
#include "paper_engine/worker.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs a program (or, with an empty program, the worker entry in a forked child) with its output
// thrown away; answers its wall time and its peak resident memory.
Run run(const std::string& program, const std::vector<std::string>& args) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (program.empty()) {
      auto code = vessa::paper_engine::run_if_requested(args);
      ::_exit(code.value_or(3));
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_kb = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::size_t page_count(const fs::path& pdf) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  return doc ? static_cast<std::size_t>(doc->pages()) : 0;
}

struct Set {
  std::string name;
  std::vector<fs::path> files;
};

void measure(const Set& set, const fs::path& scratch, const std::string& desktop, const char* how) {
  std::size_t pages = 0;
  double ours = 0, base = 0;
  long our_peak = 0, base_peak = 0;
  bool failed = false;
  for (const auto& f : set.files) {
    pages += page_count(f);
    fs::remove_all(scratch / "out");
    std::vector<std::string> worker = {desktop.empty() ? "vessa-desktop" : desktop, "--paper-engine-worker", "parse", f.string(),
                                       (scratch / "out").string(), scratch.string(), "4", "en", ""};
    Run w = run(desktop, worker);
    Run p = run("pdftotext", {"pdftotext", "-layout", f.string(), (scratch / "out.txt").string()});
    failed = failed || !w.ok;
    ours += w.seconds, base += p.seconds;
    our_peak = std::max(our_peak, w.peak_kb), base_peak = std::max(base_peak, p.peak_kb);
  }
  std::printf("%-34s %-6s %5zu pages: worker %7.1f pages/s, peak %6.1f MB | pdftotext -layout %7.1f pages/s, peak %5.1f MB | %.1fx its time%s\n",
              set.name.c_str(), how, pages, pages / ours, our_peak / 1024.0, pages / base, base_peak / 1024.0, ours / base,
              failed ? "  (A RUN FAILED)" : "");
}

}  // namespace

int main() {
  const fs::path scratch = fs::temp_directory_path() / ("bench_paper_" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  // The real worker when it is built beside us, else the worker entry in a forked copy of this program.
  std::string desktop = (fs::path(VESSA_BINARY_DIR) / "vessa-desktop").string();
  if (!fs::exists(desktop)) desktop.clear();
  if (desktop.empty()) std::printf("vessa-desktop is not built beside the bench: no runs of the desktop program\n");
  // The worker program, which a job beside it starts instead of the desktop program.
  std::string worker = (fs::path(VESSA_BINARY_DIR) / "vessa-paper-worker").string();
  if (!fs::exists(worker)) worker.clear();
  if (worker.empty()) std::printf("vessa-paper-worker is not built beside the bench: no runs of the worker program\n");

  std::vector<Set> sets;
  {
    // A 200-page paper with a formula, a table and a picture on every page, and a 1,000-page one.
    Set formula{"generated, formula on every page", {scratch / "formulas200.pdf"}};
    paper_test::PdfMaker pdf(formula.files[0].string());
    for (int n = 0; n < 200; ++n) paper_test::paper_page(pdf, 1, 1);
    pdf.finish();
    sets.push_back(formula);
    Set long_doc{"generated, 1,000 pages", {scratch / "long1000.pdf"}};
    paper_test::PdfMaker longer(long_doc.files[0].string());
    for (int n = 0; n < 1000; ++n) paper_test::paper_page(longer, n % 3 + 1, 3);
    longer.finish();
    sets.push_back(long_doc);
  }
  fs::path root = fs::path(VESSA_BINARY_DIR) / ".." / ".." / "shared" / "fixtures" / "papers";
  if (!fs::is_directory(root)) root = fs::path(VESSA_BINARY_DIR) / ".." / ".." / ".." / "shared" / "fixtures" / "papers";
  if (fs::is_directory(root)) {
    Set papers{"shared fixture papers", {}};
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().extension() == ".pdf") papers.files.push_back(entry.path());
    }
    std::sort(papers.files.begin(), papers.files.end());
    sets.push_back(papers);
    // The fixture papers joined 84 times over with qpdf: a long document of real pages.
    std::vector<std::string> qpdf = {"qpdf", "--empty", "--pages"};
    for (int i = 0; i < 84; ++i) {
      for (const auto& f : papers.files) qpdf.push_back(f.string());
    }
    qpdf.push_back("--");
    qpdf.push_back((scratch / "fixtures_joined.pdf").string());
    if (run("qpdf", qpdf).ok) {
      sets.push_back(Set{"fixture papers joined with qpdf", {scratch / "fixtures_joined.pdf"}});
    } else {
      std::printf("fixture papers joined: skipped, qpdf did not run\n");
    }
  } else {
    std::printf("shared fixture papers: skipped, no folder at %s\n", root.lexically_normal().c_str());
  }
  const fs::path samples = "/usr/share/doc/texlive-doc/latex";
  std::vector<fs::path> publishers;
  for (const char* rel : {"revtex/sample/aps/apssamp.pdf", "acmart/samples/sample-sigconf.pdf", "asmeconf/asmeconf-template.pdf",
                          "aastex/sample631.pdf", "jacow/JACoW-template.pdf"}) {
    if (fs::exists(samples / rel)) publishers.push_back(samples / rel);
  }
  if (!publishers.empty()) {
    sets.push_back(Set{"texlive-publishers-doc samples", publishers});
  } else {
    std::printf("two-column samples: skipped, texlive-publishers-doc is not installed (%s)\n", samples.c_str());
  }
  {
    // Scans of the generated paper and of the first fixture paper: recognition's cost.
    Set scans{"scans at 300 dpi (recognised)", {}};
    paper_test::make_paper((scratch / "gen4.pdf").string(), 4);
    scans.files.push_back(scratch / "gen4.scan.pdf");
    paper_test::scanned(slurp(scratch / "gen4.pdf"), scans.files.back(), 300);
    if (fs::is_directory(root)) {
      scans.files.push_back(scratch / "pg9.scan.pdf");
      paper_test::scanned(slurp(root / "2305.03393v1-pg9.pdf"), scans.files.back(), 300);
    }
    sets.push_back(scans);
  }
  // "job": the worker program started as a job starts it; "exec": the desktop program started as
  // its worker (its start-up loads the window's libraries); "fork": the worker entry in a forked
  // child, the conversion's own cost.
  for (const auto& s : sets) {
    if (!worker.empty()) measure(s, scratch, worker, "job");
    if (!desktop.empty()) measure(s, scratch, desktop, "exec");
    measure(s, scratch, "", "fork");
  }
  // Recognition beside the tesseract command on the same page images (pdftoppm at 300 dpi, grey).
  const Set& scans = sets.back();
  std::size_t scan_pages = 0;
  double command = 0;
  long command_peak = 0;
  bool have_tesseract = true;
  for (const auto& f : scans.files) {
    const std::string prefix = (scratch / f.stem()).string();
    if (!run("pdftoppm", {"pdftoppm", "-r", "300", "-gray", "-png", f.string(), prefix}).ok) continue;
    for (const auto& entry : fs::directory_iterator(scratch)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".png" || !name.starts_with(f.stem().string() + "-")) continue;
      Run t = run("tesseract", {"tesseract", entry.path().string(), (scratch / "ocr").string(), "-l", "eng"});
      have_tesseract = have_tesseract && t.ok;
      command += t.seconds, command_peak = std::max(command_peak, t.peak_kb), ++scan_pages;
    }
  }
  if (have_tesseract && scan_pages > 0) {
    std::printf("%-34s %-6s %5zu pages: tesseract command %5.2f pages/s, peak %6.1f MB (the images only, no PDF)\n", scans.name.c_str(),
                "", scan_pages, scan_pages / command, command_peak / 1024.0);
  } else {
    std::printf("recognition baseline: skipped, the tesseract command (Debian tesseract-ocr) is not installed\n");
  }
  std::printf("targets: >= 50 pages/s and <= 3x pdftotext -layout on text-layer papers; peak <= 300 MB\n");
  fs::remove_all(scratch);
  return 0;
}
