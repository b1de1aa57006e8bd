#pragma once
// The bilingual job: a stored paper's PDF with a translation set beside its text, made by the outside
// translation tool and kept in the paper's folder as "bilingual.pdf".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop_shell/base/settings.hpp"
#include "paper_engine/jobs.hpp"

namespace vessa::paper_engine::jobs {

// The OpenAI-compatible model endpoint handed to the tool.
struct Translator {
  std::string base_url;
  std::string api_key;
  std::string model;
};
// The local model server when enabled with a model, else the OpenAI-compatible provider; never the
// third provider.
std::optional<Translator> choose_translator(const desktop_shell::DesktopAiProviders& providers);
// The interpreter named by a launcher's "#!" line ("env NAME" searched on PATH).
std::optional<std::filesystem::path> launcher_interpreter(const std::filesystem::path& launcher);

// The new job's identifier, nothing when the bilingual PDF for this language is already there, or the
// refusal.
core::Result<std::optional<std::string>> bilingual(Emit emit, std::string_view key, std::string_view lang_out);

}  // namespace vessa::paper_engine::jobs
