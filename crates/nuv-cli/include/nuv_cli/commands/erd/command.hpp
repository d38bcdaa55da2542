#pragma once
// The `erd` command: `erd generate` draws the entity-relationship diagram a dbt project's tests,
// constraints and joins imply, as Mermaid, Graphviz DOT or JSON, on standard output or into a
// file. `generate`, `render` and `ErdReport::to_value` take no command-line state, so the MCP
// tools call them with options of their own.

#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_erd/erd.hpp>

#include <nuv_core/json/value.hpp>
#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::erd {

// The name, purpose and milestone `erd` is announced with.
inline constexpr std::string_view k_name = "erd";
inline constexpr std::string_view k_purpose = "Generate and inspect entity-relationship models";
inline constexpr std::string_view k_milestone = "M3 ERD & Usage (v0.3.0)";

// What the diagram keeps of the whole project.
struct GenerateArgs {
  std::vector<std::string> select;  // names or unique ids, in the order given; empty: everything
  std::uint64_t depth = 1;          // with `select`: relationships away from the selected entities
  bool infer = false;               // also keys and relationships proposed from column names
  bool all = false;                 // keep entities that take part in no relationship
};

// A generated diagram, and why the joins of the compiled SQL weren't used as evidence when they
// weren't (also one of the diagram's diagnostics).
struct Generated {
  nuv_erd::Erd erd;
  std::optional<std::string> joins_unused;
};

// Reads the artifacts of `target_dir` (in `source`'s artifacts mode), gathers entities and
// evidence, builds the diagram and cuts it to the selection (without one, and without `all`, to
// the entities in some relationship). The joins of the compiled SQL come from the project loaded
// for lineage with `source` and the process-wide lineage cache; a project that can't be loaded so
// is drawn without joins, and a diagnostic says why. Fails with NUV-E0201 when the artifacts can't
// be read and with NUV-E0203 when a `select` value names no entity.
[[nodiscard]] std::expected<Generated, exit::CliError> generate(const std::filesystem::path& target_dir,
                                                                const lineage::SourceArgs& source,
                                                                const GenerateArgs& args);

struct ErdReport {
  std::filesystem::path target_dir;
  std::string format;                              // as given
  std::string rendered;                            // the whole diagram
  nuv_erd::Erd erd;
  std::optional<std::filesystem::path> output_file;  // set once the diagram was written there
  bool related_only = false;                // entities in no relationship were left out (neither --all nor --select)
  std::optional<std::string> joins_unused;  // as `Generated` has it
  std::uint64_t entities = 0;
  std::uint64_t relationships = 0;
  // Relationships by basis; they add up to `relationships`.
  std::uint64_t declared = 0;
  std::uint64_t tested = 0;
  std::uint64_t joined = 0;
  std::uint64_t inferred = 0;

  static constexpr std::string_view k_command_id = "erd.generate";
  // The heading, the target and the counts, the file when one was written, then one warning per
  // note.
  [[nodiscard]] present::view::ViewNode view() const;
  // The diagram's diagnostics, then `empty_note`.
  [[nodiscard]] std::vector<std::string> notes() const;
  // What is worth a warning beside a printed diagram: why the joins weren't used, and
  // `empty_note`.
  [[nodiscard]] std::vector<std::string> warnings() const;
  // For a diagram left empty by `related_only`: that `--all` draws the entities without
  // relationships.
  [[nodiscard]] std::optional<std::string> empty_note() const;
  // {target_dir, format, entities, relationships, declared, tested, joined, inferred,
  //  output_file (left out when no file was written), rendered, erd}.
  void write_json(nuv_core::json::Writer& out) const;
  // The same as a value; fails with "path contains invalid UTF-8 characters" when a path of the
  // report is no UTF-8 text.
  [[nodiscard]] std::expected<nuv_core::json::Value, std::string> to_value() const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const;
};

// Renders the diagram as "dot", "json" or (any other text) Mermaid, and counts what it holds.
[[nodiscard]] std::expected<ErdReport, exit::CliError> render(std::filesystem::path target_dir, std::string_view format,
                                                              nuv_erd::Erd erd);

class ErdCommand final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return std::string(k_name); }
  [[nodiscard]] std::optional<std::string_view> passthrough_arg() const override { return "args"; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

}  // namespace nuv_cli::commands::erd
